// How a text data file is written: its encoding and delimiter, judged from its first bytes and lines before it is
// read, and the marks of its numbers (a decimal comma, thousands separators), which the readers take for other
// values or for text.
#include "api/api.h"
#include "common/pyops.h"
#include "common/pickle_file.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>

namespace qx::api {

namespace {


// The length of the UTF-8 sequence that begins with the byte `lead`, and the range its second byte must lie in
// (no overlong forms, no surrogates, nothing past U+10FFFF, as Python's decoder takes it); 0 for a byte that
// begins none.
struct Sequence {
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
};

Sequence sequence_of(unsigned char lead) {
    if (lead < 0x80) return {1};
    if (lead >= 0xC2 && lead <= 0xDF) return {2};
    if (lead == 0xE0) return {3, 0xA0, 0xBF};
    if (lead == 0xED) return {3, 0x80, 0x9F};
    if (lead >= 0xE1 && lead <= 0xEF) return {3};
    if (lead == 0xF0) return {4, 0x90, 0xBF};
    if (lead >= 0xF1 && lead <= 0xF3) return {4};
    if (lead == 0xF4) return {4, 0x80, 0x8F};
    return {};
}

// How far `bytes` is UTF-8 from its start: the length of that part, and whether the byte after it begins no
// sequence that more bytes could complete (`at_end`: no more bytes follow).
struct Scanned {
    size_t valid = 0;
    bool bad = false;
};

Scanned scan_utf8(std::string_view bytes, bool at_end) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = bytes.size();
    size_t i = 0;
    while (i < n) {
        const Sequence seq = sequence_of(p[i]);
        if (seq.length == 0) return {i, true};
        for (size_t k = 1; k < seq.length; ++k) {
            if (i + k >= n) return {i, at_end};
            const unsigned char b = p[i + k];
            if (k == 1 ? (b < seq.low || b > seq.high) : (b < 0x80 || b > 0xBF)) return {i, true};
        }
        i += seq.length;
    }
    return {i, false};
}

// The bytes of a Python bytes object, without a copy: valid while the object lives.
std::string_view view_of(py::handle bytes) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(bytes.ptr(), &data, &size) < 0) throw py::error_already_set();
    return {data, static_cast<size_t>(size)};
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

// A number's text as a spreadsheet or a locale can write it: a sign, digits (in groups of three after the first,
// split by a mark), a decimal part after another mark, an exponent. Read in one pass, whatever its length.
struct NumberText {
    std::string sign, lead;             // the sign, and the digits before the first mark
    char group_mark = 0;                // the mark between the groups of three digits, if any
    std::vector<std::string> groups;    // the groups after the lead, each of three digits
    char decimal_mark = 0;              // the mark before the decimal part, if any
    std::string decimals, exponent;     // the digits after the decimal mark; the exponent as written
    bool parsed = false;                // whether the whole text (blanks around it aside) is read so

    explicit NumberText(const std::string& text) {
        size_t i = 0;
        const size_t n = text.size();
        auto digits = [&] {
            const size_t from = i;
            while (i < n && digit(text[i])) ++i;
            return text.substr(from, i - from);
        };
        while (i < n && blank(text[i])) ++i;
        if (i < n && (text[i] == '+' || text[i] == '-')) sign = text[i++];
        lead = digits();
        // groups: a mark followed by exactly three digits, the same mark each time, after one to three digits that
        // do not begin with 0
        while (i + 1 < n && (text[i] == '.' || text[i] == ',') && (!group_mark || text[i] == group_mark) &&
               lead.size() >= 1 && lead.size() <= 3 && lead[0] != '0') {
            const size_t mark = i++;
            std::string group = digits();
            if (group.size() != 3 || (i < n && digit(text[i]))) {
                // not a group: the mark is the decimal mark
                i = mark;
                break;
            }
            group_mark = text[mark];
            groups.push_back(group);
        }
        if (i < n && (text[i] == '.' || text[i] == ',') && text[i] != group_mark) {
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
        while (i < n && blank(text[i])) ++i;
        parsed = i == n && (!lead.empty() || !decimals.empty());
    }

    std::string whole() const {
        std::string digits = lead;
        for (const std::string& g : groups) digits += g;
        return sign + digits;
    }
    // The number written plainly, with the marks read as they are: groups joined, a decimal point.
    std::string plain() const { return whole() + (decimals.empty() ? "" : "." + decimals) + exponent; }
};

const char* const PLAINLY = "(decimal=\".\" in pandas, write.csv in R, or the spreadsheet's export settings)";
const char* const WITHOUT_GROUPS =
    "write the numbers without thousands separators (a number format without them in the spreadsheet; pandas and "
    "R write none)";

// Past this many characters, a cell is quoted by its beginning and its length.
constexpr size_t LONG_CELL = 48;

}  // namespace

