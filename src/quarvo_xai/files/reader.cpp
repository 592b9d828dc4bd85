// A data file read into a frame: the reader its extension picks (a text file read as its form says, rows of
// delimiters alone at its end left out), blank cells as missing, the column names cleaned; a file that cannot be read
// twice read into memory once; and columns read again as their text writes them. The bodies of the module functions
// get_extension, find_delimiter and get_df.
#include "files/reading.h"
#include "common/cause_text.h"
#include "common/columns.h"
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

// Cells equal to one of these texts read as missing, besides the reader's own markers.
py::list missing_markers() {
    py::list markers;
    for (const char* m : {"n/a", "na", "nan", "null"}) markers.append(m);
    return markers;
}

// Whether `source` is the in-memory copy of a file, not its path.
bool in_memory(py::handle source) { return py::isinstance(source, py::module_::import("io").attr("BytesIO")); }

// `source` ready for a read from its start: a path as it is, an in-memory copy rewound.
py::handle rewound(py::handle source) {
    if (in_memory(source)) source.attr("seek")(0);
    return source;
}

namespace {

// Whether the data file at `path` can be read a second time: not a local pipe or device, which the first read
// empties.
bool readable_again(py::handle path) {
    py::object os = py::module_::import("os");
    py::object local = os.attr("path").attr("expanduser")(path);
    return !truth(os.attr("path").attr("exists")(local)) || truth(os.attr("path").attr("isfile")(local));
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

// Blank cells of `df` as missing values, its header noted as written (with `with_header`) and its column labels
// cleaned, into `file`.
void clean_frame(py::object df, bool with_header, DataFile& file) {
    df = df.attr("replace")("^\\s*$", file.readers.np.attr("nan"), py::arg("regex") = true);
    file.names.reader = py::list(df.attr("columns"));
    if (with_header) note_header(df, file);
    file.names.columns = clean_labels(file.readers, file.names.reader);
    df.attr("columns") = file.names.columns;
    for (py::handle label : file.names.columns)
        if (!refused_in(label).empty()) {
            file.names_refused = true;
            return;
        }
    file.frame = df;
}

// Whether the last `rows` rows of `frame` hold no value: each cell missing, or an empty text where cells are read as
// written.
bool none_held_at_end(py::handle frame, size_t rows) {
    const size_t n = py::len(frame);
    if (rows == 0 || rows > n) return false;
    py::object tail = frame.attr("iloc")[py::slice(n - rows, n, 1)];
    return truth(tail.attr("isna")().attr("__or__")(tail.attr("eq")("")).attr("to_numpy")().attr("all")());
}

}  // namespace

py::object read_frame(const DataFile& file, const py::dict& extra) {
    py::object pd = file.readers.pd;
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

py::object with_bytes(py::handle source, const std::function<py::object(py::handle)>& use) {
    if (in_memory(source)) return use(rewound(source));
    py::object file = open_path(py::module_::import("os").attr("path").attr("expanduser")(source), "rb");
    Closing closing(file);
    return use(file);
}

bool rows_numbered(const Readers& readers, py::handle frame) {
    return truth(frame.attr("index").attr("equals")(readers.pd.attr("RangeIndex")(py::len(frame))));
}

py::list feature_columns(py::handle columns, py::handle outcome) {
    auto features = py::reinterpret_steal<py::list>(steal(PySequence_List(columns.ptr())).release());
    if (contains(features, outcome)) features.attr("remove")(outcome);
    return features;
}

py::object numbers_read(const Readers& readers, py::handle column) {
    return readers.pd.attr("to_numeric")(column, py::arg("errors") = "coerce");
}

std::optional<py::object> column_numbers(const Readers& readers, py::handle column) {
    py::object numbers = numbers_read(readers, column);
    if (truth(numbers.attr("isna")().attr("__and__")(column.attr("notna")()).attr("any")())) return std::nullopt;
    return numbers;
}

bool numbers_column(const Readers& readers, py::handle column) {
    py::object types = readers.pd.attr("api").attr("types");
    return truth(types.attr("is_numeric_dtype")(column)) && !truth(types.attr("is_bool_dtype")(column));
}

bool float64_column(const Readers& readers, py::handle column) {
    return py::object(column.attr("dtype")).equal(readers.np.attr("dtype")("float64"));
}

py::tuple DataFile::reply() const {
    if (names_refused) return py::make_tuple(readers.setting("COLUMN_NAMES_INCOMPATIBLE"), py::none());
    return py::make_tuple(frame, passed_on);
}

py::object bare_line(py::handle line) { return line.attr("lstrip")("\ufeff").attr("rstrip")("\r\n"); }

bool blank_line(py::handle line) {
    return py::cast<std::string>(bare_line(line)).find_first_not_of(" \t") == std::string::npos;
}


namespace {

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
            if (!rows_numbered(file.readers, frame)) return py::none();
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

py::object columns_as_written(const DataFile& file, const std::vector<size_t>& positions) {
    if (!file.form) return py::none();
    py::dict extra;
    extra["dtype"] = py::module_::import("builtins").attr("str");
    extra["keep_default_na"] = false;
    return columns_again(file, positions, extra);
}

py::object outcome_as_written(const DataFile& file, py::object frame, size_t position) {
    // a parquet column keeps the type it was written with
    if (frame.is_none() || file.extension.equal(py::str("parquet"))) return frame;
    py::object column = column_at(frame, position);
    py::object missing = column.attr("isna")();
    if (!float64_column(file.readers, column) ||
        !truth(missing.attr("any")()))
        return frame;
    py::dict extra;
    extra["dtype_backend"] = "numpy_nullable";
    py::object again = columns_again(file, {position}, extra);
    if (again.is_none()) return frame;
    py::object integers = column_at(again, 0);
    const std::string kind = py::cast<std::string>(py::str(integers.attr("dtype").attr("kind")));
    if (kind != "i" && kind != "u") return frame;
    if (!truth(integers.attr("isna")().attr("equals")(missing))) return frame;
    return with_columns(frame, {{position, integers}});
}

py::object get_extension(py::object filename) {
    py::object parts = filename.attr("rsplit")(".", 1);
    return steal(PySequence_GetItem(parts.ptr(), 1)).attr("lower")();
}

py::object find_delimiter(const Readers& readers, py::object lst) {
    py::object best = py::list(py::make_tuple(py::none(), -1));
    py::object best_count = py::int_(-1);
    py::object first = lst[py::int_(0)];
    py::int_ one(1);
    for (py::handle candidate : readers.setting("ALLOWED_DELIMITERS")) {
        py::int_ count(py::len(first.attr("split")(candidate)));
        if (compare(count, best_count, Py_GT) && compare(count, one, Py_GT)) {
            best = py::make_tuple(candidate, count);
            best_count = count;
        }
    }
    return best;
}

DataFile read_data_file(const Readers& readers, py::object uploaded_file, py::object data_source, py::object is_api,
                        py::object ip_fname, bool with_header) {
    DataFile file;
    file.readers = readers;
    py::object df, extension;
    if (data_source.equal(py::str("system"))) {
        py::object name = ip_fname.is_none() ? readers.secure_filename(uploaded_file) : ip_fname;
        // a name without a dot has no extension to read it by
        if (PyUnicode_Check(name.ptr()) && !contains(name, py::str("."))) unknown_type(uploaded_file, py::handle());
        extension = readers.get_extension(name);
        file.extension = extension;
        try {
            file.source = readable_source(uploaded_file);
            if (extension.equal(py::str("csv")) || extension.equal(py::str("tsv")) || extension.equal(py::str("txt"))) {
                file.form = judge_text(readers, file.source, extension);
                file.marks = cell_marks(*file.form);
            }
            df = read_labelled_frame(file);
            if (df && df.is_none()) {
                file.unread = "its first line holds none of the delimiters that a .txt file is split at, " +
                              listed(readers.setting("ALLOWED_DELIMITERS")) + ": write it with one of them";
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
            df = readers.pd.attr("read_parquet")(uploaded_file);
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

py::tuple get_df(const Readers& readers, py::object uploaded_file, py::object data_source, py::object is_api,
                 py::object ip_fname, py::object /*full_path*/) {
    return read_data_file(readers, uploaded_file, data_source, is_api, ip_fname, false).reply();
}

}  // namespace qx::files
