// The decimal mark of the request's text files: whether a '.' that stands before three digits is a decimal point or
// groups thousands, judged from what each file shows and what the other file's same column holds.
#include "files/reading.h"
#include "common/cause_text.h"
#include "common/columns.h"
#include "common/pyops.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qx::files {

bool point_ambiguous(const DataFile& file) {
    return file.form && !file.sep().is_none() && !file.sep().equal(py::str(","));
}

namespace {

using MarkValues = py::array_t<double, py::array::c_style | py::array::forcecast>;

// The values of a column of numbers as float64 (float64_values), viewed: hold the returned array while its values are
// read, as `unchecked` views keep no reference to it.
MarkValues values_of(const Readers& readers, py::handle column) {
    MarkValues values = MarkValues::ensure(float64_values(readers.np, column));
    if (!values) throw py::error_already_set();
    return values;
}

// What the text of a column, read again, holds: its first cell with one '.' before three digits, its first whole
// number written without a '.', and whether any cell holds a '.' otherwise.
struct ColumnText {
    py::object grouped = py::none(), whole = py::none();
    std::string thousands;  // the grouped cell read as thousands
    bool other_point = false;

    explicit ColumnText(py::handle texts) {
        for (py::handle text : texts) {
            if (!PyUnicode_Check(text.ptr())) continue;
            const std::string written = py::cast<std::string>(text);
            const PointCell cell = point_cell(written);
            if (cell.grouped) {
                if (grouped.is_none()) {
                    grouped = py::reinterpret_borrow<py::object>(text);
                    thousands = cell.thousands;
                }
            } else if (cell.whole) {
                if (whole.is_none()) whole = py::reinterpret_borrow<py::object>(text);
            } else if (written.find('.') != std::string::npos) {
                other_point = true;
                return;
            }
        }
    }
    // '.' only between groups, beside whole numbers written without one
    bool beside_whole() const { return !grouped.is_none() && !whole.is_none() && !other_point; }
};

// A data file of the request and what the columns it reads show of its '.', gathered once, as far as a judgement
// needs it: from its first lines (CellMarks::points), then from its frame (the text cells, and values that no group of
// three digits reads as), then from the text of its number columns read again. Only the columns that the request
// reads give evidence: a text column that is not read (an IP address, a code "3E4") tells nothing of the numbers.
class FileMarks {
public:
    // `read`: the positions of the frame's columns that the request reads.
    FileMarks(const InputFile& file, std::vector<size_t> read) : file_(file), data_(file.data), read_(std::move(read)) {
        if (!data_.form) return;
        // a field's position in its line: past the row labels that the frame holds as its index, and the index
        // column that is not read
        const size_t labels = data_.short_header.label_fields();
        for (size_t j : read_) {
            const size_t field = j + labels + data_.index_columns;
            if (field >= data_.marks.points.size()) continue;
            const PointCells& cells = data_.marks.points[field];
            if (shown_.decimal.is_none()) shown_.decimal = cells.decimal;
            if (shown_.grouping.is_none()) shown_.grouping = cells.grouping;
        }
    }

    const InputFile& file() const { return file_; }

    // Whether the reader may take a '.' that groups thousands for a decimal point (point_ambiguous).
    bool ambiguous() const { return point_ambiguous(data_); }

    // A cell that shows '.' grouping thousands where no number shows it a decimal point, or None. The text cells of
    // the columns read hold every such cell.
    py::object grouping() {
        scan_frame();
        return both() ? py::object(py::none()) : shown_.grouping;
    }

    // Whether numbers show '.' both as a decimal point and grouping thousands (as far as read).
    bool both() {
        scan_frame();
        return !shown_.grouping.is_none() && (!shown_.decimal.is_none() || decimal_values_);
    }

    // Whether '.' is a decimal point here: a file that is not ambiguous, or one that shows a decimal point and no
    // '.' grouping thousands. With `thoroughly`, the text of every number column read is read again where nothing
    // else shows it.
    bool decimal(bool thoroughly) {
        if (!ambiguous()) return true;
        scan_frame();
        return shown_.grouping.is_none() && shows_point(thoroughly);
    }

    // Whether a number shows '.' a decimal point, whatever else shows: a file that is not ambiguous, or a number
    // cell or value that shows it. With `thoroughly`, as `decimal`.
    bool shows_point(bool thoroughly) {
        if (!ambiguous()) return true;
        scan_frame();
        if (!shown_.decimal.is_none() || decimal_values_) return true;
        if (thoroughly) read_numbers_again();
        return !shown_.decimal.is_none();
    }

    // The cell that shows '.' grouping thousands, whatever else shows, or None.
    py::object grouping_cell() {
        scan_frame();
        return shown_.grouping;
    }

