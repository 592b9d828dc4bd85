// Pairing the test file's columns with the training file's: a nameless column by its position, every other column
// by its header cell as written and cleaned, a repeated cell in order; the columns that cannot be told apart (training
// columns that share a name, a test file read at another delimiter than it is written with); and the causes of files
// whose columns cannot be paired.
#include "files/reading.h"
#include "common/cause_text.h"
#include "common/columns.h"
#include "common/pyops.h"
#include "common/errors.h"
#include "common/pickle_file.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qx::files {

const char* const INDEX_IN_FRONT =
    "DataFrame.to_csv and to_excel write the frame's index as the first columns (one a level, under empty header "
    "cells) unless given index=False, and R's write.csv its row names unless given row.names=FALSE";

const char* const CONFIDENCE_SCORE = "Confidence Score";

std::string lacks_outcome(const std::string& test, py::handle outcome) {
    return test + " lacks the outcome column " + quoted(outcome) +
           ", which must hold the model's prediction for each record";
}

std::string missing_features(py::handle held, py::handle features, py::handle outcome, const std::string& test,
                             bool outcome_alone, py::handle by_position) {
    py::list lacking;
    for (py::handle name : features)
        if (!contains(held, name)) lacking.append(name);
    const bool with_outcome = contains(held, outcome);
    if (py::len(lacking) == 0) return outcome_alone && !with_outcome ? lacks_outcome(test, outcome) : std::string();
    bool positional = false;
    for (py::handle name : lacking)
        positional = positional || (by_position.is_none() ? PyUnicode_Check(name.ptr()) &&
                                                                truth(name.attr("startswith")("Unnamed: "))
                                                          : contains(by_position, name));
    return test + " lacks the training " + std::string(py::len(lacking) > 1 ? "columns " : "column ") +
           listed(lacking) + (with_outcome ? std::string() : ", and the outcome column " + quoted(outcome)) +
           ": it must hold every feature column of the training data, and the outcome column" +
           (positional ? ". A column whose header cell is empty, or whose name cleans to nothing, is named by its "
                         "position (\"Unnamed: N\"): name it, or put it at the same position in both files"
                       : "");
}

std::string without_index(const std::string& files) {
    return "write " + files + " with index=False (row.names=FALSE in R)";
}

