// The grammar of a number's text as spreadsheets and locales write it: a sign or parentheses, digits grouped in
// threes by a mark, a decimal mark, an exponent, a percent sign; what a cell so written shows of its file's '.'; and
// what a cause says of a number written with other marks than a plain decimal point.
#include "files/reading.h"
#include "common/cause_text.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <string>

namespace qx::files {

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool digit(char c) { return c >= '0' && c <= '9'; }

// The marks that group thousands in some locale: '.' and ',', a blank, a no-break space and a narrow no-break space
// (fr-FR), an apostrophe and a right single quotation mark (de-CH), each as UTF-8.
const char* const GROUP_MARKS[] = {".", ",", " ", "\xC2\xA0", "\xE2\x80\xAF", "'", "\xE2\x80\x99"};

// The group mark that `text` holds at `i`, or an empty text.
std::string group_mark_at(const std::string& text, size_t i) {
    for (const char* mark : GROUP_MARKS)
        if (text.compare(i, std::strlen(mark), mark) == 0) return mark;
    return {};
}


// A mark that groups thousands as a cause names it.
std::string mark_named(const std::string& mark) {
    if (mark == " ") return "a blank";
    if (mark == "\xC2\xA0") return "a no-break space (U+00A0)";
    if (mark == "\xE2\x80\xAF") return "a narrow no-break space (U+202F)";
    if (mark == "'") return "an apostrophe";
    if (mark == "\xE2\x80\x99") return "a right single quotation mark (U+2019)";
    return quoted(py::str(mark));
}

// What the number's decimal comma and thousands separators are, and how to write it plainly; empty where it holds
// neither.
std::string separators(const NumberText& number, const std::function<std::string(const std::string&)>& is) {
    if (number.group_mark == "," && number.groups.size() == 1 && !number.decimal_mark && number.exponent.empty()) {
        const std::string as_decimal = number.signed_lead() + "." + number.groups[0];
        return ". The number is written with a comma that groups thousands or is a decimal comma" +
               is(number.whole() + " or " + as_decimal) +
               ": write the numbers plainly, with a decimal point and no thousands separators " + PLAIN_NUMBERS;
    }
    if (number.decimal_mark == ',') {
        if (number.groups.empty())
            return std::string(". The numbers are written with a decimal comma: write them with a decimal point ") +
                   PLAIN_NUMBERS;
        return ". The numbers are written with a decimal comma and " + mark_named(number.group_mark) +
               " grouping thousands" + is(number.plain()) +
               ": write them with a decimal point and no thousands separators " + PLAIN_NUMBERS;
    }
    if (!number.group_mark.empty())
        return ". The number is written with " + mark_named(number.group_mark) + " grouping thousands" +
               is(number.plain()) + ": " + without_separators(false, "; pandas and R write none");
    return {};
}
}  // namespace

NumberText::NumberText(const std::string& text) {
    size_t i = 0;
    const size_t n = text.size();
    auto digits = [&] {
        const size_t from = i;
        while (i < n && digit(text[i])) ++i;
        return text.substr(from, i - from);
    };
    auto blanks = [&] {
        while (i < n && blank(text[i])) ++i;
    };
    blanks();
    if (i < n && text[i] == '(') {
        parenthesized = true;
        ++i;
    }
    if (i < n && (text[i] == '+' || text[i] == '-')) sign = text[i++];
    lead = digits();
    // groups: a mark followed by exactly GROUP_DIGITS digits, the same mark each time, after one to LEAD_DIGITS
    // digits that do not begin with 0
    while (i + 1 < n && lead.size() >= 1 && lead.size() <= LEAD_DIGITS && lead[0] != '0') {
        const std::string mark = group_mark_at(text, i);
        if (mark.empty() || (!group_mark.empty() && mark != group_mark)) break;
        const size_t at = i;
        i += mark.size();
        std::string group = digits();
        if (group.size() != GROUP_DIGITS || (i < n && digit(text[i]))) {
            // not a group: the mark may be the decimal mark
            i = at;
            break;
        }
        group_mark = mark;
        groups.push_back(group);
    }
    if (i < n && (text[i] == '.' || text[i] == ',') &&
        (group_mark.empty() || text.compare(i, group_mark.size(), group_mark) != 0)) {
        decimal_mark = text[i++];
        decimals = digits();
        if (decimals.empty()) return;
    }
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        const size_t from = i++;
        if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
        if (digits().empty()) return;
        exponent = text.substr(from, i - from);
    }
    if (i < n && text[i] == ' ' && !parenthesized) blanks();  // "24,8 %", as fr-FR writes a percentage
    if (i < n && text[i] == '%') {
        percent = true;
        ++i;
    }
    if (parenthesized) {
        if (i >= n || text[i] != ')' || !sign.empty()) return;
        ++i;
    }
    blanks();
    parsed = i == n && (!lead.empty() || !decimals.empty());
}


PointShown point_shown(const NumberText& number) {
    if (!number.parsed) return PointShown::nothing;
    // a decimal comma beside '.' grouping or no grouping (another mark, a blank or an apostrophe, says nothing of '.')
    if ((number.decimal_mark == ',' && (number.group_mark.empty() || number.group_mark == ".")) ||
        (number.group_mark == "." && number.groups.size() > 1))
        return PointShown::grouping;
    if (number.decimal_mark == '.' || (!number.exponent.empty() && number.decimal_mark != ',' &&
                                       number.group_mark != ","))
        return PointShown::decimal;
    return PointShown::nothing;
}