    // The text of column `j` as written, or None where it cannot be read again. The texts of `also`, columns that
    // will be asked for, are read in the same read.
    py::object text_of(size_t j, const std::vector<size_t>& also = {}) {
        if (texts_.count(j)) return texts_[j];
        std::vector<size_t> positions{j};
        for (size_t k : also)
            if (k != j && !texts_.count(k)) positions.push_back(k);
        py::object read = columns_as_written(data_, positions);
        for (size_t c = 0; c < positions.size(); ++c)
            texts_[positions[c]] = read.is_none() ? py::object(py::none()) : column_at(read, c);
        return texts_[j];
    }

private:
    void scan_frame() {
        if (scanned_ || !ambiguous()) return;
        scanned_ = true;
        const Readers& readers = data_.readers;
        py::object frame = data_.frame;
        for (size_t j : read_) {
            py::object column = column_at(frame, j);
            if (float64_column(readers, column)) {
                const MarkValues values = values_of(readers, column);
                auto v = values.unchecked<1>();
                for (py::ssize_t i = 0; !decimal_values_ && i < v.shape(0); ++i) decimal_values_ = shows_decimal(v(i));
            } else if (py::object(column.attr("dtype").attr("kind")).equal(py::str("O")) ||
                       !py::isinstance(column.attr("dtype"), readers.np.attr("dtype"))) {
                for (py::handle cell : column.attr("tolist")()) shown_.note(cell);
            }
        }
    }

    void read_numbers_again() {
        if (read_again_) return;
        read_again_ = true;
        const Readers& readers = data_.readers;
        py::object frame = data_.frame;
        std::vector<size_t> numbers;
        for (size_t j : read_)
            if (float64_column(readers, column_at(frame, j))) numbers.push_back(j);
        if (numbers.empty()) return;
        py::object texts = columns_as_written(data_, numbers);
        if (texts.is_none()) return;
        for (size_t c = 0; c < numbers.size() && shown_.decimal.is_none(); ++c)
            for (py::handle cell : column_at(texts, c)) shown_.note(cell);
    }