namespace {

// No limit on the columns that share a name.
constexpr size_t ANY_NUMBER = std::numeric_limits<size_t>::max();

// "'a' at position 2": a header cell as a cause names it, as the file writes it and where it stands.
std::string cell_at(const DataFile& file, size_t j) {
    return quoted(cell_as_written(file.names.written[j])) + " at position " + std::to_string(j);
}

// Whether the name of column `j` of `file`, `name`, is pandas' name of a repeated header cell: a named column whose
// cell, cleaned, is not its name.
bool named_as_repeat(const DataFile& file, size_t j, py::handle name) {
    return !file.nameless(j) && !py::object(file.names.written_cleaned[j]).equal(name);
}

// The first name of `names`, the names of the columns of `file` (None for a column that has none), that more columns
// hold than `limit` allows for it (one at least): the name, the columns that hold it and the number allowed.
struct SharedName {
    py::object name;
    std::vector<size_t> columns;
    size_t allowed = 1;
};

std::optional<SharedName> shared_name(const Readers& readers, const py::list& names,
                                     const std::function<size_t(py::handle)>& limit) {
    py::object counts = readers.pd.attr("Index")(names).attr("value_counts")();
    for (size_t i = 0; i < py::len(names); ++i) {
        py::object name = names[i];
        if (name.is_none()) continue;
        const size_t count = py::cast<size_t>(counts[name]);
        if (count == 1) continue;  // every limit allows one
        SharedName shared{name, {}, limit(name)};
        if (count <= shared.allowed) continue;
        for (size_t j = 0; j < py::len(names); ++j)
            if (py::object(names[j]).equal(name)) shared.columns.push_back(j);
        return shared;
    }
    return std::nullopt;
}

// "<file> has the columns 'a' and 'a.1 ', which share the name 'a.1'" and how each came by it: written so or
// cleaned to it, or else named by its position (`by_position` tells such a column; `position_note` says why) or by
// pandas as a repeat. The columns are named as the file writes them.
std::string shared_name_cause(const InputFile& file, const SharedName& shared, const py::list& names,
                              const std::function<bool(size_t)>& by_position, const char* position_note) {
    const DataFile& data = file.data;
    std::string how;
    py::list written;
    bool plain = true;     // every column written as the name, or cleaned to it
    bool cleaned = false;  // one of them cleaned to it
    for (size_t j : shared.columns) {
        if (j >= py::len(data.names.written)) continue;
        written.append(cell_as_written(data.names.written[j]));
        const bool position = by_position(j), repeat = !position && named_as_repeat(data, j, names[j]);
        plain = plain && !position && !repeat;
        const bool as_named = py::str(data.names.written[j]).equal(shared.name);
        cleaned = cleaned || (!position && !repeat && !as_named);
        const std::string part =
            position ? cell_at(data, j) + " is named so by its position" + position_note
            : repeat ? cell_at(data, j) + " repeats an earlier cell, and pandas names the repeat so"
            : as_named ? quoted(cell_as_written(data.names.written[j])) + " is written so"
                       : quoted(cell_as_written(data.names.written[j])) + " is cleaned to it (" + CLEANING_RULE + ")";
        how += (how.empty() ? "" : "; ") + part;
    }
    return file.named() + " has the columns " + listed(written) + ", which share the name " + quoted(shared.name) +
           (!plain ? ": " + how : cleaned ? " once cleaned (" + std::string(CLEANING_RULE) + ")" : std::string()) +
           (shared.allowed > 1 ? ", where the training file has " + std::to_string(shared.allowed) +
                                     ", which pair with the test file's in order"
                               : std::string());
}

// The remedy for columns that share a name where one of them is a feature.
const char* const RENAME_APART =
    ". Rename the columns so that they stay apart (a feature's new name is the name to fit the model under)";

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
        empty_in_front = width > 0 && py::str(file.names.written[0]).equal(py::str(""));
    }

    // The position of the last nameless cell, or none.
    std::optional<size_t> last() const {
        for (size_t j = at.size(); j > 0; --j)
            if (at[j - 1]) return j - 1;
        return std::nullopt;
    }
};

// A header cell as a key: its text's UTF-8 bytes, whatever characters it holds.
std::string key(py::handle text) {
    return py::cast<std::string>(py::bytes(text.attr("encode")("utf-8", "surrogatepass")));
}

// The pairing of the test file's columns (its first `width`, the empty last column left out) with the training
// file's: for each training column, the test file's column that holds it, if any. It is made whole as it is
// built: a nameless training column with the test file's column at its position (by_position), every other by its
// header cell.
class Pairing {
public:
    Pairing(const InputFile& train, const InputFile& test, size_t width)
        : train_(train), test_(test), width_(width), at_(py::len(train.data.names.columns)), paired_(width) {
        const DataFile &t = train.data, &s = test.data;
        for (size_t k = 0; k < width_; ++k)
            if (!s.nameless(k)) test_at_[key(s.names.written_cleaned[k])].push_back(k);
        // The r-th training cell pairs with the r-th test cell written alike; a repeat that the test file writes fewer
        // times with the test cell written as pandas' name of it (pandas gives a repeat a name that no header cell
        // holds).
        std::unordered_map<std::string, size_t> seen;
        for (size_t j = 0; j < at_.size(); ++j) {
            if (t.nameless(j)) {
                if (by_position(j)) pair(j, j);
                continue;
            }
            const std::string cell = key(t.names.written_cleaned[j]);
            const size_t r = seen[cell]++;
            const std::vector<size_t>& written = cells_at(cell);
            if (r < written.size()) {
                pair(j, written[r]);
                continue;
            }
            const std::string name = key(t.names.columns[j]);
            if (name == cell || cells_at(name).empty()) continue;
            pair(j, cells_at(name).front());
            by_pandas_name_.push_back(j);
        }
    }

