// The decimal mark of the request's text files: whether a '.' that stands before three digits is a decimal point or
// groups thousands, judged from what each file shows and what the other file's same column holds.
#include "files/files.h"
#include "common/cause_text.h"
#include "common/pyops.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace qx::files {

namespace {

using MarkValues = py::array_t<double, py::array::c_style | py::array::forcecast>;

py::object column_at(py::handle frame, size_t j) {
    return frame.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), j)];
}

bool float_column(py::handle column) {
    return py::object(column.attr("dtype")).equal(quarvo_module().attr("np").attr("dtype")("float64"));
}

// The values of a column of numbers as float64. A column of another dtype is copied into a new array: hold the
// returned array while its values are read, as `unchecked` views keep no reference to it. A missing value of a
// nullable column is NaN.
MarkValues values_of(py::handle column) {
    MarkValues values = MarkValues::ensure(column.attr("to_numpy")(
        py::arg("dtype") = "float64", py::arg("na_value") = quarvo_module().attr("np").attr("nan")));
    if (!values) throw py::error_already_set();
    return values;
}

// Whether a value read as float64 can be written with '.' between one to three leading digits and three digits.
bool groupable(double x) {
    const double a = std::fabs(x), thousandths = a * 1000;
    return a >= 1 && a < 1000 && std::fabs(thousandths - std::round(thousandths)) <= 1e-6;
}

// Whether a value that is not whole shows that its text holds a decimal point: no group of three digits reads as it.
bool shows_decimal(double x) { return std::isfinite(x) && x != std::floor(x) && !groupable(x); }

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

// A data file of the request and what it shows of its '.', gathered once, as far as a judgement needs it: from its
// first lines (TextForm::points), then from its frame (the text cells, and values that no group of three digits reads
// as), then from the text of its number columns read again.
class FileMarks {
public:
    explicit FileMarks(const InputFile& file) : file_(file), data_(file.data) {
        if (data_.form) shown_ = data_.form->points;
    }

    const InputFile& file() const { return file_; }

    // Whether the reader may take a '.' that groups thousands for a decimal point: a text file not split at commas.
    bool ambiguous() const { return data_.form && !data_.sep().is_none() && !data_.sep().equal(py::str(",")); }

    // A cell that shows '.' grouping thousands where no number shows it a decimal point, or None. The text cells of
    // the frame hold every such cell.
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
    // '.' grouping thousands. With `thoroughly`, the text of every number column is read again where nothing else
    // shows it.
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

    // The text of column `j` as written, or None where it cannot be read again.
    py::object text_of(size_t j) const {
        py::object texts = columns_as_written(data_, {j});
        return texts.is_none() ? texts : column_at(texts, 0);
    }

private:
    void scan_frame() {
        if (scanned_ || !ambiguous()) return;
        scanned_ = true;
        py::object frame = data_.frame();
        for (size_t j = 0; j < py::len(frame.attr("columns")); ++j) {
            py::object column = column_at(frame, j);
            if (float_column(column)) {
                const MarkValues values = values_of(column);
                auto v = values.unchecked<1>();
                for (py::ssize_t i = 0; !decimal_values_ && i < v.shape(0); ++i) decimal_values_ = shows_decimal(v(i));
            } else if (py::object(column.attr("dtype").attr("kind")).equal(py::str("O")) ||
                       !py::isinstance(column.attr("dtype"), quarvo_module().attr("np").attr("dtype"))) {
                for (py::handle cell : column.attr("tolist")()) shown_.note(cell);
            }
        }
    }

    void read_numbers_again() {
        if (read_again_) return;
        read_again_ = true;
        py::object frame = data_.frame();
        std::vector<size_t> numbers;
        for (size_t j = 0; j < py::len(frame.attr("columns")); ++j)
            if (float_column(column_at(frame, j))) numbers.push_back(j);
        if (numbers.empty()) return;
        py::object texts = columns_as_written(data_, numbers);
        if (texts.is_none()) return;
        for (size_t c = 0; c < numbers.size() && shown_.decimal.is_none(); ++c)
            for (py::handle cell : column_at(texts, c)) shown_.note(cell);
    }

    const InputFile& file_;
    const DataFile& data_;
    PointCells shown_;
    bool scanned_ = false, decimal_values_ = false, read_again_ = false;
};

