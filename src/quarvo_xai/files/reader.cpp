// Data files: reader chosen by extension, delimiter detection of plain text, blank cells and column labels.
#include "files/files.h"
#include "common/cause_text.h"
#include "common/pyops.h"
#include "common/errors.h"
#include "common/pickle_file.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qx::files {

py::module_ quarvo_module() { return loaded_module("quarvo_xai.quarvo"); }
py::object quarvo_setting(const char* name) { return quarvo_module().attr("g").attr(name); }

namespace {

// Cells equal to one of these texts read as missing, besides the reader's own markers.
py::list missing_markers() {
    py::list markers;
    for (const char* m : {"n/a", "na", "nan", "null"}) markers.append(m);
    return markers;
}

// Whether the data file at `path` can be read a second time: not a local pipe or device, which the first read
// empties.
bool readable_again(py::handle path) {
    py::object os = py::module_::import("os");
    py::object local = os.attr("path").attr("expanduser")(path);
    return !truth(os.attr("path").attr("exists")(local)) || truth(os.attr("path").attr("isfile")(local));
}

// Whether `source` is the in-memory copy of a file, not its path.
bool in_memory(py::handle source) { return py::isinstance(source, py::module_::import("io").attr("BytesIO")); }

// `source` ready for a read from its start: a path as it is, an in-memory copy rewound.
py::handle rewound(py::handle source) {
    if (in_memory(source)) source.attr("seek")(0);
    return source;
}

// What the readers read of the data file at `path`: the path, or the file's bytes where it cannot be read a
// second time.
py::object readable_source(py::handle path) {
    if (readable_again(path)) return py::reinterpret_borrow<py::object>(path);
    py::object bytes = with_bytes(path, [](py::handle fh) { return fh.attr("read")(); });
    return py::module_::import("io").attr("BytesIO")(bytes);
}

// The extensions that pick a reader, as the error of a file that none reads lists them.
const char* const READ_TYPES = "csv, tsv, txt, xlsx, xls and parquet";

// A data file whose name has no extension that picks a reader: a ValueError naming the file and what it has.
[[noreturn]] void unknown_type(py::handle file, py::handle extension) {
    const std::string text = extension ? py::cast<std::string>(py::str(extension)) : std::string();
    const std::string has = text.empty() ? std::string("no extension") : "the extension '." + text + "'";
    throw py::value_error("data file " + quoted(file) + " has " + has +
                          ": the types read are " + READ_TYPES);
}

// The guard of a reader: "<message> <exception text>" on standard output, the stack trace on standard error.
// What the reader raised goes to `file`'s `unread`, and whether it met bytes its codec does not take to its
// `undecodable`; it gives no frame.
void reader_failed(const char* message, DataFile& file) {
    py::object text;
    try {
        throw;
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_Exception)) text = py::str(e.value());
        file.undecodable = e.matches(PyExc_UnicodeDecodeError);
    } catch (std::exception& e) {
        text = py::str(e.what());
    }
    if (text) {
        py::print(message, text);
        file.unread = "the reader raised " + quoted(text) + " (the traceback above)";
    }
    print_caught_exception();
}

// Whether the last `rows` rows of `frame` hold no value: each cell missing, or an empty text where cells are read as
// written.
bool none_held_at_end(py::handle frame, size_t rows) {
    const size_t n = py::len(frame);
    if (rows == 0 || rows > n) return false;
    py::object tail = frame.attr("iloc")[py::slice(n - rows, n, 1)];
    return truth(tail.attr("isna")().attr("__or__")(tail.attr("eq")("")).attr("to_numpy")().attr("all")());
}