    // The rule for a nameless test cell: the test file's cell at `k`, nameless, stands for the training file's
    // column at the same position when that is nameless too, and for no other column.
    bool by_position(size_t k) const {
        return k < width_ && k < at_.size() && test_.data.nameless(k) && train_.data.nameless(k);
    }

    // Refuses a test file that repeats a header cell that the engine reads more often than the training file does:
    // a name may stand in as many test cells as training cells, and in one at least. A nameless test cell is a name
    // where it stands for a nameless training column; a test cell written as pandas' name of a training repeat that
    // the test file writes fewer times than the training file stands for that repeat, once.
    void refuse_repeated_cells(const RequestEvidence& evidence) const {
        const DataFile &t = train_.data, &s = test_.data;
        py::list train_names, named_cells, test_names, repeats;
        for (size_t j = 0; j < at_.size(); ++j) {
            train_names.append(t.nameless(j) ? py::object(unnamed(j)) : py::object(t.names.written_cleaned[j]));
            if (!t.nameless(j)) named_cells.append(t.names.written_cleaned[j]);
        }
        for (size_t k = 0; k < width_; ++k)
            test_names.append(!s.nameless(k) ? py::object(s.names.written_cleaned[k])
                                             : by_position(k) ? py::object(unnamed(k)) : py::object(py::none()));
        for (size_t j : by_pandas_name_) repeats.append(t.names.columns[j]);
        const auto shared = shared_name(t.readers, test_names, [&](py::handle name) {
            if (contains(train_names, name) || name.equal(py::str(CONFIDENCE_SCORE)))
                return std::max<size_t>(1, py::cast<size_t>(train_names.attr("count")(name)));
            return contains(repeats, name) ? 1 : ANY_NUMBER;
        });
        if (!shared) return;
        std::string cause = shared_name_cause(test_, *shared, test_names, [&](size_t k) { return by_position(k); },
                                              ", as it stands for the training file's nameless column there");
        // Beside a cell that stands for a nameless training column, a cell written as its name is no training
        // column's, unless the training file writes one so.
        py::list extra;
        bool positional = false;
        for (size_t k : shared->columns) {
            positional = positional || by_position(k);
            if (!by_position(k)) extra.append(s.names.written[k]);
        }
        if (!positional || contains(named_cells, shared->name))
            throw py::value_error(cause + ". " + keep_advice(*shared, train_names, evidence));
        const bool several = py::len(extra) > 1;
        // A frame read back from a file written with its index holds that index as a column "Unnamed: 0", and to_csv
        // writes a new index in front of it: the old index is the record's own value of the training file's index.
        if (!several && by_position(0) && NamelessCells(s, width_).empty_in_front &&
            py::str(extra[0]).equal(py::str(t.names.columns[0])) && shared->name.equal(t.names.columns[0]))
            throw py::value_error(cause + ". The column " + quoted(extra[0]) + " is written as pandas names the "
                                  "training file's nameless column at position 0, an index: a frame read back from a "
                                  "file written with its index holds that index as a column " + quoted(extra[0]) +
                                  ", and to_csv writes a new index in front of it, which is taken for the training "
                                  "file's. Write the test file with that column as its index, under an empty header "
                                  "cell as in the training file (to_csv of df.set_index(" + quoted(extra[0]) +
                                  ").rename_axis(None)); the model needs no new fit");
        throw py::value_error(cause + ". " + (several ? "The columns " : "The column ") + listed(extra) +
                              (several ? " are no training columns" : " is no training column") + ": rename " +
                              (several ? "them or drop them" : "it or drop it") +
                              " in the test file; the model needs no new fit");
    }

