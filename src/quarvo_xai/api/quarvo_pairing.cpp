// Pairing the test file's columns with the training file's: a nameless column by its position, every other column
// by its header cell as written and cleaned, a repeated cell in order; and the causes of files whose columns cannot
// be paired.
#include "api/api.h"
#include "common/pyops.h"
#include "common/errors.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qx::api {

const char* const INDEX_IN_FRONT =
    "DataFrame.to_csv and to_excel write the frame's index as the first columns (one a level, under empty header "
    "cells) unless given index=False, and R's write.csv its row names unless given row.names=FALSE";

std::string without_index(const std::string& files) {
    return "write " + files + " with index=False (row.names=FALSE in R)";
}

namespace {

// No limit on the columns that share a name.
constexpr size_t ANY_NUMBER = std::numeric_limits<size_t>::max();

// When more of `names`, the names of the columns of `file` (None for a column that has none), are one than `limit`
// gives for that name (one at least), raises a ValueError that names those columns as the file writes them and
// the name they share. Returns when the names are apart.
void refuse_shared_names(const InputFile& file, const py::list& names,
                         const std::function<size_t(py::handle)>& limit) {
    const py::list& header = file.data.header;
    py::object counts = quarvo_module().attr("pd").attr("Index")(names).attr("value_counts")();
    for (size_t i = 0; i < py::len(names); ++i) {
        py::object name = names[i];
        if (name.is_none()) continue;
        const size_t count = py::cast<size_t>(counts[name]);
        if (count == 1) continue;  // every limit allows one
        const size_t allowed = limit(name);
        if (count <= allowed) continue;
        py::list written;
        for (size_t j = 0; j < py::len(names) && j < py::len(header); ++j)
            if (py::object(names[j]).equal(name)) written.append(header[j]);
        throw py::value_error(file.named() + " has the columns " + listed(written) + ", which share the name " +
                              quoted(name) + " once cleaned (" + CLEANING_RULE + ")" +
                              (allowed > 1 ? ", where the training file has " + std::to_string(allowed) +
                                                 ", which pair with the test file's in order"
                                           : std::string()) +
                              ". Rename the columns so that they stay apart (a feature's new name is the name to fit "
                              "the model under)");
    }
}

// When every row of the text file `file` holds one field more than its header and that field is empty (a
// delimiter ends each row), pandas has read each row's first field as its label and every column's values under
// the name of the column before: raises a ValueError that names the file, how many fields its header and its rows
// hold, and the delimiter at the end of each row. A training file's empty last column (its header ends with a
// delimiter too) is refused as well; a test file's is not read. Returns otherwise, row labels written without a
// header cell (their last field not empty) included.
void refuse_trailing_delimiter(const InputFile& file) {
    const DataFile& data = file.data;
    py::object frame = data.frame();
    if (!data.last_column_blank) return;
    const size_t width = py::len(data.header);
    if (const size_t empty = data.empty_last_columns) {
        if (std::string(file.role) != "training") return;
        if (empty == 1)
            throw py::value_error(file.named() + " has an empty last column, " + quoted(data.cleaned[width - 1]) +
                                  ", with no header cell and no value in any row: its header ends with a delimiter " +
                                  quoted(data.sep()) + ", as do its rows when every line ends with one. Remove the "
                                  "delimiter at the end of each line");
        const std::string count = std::to_string(empty);
        throw py::value_error(file.named() + " has " + count + " empty last columns, " +
                              listed(py::object(data.cleaned[py::slice(width - empty, width, 1)])) +
                              ", with no header cell and no value in any row: its header ends with " + count +
                              " delimiters " + quoted(data.sep()) + ", as do its rows when every line ends with them. "
                              "Remove them all from the end of each line");
    }
    // The values pandas put under the last name are the rows' last fields, once it took the first as labels. The
    // first row tells whether it ends with a blank field past the header (a blank field, or a text read as
    // missing such as "NA", behind row labels is no such row), and whether first fields 0 to n - 1 (row numbers,
    // ids), which make the same index as no labels, were taken as labels. Where it could not be read so, the index
    // alone tells.
    if (!data.first_row_ends_blank.value_or(!rows_numbered(frame))) return;
    throw py::value_error(file.named() + " holds " + std::to_string(width) + " fields in its header and " +
                          std::to_string(width + 1) + " in its rows, the last of them empty: a delimiter " +
                          quoted(data.sep()) + " ends each row, so pandas reads each row's first field as the row's "
                          "label and every column's values under the name of the column before it. Remove the "
                          "delimiter at the end of each row");
}

// A test file read as fewer columns than its first line holds fields at another delimiter than its extension's,
// where split so it holds the training columns and the outcome that it lacks as read: raises a ValueError that says
// so (another_delimiter). Returns otherwise.
void refuse_another_delimiter(const InputFile& train, const InputFile& test, py::handle outcome) {
    const py::list& held = test.data.cleaned;
    py::list wanted;
    for (py::handle name : train.data.cleaned)
        if (!contains(held, name)) wanted.append(name);
    if (py::len(wanted) == 0) return;
    const std::string lacking =
        missing_features(held, feature_columns(train.data.cleaned, outcome), outcome, "it", true, py::none());
    const std::string cause = another_delimiter(test.data, test.named(), wanted, lacking);
    if (!cause.empty()) throw py::value_error(cause);
}

// The nameless cells among the first `width` cells of a file's header: where they stand, how many lead it, and
// how many there are; and whether it begins with an empty cell, where an index is written.
struct NamelessCells {
    std::vector<bool> at;
    size_t leading = 0, count = 0;
    bool empty_in_front = false;