    const InputFile& file_;
    const DataFile& data_;
    std::vector<size_t> read_;
    PointCells shown_;
    std::map<size_t, py::object> texts_;
    bool scanned_ = false, decimal_values_ = false, read_again_ = false;
};

// What the values of a column show of a '.' between groups of three digits that the reader took for a decimal point:
// the one scan that may_hold_groups and readings_differ judge from.
struct GroupedValues {
    bool float64 = false;    // whether the column is read as float64; nothing else is looked at where it is not
    bool missing = false;    // whether a value is missing
    bool in_range = false;   // whether a value is one that such a '.' reads as ("1.000" as 1.0, "2.375" as 2.375)
    bool grouped = false;    // whether a value that is not whole is one that such a '.' reads as ("2.375")
    bool fractions = false;  // whether a value that is not whole is one that no such '.' reads as ("2.5")
};

GroupedValues grouped_values(const Readers& readers, py::handle column) {
    GroupedValues found;
    found.float64 = float64_column(readers, column);
    if (!found.float64) return found;
    const MarkValues values = values_of(readers, column);
    auto v = values.unchecked<1>();
    for (py::ssize_t i = 0; i < v.shape(0); ++i) {
        const double x = v(i);
        if (std::isnan(x)) found.missing = true;
        if (!std::isfinite(x)) continue;
        const bool whole = x == std::floor(x), groups = groupable(x);
        found.in_range = found.in_range || groups;
        if (!whole) (groups ? found.grouped : found.fractions) = true;
    }
    return found;
}

// Whether `column`, read as float64, holds values that '.' between groups of three digits can have been read as,
// beside whole numbers: every value that is not whole one that such a group reads as, one value at least in that
// range, and a value that is not whole or none missing (a column of whole numbers with empty cells is read as float64
// too).
bool may_hold_groups(const Readers& readers, py::handle column) {
    const GroupedValues found = grouped_values(readers, column);
    return found.float64 && !found.fractions && found.in_range && (found.grouped || !found.missing);
}

// Whether a column holds a value that is not whole.
bool holds_fractions(const Readers& readers, py::handle column) {
    if (!numbers_column(readers, column)) return false;
    const MarkValues values = values_of(readers, column);
    auto v = values.unchecked<1>();
    for (py::ssize_t i = 0; i < v.shape(0); ++i)
        if (std::isfinite(v(i)) && v(i) != std::floor(v(i))) return true;
    return false;
}

// The range of a training column of whole numbers only, as `low` and `high`; nothing for any other column.
struct WholeRange {
    double low, high;
};
std::optional<WholeRange> whole_range(const Readers& readers, py::handle column) {
    if (!numbers_column(readers, column)) return std::nullopt;
    const MarkValues values = values_of(readers, column);
    auto v = values.unchecked<1>();
    std::optional<WholeRange> range;
    for (py::ssize_t i = 0; i < v.shape(0); ++i) {
        const double x = v(i);
        if (std::isnan(x)) continue;
        if (!std::isfinite(x) || x != std::floor(x)) return std::nullopt;
        if (!range) range = WholeRange{x, x};
        range->low = std::min(range->low, x);
        range->high = std::max(range->high, x);
    }
    return range;
}

// The range of the training column read with '.' a decimal point (`low`, `high`) and read with '.' grouping
// thousands (`thousands_low`, `thousands_high`), where one of the two columns' '.' may group them.
struct TrainingRange {
    double low, high, thousands_low, thousands_high;
};

// Whether column `grouped`, a float column whose '.' may group thousands, and column `whole`, of whole numbers only,
// fit '.' grouping thousands (`test`: whether `grouped` is the test column): each value of the test column falls in
// the training column's range read as decimals or read as thousands, one at least only read as thousands (and not
// whole, where it is the grouped column's). A test column of grouped values is read as thousands where it falls
// outside the range (beside training whole numbers, the range is one); a training column of grouped values is read
// as thousands whole, every value one that a '.' before three digits reads as. The training column's range is
// returned where they fit.
std::optional<TrainingRange> fits_as_thousands(const Readers& readers, py::handle grouped, py::handle whole,
                                               bool test) {
    if (!float64_column(readers, grouped)) return std::nullopt;
    const std::optional<WholeRange> whole_values = whole_range(readers, whole);
    if (!whole_values) return std::nullopt;
    const MarkValues grouped_values = values_of(readers, grouped);
    auto g = grouped_values.unchecked<1>();
    TrainingRange range{whole_values->low, whole_values->high, whole_values->low, whole_values->high};
    if (!test) {
        bool any = false;
        for (py::ssize_t i = 0; i < g.shape(0); ++i) {
            const double x = g(i);
            if (std::isnan(x)) continue;
            if (!groupable(x)) return std::nullopt;
            if (!any) range = TrainingRange{x, x, 0, 0};
            any = true;
            range.low = std::min(range.low, x);
            range.high = std::max(range.high, x);
        }
        if (!any) return std::nullopt;
        range.thousands_low = thousands_of(range.low);
        range.thousands_high = thousands_of(range.high);
    }
    auto within = [](double x, double low, double high) { return x >= low && x <= high; };
    // a test value as read, and as thousands where it is the grouped column's
    auto fits = [&](double x, bool may_group, bool& thousands_only) {
        if (std::isnan(x) || within(x, range.low, range.high)) return true;
        const double as_thousands = may_group ? (groupable(x) ? thousands_of(x) : NAN) : x;
        if (!within(as_thousands, range.thousands_low, range.thousands_high)) return false;
        // a whole value of the grouped column can be written without a '.' ("5"): it shows nothing
        thousands_only = thousands_only || !may_group || x != std::floor(x);
        return true;
    };
    bool thousands_only = false;
    if (test) {
        for (py::ssize_t i = 0; i < g.shape(0); ++i)
            if (!fits(g(i), true, thousands_only)) return std::nullopt;
    } else {
        const MarkValues whole_numbers = values_of(readers, whole);
        auto w = whole_numbers.unchecked<1>();
        for (py::ssize_t i = 0; i < w.shape(0); ++i)
            if (!fits(w(i), false, thousands_only)) return std::nullopt;
    }
    return thousands_only ? std::optional<TrainingRange>(range) : std::nullopt;
}

std::string float_text(double x) { return py::cast<std::string>(py::repr(py::float_(x))); }
std::string whole_text(double x) { return py::cast<std::string>(py::repr(py::int_(py::float_(x)))); }

const char* const GROUPED = "whose numbers a '.' groups into thousands, as a spreadsheet writes 1698 as '1.698': it holds ";
// The sentence that ends the cause of a column whose '.' groups thousands.
std::string no_groups() { return ". " + without_separators(true); }

// The cause of column `j` of `file`, whose text is `text`, that '.' groups into thousands: `evidence` says what shows
// it and what to do.
std::string grouped_cause(FileMarks& file, size_t j, const ColumnText& text, const std::string& evidence) {
    return file.file().named() + " has the column " + quoted(file.file().data.names.written[j]) + ", " + GROUPED +
           quoted_cell(text.grouped) +
           (text.whole.is_none() ? std::string() : " beside whole numbers written without a '.'") +
           ", and the reader takes the '.' for a decimal point" + evidence;
}

// The cause of a column that can be read two ways, and neither file shows which.
std::string undecidable_cause(FileMarks& file, size_t j, const ColumnText& text, const std::string& other) {
    const std::string cell = quoted_cell(text.grouped);
    py::object as_decimal = py::float_(py::str(text.grouped));
    return file.file().named() + " has the column " + quoted(file.file().data.names.written[j]) +
           ", whose numbers hold a '.' only before three digits (" + cell + ") beside whole numbers written without "
           "one (" + quoted_cell(text.whole) + "): " + cell + " is " + py::cast<std::string>(py::repr(as_decimal)) +
           " where the '.' is a decimal point, or " + text.thousands + " where it groups thousands, as a spreadsheet "
           "writes 1698 as '1.698'. Neither file shows which: " +
           (file.both() ? "the numbers of " + file.file().named() + " show both, some with a decimal point, and " +
                              quoted_cell(file.grouping_cell())
                        : "no number of " + file.file().named() + " holds a '.' before one, two or more than three "
                          "digits, begins with '0.' or is written with an exponent, none holds a decimal comma or "
                          "two '.'") +
           ", and " + other + ". If " + cell + " is " +
           py::cast<std::string>(py::repr(as_decimal)) + ", write every number of the column with a decimal part "
           "('4.0' or '4.000': pandas' default, sprintf(\"%.3f\", x) in R), or write the file with commas as a .csv "
           "(to_csv(index=False) in pandas, write.csv(..., row.names=FALSE) in R); if it is " + text.thousands +
           ", " + without_separators(false);
}

// What the range of the other file's same column shows of a column that may hold '.'-grouped thousands: its values
// that are not whole and that a '.' before three digits reads as (`groups`, the first of them `first`), read as
// decimals, all lie within the other column's range (`low` to `high`) where read as thousands they do not, or the
// other way round.
struct RangeShows {
    enum { nothing, decimals, thousands } shows = nothing;
    double first = NAN, low = NAN, high = NAN;
    bool within_reach = false;  // every such value read as decimals lies within one range's width of it
};

RangeShows range_shows(const Readers& readers, py::handle column, py::handle other_column) {
    RangeShows range;
    if (!numbers_column(readers, other_column)) return range;
    const MarkValues theirs = values_of(readers, other_column), ours = values_of(readers, column);
    auto o = theirs.unchecked<1>();
    auto v = ours.unchecked<1>();
    for (py::ssize_t i = 0; i < o.shape(0); ++i) {
        if (!std::isfinite(o(i))) continue;
        range.low = std::isnan(range.low) ? o(i) : std::min(range.low, o(i));
        range.high = std::isnan(range.high) ? o(i) : std::max(range.high, o(i));
    }
    if (std::isnan(range.low)) return range;
    const double reach = range.high - range.low;
    auto within = [&](double x) { return x >= range.low && x <= range.high; };
    bool any = false, as_decimals = true, as_thousands = true;
    range.within_reach = true;
    for (py::ssize_t i = 0; i < v.shape(0); ++i) {
        const double x = v(i);
        if (!std::isfinite(x) || x == std::floor(x) || !groupable(x)) continue;
        if (!any) range.first = x;
        any = true;
        as_decimals = as_decimals && within(x);
        as_thousands = as_thousands && within(thousands_of(x));
        range.within_reach = range.within_reach && x >= range.low - reach && x <= range.high + reach;
    }
    if (any && as_decimals != as_thousands) range.shows = as_decimals ? RangeShows::decimals : RangeShows::thousands;
    return range;
}

// The values of `column` read with '.' grouping thousands, from its text `texts` (as columns_as_written reads it): a
// cell with one '.' before three digits as the thousands it groups, any other as it was read. A float64 array.
py::object as_thousands(const Readers& readers, py::handle column, py::handle texts) {
    py::list values = float64_values(readers.np, column).attr("tolist")();
    py::list cells = texts.attr("tolist")();
    for (size_t i = 0; i < py::len(values) && i < py::len(cells); ++i) {
        py::object cell = cells[i];
        if (!PyUnicode_Check(cell.ptr())) continue;
        const PointCell read = point_cell(py::cast<std::string>(cell));
        if (read.grouped) values[i] = py::float_(py::str(read.thousands));
    }
    return readers.np.attr("asarray")(values, py::arg("dtype") = "float64");
}

// Whether `column` holds a value that reads otherwise where its '.' groups thousands: one that is not whole and that
// a '.' before three digits reads as.
bool readings_differ(const Readers& readers, py::handle column) { return grouped_values(readers, column).grouped; }

// The two readings of a column whose '.' stands only before three digits: a decimal point, or grouping thousands.
enum class PointReading { decimal, thousands };

// What shows that a column is refused, as judge_column finds it: the column's text, and the evidence that its cause
// names.
struct Refused {
    enum Why {
        training_range,  // a training column of grouped values beside test whole numbers in its range as thousands
        test_range,      // a test column whose grouped values fall in the training whole numbers' range as thousands
        other_range,     // values that the other file's range shows read as thousands
        groups_shown,    // its file shows '.' grouping thousands, beside whole numbers
        undecided,       // nothing shows either reading, beside whole numbers
    } why;
    ColumnText text;
    std::optional<TrainingRange> range;  // training_range, test_range: the training column's range
    std::optional<WholeRange> tested;    // training_range: the test column's whole numbers
    RangeShows by_range;                 // other_range
    py::object shown = py::none();       // groups_shown: the cell that shows '.' grouping thousands
    bool fractions_beside = false;       // undecided: the other column holds values that are not whole
};

// How a column that may hold '.'-grouped thousands is read: as read (a decimal point), as thousands, or refused (what
// shows it, and the cause that says so); or `open` where the files leave both readings and the model is to be asked.
struct ColumnReading {
    enum Kind { as_read, thousands, refused, open } kind = as_read;
    std::optional<Refused> refused_by;
    std::string cause;
};

ColumnReading refused_for(Refused why) { return {ColumnReading::refused, std::move(why), {}}; }

// The column of the request's other file paired with the column judged: its position there (nothing where it has
// none) and its values; whether its reading is settled, so that its range tells of the column judged; and whether
// those values are its text read as thousands, as the model's predictions show them.
struct Beside {
    std::optional<size_t> pair;
    py::object values = py::none();
    bool settled = false, thousands = false;
};

// How column `j` of `file` is read beside `beside`, a column of `other` (`test`: whether `file` is the test file),
// `model` what the model shows of it (nothing while it has not been asked), and what shows it where it is refused
// (refusal_cause words it). A file whose numbers show its '.' reads
// one way; where its numbers show nothing, the model decides, on testimony that chance can explain only where the
// other file's column does not show
// the other reading by its range; where it shows neither reading, the other file's column decides by its range, or by
// values that are not whole where its '.' can only be a decimal point.
ColumnReading judge_column(FileMarks& file, size_t j, FileMarks& other, const Beside& beside, bool test,
                           std::optional<Testimony<PointReading>> model) {
    const Readers& readers = file.file().data.readers;
    py::object column = column_at(file.file().data.frame, j);
    // only a column read as float64 holds numbers that a '.' before three digits was read into
    if (!float64_column(readers, column)) return {};
    const std::optional<size_t>& pair = beside.pair;
    py::handle other_column = beside.values;
    const bool paired = pair.has_value(), ranging = paired && beside.settled;
    const std::optional<TrainingRange> range =
        ranging ? fits_as_thousands(readers, column, other_column, test) : std::nullopt;
    bool ranged = range.has_value();
    // what decides without the column's text: the file's own numbers
    auto decided = [&] {
        return !may_hold_groups(readers, column) || (file.grouping().is_none() && file.decimal(false));
    };
    if (!ranged && decided()) return {};
    py::object texts = file.text_of(j);
    if (texts.is_none()) return {};
    const ColumnText text(texts);
    if (text.grouped.is_none() || text.other_point) return {};
    // a training column is read as thousands whole: every number of it grouped, in a file that shows no decimal point
    if (ranged && !test && (!text.whole.is_none() || file.shows_point(true))) {
        ranged = false;
        if (decided()) return {};
    }
    const RangeShows by_range = ranging ? range_shows(readers, column, other_column) : RangeShows{};
    // the file's numbers leave both readings: the model decides, where the file shows no '.' grouping thousands
    if (file.grouping().is_none()) {
        if (!model) return {ColumnReading::open, {}};
        const bool contradicted = model->reading == PointReading::decimal
                                      ? ranged || by_range.shows == RangeShows::thousands
                                      : by_range.shows == RangeShows::decimals;
        if (model->strong() || !contradicted) {
            if (model->reading == PointReading::decimal) return {};
            if (model->reading == PointReading::thousands) return {ColumnReading::thousands, {}};
        }
    }
    const bool fractions_beside = paired && holds_fractions(readers, other_column);
    // the other file's fractions show a decimal point where its '.' can only be one, and the column's values so read
    // lie within reach of its range
    const bool fractions_decide = fractions_beside && by_range.within_reach && by_range.shows != RangeShows::thousands;
    if (!ranged && file.grouping().is_none() &&
        (by_range.shows == RangeShows::decimals || (fractions_decide && other.decimal(false))))
        return {};
    if (ranged)
        return refused_for({test ? Refused::test_range : Refused::training_range, text, range,
                            test ? std::nullopt : whole_range(readers, other_column)});
    if (by_range.shows == RangeShows::thousands) return refused_for({Refused::other_range, text, {}, {}, by_range});
    if (!text.beside_whole()) return {};
    py::object shown = file.grouping();
    if (!shown.is_none()) return refused_for({Refused::groups_shown, text, {}, {}, {}, shown});
    if (file.decimal(true) || (fractions_decide && other.decimal(true))) return {};
    return refused_for({Refused::undecided, text, {}, {}, {}, py::none(), fractions_beside});
}

// The cause of column `j` of `file` refused beside `beside`, a column of `other` (`test`: whether `file` is the test
// file), as judge_column found it (`found`).
std::string refusal_cause(FileMarks& file, size_t j, FileMarks& other, const Beside& beside, bool test,
                          const Refused& found) {
    const ColumnText& text = found.text;
    const std::optional<size_t>& pair = beside.pair;
    const std::string other_named =
        pair ? std::string(test ? "the training file's" : "the test file's") + " column " +
                   quoted(other.file().data.names.written[*pair]) +
                   (beside.thousands ? ", read with '.' grouping thousands as the model's predictions show," : "")
             : std::string();
    const std::string as_read = float_text(py::cast<double>(py::float_(py::str(text.grouped))));
    switch (found.why) {
    case Refused::training_range: {
        const TrainingRange& range = *found.range;
        const WholeRange& tested = *found.tested;
        return grouped_cause(file, j, text,
                             ", reading " + as_read + " (the column holds numbers from " + float_text(range.low) +
                                 " to " + float_text(range.high) + "); " + other_named + " holds whole numbers from " +
                                 whole_text(tested.low) + " to " + whole_text(tested.high) + ", which fall among the "
                                 "training numbers read as thousands (" + whole_text(range.thousands_low) + " to " +
                                 whole_text(range.thousands_high) + ") and not among them read as decimals" +
                                 no_groups());
    }
    case Refused::test_range:
        return grouped_cause(file, j, text,
                             ", reading " + as_read + "; " + other_named + " holds whole numbers from " +
                                 whole_text(found.range->low) + " to " + whole_text(found.range->high) +
                                 ", among which " + text.thousands + " falls and " + as_read + " does not" +
                                 no_groups());
    case Refused::other_range: {
        const RangeShows& by_range = found.by_range;
        const std::string first = float_text(by_range.first);
        return grouped_cause(file, j, text,
                             ", reading " + first + "; " + other_named + " holds numbers from " +
                                 float_text(by_range.low) + " to " + float_text(by_range.high) + ", among which " +
                                 whole_text(thousands_of(by_range.first)) + " falls and " + first + " does not" +
                                 no_groups());
    }
    case Refused::groups_shown: {
        const bool comma = py::cast<std::string>(found.shown).find(',') != std::string::npos;
        return grouped_cause(file, j, text,
                             no_groups() +
                                 (comma ? ", and with a decimal point where they hold a decimal comma (" +
                                              quoted_cell(found.shown) + ")"
                                        : ". The file writes " + quoted_cell(found.shown) + " so too"));
    }
    case Refused::undecided:
        break;
    }
    return undecidable_cause(
        file, j, text,
        pair ? other_named + (found.fractions_beside ? " holds values that are not whole, in a file that shows no "
                                                       "decimal point either"
                                                     : " holds whole numbers only")
             : "the other file has no such column");
}

// The decimal mark of a request's two text files, judged column by column: the training file's columns first, each
// beside the test file's column paired with it, then the test file's paired columns beside the training file's as
// they are read (thousands where so judged).
class MarkJudgement {
public:
    MarkJudgement(const InputFile& train, const InputFile& test, const PairedTest& paired,
                  const RequestEvidence& evidence)
        : train_(train), test_(test), at_(paired.at), tested_frame_(paired.frame), evidence_(evidence),
          training_(train, all_columns(train)), tested_(test, paired_columns(paired.at)),
          train_frame_(train.data.frame), readers(evidence.readers) {}

