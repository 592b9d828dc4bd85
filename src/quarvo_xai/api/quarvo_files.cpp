// Data files: reader chosen by extension, delimiter detection of plain text, blank cells and column labels.
#include "api/api.h"
#include "common/pyops.h"
#include "common/errors.h"
#include "common/pickle_file.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace qx::api {

namespace {

// Cells equal to one of these texts read as missing, besides the reader's own markers.
py::list missing_markers() {
    py::list markers;
    for (const char* m : {"n/a", "na", "nan", "null"}) markers.append(m);
    return markers;
}

// Whether the data file at `path` can be read a second time: not a local pipe or device, which the first read
// emptied.
bool readable_again(py::handle path) {
    py::object os = py::module_::import("os");
    py::object local = os.attr("path").attr("expanduser")(path);
    return !truth(os.attr("path").attr("exists")(local)) || truth(os.attr("path").attr("isfile")(local));
}

// A configuration value of the module's configuration object.
py::object setting(const char* name) { return quarvo_module().attr("g").attr(name); }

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
// What the reader raised goes to `file`'s `unread`.
py::tuple reader_failed(const char* message, DataFile& file) {
    py::object text;
    try {
        throw;
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_Exception)) text = py::str(e.value());
    } catch (std::exception& e) {
        text = py::str(e.what());
    }
    if (text) {
        py::print(message, text);
        file.unread = "the reader raised " + quoted(text) + " (the traceback above)";
    }
    print_caught_exception();
    return py::make_tuple(py::none(), py::none());
}

// The frame that the reader for `extension` makes of `file`, given the keyword arguments `extra` besides its
// own; an unset object for an extension that no reader takes, and None for a .txt file in which no
// delimiter was found. When `into` is given, a text file's delimiter goes to its `sep`, and a .txt file's
// first line to its `first_line`.
py::object read_frame(py::handle file, py::handle extension, const py::dict& extra, DataFile* into = nullptr) {
    py::module_ m = quarvo_module();
    py::object pd = m.attr("pd");
    auto is = [&](const char* text) { return extension.equal(py::str(text)); };
    py::dict text_options;
    for (auto option : extra) text_options[option.first] = option.second;
    text_options["na_values"] = missing_markers();
    if (is("csv") || is("tsv")) {
        if (into) into->sep = py::str(is("csv") ? "," : "\t");
        return pd.attr(is("csv") ? "read_csv" : "read_table")(file, **text_options);
    }
    if (is("xlsx") || is("xls")) return pd.attr("read_excel")(file, **text_options);
    if (is("parquet")) return pd.attr("read_parquet")(file, **extra);
    if (!is("txt")) return py::object();
    py::object fh = open_path(file, "r");
    py::object lines;
    try {
        lines = py::list(m.attr("islice")(fh, setting("DELIMITER_ROWS_COUNT")));
    } catch (...) {
        fh.attr("close")();
        throw;
    }
    fh.attr("close")();
    py::object found = m.attr("find_delimiter")(lines)[py::int_(0)];
    if (!contains(setting("ALLOWED_DELIMITERS"), found)) {
        py::print("Error in loading txt file. Delimiter not found.");
        if (into)
            into->unread = "its first line holds none of the delimiters that a .txt file is split at, " +
                           listed(setting("ALLOWED_DELIMITERS")) + ": write it with one of them";
        return py::none();
    }
    if (into) {
        into->sep = found;
        into->first_line = py::list(lines)[0];
    }
    text_options["sep"] = found;
    return pd.attr("read_csv")(file, **text_options);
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

// Blank cells of `df` as missing values and its column labels cleaned, into `file`.
void clean_frame(py::object df, DataFile& file) {
    py::module_ m = quarvo_module();
    df = df.attr("replace")("^\\s*$", m.attr("np").attr("nan"), py::arg("regex") = true);
    file.written = py::list(df.attr("columns"));
    file.cleaned = clean_labels(file.written);
    df.attr("columns") = file.cleaned;
    for (py::handle label : file.cleaned)
        if (!refused_in(label).empty()) {
            file.reply = py::make_tuple(setting("COLUMN_NAMES_INCOMPATIBLE"), py::none());
            return;
        }
    file.reply = py::make_tuple(df, py::none());
}

}  // namespace

const char* const CLEANING_RULE =
    "column names are cleaned as they are read: \"Input requirements\" in the README gives the rule";

std::string file_named(py::handle file, const char* role) {
    return "the " + std::string(role) + " file " + quoted(file);
}

py::list clean_labels(const py::list& columns) {
    py::list cleaned = clean_names(columns);
    // a name that cleaning leaves empty gets the name pandas gives an empty header cell
    for (size_t i = 0; i < py::len(cleaned); ++i)
        if (py::len(cleaned[i]) == 0) cleaned[i] = unnamed(i);
    return cleaned;
}