    NamelessCells(const DataFile& file, size_t width) {
        for (size_t j = 0; j < width; ++j) at.push_back(file.nameless(j));
        while (leading < at.size() && at[leading]) ++leading;
        for (bool nameless : at) count += nameless;
        empty_in_front = width > 0 && py::str(file.header[0]).equal(py::str(""));
    }

    // The position of the last nameless cell, or none.
    std::optional<size_t> last() const {
        for (size_t j = at.size(); j > 0; --j)
            if (at[j - 1]) return j - 1;
        return std::nullopt;
    }
};

// What to do about two headers that disagree up to their last nameless cell. A file that begins with k nameless
// cells more than the other, and holds k more in all, holds an index (to_csv writes one column a level, under an
// empty cell), whatever the order of the rest: when both begin with an empty cell, both hold one; otherwise the
// columns stand in another order.
std::string layout_remedy(const NamelessCells& train, const NamelessCells& test, bool several) {
    const bool in_train = train.leading > test.leading;
    const size_t more = in_train ? train.leading - test.leading : test.leading - train.leading;
    const size_t more_in_all = in_train ? train.count - std::min(train.count, test.count)
                                        : test.count - std::min(train.count, test.count);
    if (more == 0 || more_in_all != more)
        return "Write the test file's columns in the training file's order, or give the column" +
               std::string(several ? "s headers" : " a header") + ", in both files and in the data the model is "
               "fitted on";
    const bool in_both = train.empty_in_front && test.empty_in_front;
    return std::string(in_train ? "The training file" : "The test file") + " begins with " +
           (more == 1 ? std::string("one nameless column") : std::to_string(more) + " nameless columns") +
           " more than the " + (in_train ? "test" : "training") + " file, as " + INDEX_IN_FRONT + ": " +
           without_index(in_both ? "both files" : in_train ? "the training file" : "the test file");
}

// A header cell as a key: its text's UTF-8 bytes, whatever characters it holds.
std::string key(py::handle text) {
    return py::cast<std::string>(py::bytes(text.attr("encode")("utf-8", "surrogatepass")));
}

// The pairing of the test file's columns (its first `width`, the empty last column left out) with the training
// file's: for each training column, the test file's column that holds it, if any. The named columns are paired as
// it is made, the nameless ones by pair_nameless.
class Pairing {
public:
    Pairing(const InputFile& train, const InputFile& test, size_t width)
        : train_(train), test_(test), width_(width), at_(py::len(train.data.cleaned)) {
        const DataFile& s = test.data;
        for (size_t k = 0; k < width_; ++k)
            if (!s.nameless(k)) test_at_[key(s.cells[k])].push_back(k);
        pair_named();
    }

