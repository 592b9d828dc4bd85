// How a text data file is written: its encoding and delimiter, judged from its first bytes and lines before it is
// read, and the marks of its numbers (a decimal comma, thousands separators), which the readers take for other
// values or for text.
#include "files/reading.h"
#include "common/cause_text.h"
#include "common/pyops.h"
#include "common/pickle_file.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

namespace qx::files {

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

// How many bytes of a text file's start are looked at for its codec and for the mark of a file that is not text.
constexpr size_t FIRST_BYTES = 4096;

// A codec of text files beside UTF-8: its Python name, the bytes of its code unit and their order.
struct Codec {
    const char* name = nullptr;  // nullptr: UTF-8
    size_t unit = 1;
    bool big = false;
};

// Whether `head`, a file's first bytes, begins with a line of UTF-16 code units of that byte order whose high byte
// is 0 and low byte is not: ASCII text (and Latin-1) so written, which as UTF-8 would read with a NUL between its
// characters. The line ends at LF or CR, or where `head` ends.
bool utf16_first_line(std::string_view head, bool big) {
    size_t units = 0;
    for (size_t i = 0; i + 1 < head.size(); i += 2, ++units) {
        const unsigned char high = head[i + (big ? 0 : 1)], low = head[i + (big ? 1 : 0)];
        if (high == 0 && (low == '\n' || low == '\r')) break;
        if (high != 0 || low == 0) return false;
    }
    return units > 0;
}

// The codec that `head`, a text file's first bytes, shows: a byte order mark of UTF-32 (looked for before UTF-16's,
// whose mark begins it) or of UTF-16, or a first line of UTF-16 without a mark; UTF-8 otherwise.
Codec codec_of(std::string_view head) {
    auto starts = [&](std::string_view mark) { return head.substr(0, mark.size()) == mark; };
    if (starts({"\xff\xfe\0\0", 4})) return {"utf-32", 4, false};
    if (starts({"\0\0\xfe\xff", 4})) return {"utf-32", 4, true};
    if (starts("\xff\xfe")) return {"utf-16", 2, false};
    if (starts("\xfe\xff")) return {"utf-16", 2, true};
    if (utf16_first_line(head, false)) return {"utf-16-le", 2, false};
    if (utf16_first_line(head, true)) return {"utf-16-be", 2, true};
    return {};
}

// The lines at the end of `file` (a binary file, its text in `codec`) that hold one character of `delimiters` alone,
// one or more times, blank lines aside, read backwards in chunks as far as they do; the file's first line is its
// header, not counted. Sets `form`'s end_delimiter and end_rows.
void scan_end_rows(py::handle file, const Codec& codec, py::handle delimiters, TextForm& form) {
    size_t at = py::cast<size_t>(file.attr("seek")(0, 2));
    at -= at % codec.unit;  // the end, at a whole code unit from the start (a byte order mark is one unit)
    std::vector<Py_UCS4> candidates;
    for (py::handle d : delimiters)
        if (PyUnicode_Check(d.ptr()) && PyUnicode_GetLength(d.ptr()) == 1)
            candidates.push_back(PyUnicode_ReadChar(d.ptr(), 0));
    Py_UCS4 delimiter = 0;
    size_t rows = 0;
    bool in_row = false;  // whether the line being read back holds a delimiter
    for (size_t step = FIRST_BYTES; at > 0; step = std::min<size_t>(step * 2, size_t(1) << 20)) {
        const size_t take = std::min(at, step);
        at -= take;
        file.attr("seek")(at);
        py::object chunk = file.attr("read")(take);
        const std::string_view bytes = view_of(chunk);
        if (bytes.size() != take) return;  // the file changed: nothing is read as absent
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
        for (size_t i = take; i >= codec.unit; i -= codec.unit) {
            Py_UCS4 c = 0;
            for (size_t k = 0; k < codec.unit; ++k)
                c = (c << 8) | p[i - codec.unit + (codec.big ? k : codec.unit - 1 - k)];
            if (c == '\n' || c == '\r') {
                rows += in_row;
                in_row = false;
                continue;
            }
            const bool another = delimiter ? c != delimiter
                                           : std::find(candidates.begin(), candidates.end(), c) == candidates.end();
            if (another) {  // a line that holds a value (or the byte order mark), or another delimiter
                form.end_delimiter = rows ? delimiter : 0;
                form.end_rows = rows;
                return;
            }
            delimiter = c;
            in_row = true;
        }
    }
    form.end_delimiter = rows ? delimiter : 0;  // the first line, delimiters alone, is the header
    form.end_rows = rows;
}

// The first bytes of the kinds of file that users rename to a text extension, and what each is.
struct NotTextMark {
    std::string_view mark;
    std::string_view last;  // the bytes such a file also ends with ("PAR1" a parquet file); empty where none
    const char* what;       // what the file is, after "not text but"
    const char* extension;  // the extension that reads it
    const char* as_text;    // how such a file is written as text
};
const char* const SHEET_AS_TEXT = "save it as \"CSV UTF-8\" in the spreadsheet";
const NotTextMark NOT_TEXT_MARKS[] = {
    {{"PK\x03\x04", 4}, {}, "a zip archive, as an .xlsx workbook is", ".xlsx", SHEET_AS_TEXT},
    {{"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1", 8}, {}, "an .xls workbook", ".xls", SHEET_AS_TEXT},
    // a text file can begin with "PAR1" too, a column named so
    {{"PAR1", 4}, {"PAR1", 4}, "a parquet file", ".parquet", "write it with to_csv in pandas"},
};

// Whether the binary file `file` ends with `last`.
bool ends_with(py::handle file, std::string_view last) {
    const size_t size = py::cast<size_t>(file.attr("seek")(0, 2));
    if (size < last.size()) return false;
    file.attr("seek")(size - last.size());
    py::object end = file.attr("read")(last.size());
    return view_of(end) == last;
}

// TextForm::not_text of the binary file `file`, whose first bytes are `head`.
std::string not_text_of(py::handle file, std::string_view head) {
    for (const NotTextMark& kind : NOT_TEXT_MARKS) {
        if (head.substr(0, kind.mark.size()) != kind.mark) continue;
        if (!kind.last.empty() && !ends_with(file, kind.last)) continue;
        return std::string("not text but ") + kind.what + " (it begins with " +
               quoted(py::bytes(std::string(kind.mark))) + "): give it its own extension, " + kind.extension +
               ", whose reader reads it; renaming a file does not convert it (to have it as text, " + kind.as_text +
               ")";
    }
    return {};
}

}  // namespace