    MarkReading judge() {
        MarkReading reading;
        if (!training_.ambiguous() && !tested_.ambiguous()) return reading;
        // The model's predictions show the test file's reading whatever the training file's, so they are asked first:
        // a test column so shown is settled, and its range tells of the training column's.
        if (tested_.ambiguous()) {
            for (size_t j = 0; j < at_.size(); ++j)
                if (at_[j] && judge_column(tested_, *at_[j], training_, {j, column_at(train_frame_, j)}, true,
                                           std::nullopt).kind == ColumnReading::open)
                    tested_open_.push_back(j);
            tested_shown_ = tested_model(tested_open_);
            one_way(tested_shown_);
        }
        if (training_.ambiguous()) {
            const size_t width = py::len(train_.data.names.columns);
            std::vector<size_t> open;
            std::vector<Testimony<PointReading>> shown;
            for (size_t j = 0; j < width; ++j)
                if (judge_training(j, std::nullopt).kind == ColumnReading::open) {
                    open.push_back(j);
                    shown.push_back(training_model(j));
                }
            one_way(shown);
            for (size_t j = 0; j < width; ++j) {
                const ColumnReading judged = judge_training(j, shown_of(j, open, shown));
                if (judged.kind == ColumnReading::refused) return {judged.cause, {}, {}};
                if (judged.kind != ColumnReading::thousands) continue;
                py::object values = as_thousands(readers, column_at(train_frame_, j), training_.text_of(j));
                train_frame_ = with_columns(train_frame_, {{j, values}});
                reading.training.emplace_back(j, values);
            }
        }
        if (!tested_.ambiguous()) return reading;
        for (size_t j = 0; j < at_.size(); ++j) {
            if (!at_[j]) continue;
            ColumnReading judged = judge_tested(j, shown_of(j, tested_open_, tested_shown_));
            // a column left open only beside the training file as judged: the model asked of it alone
            if (judged.kind == ColumnReading::open) judged = judge_tested(j, tested_model({j}).front());
            if (judged.kind == ColumnReading::refused) return {judged.cause, {}, {}};
            if (judged.kind == ColumnReading::thousands)
                reading.test.emplace_back(tested_position(j), thousands_of_tested(j));
        }
        return reading;
    }

private:
    static std::vector<size_t> all_columns(const InputFile& file) {
        std::vector<size_t> all(py::len(file.data.names.columns));
        for (size_t j = 0; j < all.size(); ++j) all[j] = j;
        return all;
    }