// Whether the number is written with a decimal comma ("0,5488", "1.234,5", "-2,5e-3"), and no other way.
bool decimal_comma(const NumberText& number) {
    return number.parsed && number.decimal_mark == ',' && number.group_mark != ",";
}

// Whether the number's thousands are grouped by a mark other than '.' and ',', which group thousands and nothing
// else.
bool other_groups(const NumberText& number) {
    return number.parsed && !number.groups.empty() && number.group_mark != "." && number.group_mark != ",";
}

// Notes into `cells` what `cell`, whose text reads as `number`, shows of its file's '.'.
void note_point(PointCells& cells, py::handle cell, const NumberText& number) {
    const PointShown shown = point_shown(number);
    if (shown == PointShown::decimal && cells.decimal.is_none())
        cells.decimal = py::reinterpret_borrow<py::object>(cell);
    if (shown == PointShown::grouping && cells.grouping.is_none())
        cells.grouping = py::reinterpret_borrow<py::object>(cell);
}


std::string number_marks(py::handle cell) {
    if (!PyUnicode_Check(cell.ptr())) return {};
    const std::string text = py::cast<std::string>(cell);
    const NumberText number(text);
    if (!number.parsed) return {};
    // the value written plainly, said where the cell is short enough to be quoted whole
    const bool short_cell = text.size() <= LONG_CELL;
    auto is = [&](const std::string& value) {
        return short_cell ? " (" + quoted(cell) + " is " + value + ")" : std::string();
    };
    std::string said = separators(number, is);
    if (number.percent) {
        // the value a percentage stands for: its digits moved two places, as Decimal.scaleb writes them
        std::string value;
        if (short_cell && number.group_mark != ",") {
            try {
                value = py::cast<std::string>(py::str(
                    py::module_::import("decimal").attr("Decimal")(number.plain()).attr("scaleb")(-2)));
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
            }
        }
        said += ". The number is written as a percentage" + (value.empty() ? std::string() : is(value)) +
                ": write the numbers without '%' (a number format other than Percentage in the spreadsheet)";
    }
    if (number.parenthesized)
        said += ". The number is written in parentheses, as an accounting format writes a negative number" +
                (number.percent ? std::string() : is(number.plain())) +
                ": write negative numbers with a minus sign (a number format without parentheses in the "
                "spreadsheet)";
    return said;
}

std::string file_marks(py::handle cell, py::handle shown) {
    if (!PyTuple_Check(shown.ptr()) || PyTuple_GET_SIZE(shown.ptr()) != 3 || !PyUnicode_Check(cell.ptr())) return {};
    const NumberText number(py::cast<std::string>(cell));
    if (!number.parsed || number.group_mark == ",") return {};
    const bool comma = number.decimal_mark == ',', grouped = !number.groups.empty();
    if (!comma && !grouped) return {};
    const py::tuple file = py::reinterpret_borrow<py::tuple>(shown);
    auto borrowed = [&](size_t i) { return py::object(file[i]); };
    py::object comma_cell = comma ? py::reinterpret_borrow<py::object>(cell) : borrowed(1);
    py::object group_cell = grouped ? py::reinterpret_borrow<py::object>(cell) : borrowed(2);
    std::string marks;
    if (!comma_cell.is_none()) marks = "a decimal comma (" + quoted_cell(comma_cell) + ")";
    if (!group_cell.is_none()) {
        const NumberText group(py::cast<std::string>(group_cell));
        marks += (marks.empty() ? "" : " and ") + mark_named(group.group_mark) + " grouping thousands (" +
                 quoted_cell(group_cell) + ")";
    }
    // the cell's own marks are named by number_marks
    if ((comma || comma_cell.is_none()) && (grouped || group_cell.is_none())) return {};
    return ". In " + py::cast<std::string>(borrowed(0)) + ", numbers hold " + marks +
           ": write them all with a decimal point and no thousands separators";
}

PointCell point_cell(const std::string& cell) {
    const NumberText number(cell);
    PointCell read;
    if (!number.parsed || number.parenthesized || number.percent || !number.exponent.empty()) return read;
    read.grouped = number.group_mark == "." && number.groups.size() == 1 && !number.decimal_mark;
    read.whole = !number.decimal_mark && cell.find('.') == std::string::npos;
    if (read.grouped) read.thousands = number.whole();
    return read;
}

void PointCells::note(py::handle cell) {
    if (!PyUnicode_Check(cell.ptr()) || (!decimal.is_none() && !grouping.is_none())) return;
    note_point(*this, cell, NumberText(py::cast<std::string>(cell)));
}

namespace {

// 10^digits, for the rule's digit counts.
double ten_to(size_t digits) { return std::pow(10.0, static_cast<double>(digits)); }

}  // namespace

bool groupable(double x) {
    // a lead that does not begin with 0 reads as 1 or more
    const double a = std::fabs(x), groups = a * ten_to(GROUP_DIGITS);
    return a >= 1 && a < ten_to(LEAD_DIGITS) && std::fabs(groups - std::round(groups)) <= 1e-6;
}

bool shows_decimal(double x) { return std::isfinite(x) && x != std::floor(x) && !groupable(x); }

double thousands_of(double x) { return std::round(x * ten_to(GROUP_DIGITS)); }

}  // namespace qx::files