// The frame that the reader for `file`'s extension makes of its source, given the keyword arguments `extra`
// besides its own; an unset object for an extension that no reader takes, and None for a .txt file in which no
// delimiter was found. A text file is read as its form says: at its delimiter, in its encoding.
py::object read_frame(const DataFile& file, const py::dict& extra) {
    py::object pd = quarvo_module().attr("pd");
    auto is = [&](const char* text) { return file.extension.equal(py::str(text)); };
    py::dict text_options;
    for (auto option : extra) text_options[option.first] = option.second;
    text_options["na_values"] = missing_markers();
    if (is("xlsx") || is("xls")) return pd.attr("read_excel")(rewound(file.source), **text_options);
    if (is("parquet")) return pd.attr("read_parquet")(rewound(file.source), **extra);
    if (!file.form) return py::object();
    const TextForm& form = *file.form;
    if (form.empty) throw py::value_error("the file is empty");
    if (!form.not_text.empty()) throw py::value_error("the file is not text");
    if (form.sep.is_none()) {
        py::print("Error in loading txt file. Delimiter not found.");
        return py::none();
    }
    text_options["sep"] = form.sep;
    if (form.skipped > 0) text_options["skiprows"] = form.skipped;
    if (!form.encoding.is_none()) text_options["encoding"] = form.encoding;
    py::object reader = pd.attr(is("tsv") ? "read_table" : "read_csv");
    py::object frame = reader(rewound(file.source), **text_options);
    // rows of delimiters alone at the end are read as absent: the rows before them read again, so that each column
    // takes the type it has without them (whole numbers stay integers)
    const size_t rows = form.delimiter_rows();
    if (!none_held_at_end(frame, rows)) return frame;
    text_options["nrows"] = py::len(frame) - rows;
    return reader(rewound(file.source), **text_options);
}

// The options that have the reader keep the first `levels` fields of each row, its labels, as the text they are
// written as.
py::dict labels_as_text(size_t levels) {
    py::dict dtypes;
    for (size_t i = 0; i < levels; ++i) dtypes[py::int_(i)] = py::module_::import("builtins").attr("str");
    py::dict options;
    options["dtype"] = dtypes;
    return options;
}

// The row labels that the reader gives of their texts `written` (labels_as_text; a missing label NaN), of `levels`
// fields each: the texts read again, from memory, by the reader's own parser, which types them (whole numbers, numbers,
// True and False, text) as it types any column.
py::object labels_typed(py::handle written, size_t levels) {
    py::object pd = quarvo_module().attr("pd");
    std::string text;
    for (py::handle label : written) {
        py::tuple parts = levels > 1 ? py::tuple(py::reinterpret_borrow<py::object>(label)) : py::make_tuple(label);
        for (size_t p = 0; p < py::len(parts); ++p) {
            py::object part = parts[p];
            // every field quoted: an empty one reads as missing, a blank one is no blank line
            text += p ? ",\"" : "\"";
            if (PyUnicode_Check(part.ptr()))
                text += py::cast<std::string>(part.attr("replace")("\"", "\"\""));
            text += '"';
        }
        text += '\n';
    }
    py::object frame = pd.attr("read_csv")(py::module_::import("io").attr("StringIO")(text),
                                           py::arg("header") = py::none(), py::arg("na_values") = missing_markers());
    if (levels == 1) {
        py::object first = frame.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0)];
        return pd.attr("Index")(first).attr("rename")(py::none());
    }
    py::list names;
    for (size_t i = 0; i < levels; ++i) names.append(py::none());
    return pd.attr("MultiIndex").attr("from_frame")(frame, py::arg("names") = names);
}

// The first pass of the label cleaning (or the second, on labels decoded to ASCII): runs of whitespace as one
// blank, stripped, "()" as "(.)".
py::object clean_label(py::handle text) {
    py::object s = quarvo_module().attr("re").attr("sub")("\\s+", " ", text);
    s = s.attr("strip")();
    return s.attr("replace")("()", "(.)");
}

// The characters that a cleaned column label may not hold.
constexpr const char* REFUSED_IN_LABELS[] = {"[", "]", "<"};

// The first character of `label` that a column label may not hold, or an empty text.
std::string refused_in(py::handle label) {
    const std::string text = py::cast<std::string>(label);
    size_t at = std::string::npos;
    for (const char* refused : REFUSED_IN_LABELS) at = std::min(at, text.find(refused));
    return at == std::string::npos ? std::string() : text.substr(at, 1);
}

// Whether `name` is pandas' name of a repeat of `base`: `base` and "." and a number, "a.1" for the second "a".
bool repeat_of(const std::string& name, const std::string& base) {
    return name.size() > base.size() + 1 && name.compare(0, base.size(), base) == 0 && name[base.size()] == '.' &&
           name.find_first_not_of("0123456789", base.size() + 1) == std::string::npos;
}

// The texts of `names`, the names a reader gave a frame's columns (a workbook's number cell as its text).
std::set<std::string> name_texts(const py::list& names) {
    std::set<std::string> texts;
    for (py::handle name : names) texts.insert(py::cast<std::string>(py::str(name)));
    return texts;
}