    // Refuses a test file that repeats a header cell that the engine reads more often than the training file does:
    // a name may stand in as many test cells as training cells, and in one at least. A nameless test cell is a name
    // only where the training file has a nameless cell, whose column it stands for; a test cell written as pandas'
    // name of a training repeat that the test file writes fewer times than the training file stands for that repeat,
    // once.
    void refuse_repeated_cells() const {
        const DataFile &t = train_.data, &s = test_.data;
        auto nameless_in_train = [&](size_t j) { return j < at_.size() && t.nameless(j); };
        py::list train_names, test_names, repeats;
        for (size_t j = 0; j < at_.size(); ++j)
            train_names.append(t.nameless(j) ? py::object(unnamed(j)) : py::object(t.cells[j]));
        for (size_t k = 0; k < width_; ++k)
            test_names.append(!s.nameless(k) ? py::object(s.cells[k])
                                             : nameless_in_train(k) ? py::object(unnamed(k)) : py::object(py::none()));
        for (size_t j : by_pandas_name_) repeats.append(t.cleaned[j]);
        refuse_shared_names(test_, test_names, [&](py::handle name) {
            if (contains(train_names, name) || name.equal(py::str(CONFIDENCE_SCORE)))
                return std::max<size_t>(1, py::cast<size_t>(train_names.attr("count")(name)));
            return contains(repeats, name) ? 1 : ANY_NUMBER;
        });
    }


    // Refuses headers that disagree up to the last nameless cell of either: nameless cells compared as written,
    // named cells by their cleaned names. Then pairs each nameless training column with the test file's column
    // at its position. Nothing to do where the training file has no nameless cell.
    void pair_nameless() {
        const DataFile &t = train_.data, &s = test_.data;
        const NamelessCells train_cells(t, at_.size()), test_cells(s, width_);
        if (train_cells.count == 0) return;
        const size_t last = std::max(*train_cells.last(), test_cells.last().value_or(0));
        const size_t compared = std::min({last + 1, at_.size(), width_});
        bool agree = true;
        for (size_t j = 0; agree && j < compared; ++j)
            agree = t.nameless(j) == s.nameless(j) &&
                    (t.nameless(j) ? py::str(t.header[j]).equal(py::str(s.header[j]))
                                   : py::object(t.cells[j]).equal(s.cells[j]));
        if (!agree) {
            const py::list by_position = training_names(true);
            const bool several = py::len(by_position) > 1;
            throw py::value_error(
                train_.named() + " has the column" + (several ? "s " : " ") + listed(by_position) + ", named by " +
                (several ? "their positions" : "its position") + " (an empty header cell, or a name that cleans to "
                "nothing). Such a column is taken from the test file's column at the same position, so the two "
                "headers as written must agree cell for cell up to the last nameless cell of either (the other "
                "columns are matched by name). The training file's header is " + listed(t.header, 20) + "; that of " +
                test_.named() + " is " + listed(py::object(s.header[py::slice(0, width_, 1)]), 20) + ". " +
                layout_remedy(train_cells, test_cells, several));
        }
        for (size_t j = 0; j < at_.size() && j < width_; ++j)
            if (t.nameless(j)) at_[j] = j;
    }

    // The training names of the columns paired so far, of the named columns alone or of all.
    py::list held(bool named_only) const {
        py::list names;
        for (size_t j = 0; j < at_.size(); ++j)
            if (at_[j] && !(named_only && train_.data.nameless(j))) names.append(train_.data.cleaned[j]);
        return names;
    }

    // The training names of the nameless training columns (`nameless` true) or of the named ones.
    py::list training_names(bool nameless) const {
        py::list names;
        for (size_t j = 0; j < at_.size(); ++j)
            if (train_.data.nameless(j) == nameless) names.append(train_.data.cleaned[j]);
        return names;
    }

    // What a cause of lacking columns adds for `lacking`, a training column written "Unnamed: N": the test file's
    // nameless header cell read as "Unnamed: N" is not that column.
    std::string unnamed_note(py::handle lacking) const {
        const DataFile& s = test_.data;
        for (size_t k = 0; k < width_; ++k) {
            if (!s.nameless(k) || !py::object(s.cleaned[k]).equal(lacking)) continue;
            return ". A nameless header cell (empty, or a name that cleans to nothing) is never taken for a column "
                   "written " + quoted(lacking) + ": the test file's cell " + quoted(s.header[k]) + " at position " +
                   std::to_string(k) + " (counted from 0), read as " + quoted(lacking) + ", is not that column. If "
                   "it holds that column, write its header cell as the training file does";
        }
        return {};
    }