    // What to keep of the test columns that share the name of a training column (`train_names` as the test file's
    // names are compared with them), as many as the training file has. Of several that stand for one training column,
    // the one that holds its values is named where the request shows it: the model's predictions equal the test file's
    // outcome column with its values and not with another's, or else its values alone lie within the training
    // column's range. Keeping the first is no rule: an extra column can be written first.
    std::string keep_advice(const SharedName& shared, const py::list& train_names,
                            const RequestEvidence& evidence) const {
        const std::string others = " under that name in the test file, as the training file does, and rename or drop "
                                   "the others; the model needs no new fit";
        if (shared.allowed > 1) return "Keep " + std::to_string(shared.allowed) + " columns" + others;
        std::optional<size_t> trained;
        for (size_t j = 0; j < at_.size(); ++j)
            if (py::object(train_names[j]).equal(shared.name)) trained = j;
        if (trained) {
            const auto [held, why] = holder(*trained, shared.columns, evidence);
            if (held)
                return "Keep the column at position " + std::to_string(*held) + " (counted from 0), " + why + "," +
                       others;
        }
        return "Keep one column under that name in the test file, the one that holds the values of the training "
               "column, and rename or drop the others; the model needs no new fit";
    }

    // Of the test columns `candidates`, which all stand for the training column `trained`, the one whose values the
    // request shows are that column's (keep_advice), and how it shows it; nothing where it shows none alone.
    std::pair<std::optional<size_t>, std::string> holder(size_t trained, const std::vector<size_t>& candidates,
                                                         const RequestEvidence& evidence) const {
        const DataFile &t = train_.data, &s = test_.data;
        py::object pd = t.readers.pd;
        // the model's predictions, each candidate in the training column's place, the others paired
        std::vector<size_t> agreeing;
        bool asked = true;
        for (size_t k : candidates) {
            py::list positions;
            for (size_t j = 0; j < at_.size() && asked; ++j) {
                asked = j == trained || at_[j].has_value();
                positions.append(j == trained ? k : at_[j].value_or(0));
            }
            if (!asked) break;
            py::object all = py::slice(py::none(), py::none(), py::none());
            py::object frame = s.frame.attr("iloc")[py::make_tuple(all, positions)].attr("set_axis")(
                t.names.columns, py::arg("axis") = 1);
            const std::optional<bool> agrees =
                evidence.predicts(frame, feature_columns(t.names.columns, evidence.outcome));
            if (!agrees) {
                asked = false;
                break;
            }
            if (*agrees) agreeing.push_back(k);
        }
        if (asked && agreeing.size() == 1)
            return {agreeing.front(), "with whose values the model's predictions equal the outcome column (with the "
                                      "others' they do not)"};
        // the training column's range
        py::object theirs = numbers_read(t.readers, column_at(t.frame, trained)).attr("dropna")();
        if (py::len(theirs) == 0) return {};
        py::object low = theirs.attr("min")(), high = theirs.attr("max")();
        std::vector<size_t> within;
        for (size_t k : candidates) {
            const std::optional<py::object> read = column_numbers(t.readers, column_at(s.frame, k));
            if (!read) continue;
            py::object numbers = read->attr("dropna")();
            if (py::len(numbers) > 0 && truth(numbers.attr("between")(low, high).attr("all")())) within.push_back(k);
        }
        if (within.size() != 1) return {};
        return {within.front(), "whose values lie within those of the training column, from " +
                                    quoted_cell(low.attr("item")()) + " to " + quoted_cell(high.attr("item")()) +
                                    " (the others' do not)"};
    }

