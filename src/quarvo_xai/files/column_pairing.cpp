// Pairing the test file's columns with the training file's: a nameless column by its position, every other column
// by its header cell as written and cleaned, a repeated cell in order; and the columns that cannot be told apart
// (training columns that share a name, a test file read at another delimiter than it is written with). What keeps
// files from being paired is found here, and worded by causes.cpp.
#include "files/reading.h"
#include "common/columns.h"
#include "common/pyops.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qx::files {

const char* const CONFIDENCE_SCORE = "Confidence Score";

namespace {

// No limit on the columns that share a name.
constexpr size_t ANY_NUMBER = std::numeric_limits<size_t>::max();

// Whether the name of column `j` of `file`, `name`, is pandas' name of a repeated header cell: a named column whose
// cell, cleaned, is not its name.
bool named_as_repeat(const DataFile& file, size_t j, py::handle name) {
    return !file.nameless(j) && !py::object(file.names.written_cleaned[j]).equal(name);
}

// The first name of `names`, the names of the columns of `file` (None for a column that has none), that more columns
// hold than `limit` allows for it (one at least): the name, the number allowed, and the columns that hold it, each
// with how it came by the name (`by_position` tells a column named by its position).
std::optional<SharedName> shared_name(const DataFile& file, const py::list& names,
                                      const std::function<size_t(py::handle)>& limit,
                                      const std::function<bool(size_t)>& by_position) {
    py::object counts = file.readers.pd.attr("Index")(names).attr("value_counts")();
    for (size_t i = 0; i < py::len(names); ++i) {
        py::object name = names[i];
        if (name.is_none()) continue;
        const size_t count = py::cast<size_t>(counts[name]);
        if (count == 1) continue;  // every limit allows one
        SharedName shared{name, limit(name), {}};
        if (count <= shared.allowed) continue;
        for (size_t j = 0; j < py::len(names); ++j) {
            if (!py::object(names[j]).equal(name)) continue;
            const NameSource source = by_position(j)                       ? NameSource::by_position
                                      : named_as_repeat(file, j, names[j])  ? NameSource::repeat
                                      : py::str(file.names.written[j]).equal(name) ? NameSource::written
                                                                                   : NameSource::cleaned;
            shared.columns.push_back({j, source});
        }
        return shared;
    }
    return std::nullopt;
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
// header cell. What keeps the columns from being paired is found, and returned for the causes to word.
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

    // The test file's repeated header cells that the engine would read more often than the training file does, if
    // any: a name may stand in as many test cells as training cells, and in one at least. A nameless test cell is a
    // name where it stands for a nameless training column; a test cell written as pandas' name of a training repeat
    // that the test file writes fewer times than the training file stands for that repeat, once.
    std::optional<RepeatedCells> repeated_cells(const RequestEvidence& evidence) const {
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
        const auto limit = [&](py::handle name) {
            if (contains(train_names, name) || name.equal(py::str(CONFIDENCE_SCORE)))
                return std::max<size_t>(1, py::cast<size_t>(train_names.attr("count")(name)));
            return contains(repeats, name) ? 1 : ANY_NUMBER;
        };
        std::optional<SharedName> shared =
            shared_name(s, test_names, limit, [&](size_t k) { return by_position(k); });
        if (!shared) return std::nullopt;
        RepeatedCells found{std::move(*shared)};
        // Beside a cell that stands for a nameless training column, a cell written as its name is no training
        // column's, unless the training file writes one so.
        bool positional = false;
        for (const SharedName::Column& column : found.shared.columns) {
            positional = positional || column.source == NameSource::by_position;
            if (column.source != NameSource::by_position) found.extra.append(s.names.written[column.at]);
        }
        if (!positional || contains(named_cells, found.shared.name)) {
            found.kept = kept(found.shared, train_names, evidence);
            return found;
        }
        // A frame read back from a file written with its index holds that index as a column "Unnamed: 0", and to_csv
        // writes a new index in front of it: the old index is the record's own value of the training file's index.
        const bool index_read_back = py::len(found.extra) < 2 && by_position(0) &&
                                     NamelessCells(s, width_).empty_in_front &&
                                     py::str(found.extra[0]).equal(py::str(t.names.columns[0])) &&
                                     found.shared.name.equal(t.names.columns[0]);
        found.remedy = index_read_back ? RepeatedCells::Remedy::index_read_back : RepeatedCells::Remedy::not_training;
        return found;
    }

    // Whether the headers disagree up to the last nameless cell of either (nameless cells compared as written, named
    // cells by their cleaned names), and if so what to do; nothing where they agree, or where the training file has
    // no nameless cell.
    std::optional<HeaderLayout> disagreeing_headers(const RequestEvidence& evidence) const {
        const DataFile &t = train_.data, &s = test_.data;
        const NamelessCells train_cells(t, at_.size()), test_cells(s, width_);
        if (train_cells.count == 0) return std::nullopt;
        const size_t last = std::max(*train_cells.last(), test_cells.last().value_or(0));
        const size_t compared = std::min({last + 1, at_.size(), width_});
        bool agree = true;
        for (size_t j = 0; agree && j < compared; ++j)
            agree = t.nameless(j) == s.nameless(j) &&
                    (t.nameless(j) ? py::str(t.names.written[j]).equal(py::str(s.names.written[j]))
                                   : py::object(t.names.written_cleaned[j]).equal(s.names.written_cleaned[j]));
        if (agree) return std::nullopt;
        return layout(train_cells, test_cells, evidence);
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

    // What shows of the named training columns of `features` that no test column holds: whether each is a repeat,
    // and the first nameless test cell read as its name.
    std::vector<LackingColumn> lacking(const py::list& features) const {
        const DataFile &t = train_.data, &s = test_.data;
        std::vector<LackingColumn> found;
        for (size_t j = 0; j < at_.size(); ++j) {
            py::object name = t.names.columns[j];
            if (at_[j] || !contains(features, name) || t.nameless(j)) continue;
            LackingColumn column{j, named_as_repeat(t, j, name)};
            for (size_t k = 0; k < width_; ++k) {
                if (!s.nameless(k) || !py::object(s.names.columns[k]).equal(name)) continue;
                column.nameless_cell = k;
                column.by_position = by_position(k);
                break;
            }
            if (column.repeat || column.nameless_cell) found.push_back(column);
        }
        return found;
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

    // Of the test columns that share the name of a training column (`train_names` as the test file's names are
    // compared with them), the one that holds its values, where the request shows it alone and the training file has
    // that name once: the model's predictions equal the test file's outcome column with its values and not with
    // another's, or else its values alone lie within the training column's range. Keeping the first is no rule: an
    // extra column can be written first.
    std::optional<KeptColumn> kept(const SharedName& shared, const py::list& train_names,
                                   const RequestEvidence& evidence) const {
        if (shared.allowed > 1) return std::nullopt;
        std::optional<size_t> trained;
        for (size_t j = 0; j < at_.size(); ++j)
            if (py::object(train_names[j]).equal(shared.name)) trained = j;
        if (!trained) return std::nullopt;
        std::vector<size_t> candidates;
        for (const SharedName::Column& column : shared.columns) candidates.push_back(column.at);
        return holder(*trained, candidates, evidence);
    }

    // Of the test columns `candidates`, which all stand for the training column `trained`, the one whose values the
    // request shows are that column's (kept), and how it shows it; nothing where it shows none alone.
    std::optional<KeptColumn> holder(size_t trained, const std::vector<size_t>& candidates,
                                     const RequestEvidence& evidence) const {
        const DataFile &t = train_.data, &s = test_.data;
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
        if (asked && agreeing.size() == 1) return KeptColumn{agreeing.front(), KeptColumn::Shown::by_predictions};
        // the training column's range
        py::object theirs = numbers_read(t.readers, column_at(t.frame, trained)).attr("dropna")();
        if (py::len(theirs) == 0) return std::nullopt;
        py::object low = theirs.attr("min")(), high = theirs.attr("max")();
        std::vector<size_t> within;
        for (size_t k : candidates) {
            const std::optional<py::object> read = column_numbers(t.readers, column_at(s.frame, k));
            if (!read) continue;
            py::object numbers = read->attr("dropna")();
            if (py::len(numbers) > 0 && truth(numbers.attr("between")(low, high).attr("all")())) within.push_back(k);
        }
        if (within.size() != 1) return std::nullopt;
        return KeptColumn{within.front(), KeptColumn::Shown::by_range, low.attr("item")(), high.attr("item")()};
    }

    // What to do about two headers that disagree up to their last nameless cell. A file that begins with k nameless
    // cells more than the other, and holds k more in all, holds an index (to_csv writes one column a level, under an
    // empty cell), whatever the order of the rest: when both begin with an empty cell, both hold one. A training file's
    // alone is no index where the model shows that it was fitted on no reading of the file without it
    // (DataFile::index_contradicted), and the test file lacks it where the model was fitted with it (on the training
    // features as read). Where the test file holds a nameless cell written as each of the training file's, the columns
    // stand in another order; otherwise the first training cell without one is named, with the test file's cell at its
    // position.
    HeaderLayout layout(const NamelessCells& train, const NamelessCells& test, const RequestEvidence& evidence) const {
        const DataFile &t = train_.data, &s = test_.data;
        // a test cell written as pandas names the training file's nameless cell at its position: that column
        for (size_t j = 0; j < at_.size() && j < width_; ++j)
            if (t.nameless(j) && !s.nameless(j) && py::object(s.names.written_cleaned[j]).equal(t.names.columns[j]))
                return {HeaderLayout::Remedy::write_cell, j};
        HeaderLayout found;
        found.in_train = train.leading > test.leading;
        found.more = found.in_train ? train.leading - test.leading : test.leading - train.leading;
        const size_t more_in_all = found.in_train ? train.count - std::min(train.count, test.count)
                                                  : test.count - std::min(train.count, test.count);
        if (found.more > 0 && more_in_all == found.more) {
            found.remedy = HeaderLayout::Remedy::index;
            found.in_both = train.empty_in_front && test.empty_in_front;
            if (found.in_train && !found.in_both && !t.index_contradicted.empty())
                found.index = HeaderLayout::Index::contradicted;
            // a model fitted on the training features as read, the columns in front among them
            else if (found.in_train && !found.in_both && train.empty_in_front &&
                     evidence.fitted_without(feature_columns(t.names.columns, evidence.outcome), true).value_or(false))
                found.index = HeaderLayout::Index::taken;
            return found;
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
            // a test cell at that position that is nameless, or written as pandas names the training cell
            if (j < width_ && (s.nameless(j) || py::object(s.names.written_cleaned[j]).equal(t.names.columns[j])))
                return {HeaderLayout::Remedy::write_cell, j};
            return {HeaderLayout::Remedy::no_cell, j};
        }
        return {HeaderLayout::Remedy::order};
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
    const auto shared =
        shared_name(t, t.names.columns, [](py::handle) { return 1; }, [&](size_t j) { return t.nameless(j); });
    if (shared) throw py::value_error(shared_training_names(train, *shared));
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
    const size_t width = py::len(s.names.written) - s.short_header.empty_last_columns;
    const Pairing pairing(train, test, width);
    if (const auto repeated = pairing.repeated_cells(evidence))
        throw py::value_error(repeated_test_cells(test, *repeated));
    auto refuse_lacking = [&](bool named_only, const py::list& features, py::handle by_position) {
        const std::string lacking = missing_features(pairing.held(named_only), features, outcome, test.named(),
                                                     named_only, by_position);
        if (!lacking.empty())
            throw py::value_error(test_lacks_columns(train, test, lacking, pairing.lacking(features)));
    };
    // The named training columns first: a test file that lacks one is told so, whatever its nameless cells.
    refuse_lacking(true, feature_columns(pairing.training_names(false), outcome), py::list());
    if (const auto layout = pairing.disagreeing_headers(evidence))
        throw py::value_error(disagreeing_headers(train, test, width, *layout));
    refuse_lacking(false, feature_columns(t.names.columns, outcome), pairing.training_names(true));
    return {pairing.frame(outcome), pairing.test_columns()};
}

}  // namespace qx::files
