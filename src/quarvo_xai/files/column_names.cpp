// The names of a data file's columns: the header as the file writes it (read again where pandas made a name), the
// cleaning of names as they are read, and numpy's "# " header prefix.
#include "files/reading.h"
#include "common/cause_text.h"
#include "common/pyops.h"

#include <optional>
#include <set>
#include <string>

namespace qx::files {

namespace {

// The first pass of the label cleaning (or the second, on labels decoded to ASCII): runs of whitespace as one
// blank, stripped, "()" as "(.)".
py::object clean_label(const Readers& readers, py::handle text) {
    py::object s = readers.re.attr("sub")("\\s+", " ", text);
    s = s.attr("strip")();
    return s.attr("replace")("()", "(.)");
}

// The characters that a cleaned column label may not hold.
constexpr const char* REFUSED_IN_LABELS[] = {"[", "]", "<"};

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
std::optional<FirstRows> read_first_rows(const Readers& readers, py::handle source, py::handle sep, bool both) {
    py::object pd = readers.pd;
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

}  // namespace

// The first character of `label` that a column label may not hold, or an empty text.
std::string refused_in(py::handle label) {
    const std::string text = py::cast<std::string>(label);
    size_t at = std::string::npos;
    for (const char* refused : REFUSED_IN_LABELS) at = std::min(at, text.find(refused));
    return at == std::string::npos ? std::string() : text.substr(at, 1);
}

void note_header(py::handle df, DataFile& file) {
    auto is = [&](const char* text) { return file.extension.equal(py::str(text)); };
    const bool text = !file.sep().is_none(), workbook = is("xlsx") || is("xls");
    note_last_column(df, file);
    file.names.written = py::list(file.names.reader);
    if ((text || workbook) && (file.short_header.last_column_blank || names_made_by_reader(file.names.reader))) {
        auto source = [&]() -> py::object {
            if (!text) return file.source;
            return py::module_::import("io").attr("StringIO")(py::str("").attr("join")(file.form->lines));
        };
        const std::optional<FirstRows> rows = read_first_rows(file.readers, source(), file.sep(), true);
        std::optional<py::list> again = header_read_again(file, rows);
        if (again) note_first_row(file, rows->longer);
        if (!again && text) again = header_read_again(file, read_first_rows(file.readers, source(), file.sep(), false));
        if (again) file.names.written = *again;
    }
    count_empty_last_columns(df, file);
    py::list texts;
    for (py::handle cell : file.names.written) texts.append(py::str(cell));
    file.names.written_cleaned = clean_names(file.readers, texts);
}

py::object cell_as_written(py::handle cell) {
    if (PyBool_Check(cell.ptr())) return py::str(cell.ptr() == Py_True ? "TRUE" : "FALSE");
    return py::reinterpret_borrow<py::object>(cell);
}

py::list header_as_written(const DataFile& file, size_t to) {
    py::list cells;
    for (size_t j = 0; j < to && j < py::len(file.names.written); ++j)
        cells.append(cell_as_written(file.names.written[j]));
    return cells;
}

py::list clean_labels(const Readers& readers, const py::list& columns) {
    py::list cleaned = clean_names(readers, columns);
    // a name that cleaning leaves empty gets the name pandas gives an empty header cell
    for (size_t i = 0; i < py::len(cleaned); ++i)
        if (py::len(cleaned[i]) == 0) cleaned[i] = unnamed(i);
    return cleaned;
}

py::str unnamed(size_t position) { return py::str("Unnamed: " + std::to_string(position)); }

bool read_as_unnamed(const DataFile& file, size_t j) { return py::object(file.names.reader[j]).equal(unnamed(j)); }

py::list clean_names(const Readers& readers, const py::list& columns) {
    py::list cleaned;
    try {
        for (py::handle label : columns) cleaned.append(clean_label(readers, py::str(label)));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::print("Exception in converting column text to str", py::str(e.value()));
        cleaned = py::list();
        for (py::handle label : columns)
            cleaned.append(clean_label(readers, label.attr("encode")("ascii", "ignore").attr("decode")("ascii")));
    }
    py::object sequences = readers.setting("SQL_ESCAPE_SEQUENCES");
    for (size_t i = 0; i < py::len(cleaned); ++i) {
        py::object label = cleaned[i];
        for (py::handle seq : sequences) label = label.attr("replace")(seq, "");
        cleaned[i] = label;
    }
    return cleaned;
}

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
    py::object name = clean_names(file.readers, cell)[0];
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

}  // namespace qx::files