    // Refuses headers that disagree up to the last nameless cell of either: nameless cells compared as written,
    // named cells by their cleaned names. Nothing to do where the training file has no nameless cell.
    void refuse_disagreeing_headers(const RequestEvidence& evidence) const {
        const DataFile &t = train_.data, &s = test_.data;
        const NamelessCells train_cells(t, at_.size()), test_cells(s, width_);
        if (train_cells.count == 0) return;
        const size_t last = std::max(*train_cells.last(), test_cells.last().value_or(0));
        const size_t compared = std::min({last + 1, at_.size(), width_});
        bool agree = true;
        for (size_t j = 0; agree && j < compared; ++j)
            agree = t.nameless(j) == s.nameless(j) &&
                    (t.nameless(j) ? py::str(t.names.written[j]).equal(py::str(s.names.written[j]))
                                   : py::object(t.names.written_cleaned[j]).equal(s.names.written_cleaned[j]));
        if (agree) return;
        // each nameless training column by its name and its cell as written
        std::vector<std::string> by_position;
        for (size_t j = 0; j < at_.size(); ++j)
            if (t.nameless(j)) by_position.push_back(quoted(t.names.columns[j]) + " (" + cell_at(t, j) + ")");
        const bool several = by_position.size() > 1;
        throw py::value_error(
            train_.named() + " has the column" + (several ? "s " : " ") + joined(by_position) + ", named by " +
            (several ? "their positions" : "its position") + " (an empty header cell, or a name that cleans to "
            "nothing). Such a column is taken from the test file's column at the same position, so the two "
            "headers as written must agree cell for cell up to the last nameless cell of either (the other "
            "columns are matched by name). The training file's header is " +
            listed(header_as_written(t, py::len(t.names.written)), 20) + "; that of " + test_.named() + " is " +
            listed(header_as_written(s, width_), 20) + ". " +
            layout_remedy(train_cells, test_cells, several, evidence));
    }

    // The training names of the paired columns, of the named columns alone or of all.
    py::list held(bool named_only) const {
        py::list names;
        for (size_t j = 0; j < at_.size(); ++j)
            if (at_[j] && !(named_only && train_.data.nameless(j))) names.append(train_.data.names.columns[j]);
        return names;
    }

    // The training names of the nameless training columns (`nameless` true) or of the named ones.
    py::list training_names(bool nameless) const {
        py::list names;
        for (size_t j = 0; j < at_.size(); ++j)
            if (train_.data.nameless(j) == nameless) names.append(train_.data.names.columns[j]);
        return names;
    }

    // What a cause of lacking columns adds for the training columns of `features` that no test column holds: for a
    // repeat, its cell as the training file writes it; for a column written as pandas names a nameless cell
    // ("Unnamed: 0"), how the test file's nameless cell so read is taken.
    std::string lacking_notes(const py::list& features) const {
        const DataFile &t = train_.data, &s = test_.data;
        std::string notes;
        for (size_t j = 0; j < at_.size(); ++j) {
            py::object name = t.names.columns[j];
            if (at_[j] || !contains(features, name) || t.nameless(j)) continue;
            if (named_as_repeat(t, j, name))
                notes += ". The training file writes the column " + quoted(name) + " as " + cell_at(t, j) +
                         ", a repeat of an earlier cell, which pandas names so";
            for (size_t k = 0; k < width_; ++k) {
                if (!s.nameless(k) || !py::object(s.names.columns[k]).equal(name)) continue;
                const std::string cell = "test file's cell " + quoted(s.names.written[k]) + " at position " +
                                         std::to_string(k) + " (counted from 0), read as " + quoted(name);
                notes += by_position(k)
                    ? ". The " + cell + ", stands for the training file's nameless column at that position (read "
                      "as " + quoted(t.names.columns[k]) + "), not for its column written " + quoted(name) + ", which the "
                      "test file lacks: a column read from an empty header cell (an index that to_csv wrote, read back "
                      "as a column) and written back under pandas' name of it beside a new index. Write that column "
                      "into the test file too, or leave it out of the training file and of the data the model is "
                      "fitted on (read_csv with index_col=0 reads such an index as the index)"
                    : ". A nameless header cell (empty, or a name that cleans to nothing) is never taken for a "
                      "column written " + quoted(name) + ": the " + cell + ", is not that column. If it holds that "
                      "column, write its header cell as the training file does";
                break;
            }
        }
        return notes;
    }

    // The test file's column of each training column, if any.
    const std::vector<std::optional<size_t>>& test_columns() const { return at_; }