py::str unnamed(size_t position) { return py::str("Unnamed: " + std::to_string(position)); }

bool named_by_position(const DataFile& file, size_t j) { return py::object(file.cleaned[j]).equal(unnamed(j)); }

bool empty_header_cell(const DataFile& file, size_t j) { return py::object(file.written[j]).equal(unnamed(j)); }

py::list feature_columns(py::handle columns, py::handle outcome) {
    auto features = py::reinterpret_steal<py::list>(steal(PySequence_List(columns.ptr())).release());
    if (contains(features, outcome)) features.attr("remove")(outcome);
    return features;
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
    py::object sequences = setting("SQL_ESCAPE_SEQUENCES");
    for (size_t i = 0; i < py::len(cleaned); ++i) {
        py::object label = cleaned[i];
        for (py::handle seq : sequences) label = label.attr("replace")(seq, "");
        cleaned[i] = label;
    }
    return cleaned;
}

std::string quoted(py::handle obj) { return py::cast<std::string>(py::repr(obj)); }

std::string listed(py::handle items, size_t limit) {
    std::vector<std::string> parts;
    const size_t n = py::len(items);
    for (py::handle item : items) {
        if (parts.size() == limit) break;
        parts.push_back(quoted(item));
    }
    if (parts.size() < n) parts.push_back(std::to_string(n - parts.size()) + " more");
    return joined(parts);
}

void print_cause(const std::string& cause) {
    try {
        throw py::value_error(cause);
    } catch (...) {
        print_caught_exception();
    }
}

bool refused_labels(py::handle frame) {
    return PyUnicode_Check(frame.ptr()) && frame.equal(setting("COLUMN_NAMES_INCOMPATIBLE"));
}

void refuse_labels(py::handle path, const char* role, const DataFile& file) {
    std::string cause = file_named(path, role) +
                        " has a column whose name holds '[', ']' or '<': column names may not hold them";
    for (size_t i = 0; i < py::len(file.cleaned); ++i) {
        const std::string refused = refused_in(file.cleaned[i]);
        if (refused.empty()) continue;
        py::object written = file.written[i], cleaned = file.cleaned[i];
        cause = file_named(path, role) + " has the column " + quoted(written) +
                (written.equal(cleaned) ? std::string() : " (read as " + quoted(cleaned) + ")") + ", whose name holds " +
                quoted(py::str(refused)) + ": column names may not hold '[', ']' or '<'";
        break;
    }
    // a Python error, so that a caller that holds back the read's failure (the row count) holds this one too
    cause += std::string(role) == "training" ? ". Rename the column in the file (and fit the model under the new name)"
                  : ". It is not a training column, and the names of the columns that are not read are checked too: "
                    "rename it or drop it in the test file";
    PyErr_SetString(PyExc_ValueError, cause.c_str());
    throw py::error_already_set();
}

void refuse_shared_labels(py::handle path, const char* role, const DataFile& file, py::handle only) {
    py::object frame = file.frame();
    py::object duplicated = frame.attr("columns").attr("duplicated")(py::arg("keep") = false).attr("tolist")();
    py::list labels(frame.attr("columns"));
    for (size_t i = 0; i < py::len(labels); ++i) {
        py::object name = labels[i];
        if (!truth(duplicated[py::int_(i)]) || (!only.is_none() && !contains(only, name))) continue;
        py::list written;
        for (size_t j = 0; j < py::len(file.cleaned); ++j)
            if (py::object(file.cleaned[j]).equal(name)) written.append(file.written[j]);
        const std::string columns = py::len(written) > 1 ? "the columns " + listed(written) : "two columns";
        throw py::value_error(file_named(path, role) + " has " + columns + ", which share the name " + quoted(name) +
                              " once cleaned (" + CLEANING_RULE +
                              "). Rename the columns so that they stay apart (a feature's new name is the name to fit "
                              "the model under)");
    }
}

namespace {

// The header of `file` as written, cell by cell: pandas' name of an empty header cell ("Unnamed: N" at
// position N) as the empty text it stands for, every other name as the reader gave it.
py::list header_as_written(const DataFile& file) {
    py::list cells;
    for (size_t j = 0; j < py::len(file.written); ++j)
        cells.append(empty_header_cell(file, j) ? py::str("") : py::object(file.written[j]));
    return cells;
}

// What pandas makes of the first row of the text file at `path`, split at `sep`, once its header of `header`
// fields is read: whether the row holds one field more, the last of them blank. Nothing where the file cannot
// be read again.
std::optional<bool> first_row_ends_empty(py::handle path, py::handle sep, size_t header) {
    if (!readable_again(path)) return std::nullopt;
    // the header is the first row of a read without one; a longer row is handed to the callback and skipped
    py::list longer;
    py::cpp_function keep([longer](py::handle fields) mutable {
        longer.append(fields);
        return py::none();
    });
    try {
        quarvo_module().attr("pd").attr("read_csv")(path, py::arg("sep") = sep, py::arg("header") = py::none(),
                                                    py::arg("nrows") = 2, py::arg("dtype") = "str",
                                                    py::arg("engine") = "python", py::arg("on_bad_lines") = keep);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return std::nullopt;
    }
    if (py::len(longer) == 0) return false;
    py::object fields = longer[0];
    const size_t count = py::len(fields);
    return count == header + 1 && !truth(py::str(fields[py::int_(count - 1)]).attr("strip")());
}

}  // namespace