    static std::vector<size_t> paired_columns(const std::vector<std::optional<size_t>>& at) {
        std::vector<size_t> read;
        for (const auto& k : at)
            if (k) read.push_back(*k);
        return read;
    }

    // A file writes its numbers one way: where the model shows some of its columns as decimals and none as thousands,
    // or the other way round, the other columns that it leaves open are read so too, on testimony as likely chance as
    // the likeliest that shows the others.
    static void one_way(std::vector<Testimony<PointReading>>& shown) {
        bool decimal = false, thousands = false;
        double chance = 0;
        for (const Testimony<PointReading>& t : shown) {
            decimal = decimal || t.reading == PointReading::decimal;
            thousands = thousands || t.reading == PointReading::thousands;
            if (t.reading) chance = std::max(chance, t.chance);
        }
        if (decimal == thousands) return;
        for (Testimony<PointReading>& t : shown)
            if (!t.reading) t = {decimal ? PointReading::decimal : PointReading::thousands, chance};
    }

    // What the model shows of the column `j`, one of `open` (as `shown` holds it), or nothing for one not open.
    static std::optional<Testimony<PointReading>> shown_of(size_t j, const std::vector<size_t>& open,
                                                           const std::vector<Testimony<PointReading>>& shown) {
        const auto found = std::find(open.begin(), open.end(), j);
        return found == open.end() ? std::nullopt
                                   : std::optional<Testimony<PointReading>>(shown[found - open.begin()]);
    }