    // The test data under the training names, in the test file's order: the paired columns (the outcome read as
    // written) and the test file's "Confidence Score" where no training column has that name.
    py::object frame(py::handle outcome) const {
        const DataFile &t = train_.data, &s = test_.data;
        py::object data = s.frame;
        std::vector<std::pair<size_t, py::object>> kept;
        for (size_t j = 0; j < at_.size(); ++j) {
            if (!at_[j]) continue;
            py::object name = t.names.columns[j];
            if (name.equal(outcome)) data = outcome_as_written(s, data, *at_[j]);
            kept.emplace_back(*at_[j], name);
        }
        py::str confidence(CONFIDENCE_SCORE);
        const auto found = test_at_.find(key(confidence));
        if (!contains(t.names.columns, confidence) && found != test_at_.end())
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
    // Pairs the training column `j` with the test column `k`, which no other training column holds. No test column
    // can be taken twice: a named training cell takes the test cell written alike of its own rank, a nameless one the
    // nameless test cell at its position, and a repeat the cell written as its name, which the training names (each
    // distinct, or refused before) give no other column. A RuntimeError, an internal fault, where one is.
    void pair(size_t j, size_t k) {
        if (paired_[k])
            throw std::logic_error("the pairing took the test column at position " + std::to_string(k) +
                                   " for two training columns, at positions " + std::to_string(*paired_[k]) +
                                   " and " + std::to_string(j));
        at_[j] = k;
        paired_[k] = j;
    }

    const std::vector<size_t>& cells_at(const std::string& cell) const {
        static const std::vector<size_t> none;
        const auto found = test_at_.find(cell);
        return found == test_at_.end() ? none : found->second;
    }

    // What to do about two headers that disagree up to their last nameless cell. A file that begins with k nameless
    // cells more than the other, and holds k more in all, holds an index (to_csv writes one column a level, under an
    // empty cell), whatever the order of the rest: when both begin with an empty cell, both hold one. A training file's
    // alone is no index where the model shows that it was fitted on no reading of the file without it
    // (DataFile::index_contradicted), and the test file lacks it where the model was fitted with it (on the training
    // features as read). Where the test file holds a nameless cell written as each of the training file's, the columns
    // stand in another order; otherwise the first training cell without one is named, with the test file's cell at its
    // position.
    std::string layout_remedy(const NamelessCells& train, const NamelessCells& test, bool several,
                              const RequestEvidence& evidence) const {
        const DataFile &t = train_.data, &s = test_.data;
        const std::string headers = std::string(several ? "s headers" : " a header") + ", in both files and in the "
                                    "data the model is fitted on";
        // a test cell written as pandas names the training file's nameless cell at its position: that column
        for (size_t j = 0; j < at_.size() && j < width_; ++j)
            if (t.nameless(j) && !s.nameless(j) && py::object(s.names.written_cleaned[j]).equal(t.names.columns[j]))
                return "The test file's cell " + cell_at(s, j) + " is written otherwise than the training file's cell " +
                       cell_at(t, j) + ": write it as the training file does, or give the column" + headers;
        const bool in_train = train.leading > test.leading;
        const size_t more = in_train ? train.leading - test.leading : test.leading - train.leading;
        const size_t more_in_all = in_train ? train.count - std::min(train.count, test.count)
                                            : test.count - std::min(train.count, test.count);
        if (more > 0 && more_in_all == more) {
            const bool in_both = train.empty_in_front && test.empty_in_front;
            const std::string begins =
                std::string(in_train ? "The training file" : "The test file") + " begins with " +
                (more == 1 ? std::string("one nameless column") : std::to_string(more) + " nameless columns") +
                " more than the " + (in_train ? "test" : "training") + " file, as " + INDEX_IN_FRONT;
            if (in_train && !in_both && !t.index_contradicted.empty()) return begins + ". " + t.index_contradicted;
            // a model fitted on the training features as read, the columns in front among them
            if (in_train && !in_both && train.empty_in_front &&
                evidence.fitted_without(feature_columns(t.names.columns, evidence.outcome), true).value_or(false)) {
                py::list front;
                for (size_t j = 0; j < more; ++j) front.append(t.names.columns[j]);
                return begins + ". But the model was fitted with " + (more == 1 ? "it" : "them") + ", on the training "
                       "file's features as read (" + listed(front) + " among them): " + test_.named() + " lacks " +
                       (more == 1 ? "the column" : "the columns") + " that the model takes. Write the test file with "
                       "its index too, as the training file is written (to_csv's default, write.csv's in R), or fit "
                       "the model without " + (more == 1 ? "that column" : "those columns") + " and " +
                       without_index("both files");
            }
            return begins + ": " +
                   without_index(in_both ? "both files" : in_train ? "the training file" : "the test file");
        }
        // the test file's nameless cells as written, each taken once by the training cell written alike
        std::unordered_map<std::string, size_t> unmatched;
        for (size_t k = 0; k < width_; ++k)
            if (s.nameless(k)) ++unmatched[key(py::str(s.names.written[k]))];
        for (size_t j = 0; j < at_.size(); ++j) {
            if (!t.nameless(j)) continue;
            size_t& left = unmatched[key(py::str(t.names.written[j]))];
            if (left > 0) {
                --left;
                continue;
            }
            const std::string training_cell = "the training file's cell " + cell_at(t, j);
            // a test cell at that position that is nameless, or written as pandas names the training cell
            if (j < width_ && (s.nameless(j) || py::object(s.names.written_cleaned[j]).equal(t.names.columns[j])))
                return "The test file's cell " + cell_at(s, j) + " is written otherwise than " + training_cell +
                       ": write it as the training file does, or give the column" + headers;
            return "The test file holds no nameless cell written as " + training_cell + ": write that column at the "
                   "same position under the same cell, or give the column" + headers;
        }
        return "Write the test file's columns in the training file's order, or give the column" + headers;
    }

    const InputFile& train_;
    const InputFile& test_;
    size_t width_;
    std::vector<std::optional<size_t>> at_;                        // the test column of each training column
    std::vector<std::optional<size_t>> paired_;                    // the training column of each test column
    std::unordered_map<std::string, std::vector<size_t>> test_at_;  // the test columns of each named cell, in order
    std::vector<size_t> by_pandas_name_;  // the training repeats paired with a test cell written as pandas' name
};

}  // namespace