// Whether pandas can have made `name`, one of the names `texts`, itself: it names an empty header cell
// "Unnamed: N" (N its position, ".k" added when a column already has that name) and a repeated cell "a" as
// "a.k". Only such a name can differ from the header cell as written.
bool made_by_reader(const std::string& name, const std::set<std::string>& texts) {
    const size_t dot = name.rfind('.');
    return name.rfind("Unnamed: ", 0) == 0 ||
           (dot != std::string::npos && texts.count(name.substr(0, dot)) && repeat_of(name, name.substr(0, dot)));
}

bool names_made_by_reader(const py::list& names) {
    const std::set<std::string> texts = name_texts(names);
    for (const std::string& name : texts)
        if (made_by_reader(name, texts)) return true;
    return false;
}

// The first rows of a data file as pandas splits them, none taken as the header.
struct FirstRows {
    py::list header;                 // the first row's cells as written, an empty cell as ''
    std::optional<py::list> longer;  // the next row's fields, when it holds more than the first
};

// The first rows of `source` (a text file's path, its bytes, or its first lines as a text buffer), split at
// `sep`, or of the workbook at `source` (`sep` None). With `both`, a text file's first two rows are split by
// pandas' python engine, which hands a row longer than the first to a callback; otherwise its first row alone,
// by the reader that read the frame. Nothing when the read fails.
std::optional<FirstRows> read_first_rows(py::handle source, py::handle sep, bool both) {
    py::object pd = quarvo_module().attr("pd");
    FirstRows rows;
    py::object frame;
    try {
        if (sep.is_none()) {
            frame = pd.attr("read_excel")(rewound(source), py::arg("header") = py::none(), py::arg("nrows") = 1,
                                          py::arg("dtype") = "object", py::arg("na_filter") = false);
        } else if (both) {
            // a row longer than the first is handed to the callback and skipped
            py::list longer;
            py::cpp_function keep([longer](py::handle fields) mutable {
                longer.append(fields);
                return py::none();
            });
            frame = pd.attr("read_csv")(rewound(source), py::arg("sep") = sep, py::arg("header") = py::none(),
                                        py::arg("nrows") = 2, py::arg("dtype") = "str",
                                        py::arg("keep_default_na") = false, py::arg("engine") = "python",
                                        py::arg("on_bad_lines") = keep);
            if (py::len(longer) > 0) rows.longer = py::list(longer[0]);
        } else {
            frame = pd.attr("read_csv")(rewound(source), py::arg("sep") = sep, py::arg("header") = py::none(),
                                        py::arg("nrows") = 1, py::arg("dtype") = "str",
                                        py::arg("keep_default_na") = false, py::arg("na_filter") = false);
        }
        if (py::len(frame) > 0) rows.header = py::list(frame.attr("iloc")[py::int_(0)].attr("tolist")());
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return std::nullopt;
    }
    return rows;
}

// The header of `file` as written, from the first row `rows` read again: nothing where that row does not
// stand for pandas' names (another length, or a cell that differs from a name pandas did not make: a line
// that the second read split otherwise).
std::optional<py::list> header_read_again(const DataFile& file, const std::optional<FirstRows>& rows) {
    const size_t width = py::len(file.names.reader);
    if (!rows || py::len(rows->header) > width) return std::nullopt;
    py::list header(rows->header.attr("copy")());
    // a workbook's first row stops at its last cell
    while (py::len(header) < width) header.append(py::str(""));
    const std::set<std::string> texts = name_texts(file.names.reader);
    for (size_t j = 0; j < width; ++j) {
        py::object name = file.names.reader[j];
        if (py::str(name).equal(py::str(header[j]))) continue;
        if (!PyUnicode_Check(name.ptr()) || !made_by_reader(py::cast<std::string>(name), texts)) return std::nullopt;
    }
    return header;
}

// Whether the row after the header, as `rows` holds it, has one field more than the header's `width`, the last
// of them blank.
bool longer_by_a_blank(const FirstRows& rows, size_t width) {
    const size_t count = rows.longer ? py::len(*rows.longer) : 0;
    return count == width + 1 && !truth(py::str((*rows.longer)[py::int_(count - 1)]).attr("strip")());
}

