// The index that DataFrame.to_csv and to_excel write in front of a frame's columns (twice where a file read back is
// written again), and the row names that R's write.csv writes so: where the model was fitted without those columns,
// they are read as the file's index.
#include "files/reading.h"
#include "common/cause_text.h"
#include "common/columns.h"
#include "common/errors.h"
#include "common/pyops.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace qx::files {

namespace {

// pandas' name of a frame's index read back as a column ("Unnamed: 0"), and of the empty header cell in front of a
// cell written so ("Unnamed: 0.1"): to_csv writes a new index there when a frame read back is written again.
const char* const INDEX_READ_BACK = "Unnamed: 0";
const char* const INDEX_BEFORE_READ_BACK = "Unnamed: 0.1";

// How many nameless cells begin the header of `file`.
size_t leading_nameless(const DataFile& file) {
    size_t leading = 0;
    while (leading < py::len(file.names.written_cleaned) && file.nameless(leading)) ++leading;
    return leading;
}

// Whether `column` holds row numbers, as an index's labels are: distinct whole numbers from 0 on, none missing.
bool holds_row_numbers(const Readers& readers, py::handle column) {
    return or_nothing([&] {
        const std::optional<py::object> numbers = column_numbers(readers, column);
        if (!numbers || py::len(*numbers) == 0) return false;
        const std::string kind = py::cast<std::string>(py::str(numbers->attr("dtype").attr("kind")));
        if (kind != "i" && kind != "u" && kind != "f") return false;
        using Values = py::array_t<double, py::array::c_style | py::array::forcecast>;
        const Values values(float64_values(readers.np, *numbers));
        auto v = values.unchecked<1>();
        std::vector<double> seen;
        for (py::ssize_t i = 0; i < v.shape(0); ++i) {
            if (!std::isfinite(v(i)) || v(i) < 0 || v(i) != std::floor(v(i))) return false;
            seen.push_back(v(i));
        }
        std::sort(seen.begin(), seen.end());
        return std::adjacent_find(seen.begin(), seen.end()) == seen.end();
    });
}

// The name lists of `file` without its first `count` columns: pandas' name of each other empty header cell
// ("Unnamed: N") numbered by its position without them. Nothing where a name so numbered is another column's (a cell
// written "Unnamed: 1"), or where pandas named an empty cell otherwise ("Unnamed: 2.1"): it would name them otherwise.
std::optional<ColumnNames> without_columns(const DataFile& file, size_t count) {
    ColumnNames lists;
    std::vector<size_t> renamed;
    for (size_t j = count; j < py::len(file.names.reader); ++j) {
        const bool empty = py::str(file.names.written[j]).equal(py::str(""));
        if (empty && !read_as_unnamed(file, j)) return std::nullopt;
        if (empty) renamed.push_back(j - count);
        lists.reader.append(empty ? py::object(unnamed(j - count)) : py::object(file.names.reader[j]));
        lists.written.append(file.names.written[j]);
        lists.written_cleaned.append(file.names.written_cleaned[j]);
    }
    for (size_t j : renamed)
        if (!lists.reader.attr("count")(lists.reader[j]).equal(py::int_(1))) return std::nullopt;
    lists.columns = clean_labels(file.readers, lists.reader);
    return lists;
}

// `file` read without its first `count` columns, its name lists `lists`.
void drop_columns(DataFile& file, const ColumnNames& lists, size_t count) {
    py::object all = py::slice(py::none(), py::none(), py::none());
    py::object rest = file.frame.attr("iloc")[py::make_tuple(all, py::slice(py::int_(count), py::none(), py::none()))];
    file.frame = rest.attr("set_axis")(lists.columns, py::arg("axis") = 1);
    file.names = lists;
    file.index_columns += count;
}

// "agree with the test file's outcome column 'y' in 9 of its 20 records": how often an outcome column follows the
// model's predictions (RequestEvidence::following), as the cause says it.
std::string agreeing(const RequestEvidence& evidence, const Predictions& predicted, const std::string& column,
                     const char* records) {
    const size_t n = predicted.rows.size();
    const auto k = static_cast<size_t>(std::llround(evidence.following(predicted) * static_cast<double>(n)));
    return column + " in " + std::to_string(k) + " of " + std::to_string(n) + " " + records;
}

// Whether a column of `file` may hold numbers whose '.' groups thousands, read as decimals (may_read_groups).
bool groups_open(const DataFile& file) {
    for (size_t j = 0; j < py::len(file.names.columns); ++j)
        if (may_read_groups(file, column_at(file.frame, j))) return true;
    return false;
}

// Where the model's number of features alone shows the training file read without the `count` columns in front (the
// files so read: `train`, `test`; `features`, the training features so read), what the model shows of that reading.
// The count shows nothing of which columns are extra, so the model must show that it was fitted on the columns so
// read, or at least not contradict it. It confirms the reading where the values its trees split the features at and
// its scaler's means fit those columns (fitted_on), or where its predictions of them follow an outcome column
// (RequestEvidence::follows: the test file's, paired as that reading pairs it, or the training file's own, which the
// model was fitted on). Otherwise it contradicts the reading where they do not fit, or where an outcome column's
// records are enough to show the reading and do not follow: the cause's words, and the columns in front stay
// features. Empty where nothing shows either, and the count decides; so too where a column may hold numbers whose '.'
// groups thousands, which are read again after this reading: the values here may be none that the model was fitted on.
std::string count_contradicted(const InputFile& train, const InputFile& test, const py::list& features, size_t count,
                               const RequestEvidence& evidence) {
    if (groups_open(train.data) || groups_open(test.data)) return {};
    const std::optional<bool> fitted = fitted_on(train.data.frame, evidence);
    if (fitted.value_or(false)) return {};
    const std::optional<Predictions> on_test = or_nothing([&]() -> std::optional<Predictions> {
        return evidence.predictions(paired_test_data(train, test, evidence).frame, features);
    });
    const std::optional<Predictions> on_train = evidence.predictions(train.data.frame, features);
    const std::optional<bool> test_follows = on_test ? evidence.follows(*on_test) : std::nullopt;
    const std::optional<bool> train_follows = on_train ? evidence.follows(*on_train) : std::nullopt;
    if (test_follows.value_or(false) || train_follows.value_or(false)) return {};
    if (!fitted && !test_follows && !train_follows) return {};

    // how often each outcome column agrees with the predictions, where one contradicts the reading
    const std::string outcome = quoted(evidence.outcome);
    std::vector<std::string> shows;
    if (on_test && !on_test->rows.empty())
        shows.push_back(agreeing(evidence, *on_test, "the test file's outcome column " + outcome, "records"));
    if (on_train && !on_train->rows.empty())
        shows.push_back(agreeing(evidence, *on_train, shows.empty() ? "the training file's outcome column " + outcome
                                                                     : "with the training file's", "rows"));
    std::string shown;
    if (test_follows || train_follows)
        shown = "its predictions of the other columns do not match the outcome: they agree with " + joined(shows) +
                ", no more often than chance explains";
    if (fitted)
        shown += std::string(shown.empty() ? "" : "; and ") + "the values that its trees split the features at, or "
                 "its scaler's means, are not those of the other columns";
    const bool one = count == 1;
    return "The model takes " + std::string(one ? "one feature" : std::to_string(count) + " features") +
           " fewer than the training file holds, as where its first " +
           (one ? "column is the file's index" : std::to_string(count) + " columns are the file's index") +
           "; but read without " + (one ? "that column" : "them") + ", " + shown +
           ": the model was not fitted on the file's other columns. Fit it on the training file's features (read "
           "without the index: read_csv(..., index_col=0)), or write the files with the columns the model was "
           "fitted on, in that order";
}

}  // namespace