// Whether column `j` of `file`, read as float64, holds values that '.' between groups of three digits can have
// been read as, beside whole numbers: every value that is not whole one that such a group reads as, one value at
// least in that range ("1.000" reads as 1.0), and a value that is not whole or none missing (a column of whole
// numbers with empty cells is read as float64 too).
bool may_hold_groups(py::handle column) {
    if (!float_column(column)) return false;
    const MarkValues values = values_of(column);
    auto v = values.unchecked<1>();
    bool in_range = false, missing = false, fraction = false;
    for (py::ssize_t i = 0; i < v.shape(0); ++i) {
        const double x = v(i);
        if (std::isnan(x)) missing = true;
        if (!std::isfinite(x)) continue;
        const bool whole = x == std::floor(x);
        if (!whole && !groupable(x)) return false;
        in_range = in_range || groupable(x);
        fraction = fraction || !whole;
    }
    return in_range && (fraction || !missing);
}

// Whether a column holds a value that is not whole.
bool holds_fractions(py::handle column) {
    if (!truth(quarvo_module().attr("pd").attr("api").attr("types").attr("is_numeric_dtype")(column))) return false;
    const MarkValues values = values_of(column);
    auto v = values.unchecked<1>();
    for (py::ssize_t i = 0; i < v.shape(0); ++i)
        if (std::isfinite(v(i)) && v(i) != std::floor(v(i))) return true;
    return false;
}

// The range of a training column of whole numbers only, as `low` and `high`; nothing for any other column.
struct WholeRange {
    double low, high;
};
std::optional<WholeRange> whole_range(py::handle column) {
    if (!truth(quarvo_module().attr("pd").attr("api").attr("types").attr("is_numeric_dtype")(column)) ||
        py::object(column.attr("dtype").attr("kind")).equal(py::str("b")))
        return std::nullopt;
    const MarkValues values = values_of(column);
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

// The thousands a value read from a '.' before three digits stands for.
double thousands_of(double x) { return std::round(x * 1000); }

// Whether column `grouped`, a float column whose '.' may group thousands, and column `whole`, of whole numbers only,
// fit '.' grouping thousands (`test`: whether `grouped` is the test column): each value of the test column falls in
// the training column's range read as decimals or read as thousands, one at least only read as thousands (and not
// whole, where it is the grouped column's). A test column of grouped values is read as thousands where it falls
// outside the range (beside training whole numbers, the range is one); a training column of grouped values is read
// as thousands whole, every value one that a '.' before three digits reads as. The training column's range is
// returned where they fit.
std::optional<TrainingRange> fits_as_thousands(py::handle grouped, py::handle whole, bool test) {
    if (!float_column(grouped)) return std::nullopt;
    const std::optional<WholeRange> whole_values = whole_range(whole);
    if (!whole_values) return std::nullopt;
    const MarkValues grouped_values = values_of(grouped);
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
        const MarkValues whole_numbers = values_of(whole);
        auto w = whole_numbers.unchecked<1>();
        for (py::ssize_t i = 0; i < w.shape(0); ++i)
            if (!fits(w(i), false, thousands_only)) return std::nullopt;
    }
    return thousands_only ? std::optional<TrainingRange>(range) : std::nullopt;
}

std::string float_text(double x) { return py::cast<std::string>(py::repr(py::float_(x))); }
std::string whole_text(double x) { return py::cast<std::string>(py::repr(py::int_(py::float_(x)))); }

const char* const GROUPED = "whose numbers a '.' groups into thousands, as a spreadsheet writes 1698 as '1.698': it holds ";
const char* const NO_GROUPS =
    ". Write the numbers without thousands separators (a number format without them in the spreadsheet)";

// The cause of column `j` of `file`, whose text is `text`, that '.' groups into thousands: `evidence` says what shows
// it and what to do.
std::string grouped_cause(FileMarks& file, size_t j, const ColumnText& text, const std::string& evidence) {
    return file.file().named() + " has the column " + quoted(file.file().data.header[j]) + ", " + GROUPED +
           quoted_cell(text.grouped) +
           (text.whole.is_none() ? std::string() : " beside whole numbers written without a '.'") +
           ", and the reader takes the '.' for a decimal point" + evidence;
}