// The header of `df` as the file writes it, into `file.names.written`, and its cells cleaned, into `file.names.written_cleaned`; whether
// `df` is read from a text file and its last column holds no value, into `file.last_column_blank`, and then whether
// its first row holds one field more than its header, the last one blank, into `file.first_row_ends_blank`, and
// how many columns at its end are empty last columns, into `file.empty_last_columns`. Where pandas made a name
// itself or that row is needed, the first rows are read again: a text file's from the first lines its form was
// judged from, a workbook's from the file (or its copy). A header line that pandas' python engine splits otherwise
// (a malformed quoted cell) is split again by the reader that read the frame. A columnar file keeps the names it
// was written with.
void note_header(py::handle df, DataFile& file) {
    auto is = [&](const char* text) { return file.extension.equal(py::str(text)); };
    const bool text = !file.sep().is_none(), workbook = is("xlsx") || is("xls");
    const size_t width = py::len(file.names.reader);
    auto column = [&](size_t j) -> py::object {
        return df.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), j)];
    };
    auto blank = [&](size_t j) { return truth(column(j).attr("isna")().attr("all")()); };
    file.last_column_blank = text && width > 0 && py::len(df) > 0 && blank(width - 1);
    file.names.written = py::list(file.names.reader);
    if ((text || workbook) && (file.last_column_blank || names_made_by_reader(file.names.reader))) {
        auto source = [&]() -> py::object {
            if (!text) return file.source;
            return py::module_::import("io").attr("StringIO")(py::str("").attr("join")(file.form->lines));
        };
        const std::optional<FirstRows> rows = read_first_rows(source(), file.sep(), true);
        std::optional<py::list> again = header_read_again(file, rows);
        if (again && file.last_column_blank) file.first_row_ends_blank = longer_by_a_blank(*rows, width);
        if (!again && text) again = header_read_again(file, read_first_rows(source(), file.sep(), false));
        if (again) file.names.written = *again;
    }
    // columns with neither a header cell nor a value, counted from the end, where each line ends with delimiters
    if (file.last_column_blank && rows_numbered(df))
        while (file.empty_last_columns < width) {
            const size_t j = width - 1 - file.empty_last_columns;
            if (!py::str(file.names.written[j]).equal(py::str("")) || !blank(j)) break;
            ++file.empty_last_columns;
        }
    py::list texts;
    for (py::handle cell : file.names.written) texts.append(py::str(cell));
    file.names.written_cleaned = clean_names(texts);
}

// Blank cells of `df` as missing values, its header noted as written (with `with_header`) and its column labels
// cleaned, into `file`.
void clean_frame(py::object df, bool with_header, DataFile& file) {
    py::module_ m = quarvo_module();
    df = df.attr("replace")("^\\s*$", m.attr("np").attr("nan"), py::arg("regex") = true);
    file.names.reader = py::list(df.attr("columns"));
    if (with_header) note_header(df, file);
    file.names.columns = clean_labels(file.names.reader);
    df.attr("columns") = file.names.columns;
    for (py::handle label : file.names.columns)
        if (!refused_in(label).empty()) {
            file.names_refused = true;
            return;
        }
    file.frame = df;
}

}  // namespace

py::object with_bytes(py::handle source, const std::function<py::object(py::handle)>& use) {
    if (in_memory(source)) return use(rewound(source));
    py::object file = open_path(py::module_::import("os").attr("path").attr("expanduser")(source), "rb");
    Closing closing(file);
    return use(file);
}

py::object cell_as_written(py::handle cell) {
    if (PyBool_Check(cell.ptr())) return py::str(cell.ptr() == Py_True ? "TRUE" : "FALSE");
    return py::reinterpret_borrow<py::object>(cell);
}

py::list header_as_written(const DataFile& file, size_t to) {
    py::list cells;
    for (size_t j = 0; j < to && j < py::len(file.names.written); ++j) cells.append(cell_as_written(file.names.written[j]));
    return cells;
}

const char* const CLEANING_RULE =
    "column names are cleaned as they are read: \"Input requirements\" in the README gives the rule";

const char* role_name(Role role) { return role == Role::training ? "training" : "test"; }

std::string file_named(py::handle file, Role role) {
    return "the " + std::string(role_name(role)) + " file " + quoted(file);
}

bool rows_numbered(py::handle frame) {
    return truth(frame.attr("index").attr("equals")(quarvo_module().attr("pd").attr("RangeIndex")(py::len(frame))));
}

py::list clean_labels(const py::list& columns) {
    py::list cleaned = clean_names(columns);
    // a name that cleaning leaves empty gets the name pandas gives an empty header cell
    for (size_t i = 0; i < py::len(cleaned); ++i)
        if (py::len(cleaned[i]) == 0) cleaned[i] = unnamed(i);
    return cleaned;
}

py::str unnamed(size_t position) { return py::str("Unnamed: " + std::to_string(position)); }

bool read_as_unnamed(const DataFile& file, size_t j) { return py::object(file.names.reader[j]).equal(unnamed(j)); }