std::string quoted_cell(py::handle cell) {
    if (!PyUnicode_Check(cell.ptr()) || static_cast<size_t>(PyUnicode_GetLength(cell.ptr())) <= LONG_CELL)
        return quoted(cell);
    py::object start = py::reinterpret_borrow<py::str>(cell)[py::slice(0, 40, 1)];
    const std::string length = py::cast<std::string>(py::str("{:,}").attr("format")(py::len(cell)));
    return quoted(start) + "... (a cell of " + length + " characters)";
}

bool decimal_comma(py::handle cell) {
    if (!PyUnicode_Check(cell.ptr())) return false;
    const NumberText number(py::cast<std::string>(cell));
    return number.parsed && number.decimal_mark == ',' && number.group_mark != ',';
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
    if (number.group_mark == ',' && number.groups.size() == 1 && !number.decimal_mark && number.exponent.empty()) {
        const std::string as_decimal = number.sign + number.lead + "." + number.groups[0];
        return ". The number is written with a comma that groups thousands or is a decimal comma" +
               (short_cell ? " (" + quoted(cell) + " is " + number.whole() + " or " + as_decimal + ")"
                           : std::string()) +
               ": write the numbers plainly, with a decimal point and no thousands separators " + PLAINLY;
    }
    if (number.decimal_mark == ',') {
        if (number.groups.empty())
            return std::string(". The numbers are written with a decimal comma: write them with a decimal point ") +
                   PLAINLY;
        return ". The numbers are written with a decimal comma and '.' grouping thousands" + is(number.plain()) +
               ": write them with a decimal point and no thousands separators " + PLAINLY;
    }
    if (number.group_mark)
        return ". The number is written with " + quoted(py::str(std::string(1, number.group_mark))) +
               " grouping thousands" + is(number.plain()) + ": " + WITHOUT_GROUPS;
    return {};
}

py::list split_line(py::handle line, py::handle delimiter) {
    py::list lines;
    lines.append(line);
    return py::list(py::module_::import("csv").attr("reader")(lines, py::arg("delimiter") = delimiter)
                        .attr("__next__")());
}

py::list TextForm::other_header() const {
    if (other.is_none() || empty()) return py::list();
    return clean_labels(split_line(bare_line(lines[py::int_(0)]), other));
}

py::object TextForm::decimal_comma_field() const {
    py::object at = other.is_none() ? sep : other;
    if (at.is_none()) return py::none();
    for (size_t i = 1; i < py::len(lines); ++i) {
        py::list fields;
        try {
            fields = split_line(bare_line(lines[i]), at);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;  // a line the csv module cannot split (a NUL character)
            continue;
        }
        for (py::handle field : fields)
            if (decimal_comma(field)) return py::reinterpret_borrow<py::object>(field);
    }
    return py::none();
}

TextForm judge_text(py::handle source, py::handle extension) {
    TextForm form;
    with_bytes(source, [&](py::handle file) {
        py::object start = file.attr("read")(2);
        const std::string_view head = view_of(start);
        if (head == "\xff\xfe" || head == "\xfe\xff") form.encoding = py::str("utf-16");
        file.attr("seek")(0);
        py::object text = py::module_::import("io").attr("TextIOWrapper")(
            file, py::arg("encoding") = form.encoding.is_none() ? py::str("utf-8-sig") : form.encoding,
            py::arg("errors") = "replace");
        Closing detached(text, "detach");  // the file itself is closed, or the copy kept open, by with_bytes
        py::object count = quarvo_setting("DELIMITER_ROWS_COUNT");
        form.lines = py::list(quarvo_module().attr("islice")(text, count));
        form.blank = compare(py::int_(py::len(form.lines)), count, Py_LT);
        for (size_t i = 0; form.blank && i < py::len(form.lines); ++i)
            form.blank = !truth(py::object(form.lines[i]).attr("strip")());
        return py::none();
    });
    if (extension.equal(py::str("csv"))) form.sep = py::str(",");
    if (extension.equal(py::str("tsv"))) form.sep = py::str("\t");
    if (form.empty()) return form;
    if (extension.equal(py::str("txt"))) {
        py::object found = quarvo_module().attr("find_delimiter")(form.lines)[py::int_(0)];
        if (contains(quarvo_setting("ALLOWED_DELIMITERS"), found)) form.sep = found;
        return form;
    }
    // a .csv or .tsv file: the delimiter a .txt file would be split at, where it splits the first lines into more
    // fields, the header and the next line alike (a delimiter that the rows hold as often, not one that header cells
    // merely hold)
    py::object first = bare_line(form.lines[py::int_(0)]);
    py::list first_only;
    first_only.append(first);
    py::object found = find_delimiter(first_only);
    py::object delimiter = found[py::int_(0)];
    if (delimiter.is_none() || delimiter.equal(form.sep)) return form;
    const size_t fields = py::cast<size_t>(found[py::int_(1)]);
    if (fields <= py::len(first.attr("split")(form.sep))) return form;
    if (py::len(form.lines) > 1 && py::len(bare_line(form.lines[py::int_(1)]).attr("split")(delimiter)) != fields)
        return form;
    form.other = delimiter;
    form.other_fields = fields;
    return form;
}