    ColumnReading judge_training(size_t j, std::optional<Testimony<PointReading>> model) {
        Beside beside{j < at_.size() ? at_[j] : std::nullopt};
        const std::optional<size_t>& k = beside.pair;
        if (k) beside.values = column_at(test_.data.frame, *k);
        // the test column's range tells of this one where its own reading is not in doubt: its file shows it, or it
        // reads alike either way, or the model shows it on testimony that chance does not wholly explain (then its
        // values as so read)
        const std::optional<Testimony<PointReading>> tested = shown_of(j, tested_open_, tested_shown_);
        const bool shown = tested && tested->reading && tested->chance < 1;
        beside.thousands = shown && tested->reading == PointReading::thousands;
        if (beside.thousands)
            beside.values = readers.pd.attr("Series")(as_thousands(readers, beside.values, tested_.text_of(*k)));
        beside.settled =
            k && (shown || !tested_.ambiguous() || tested_.decimal(false) || !readings_differ(readers, beside.values));
        ColumnReading judged = judge_column(training_, j, tested_, beside, false, model);
        if (judged.refused_by) judged.cause = refusal_cause(training_, j, tested_, beside, false, *judged.refused_by);
        return judged;
    }

    ColumnReading judge_tested(size_t j, std::optional<Testimony<PointReading>> model) {
        const Beside beside{j, column_at(train_frame_, j), true};
        ColumnReading judged = judge_column(tested_, *at_[j], training_, beside, true, model);
        if (judged.refused_by)
            judged.cause = refusal_cause(tested_, *at_[j], training_, beside, true, *judged.refused_by);
        return judged;
    }