py::list feature_columns(py::handle columns, py::handle outcome) {
    auto features = py::reinterpret_steal<py::list>(steal(PySequence_List(columns.ptr())).release());
    if (contains(features, outcome)) features.attr("remove")(outcome);
    return features;
}

std::optional<py::object> column_numbers(py::handle column) {
    py::object numbers = quarvo_module().attr("pd").attr("to_numeric")(column, py::arg("errors") = "coerce");
    if (truth(numbers.attr("isna")().attr("__and__")(column.attr("notna")()).attr("any")())) return std::nullopt;
    return numbers;
}

py::list clean_names(const py::list& columns) {
    py::list cleaned;
    try {
        for (py::handle label : columns) cleaned.append(clean_label(py::str(label)));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::print("Exception in converting column text to str", py::str(e.value()));
        cleaned = py::list();
        for (py::handle label : columns)
            cleaned.append(clean_label(label.attr("encode")("ascii", "ignore").attr("decode")("ascii")));
    }
    py::object sequences = quarvo_setting("SQL_ESCAPE_SEQUENCES");
    for (size_t i = 0; i < py::len(cleaned); ++i) {
        py::object label = cleaned[i];
        for (py::handle seq : sequences) label = label.attr("replace")(seq, "");
        cleaned[i] = label;
    }
    return cleaned;
}

py::tuple DataFile::reply() const {
    if (names_refused) return py::make_tuple(quarvo_setting("COLUMN_NAMES_INCOMPATIBLE"), py::none());
    return py::make_tuple(frame, passed_on);
}

std::string refused_labels_cause(py::handle path, Role role, const DataFile& file) {
    std::string cause = file_named(path, role) +
                        " has a column whose name holds '[', ']' or '<': column names may not hold them";
    for (size_t i = 0; i < py::len(file.names.columns) && i < py::len(file.names.written); ++i) {
        const std::string refused = refused_in(file.names.columns[i]);
        if (refused.empty()) continue;
        py::object written = file.names.written[i], cleaned = file.names.columns[i];
        cause = file_named(path, role) + " has the column " + quoted(written) +
                (written.equal(cleaned) ? std::string() : " (read as " + quoted(cleaned) + ")") + ", whose name holds " +
                quoted(py::str(refused)) + ": column names may not hold '[', ']' or '<'";
        break;
    }
    return cause + (role == Role::training
                        ? ". Rename the column in the file (and fit the model under the new name)"
                        : ". It is not a training column, and the names of the columns that are not read are checked "
                          "too: rename it or drop it in the test file");
}

py::object bare_line(py::handle line) { return line.attr("lstrip")("\ufeff").attr("rstrip")("\r\n"); }

bool blank_line(py::handle line) {
    return py::cast<std::string>(bare_line(line)).find_first_not_of(" \t") == std::string::npos;
}


std::string another_delimiter(const DataFile& file, const std::string& named, const py::list& wanted,
                              const std::string& read_so) {
    if (!file.form || file.form->other.is_none()) return {};
    const TextForm& form = *file.form;
    if (form.other_fields <= py::len(file.names.reader) + file.index_columns) return {};
    const py::list header = form.other_header();
    for (py::handle name : wanted)
        if (!contains(header, name)) return {};
    const bool csv = file.sep().equal(py::str(","));
    std::string cause = named + " is written with " + quoted(form.other) + ": its first line holds " +
                        std::to_string(form.other_fields) + " fields split at " + quoted(form.other) + ", where a " +
                        (csv ? ".csv file is read with commas" : ".tsv file is read with tabs") + ". Write it with " +
                        (csv ? "commas (sep=\",\" in pandas, write.csv(..., row.names=FALSE) rather than write.csv2 "
                               "in R)"
                             : "tabs (sep=\"\\t\" in pandas)") +
                        ", or name it .txt, whose delimiter is found from its first line";
    if (!read_so.empty()) cause += ". Read so, " + read_so;
    py::object comma = form.comma_cell;
    if (!comma.is_none())
        cause += ". Its numbers are written with a decimal comma too (" + quoted_cell(comma) + "): write them with "
                 "a decimal point (decimal=\".\" in pandas, write.csv in R, or the spreadsheet's export settings)";
    return cause;
}