py::object shown_marks(const DataFile& file, const std::string& named) {
    if (!file.form) return py::none();
    return py::make_tuple(named, file.marks.comma_cell, file.marks.group_cell);
}

std::optional<py::list> split_line(py::handle line, py::handle delimiter) {
    py::list lines;
    lines.append(line);
    try {
        return py::list(py::module_::import("csv").attr("reader")(lines, py::arg("delimiter") = delimiter)
                            .attr("__next__")());
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return std::nullopt;
    }
}

py::list TextForm::other_header(const Readers& readers) const {
    if (other.is_none() || !contains(headers, other)) return py::list();
    return clean_labels(readers, py::list(headers[other]));
}

namespace {

// Whether `line` splits at `delimiter` into `fields` fields, plainly or as the csv module splits it (a quoted
// cell that holds the delimiter kept whole).
bool holds_fields(py::handle line, py::handle delimiter, size_t fields) {
    if (py::len(line.attr("split")(delimiter)) == fields) return true;
    const std::optional<py::list> split = split_line(line, delimiter);
    return split && py::len(*split) == fields;
}

// The delimiter that a first line "sep=;" (or "sep=,", "sep=\t", ...) names, as Excel takes it, where it names one of
// the delimiters read; None for any other line.
py::object named_delimiter(const Readers& readers, py::handle line) {
    const std::string text = py::cast<std::string>(bare_line(line));
    if (text.size() != 5 || text.compare(0, 4, "sep=") != 0) return py::none();
    py::str delimiter(text.substr(4));
    return contains(readers.setting("ALLOWED_DELIMITERS"), delimiter) ? py::object(delimiter) : py::object(py::none());
}

// The delimiter of the text file whose form is `form`, into `form.sep` (and `form.other`, see TextForm), judged from
// its first lines: the delimiter a first line "sep=" names, or else the extension's, or for a .txt file the one that
// splits its first line into the most fields.
void judge_delimiter(const Readers& readers, TextForm& form, py::handle extension) {
    if (!form.empty) {
        py::object named = named_delimiter(readers, form.lines[py::int_(0)]);
        if (!named.is_none()) {
            form.sep = named;
            form.skipped = 1;
            form.lines = py::list(form.lines[py::slice(1, py::len(form.lines), 1)]);
        }
    }
    if (form.skipped == 0 && extension.equal(py::str("csv"))) form.sep = py::str(",");
    if (form.skipped == 0 && extension.equal(py::str("tsv"))) form.sep = py::str("\t");
    if (form.empty || py::len(form.lines) == 0) return;
    py::object header = bare_line(form.lines[py::int_(0)]);
    for (py::handle delimiter : readers.setting("ALLOWED_DELIMITERS")) {
        if (!contains(header, delimiter)) continue;
        if (const std::optional<py::list> fields = split_line(header, delimiter)) form.headers[delimiter] = *fields;
    }
    if (form.skipped > 0) return;
    if (extension.equal(py::str("txt"))) {
        py::object found = readers.find_delimiter(form.lines)[py::int_(0)];
        if (contains(readers.setting("ALLOWED_DELIMITERS"), found)) form.sep = found;
        return;
    }
    // a .csv or .tsv file: the delimiter a .txt file would be split at, where it splits the first lines into more
    // fields, the header and the next line alike (a delimiter that the rows hold as often, not one that header cells
    // merely hold)
    py::list first_only;
    first_only.append(header);
    py::object found = readers.find_delimiter(first_only);
    py::object delimiter = found[py::int_(0)];
    if (delimiter.is_none() || delimiter.equal(form.sep)) return;
    const size_t fields = py::cast<size_t>(found[py::int_(1)]);
    if (fields <= py::len(header.attr("split")(form.sep))) return;
    if (py::len(form.lines) > 1 && !holds_fields(bare_line(form.lines[py::int_(1)]), delimiter, fields)) return;
    form.other = delimiter;
    form.other_fields = fields;
}

}  // namespace