void refuse_trailing_delimiter(py::handle path, const char* role, const DataFile& file) {
    py::object frame = file.frame();
    if (file.sep.is_none() || !py::hasattr(frame, "iloc") || py::len(frame) == 0 || py::len(file.written) == 0) return;
    // the values pandas put under the last name: the rows' last fields, once it took the first as labels
    py::object last_column = frame.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), -1)];
    if (!truth(last_column.attr("isna")().attr("all")())) return;
    // Without an index column pandas numbers the rows 0 to n - 1 unless it took each row's first field as its
    // label. The row itself tells whether its last field is blank or a text read as missing ("NA"), and whether
    // first fields 0 to n - 1 (row numbers, ids), which make the same index, were taken as labels; where the
    // file cannot be read again, the index alone tells.
    const size_t header = py::len(file.written);
    py::object numbered = quarvo_module().attr("pd").attr("RangeIndex")(py::len(frame));
    const bool unlabelled = truth(frame.attr("index").attr("equals")(numbered));
    if (unlabelled && empty_header_cell(file, header - 1)) {
        // a header that ends with a delimiter: a training feature with neither a name nor a value (a test file's
        // such column is not read)
        if (std::string(role) != "training") return;
        throw py::value_error(file_named(path, role) + " has an empty last column, " +
                              quoted(file.cleaned[header - 1]) + ", with no header cell and no value in any row: its header ends with a delimiter " +
                              quoted(file.sep) + ", as do its rows when every line ends with one. Remove the "
                              "delimiter at the end of each line");
    }
    const std::optional<bool> seen = first_row_ends_empty(path, file.sep, header);
    if (seen ? !*seen : unlabelled) return;
    throw py::value_error(file_named(path, role) + " holds " + std::to_string(header) + " fields in its header and " +
                          std::to_string(header + 1) + " in its rows, the last of them empty: a delimiter " +
                          quoted(file.sep) + " ends each row, so pandas reads each row's first field as the row's "
                          "label and every column's values under the name of the column before it. Remove the "
                          "delimiter at the end of each row");
}

void refuse_moved_positions(py::handle train_path, const DataFile& train, py::handle test_path, const DataFile& test) {
    py::list by_position;
    for (size_t j = 0; j < py::len(train.cleaned); ++j)
        if (named_by_position(train, j)) by_position.append(train.cleaned[j]);
    if (py::len(by_position) == 0) return;
    py::list ours = header_as_written(train), theirs = header_as_written(test);
    // Whether the cells of `a` from `a_from` on and those of `b` from `b_from` on agree as far as both go, compared
    // as text: a spreadsheet's number cell and a text file's digits are one header.
    auto agree = [](const py::list& a, size_t a_from, const py::list& b, size_t b_from) {
        for (; a_from < py::len(a) && b_from < py::len(b); ++a_from, ++b_from)
            if (!py::str(a[a_from]).equal(py::str(b[b_from]))) return false;
        return true;
    };
    // a test header that stops early lacks the training columns after it, which are named as missing
    if (agree(ours, 0, theirs, 0)) return;
    auto leads_empty = [](const py::list& cells) { return py::len(cells) > 0 && py::str(cells[0]).equal(py::str("")); };
    const bool several = py::len(by_position) > 1;
    std::string cause = file_named(train_path, "training") + " has the column" + (several ? "s " : " ") +
                        listed(by_position) + ", named by " + (several ? "their positions" : "its position") +
                        " (an empty header cell, or a name that cleans to nothing), so the header of the test "
                        "file must begin with the training file's header as written: the same columns in the same "
                        "order. The training file's header is " + listed(ours, 20) + "; that of " +
                        file_named(test_path, "test") + " is " + listed(theirs, 20) + ". ";
    const char* const index = " has one column more in front, as DataFrame.to_csv and to_excel write the frame's "
                              "index unless given index=False: write ";
    if (leads_empty(theirs) && agree(ours, 0, theirs, 1))
        cause += "The test file" + std::string(index) + "the test file with index=False";
    else if (leads_empty(ours) && agree(ours, 1, theirs, 0))
        cause += "The training file" + std::string(index) + "the training file with index=False";
    else if (leads_empty(ours) && agree(ours, 1, theirs, 1))
        cause += "The files differ in their first column only, where DataFrame.to_csv and to_excel write the frame's "
                 "index unless given index=False: write both files with index=False";
    else
        cause += "Write the test file's columns in the training file's order, or give the column" +
                 std::string(several ? "s headers" : " a header") + ", in both files and in the data the model is "
                 "fitted on";
    throw py::value_error(cause);
}