namespace {

// Where the first byte of `file` that is not UTF-8 stands, for a file that its reader could not decode as UTF-8 or
// whose first lines show such a byte (a reader can fail on another fault first); nothing for any other file, or
// where the file cannot be read again.
std::optional<BadByte> undecodable_byte(const DataFile& file) {
    if (!file.form || !file.form->encoding.is_none()) return std::nullopt;
    bool shown = file.undecodable;
    for (size_t i = 0; !shown && i < py::len(file.form->lines); ++i)
        shown = contains(file.form->lines[i], py::str("\ufffd"));
    if (!shown) return std::nullopt;
    try {
        return first_non_utf8(file.source);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return std::nullopt;
    }
}

// "its line 7 holds the byte 0xe9 ...": where a file that is not UTF-8 text shows it, and what to do.
std::string not_utf8(const BadByte& bad) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02x", bad.byte);
    const std::string as_cp1252 = py::cast<std::string>(
        py::bytes(std::string(1, static_cast<char>(bad.byte))).attr("decode")("cp1252", "replace"));
    return "its line " + std::to_string(bad.line) + " holds the byte " + hex + ", which UTF-8 does not take there" +
           (as_cp1252 == "\xef\xbf\xbd" ? std::string()
                                        : " (" + quoted(py::str(as_cp1252)) + " in cp1252, the encoding a "
                                          "spreadsheet's \"CSV\" is written in on Windows)") +
           ". Write it as UTF-8: \"CSV UTF-8\" among the spreadsheet's file types, encoding=\"utf-8\" in pandas (its "
           "default), fileEncoding=\"UTF-8\" in R";
}

// The columns of `file` at `positions`, in that order, read again with the keyword arguments `extra` besides the
// reader's own, by the names the reader gave them: rows with a field more than the header (row labels) give the
// frame an index of their first fields, and its column positions are then not the file's. A name that is not a text
// (a spreadsheet's number cell) would be taken for a position, so such a column is found by its position, where the
// rows have no labels. In a file whose index is not read (DataFile::index_columns), every column is found by its
// position in the file, as the reader names the file's columns otherwise. None where they cannot be read so: a file
// that changed since, or a reader that refuses a column.
py::object columns_again(const DataFile& file, const std::vector<size_t>& positions, py::dict extra) {
    py::object frame = file.frame;
    const bool by_position = file.index_columns > 0;
    py::list names;
    for (size_t j : positions) {
        py::object by = file.names.reader[j];
        if (by_position || !PyUnicode_Check(by.ptr())) {
            if (!rows_numbered(frame)) return py::none();
            by = py::int_(j + file.index_columns);
        }
        names.append(by);
    }
    extra["usecols"] = names;
    py::object again;
    try {
        again = read_frame(file, extra);
        if (!again || again.is_none() || py::len(again.attr("columns")) != positions.size() ||
            py::len(again) != py::len(frame))
            return py::none();
        // usecols keeps the file's order (several columns are read by their names only: pandas takes no mix), and
        // columns read by their positions come back in the order of those positions
        if (positions.size() > 1 && by_position) {
            std::vector<size_t> in_file(positions);
            std::sort(in_file.begin(), in_file.end());
            py::list order;
            for (size_t j : positions)
                order.append(std::lower_bound(in_file.begin(), in_file.end(), j) - in_file.begin());
            again = again.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), order)];
        } else if (positions.size() > 1) {
            again = again.attr("__getitem__")(names);
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::none();
    }
    return again.attr("set_axis")(frame.attr("index"));
}

}  // namespace

std::string unread_cause(const DataFile& file, const std::string& named) {
    if (file.form && !file.form->not_text.empty()) return named + " is " + file.form->not_text;
    if (file.form && file.form->empty)
        return named + " is empty" + (py::len(file.form->lines) > 0 ? std::string(" (it holds blanks only)") : "") +
               ": a data file begins with a line of column names";
    const std::optional<BadByte> bad = undecodable_byte(file);
    const std::string claim =
        another_delimiter(file, named, py::list(), bad ? std::string() : "it could not be read: " + file.unread);
    if (!claim.empty()) return bad ? claim + ". Nor is it UTF-8 text: " + not_utf8(*bad) : claim;
    if (bad) return named + " is not UTF-8 text: " + not_utf8(*bad);
    return named + " could not be read: " + file.unread;
}

py::object columns_as_written(const DataFile& file, const std::vector<size_t>& positions) {
    if (!file.form) return py::none();
    py::dict extra;
    extra["dtype"] = py::module_::import("builtins").attr("str");
    extra["keep_default_na"] = false;
    return columns_again(file, positions, extra);
}