    // The position in the test data (its frame under the training names) of the test column paired with the training
    // column `j`.
    size_t tested_position(size_t j) const {
        return py::cast<size_t>(tested_frame_.attr("columns").attr("get_loc")(train_.data.names.columns[j]));
    }

    py::object thousands_of_tested(size_t j) {
        const size_t k = *at_[j];
        return as_thousands(readers, column_at(test_.data.frame, k), tested_.text_of(k));
    }

    // The training features, in their order, and the position of the training column `j` among them (nothing for the
    // outcome).
    py::list features() const { return feature_columns(train_.data.names.columns, evidence_.outcome); }

    // What the model shows of the training column `j`: whether it was fitted on the column's values read as decimals
    // or read as thousands.
    Testimony<PointReading> training_model(size_t j) {
        const py::list names = features();
        py::object name = train_.data.names.columns[j];
        if (!contains(names, name)) return {};
        const size_t f = py::cast<size_t>(names.attr("index")(name)), count = py::len(names);
        py::object column = column_at(train_frame_, j);
        py::object as_read = float64_values(readers.np, column);
        return {shown(PointReading::decimal, evidence_.fitted_on(f, count, as_read), PointReading::thousands,
                      evidence_.fitted_on(f, count, as_thousands(readers, column, training_.text_of(j)))),
                0};
    }