    // The test data under the training names, in the test file's order: the paired columns (the outcome read as
    // written) and the test file's "Confidence Score" where no training column has that name.
    py::object frame(py::handle outcome) const {
        const DataFile &t = train_.data, &s = test_.data;
        py::object data = s.frame();
        std::vector<std::pair<size_t, py::object>> kept;
        for (size_t j = 0; j < at_.size(); ++j) {
            if (!at_[j]) continue;
            py::object name = t.cleaned[j];
            if (name.equal(outcome)) data = outcome_as_written(s, data, *at_[j]);
            kept.emplace_back(*at_[j], name);
        }
        py::str confidence(CONFIDENCE_SCORE);
        const auto found = test_at_.find(key(confidence));
        if (!contains(t.cleaned, confidence) && found != test_at_.end())
            kept.emplace_back(found->second.front(), confidence);
        std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        py::list positions, names;
        for (const auto& [k, name] : kept) {
            positions.append(k);
            names.append(name);
        }
        py::object all = py::slice(py::none(), py::none(), py::none());
        return data.attr("iloc")[py::make_tuple(all, positions)].attr("set_axis")(names, py::arg("axis") = 1);
    }

private:
    // Pairs the named training columns by their header cells, the r-th training cell with the r-th test cell written
    // alike; a repeat that the test file writes fewer times with the test cell written as pandas' name of it (pandas
    // gives a repeat a name that no header cell holds).
    void pair_named() {
        const DataFile& t = train_.data;
        std::unordered_map<std::string, size_t> seen;
        for (size_t j = 0; j < at_.size(); ++j) {
            if (t.nameless(j)) continue;
            const std::string cell = key(t.cells[j]);
            const size_t r = seen[cell]++;
            const std::vector<size_t>& written = cells_at(cell);
            if (r < written.size()) {
                at_[j] = written[r];
                continue;
            }
            const std::string name = key(t.cleaned[j]);
            if (name == cell || cells_at(name).empty()) continue;
            at_[j] = cells_at(name).front();
            by_pandas_name_.push_back(j);
        }
    }

    const std::vector<size_t>& cells_at(const std::string& cell) const {
        static const std::vector<size_t> none;
        const auto found = test_at_.find(cell);
        return found == test_at_.end() ? none : found->second;
    }

    const InputFile& train_;
    const InputFile& test_;
    size_t width_;
    std::vector<std::optional<size_t>> at_;                        // the test column of each training column
    std::unordered_map<std::string, std::vector<size_t>> test_at_;  // the test columns of each named cell, in order
    std::vector<size_t> by_pandas_name_;  // the training repeats paired with a test cell written as pandas' name
};

}  // namespace

py::object paired_test_data(const InputFile& train, const InputFile& test, py::handle outcome) {
    const DataFile &t = train.data, &s = test.data;
    refuse_trailing_delimiter(train);
    refuse_shared_names(train, t.cleaned, [](py::handle) { return 1; });
    refuse_another_delimiter(train, test, outcome);
    refuse_trailing_delimiter(test);

    Pairing pairing(train, test, py::len(s.header) - (s.empty_last_columns > 0 ? 1 : 0));
    pairing.refuse_repeated_cells();
    auto refuse_lacking = [&](bool named_only, const py::list& features, py::handle by_position) {
        std::string cause = missing_features(pairing.held(named_only), features, outcome, test.named(), named_only,
                                             by_position);
        if (cause.empty()) return;
        const py::list held = pairing.held(false);
        for (py::handle name : features)
            if (!contains(held, name)) cause += pairing.unnamed_note(name);
        throw py::value_error(cause);
    };
    // The named training columns first: a test file that lacks one is told so, whatever its nameless cells.
    py::list named = feature_columns(pairing.training_names(false), outcome);
    refuse_lacking(true, named, py::list());
    pairing.pair_nameless();
    py::list features = feature_columns(t.cleaned, outcome);
    refuse_lacking(false, features, pairing.training_names(true));
    return pairing.frame(outcome);
}

}  // namespace qx::api