// The cause of a column that can be read two ways, and neither file shows which.
std::string undecidable_cause(FileMarks& file, size_t j, const ColumnText& text, const std::string& other) {
    const std::string cell = quoted_cell(text.grouped);
    py::object as_decimal = py::float_(py::str(text.grouped));
    return file.file().named() + " has the column " + quoted(file.file().data.header[j]) +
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
           ", write the numbers without thousands separators (a number format without them in the spreadsheet)";
}

// The cause of column `j` of `file` where it is refused, its pair being column `pair` of `other` (`test`: whether
// `file` is the test file); empty where it is read as it is.
std::string column_cause(FileMarks& file, size_t j, FileMarks& other, std::optional<size_t> pair, bool test) {
    const DataFile& data = file.file().data;
    py::object column = column_at(data.frame(), j);
    // only a column read as float64 holds numbers that a '.' before three digits was read into
    if (!float_column(column)) return {};
    py::object other_column = pair ? column_at(other.file().data.frame(), *pair) : py::object(py::none());
    const std::optional<TrainingRange> range = pair ? fits_as_thousands(column, other_column, test) : std::nullopt;
    bool ranged = range.has_value();
    const bool decimal_beside = pair && holds_fractions(other_column);
    // what decides without the column's text
    auto decided = [&] {
        return !may_hold_groups(column) || (file.grouping().is_none() && (file.decimal(false) ||
                                                                          (decimal_beside && other.decimal(false))));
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
    const std::string other_named = pair ? std::string(test ? "the training file's" : "the test file's") + " column " +
                                               quoted(other.file().data.header[*pair])
                                         : std::string();
    if (ranged) {
        const std::string as_read = float_text(py::cast<double>(py::float_(py::str(text.grouped))));
        if (!test) {
            const std::optional<WholeRange> tested = whole_range(other_column);
            return grouped_cause(file, j, text,
                                 ", reading " + as_read + " (the column holds numbers from " + float_text(range->low) +
                                     " to " + float_text(range->high) + "); " + other_named +
                                     " holds whole numbers from " + whole_text(tested->low) + " to " +
                                     whole_text(tested->high) + ", which fall among the training numbers read as "
                                     "thousands (" + whole_text(range->thousands_low) + " to " +
                                     whole_text(range->thousands_high) + ") and not among them read as decimals" +
                                     NO_GROUPS);
        }
        return grouped_cause(file, j, text,
                             ", reading " + as_read + "; " + other_named + " holds whole numbers from " +
                                 whole_text(range->low) + " to " + whole_text(range->high) + ", among which " +
                                 text.thousands + " falls and " + as_read + " does not" + NO_GROUPS);
    }
    if (!text.beside_whole()) return {};
    py::object shown = file.grouping();
    if (!shown.is_none()) {
        const bool comma = py::cast<std::string>(shown).find(',') != std::string::npos;
        return grouped_cause(file, j, text,
                             std::string(NO_GROUPS) +
                                 (comma ? ", and with a decimal point where they hold a decimal comma (" +
                                              quoted_cell(shown) + ")"
                                        : ". The file writes " + quoted_cell(shown) + " so too"));
    }
    if (file.decimal(true) || (decimal_beside && other.decimal(true))) return {};
    return undecidable_cause(file, j, text,
                             pair ? other_named + (decimal_beside ? " holds values that are not whole, in a file that "
                                                                    "shows no decimal point either"
                                                                  : " holds whole numbers only")
                                  : "the other file has no such column");
}

}  // namespace

std::string misread_numbers(const InputFile& train, const InputFile& test,
                            const std::vector<std::optional<size_t>>& at) {
    FileMarks training(train), tested(test);
    if (!training.ambiguous() && !tested.ambiguous()) return {};
    if (training.ambiguous())
        for (size_t j = 0; j < py::len(train.data.cleaned); ++j) {
            const std::string cause = column_cause(training, j, tested, j < at.size() ? at[j] : std::nullopt, false);
            if (!cause.empty()) return cause;
        }
    if (tested.ambiguous())
        for (size_t j = 0; j < at.size(); ++j) {
            if (!at[j]) continue;
            const std::string cause = column_cause(tested, *at[j], training, j, true);
            if (!cause.empty()) return cause;
        }
    return {};
}

}  // namespace qx::files