size_t index_in_front(const DataFile& file) {
    py::object frame = file.frame;
    const size_t width = py::len(file.names.reader);
    if (frame.is_none() || width < 2 || py::len(file.names.written) < width) return 0;
    if (file.short_header.past_header > 0 || !py::str(file.names.written[0]).equal(py::str(""))) return 0;
    if (read_as_unnamed(file, 0)) return 1;
    // pandas names the empty cell so beside a cell written as its name of the index read back
    const bool again = width > 2 && py::str(file.names.written[1]).equal(py::str(INDEX_READ_BACK)) &&
                       py::object(file.names.reader[0]).equal(py::str(INDEX_BEFORE_READ_BACK)) &&
                       py::object(file.names.reader[1]).equal(py::str(INDEX_READ_BACK));
    return again ? 2 : 0;
}

void read_index_column(InputFile& train, InputFile& test, const RequestEvidence& evidence) {
    DataFile& t = train.data;
    const size_t count = index_in_front(t);
    if (count == 0) return;
    bool row_numbers = true;
    for (size_t j = 0; j < count; ++j) {
        if (py::object(t.names.columns[j]).equal(evidence.outcome)) return;
        row_numbers = row_numbers && holds_row_numbers(t.readers, column_at(t.frame, j));
    }
    const std::optional<ColumnNames> lists = without_columns(t, count);
    if (!lists) return;
    const py::list features = feature_columns(lists->columns, evidence.outcome);
    // the names that the model and the scaler were fitted on decide; else their number, beside row numbers
    const std::optional<bool> by_names = evidence.fitted_without(features, false);
    if (by_names == false) return;
    if (!by_names && !evidence.fitted_without(features, row_numbers).value_or(false)) return;

    InputFile read_train = train, read_test = test;
    drop_columns(read_train.data, *lists, count);
    // a test file that begins as the training file does, with its index, holds one too; the index read back and
    // written again, where no training column has its name
    DataFile& s = read_test.data;
    size_t test_count = index_in_front(s);
    if (test_count == 2 && contains(read_train.data.names.columns, py::str(INDEX_READ_BACK))) test_count = 1;
    if (test_count > 0 && leading_nameless(s) == leading_nameless(t))
        if (const std::optional<ColumnNames> test_lists = without_columns(s, test_count))
            drop_columns(s, *test_lists, test_count);
    if (!by_names) {
        std::string contradicted = count_contradicted(read_train, read_test, features, count, evidence);
        if (!contradicted.empty()) {
            t.index_contradicted = std::move(contradicted);
            return;
        }
    }
    train = std::move(read_train);
    test = std::move(read_test);
}

}  // namespace qx::files