py::object outcome_as_written(const DataFile& file, py::object frame, size_t position) {
    py::module_ m = quarvo_module();
    // a parquet column keeps the type it was written with
    if (frame.is_none() || file.extension.equal(py::str("parquet"))) return frame;
    py::object column = frame.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), position)];
    py::object missing = column.attr("isna")();
    if (!py::object(column.attr("dtype")).equal(m.attr("np").attr("dtype")("float64")) ||
        !truth(missing.attr("any")()))
        return frame;
    py::dict extra;
    extra["dtype_backend"] = "numpy_nullable";
    py::object again = columns_again(file, {position}, extra);
    if (again.is_none()) return frame;
    py::object integers = again.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0)];
    const std::string kind = py::cast<std::string>(py::str(integers.attr("dtype").attr("kind")));
    if (kind != "i" && kind != "u") return frame;
    if (!truth(integers.attr("isna")().attr("equals")(missing))) return frame;
    py::object copy = frame.attr("copy")();
    copy.attr("isetitem")(position, integers);
    return copy;
}

py::object get_extension(py::object filename) {
    py::object parts = filename.attr("rsplit")(".", 1);
    return steal(PySequence_GetItem(parts.ptr(), 1)).attr("lower")();
}

py::object find_delimiter(py::object lst) {
    py::object best = py::list(py::make_tuple(py::none(), -1));
    py::object best_count = py::int_(-1);
    py::object first = lst[py::int_(0)];
    py::int_ one(1);
    for (py::handle candidate : quarvo_setting("ALLOWED_DELIMITERS")) {
        py::int_ count(py::len(first.attr("split")(candidate)));
        if (compare(count, best_count, Py_GT) && compare(count, one, Py_GT)) {
            best = py::make_tuple(candidate, count);
            best_count = count;
        }
    }
    return best;
}

DataFile read_data_file(py::object uploaded_file, py::object data_source, py::object is_api, py::object ip_fname,
                        bool with_header) {
    py::module_ m = quarvo_module();
    DataFile file;
    py::object df, extension;
    if (data_source.equal(py::str("system"))) {
        py::object name = ip_fname.is_none() ? m.attr("secure_filename")(uploaded_file) : ip_fname;
        // a name without a dot has no extension to read it by
        if (PyUnicode_Check(name.ptr()) && !contains(name, py::str("."))) unknown_type(uploaded_file, py::handle());
        extension = m.attr("get_extension")(name);
        file.extension = extension;
        try {
            file.source = readable_source(uploaded_file);
            if (extension.equal(py::str("csv")) || extension.equal(py::str("tsv")) || extension.equal(py::str("txt")))
                file.form = judge_text(file.source, extension);
            // Row labels are read as they are written, for their judgement, and then typed as the reader types them.
            const size_t levels = file.form ? file.form->past_header : 0;
            df = read_frame(file, levels ? labels_as_text(levels) : py::dict());
            // a first row that the reader did not take as longer than the header: its first column is no labels
            if (levels && df && !df.is_none() && py::isinstance(df.attr("index"), m.attr("pd").attr("RangeIndex")))
                df = read_frame(file, py::dict());
            else if (levels && df && !df.is_none() && py::len(df) > 0) {
                file.labels_written = df.attr("index").attr("tolist")();
                df = df.attr("set_axis")(labels_typed(file.labels_written, levels), py::arg("axis") = 0);
            }
            if (df && df.is_none()) {
                file.unread = "its first line holds none of the delimiters that a .txt file is split at, " +
                              listed(quarvo_setting("ALLOWED_DELIMITERS")) + ": write it with one of them";
                return file;
            }
            if (truth(is_api)) {
                if (!df) unknown_type(uploaded_file, extension);
                file.frame = df;
                file.passed_on = uploaded_file;
                return file;
            }
        } catch (...) {
            reader_failed("Exception in loading csv:", file);
            return file;
        }
        if (!df) unknown_type(uploaded_file, extension);
    } else {
        try {
            df = m.attr("pd").attr("read_parquet")(uploaded_file);
            if (truth(is_api)) {
                // A large frame is also kept as comma-separated text, written beside the input under a new
                // name: the caller's parquet file is never replaced.
                py::object shape = df.attr("shape");
                if (!compare(py::int_(1000), shape[py::int_(0)], Py_GT) || !compare(py::int_(100), shape[py::int_(1)], Py_GT))
                    df.attr("to_csv")(py::str(uploaded_file) + py::str(".csv"), py::arg("index") = false);
                file.frame = df;
                file.passed_on = uploaded_file;
                return file;
            }
        } catch (...) {
            reader_failed("Exception in reading parquet file:", file);
            return file;
        }
    }
    clean_frame(df, with_header, file);
    return file;
}

