// The index that DataFrame.to_csv and to_excel write in front of a frame's columns, and the row names that R's
// write.csv writes so: where the model was fitted without that column, it is read as the file's index.
#include "files/reading.h"
#include "common/pyops.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace qx::files {

namespace {

// Whether the first column of `file` is written as an index is: under an empty header cell (R quotes it, ""), which
// pandas names "Unnamed: 0", in a frame whose rows hold no labels past the header. A cell written "Unnamed: 0", or
// one that cleans to nothing, is a column's header.
bool index_in_front(const DataFile& file) {
    py::object frame = file.frame;
    if (frame.is_none() || py::len(file.names.reader) < 2 || py::len(file.names.written) < 2) return false;
    if (file.short_header.past_header > 0) return false;
    return read_as_unnamed(file, 0) && py::str(file.names.written[0]).equal(py::str(""));
}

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
        const Values values(numbers->attr("to_numpy")(py::arg("dtype") = "float64",
                                                      py::arg("na_value") = readers.np.attr("nan")));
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

// The name lists of `file` without its first column: pandas' name of each other empty header cell ("Unnamed: N")
// numbered by its position without it. Nothing where a name so numbered is another column's (a cell written
// "Unnamed: 1"), or where pandas named an empty cell otherwise ("Unnamed: 2.1"): it would name them otherwise.
std::optional<ColumnNames> without_first_column(const DataFile& file) {
    ColumnNames lists;
    std::vector<size_t> renamed;
    for (size_t j = 1; j < py::len(file.names.reader); ++j) {
        const bool empty = py::str(file.names.written[j]).equal(py::str(""));
        if (empty && !read_as_unnamed(file, j)) return std::nullopt;
        if (empty) renamed.push_back(j - 1);
        lists.reader.append(empty ? py::object(unnamed(j - 1)) : py::object(file.names.reader[j]));
        lists.written.append(file.names.written[j]);
        lists.written_cleaned.append(file.names.written_cleaned[j]);
    }
    for (size_t j : renamed)
        if (!lists.reader.attr("count")(lists.reader[j]).equal(py::int_(1))) return std::nullopt;
    lists.columns = clean_labels(file.readers, lists.reader);
    return lists;
}

// `file` read without its first column, its name lists `lists`.
void drop_first_column(DataFile& file, const ColumnNames& lists) {
    py::object all = py::slice(py::none(), py::none(), py::none());
    py::object rest = file.frame.attr("iloc")[py::make_tuple(all, py::slice(py::int_(1), py::none(), py::none()))];
    file.frame = rest.attr("set_axis")(lists.columns, py::arg("axis") = 1);
    file.names = lists;
    ++file.index_columns;
}

}  // namespace

void read_index_column(InputFile& train, InputFile& test, const RequestEvidence& evidence) {
    DataFile &t = train.data, &s = test.data;
    if (!index_in_front(t) || py::object(t.names.columns[0]).equal(evidence.outcome)) return;
    const std::optional<ColumnNames> lists = without_first_column(t);
    if (!lists) return;
    py::object first = column_at(t.frame, 0);
    const std::optional<bool> without =
        evidence.fitted_without(feature_columns(lists->columns, evidence.outcome), holds_row_numbers(t.readers, first));
    if (!without.value_or(false)) return;
    // a test file that begins as the training file does, with its index, holds one too
    const bool test_index = index_in_front(s) && leading_nameless(s) == leading_nameless(t);
    drop_first_column(t, *lists);
    if (!test_index) return;
    if (const std::optional<ColumnNames> test_lists = without_first_column(s)) drop_first_column(s, *test_lists);
}

}  // namespace qx::files