std::optional<BadByte> first_non_utf8(py::handle source) {
    std::optional<BadByte> found;
    with_bytes(source, [&](py::handle file) {
        std::string pending;  // the bytes of a sequence that the next chunk completes
        size_t line = 1;
        for (;;) {
            py::object chunk = file.attr("read")(1 << 20);
            const std::string_view more = view_of(chunk);
            const std::string bytes = pending + std::string(more);
            const Scanned scanned = scan_utf8(bytes, more.empty());
            line += static_cast<size_t>(std::count(bytes.begin(), bytes.begin() + scanned.valid, '\n'));
            if (scanned.bad) {
                found = BadByte{line, static_cast<unsigned char>(bytes[scanned.valid])};
                break;
            }
            if (more.empty()) break;
            pending = bytes.substr(scanned.valid);
        }
        return py::none();
    });
    return found;
}

std::optional<GroupedCell> thousands_column(const DataFile& file, const std::vector<size_t>& positions) {
    if (!file.form || file.sep().is_none() || file.sep().equal(py::str(","))) return std::nullopt;
    py::object frame = file.frame(), float64 = quarvo_module().attr("np").attr("dtype")("float64");
    // The columns whose numbers could have been written so: read as float64, every value that is not whole one
    // that a group of three digits after one to three leading digits reads as (1 <= |x| < 1000, three decimals at
    // most), and one value at least in that range ("1.000" reads as 1.0). A column of whole numbers with empty
    // cells, which pandas reads as float64 too, is not read again: its cells hold no '.' unless it holds a
    // value that is not whole as well, or none is missing.
    std::vector<size_t> suspects;
    for (size_t j : positions) {
        py::object column = frame.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), j)];
        if (!py::object(column.attr("dtype")).equal(float64)) continue;
        using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;
        Doubles values = Doubles::ensure(column.attr("to_numpy")());
        if (!values) throw py::error_already_set();
        auto v = values.unchecked<1>();
        bool in_range = false, could = true, missing = false, fraction = false;
        for (py::ssize_t i = 0; could && i < v.shape(0); ++i) {
            const double x = std::fabs(v(i));
            if (std::isnan(x)) missing = true;
            if (!std::isfinite(x)) continue;
            const bool group = x >= 1 && x < 1000, whole = x == std::floor(x);
            in_range = in_range || group;
            fraction = fraction || !whole;
            const double thousandths = x * 1000;
            could = whole || (group && std::fabs(thousandths - std::round(thousandths)) <= 1e-6);
        }
        if (could && in_range && (fraction || !missing)) suspects.push_back(j);
    }
    if (suspects.empty()) return std::nullopt;
    // their text decides
    py::object texts = columns_as_written(file, suspects);
    if (texts.is_none()) return std::nullopt;
    for (size_t c = 0; c < suspects.size(); ++c) {
        py::object cell = py::none();
        bool whole = false, grouped_only = true;
        py::object column = texts.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), c)];
        for (py::handle text : column) {
            if (!PyUnicode_Check(text.ptr())) continue;
            const std::string written = py::cast<std::string>(text);
            const NumberText number(written);
            const bool plain = number.parsed && !number.decimal_mark && number.exponent.empty();
            if (written.find('.') == std::string::npos) {
                whole = whole || plain;
                continue;
            }
            if (!plain || number.group_mark != '.') {
                grouped_only = false;
                break;
            }
            if (cell.is_none()) cell = py::reinterpret_borrow<py::object>(text);
        }
        if (grouped_only && whole && !cell.is_none()) return GroupedCell{suspects[c], cell};
    }
    return std::nullopt;
}

}  // namespace qx::api