py::tuple get_df(py::object uploaded_file, py::object data_source, py::object is_api, py::object ip_fname,
                 py::object /*full_path*/) {
    return read_data_file(uploaded_file, data_source, is_api, ip_fname, false).reply();
}

// os.fsdecode gives the text of bytes and of any path-like (str() of bytes gives "b'...'", and of a path-like
// that is not pathlib's, its repr).
namespace {

// The prefix that numpy's savetxt writes its header after (its `comments`, by default).
const char* const SAVETXT_PREFIX = "# ";

// The first header cell of the text file `file` without SAVETXT_PREFIX, cleaned as names are; None where it does not
// begin with it (or the file gave no frame).
py::object unprefixed(const DataFile& file) {
    if (!file.form || py::len(file.names.written) == 0 || file.frame.is_none())
        return py::none();
    py::object first = file.names.written[0];
    if (!PyUnicode_Check(first.ptr()) || !truth(first.attr("startswith")(SAVETXT_PREFIX))) return py::none();
    py::list cell;
    cell.append(first.attr("__getitem__")(py::slice(py::int_(2), py::none(), py::none())));
    py::object name = clean_names(cell)[0];
    return py::len(name) > 0 ? name : py::object(py::none());
}

// `file` with its first header cell read as `name`, written without SAVETXT_PREFIX.
void rename_first(DataFile& file, py::handle name) {
    file.names.written[0] = file.names.written[0].attr("__getitem__")(py::slice(py::int_(2), py::none(), py::none()));
    file.names.written_cleaned[0] = name;
    file.names.columns[0] = name;
    file.frame = file.frame.attr("set_axis")(file.names.columns, py::arg("axis") = 1);
}

}  // namespace

void read_savetxt_headers(InputFile& train, InputFile& test) {
    py::object train_name = unprefixed(train.data), test_name = unprefixed(test.data);
    // each file's names as the other is read: its first cell without the prefix where it has one
    auto names_of = [](const DataFile& file, py::handle first) {
        py::list names(file.names.columns.attr("copy")());
        if (!first.is_none()) names[0] = first;
        return names;
    };
    auto read_so = [&](const DataFile& file, py::handle name, const py::list& others) {
        return !name.is_none() && contains(others, name) && !contains(file.names.columns, name);
    };
    const bool train_so = read_so(train.data, train_name, names_of(test.data, test_name));
    const bool test_so = read_so(test.data, test_name, names_of(train.data, train_name));
    if (train_so) rename_first(train.data, train_name);
    if (test_so) rename_first(test.data, test_name);
}

std::string savetxt_prefix(const InputFile& file) {
    if (unprefixed(file.data).is_none()) return {};
    return ". The first header cell of " + file.named() + ", " + quoted(file.data.names.written[0]) + ", begins with '# ', as "
           "numpy's savetxt writes a header after its comments='# ': write the file with np.savetxt(..., header=..., "
           "comments=''), or name the column so in the other file";
}

std::string not_str_path(const char* parameter, py::handle path) {
    const bool decodable =
        PyBytes_Check(path.ptr()) || py::isinstance(path, py::module_::import("os").attr("PathLike"));
    return std::string(parameter) + " is " + quoted(path) + " (type " +
           py::cast<std::string>(py::type::of(path).attr("__name__")) +
           "), not a str: the data files are named by str paths; pass " +
           (decodable ? "os.fsdecode(path)" : "the file's path as a str");
}

InputFile::InputFile(py::object path_, Role role_, const char* parameter) : path(path_), role(role_) {
    try {
        data = read_data_file(path, py::str("system"), py::bool_(false), py::none(), true);
    } catch (py::error_already_set& e) {
        if (PyUnicode_Check(path.ptr()) || !e.matches(PyExc_Exception)) throw;
        raise_from(PyExc_TypeError, not_str_path(parameter, path), e);
    }
}

std::string InputFile::unusable() const {
    if (data.names_refused) return refused_labels_cause(path, role, data);
    if (data.frame.is_none()) return unread_cause(data, named());
    return std::string();
}

// The request fails where it first uses a frame that cannot be used.
py::object InputFile::usable() const {
    const std::string why = unusable();
    if (!why.empty()) {
        // a Python error, so that a caller that holds back the read's failure (the row count) holds this one too
        PyErr_SetString(PyExc_ValueError, why.c_str());
        throw py::error_already_set();
    }
    return data.frame;
}

}  // namespace qx::files