void refuse_shared_names(const InputFile& train) {
    const DataFile& t = train.data;
    if (const auto shared = shared_name(t.readers, t.names.columns, [](py::handle) { return 1; }))
        throw py::value_error(shared_name_cause(train, *shared, t.names.columns,
                                                [&](size_t j) { return t.nameless(j); },
                                                " (an empty header cell, or a name that cleans to nothing)") +
                              RENAME_APART);
}

void refuse_another_delimiter(const InputFile& train, const InputFile& test, py::handle outcome) {
    const py::list& held = test.data.names.columns;
    py::list wanted;
    for (py::handle name : train.data.names.columns)
        if (!contains(held, name)) wanted.append(name);
    if (py::len(wanted) == 0) return;
    const std::string lacking =
        missing_features(held, feature_columns(train.data.names.columns, outcome), outcome, "it", true, py::none());
    const std::string cause = another_delimiter(test.data, test.named(), wanted, lacking);
    if (!cause.empty()) throw py::value_error(cause);
}

PairedTest paired_test_data(const InputFile& train, const InputFile& test, const RequestEvidence& evidence) {
    const DataFile &t = train.data, &s = test.data;
    py::handle outcome = evidence.outcome;
    const Pairing pairing(train, test, py::len(s.names.written) - s.short_header.empty_last_columns);
    pairing.refuse_repeated_cells(evidence);
    auto refuse_lacking = [&](bool named_only, const py::list& features, py::handle by_position) {
        std::string cause = missing_features(pairing.held(named_only), features, outcome, test.named(), named_only,
                                             by_position);
        if (cause.empty()) return;
        throw py::value_error(cause + pairing.lacking_notes(features) + savetxt_prefix(test) + savetxt_prefix(train));
    };
    // The named training columns first: a test file that lacks one is told so, whatever its nameless cells.
    refuse_lacking(true, feature_columns(pairing.training_names(false), outcome), py::list());
    pairing.refuse_disagreeing_headers(evidence);
    refuse_lacking(false, feature_columns(t.names.columns, outcome), pairing.training_names(true));
    return {pairing.frame(outcome), pairing.test_columns()};
}

}  // namespace qx::files