CellMarks cell_marks(const TextForm& form) {
    CellMarks marks;
    py::object at = form.other.is_none() ? form.sep : form.other;
    const bool points = !at.is_none() && at.equal(form.sep) && !at.equal(py::str(","));
    // a file read at commas, as it is written, has no cause to name a decimal comma from (they are fields)
    if (at.is_none() || (!points && form.other.is_none())) return marks;
    for (size_t i = 1; i < py::len(form.lines); ++i) {
        const std::optional<py::list> fields = split_line(bare_line(form.lines[i]), at);
        if (!fields) continue;
        for (size_t k = 0; k < py::len(*fields); ++k) {
            py::object field = (*fields)[k];
            if (!PyUnicode_Check(field.ptr())) continue;
            const NumberText number(py::cast<std::string>(field));  // read once for every mark it may show
            if (marks.comma_cell.is_none() && decimal_comma(number))
                marks.comma_cell = py::reinterpret_borrow<py::object>(field);
            if (marks.group_cell.is_none() && other_groups(number))
                marks.group_cell = py::reinterpret_borrow<py::object>(field);
            if (!points) continue;
            if (marks.points.size() <= k) marks.points.resize(k + 1);
            note_point(marks.points[k], field, number);
        }
    }
    return marks;
}

size_t TextForm::delimiter_rows() const {
    if (!end_rows || !PyUnicode_Check(sep.ptr()) || PyUnicode_GetLength(sep.ptr()) != 1) return 0;
    return PyUnicode_ReadChar(sep.ptr(), 0) == end_delimiter ? end_rows : 0;
}

TextForm judge_text(const Readers& readers, py::handle source, py::handle extension) {
    TextForm form;
    with_bytes(source, [&](py::handle file) {
        py::object start = file.attr("read")(FIRST_BYTES);
        const std::string_view head = view_of(start);
        form.not_text = not_text_of(file, head);
        if (!form.not_text.empty()) return py::none();
        const Codec codec = codec_of(head);
        if (codec.name) form.encoding = py::str(codec.name);
        scan_end_rows(file, codec, readers.setting("ALLOWED_DELIMITERS"), form);
        file.attr("seek")(0);
        py::object text = py::module_::import("io").attr("TextIOWrapper")(
            file, py::arg("encoding") = form.encoding.is_none() ? py::str("utf-8-sig") : form.encoding,
            py::arg("errors") = "replace");
        Closing detached(text, "detach");  // the file itself is closed, or the copy kept open, by with_bytes
        py::object count = readers.setting("DELIMITER_ROWS_COUNT");
        form.lines = py::list(readers.islice(text, count));
        form.empty = compare(py::int_(py::len(form.lines)), count, Py_LT);
        for (size_t i = 0; form.empty && i < py::len(form.lines); ++i)
            form.empty = !truth(py::object(form.lines[i]).attr("strip")());
        return py::none();
    });
    if (!form.not_text.empty()) return form;
    judge_delimiter(readers, form, extension);
    return form;
}

std::optional<BadByte> first_non_utf8(py::handle source) {
    std::optional<BadByte> found;
    with_bytes(source, [&](py::handle file) {
        std::string pending;  // the bytes of a sequence that the next chunk completes
        size_t line = 1;
        bool after_cr = false;  // whether the last byte counted is a CR
        for (;;) {
            py::object chunk = file.attr("read")(1 << 20);
            const std::string_view more = view_of(chunk);
            const std::string bytes = pending + std::string(more);
            const Scanned scanned = scan_utf8(bytes, more.empty());
            // a line ends at LF, at CR LF, or at CR alone (a classic Mac file): each CR and each LF not after a CR
            for (size_t i = 0; i < scanned.valid; ++i) {
                line += bytes[i] == '\r' || (bytes[i] == '\n' && !after_cr);
                after_cr = bytes[i] == '\r';
            }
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

}  // namespace qx::files