py::object outcome_as_written(py::object file, py::object frame, py::object outcome, const py::list& written) {
    py::module_ m = quarvo_module();
    if (frame.is_none() || !contains(frame.attr("columns"), outcome)) return frame;
    py::object position = frame.attr("columns").attr("get_loc")(outcome);
    if (!PyLong_Check(position.ptr())) return frame;  // a repeated label: left as read
    // The column is read again by the name the reader gave it: rows with a field more than the header (row
    // labels) give the frame an index of their first fields, and its column positions are then not the
    // file's. A name that is not a text (a spreadsheet's number cell) would be taken for a position, so such
    // a column is found by its position, where the rows have no labels.
    const size_t at = py::cast<size_t>(position);
    py::object by = at < py::len(written) ? py::object(written[at]) : py::object(py::none());
    if (!PyUnicode_Check(by.ptr())) {
        if (!truth(frame.attr("index").attr("equals")(m.attr("pd").attr("RangeIndex")(py::len(frame))))) return frame;
        by = position;
    }
    py::object column = frame.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), position)];
    py::object missing = column.attr("isna")();
    py::object float64 = m.attr("np").attr("dtype")("float64");
    if (!py::object(column.attr("dtype")).equal(float64) || !truth(missing.attr("any")()))
        return frame;
    py::object name = m.attr("secure_filename")(file);
    if (!PyUnicode_Check(name.ptr()) || !contains(name, py::str("."))) return frame;
    py::object extension = m.attr("get_extension")(name);
    if (extension.equal(py::str("parquet"))) return frame;  // a parquet column keeps the type it was written with
    py::dict extra;
    py::list only;
    only.append(by);
    extra["usecols"] = only;
    extra["dtype_backend"] = "numpy_nullable";
    if (!readable_again(file)) return frame;
    py::object again;
    try {
        again = read_frame(file, extension, extra);
    } catch (py::error_already_set& e) {
        // the frame read first stands: a file that changed since, or a reader that refuses the column
        if (!e.matches(PyExc_Exception)) throw;
        return frame;
    }
    if (!again || again.is_none() || py::len(again.attr("columns")) != 1 || py::len(again) != py::len(frame))
        return frame;
    py::object integers = again.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0)];
    const std::string kind = py::cast<std::string>(py::str(integers.attr("dtype").attr("kind")));
    if (kind != "i" && kind != "u") return frame;
    integers = integers.attr("set_axis")(frame.attr("index"));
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
    for (py::handle candidate : setting("ALLOWED_DELIMITERS")) {
        py::int_ count(py::len(first.attr("split")(candidate)));
        if (compare(count, best_count, Py_GT) && compare(count, one, Py_GT)) {
            best = py::make_tuple(candidate, count);
            best_count = count;
        }
    }
    return best;
}

DataFile read_data_file(py::object uploaded_file, py::object data_source, py::object is_api, py::object ip_fname) {
    py::module_ m = quarvo_module();
    DataFile file;
    py::object df;
    if (data_source.equal(py::str("system"))) {
        py::object name = ip_fname.is_none() ? m.attr("secure_filename")(uploaded_file) : ip_fname;
        // a name without a dot has no extension to read it by
        if (PyUnicode_Check(name.ptr()) && !contains(name, py::str("."))) unknown_type(uploaded_file, py::handle());
        py::object extension = m.attr("get_extension")(name);
        try {
            df = read_frame(uploaded_file, extension, py::dict(), &file);
            if (df && df.is_none()) {
                file.reply = py::make_tuple(py::none(), py::none());
                return file;
            }
            if (truth(is_api)) {
                if (!df) unknown_type(uploaded_file, extension);
                file.reply = py::make_tuple(df, uploaded_file);
                return file;
            }
        } catch (...) {
            file.reply = reader_failed("Exception in loading csv:", file);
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
                file.reply = py::make_tuple(df, uploaded_file);
                return file;
            }
        } catch (...) {
            file.reply = reader_failed("Exception in reading parquet file:", file);
            return file;
        }
    }
    clean_frame(df, file);
    return file;
}

py::tuple get_df(py::object uploaded_file, py::object data_source, py::object is_api, py::object ip_fname,
                 py::object /*full_path*/) {
    return read_data_file(uploaded_file, data_source, is_api, ip_fname).reply;
}

}  // namespace qx::api