    // What the model shows of each of the test columns `open` (by their training positions), judged together. Weakly:
    // the readings (each column as decimals or as thousands) under which its predictions equal the test file's outcome
    // column; a column whose reading is the same under every such reading is shown so. Strongly: beside the reading
    // whose predictions the outcome column follows best, the column read the other way makes predictions that it
    // follows so much less often that chance does not explain it (RequestEvidence::testimony). The others, and all
    // where there is none, are shown neither. Every combination is tried for a few columns; for more, each column
    // alone, beside the others as read and beside the others as thousands.
    std::vector<Testimony<PointReading>> tested_model(const std::vector<size_t>& open) {
        std::vector<Testimony<PointReading>> shown(open.size());
        if (open.empty()) return shown;
        std::vector<size_t> positions, in_frame;
        for (size_t j : open) positions.push_back(*at_[j]);
        std::vector<py::object> thousands;
        for (size_t j : open) {
            tested_.text_of(*at_[j], positions);  // one read for all
            thousands.push_back(thousands_of_tested(j));
            in_frame.push_back(tested_position(j));
        }
        const py::list names = features();
        std::vector<std::vector<bool>> tried;
        const size_t n = open.size();
        if (n <= 4) {
            for (size_t mask = 0; mask < (size_t(1) << n); ++mask) {
                std::vector<bool> choice(n);
                for (size_t c = 0; c < n; ++c) choice[c] = mask >> c & 1;
                tried.push_back(choice);
            }
        } else {
            for (bool others : {false, true})
                for (size_t c = 0; c <= n; ++c) {
                    std::vector<bool> choice(n, others);
                    if (c < n) choice[c] = !others;
                    tried.push_back(choice);
                }
        }
        // the predictions under each reading tried; the best: the first that equals the outcome column, else the one
        // it follows most often
        std::vector<std::optional<Predictions>> predicted;
        std::vector<std::vector<bool>> agreeing;
        std::optional<size_t> best;
        double best_share = -1;
        for (const std::vector<bool>& choice : tried) {
            std::vector<std::pair<size_t, py::object>> read_so;
            for (size_t c = 0; c < n; ++c)
                if (choice[c]) read_so.emplace_back(in_frame[c], thousands[c]);
            predicted.push_back(evidence_.predictions(with_columns(tested_frame_, read_so), names));
            const std::optional<Predictions>& p = predicted.back();
            if (!p) continue;
            const double share = p->equal ? 2 : evidence_.following(*p);
            if (p->equal) agreeing.push_back(choice);
            if (share > best_share) {
                best = predicted.size() - 1;
                best_share = share;
            }
        }
        for (size_t c = 0; c < n && best; ++c) {
            // the column read the other way beside the best reading of the others
            Testimony<PointReading> t;
            std::vector<bool> flipped = tried[*best];
            flipped[c] = !flipped[c];
            const auto other = std::find(tried.begin(), tried.end(), flipped);
            if (other != tried.end()) {
                const std::optional<Predictions>& theirs = predicted[other - tried.begin()];
                const bool thousands = tried[*best][c];
                t = evidence_.testimony(PointReading::decimal, thousands ? theirs : predicted[*best],
                                        PointReading::thousands, thousands ? predicted[*best] : theirs);
            }
            bool same = !agreeing.empty();
            for (const std::vector<bool>& choice : agreeing) same = same && choice[c] == agreeing.front()[c];
            std::optional<PointReading> weak;
            if (same) weak = agreeing.front()[c] ? PointReading::thousands : PointReading::decimal;
            if (t.strong())
                shown[c] = t;
            else if (weak)
                shown[c] = {weak, t.reading == weak ? t.chance : 1};
        }
        return shown;
    }

    const InputFile& train_;
    const InputFile& test_;
    const std::vector<std::optional<size_t>>& at_;
    py::object tested_frame_;
    const RequestEvidence& evidence_;
    FileMarks training_, tested_;
    py::object train_frame_;  // the training frame as judged so far: its columns read as thousands so
    const Readers& readers;
    // the test columns that the model was asked of, by their training positions, and what it shows of each
    std::vector<size_t> tested_open_;
    std::vector<Testimony<PointReading>> tested_shown_;
};

}  // namespace

bool may_read_groups(const DataFile& file, py::handle column) {
    return point_ambiguous(file) && may_hold_groups(file.readers, column);
}

MarkReading read_decimal_marks(const InputFile& train, const InputFile& test, const PairedTest& paired,
                               const RequestEvidence& evidence) {
    return MarkJudgement(train, test, paired, evidence).judge();
}

}  // namespace qx::files
