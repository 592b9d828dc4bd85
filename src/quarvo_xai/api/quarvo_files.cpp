// Data files: reader chosen by extension, delimiter detection of plain text, blank cells and column labels.
#include "api/api.h"
#include "common/pyops.h"
#include "common/errors.h"
#include "common/pickle_file.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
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
// delimiter was found. When `into` is given, a text file's delimiter goes to its `sep`, and the first lines of
// a .txt file, read to find it, to its `head`.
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
    // what pandas reads: the path, or the text of a file that cannot be opened a second time (a pipe)
    py::object source = py::reinterpret_borrow<py::object>(file), lines;
    try {
        if (!readable_again(file)) source = py::module_::import("io").attr("StringIO")(fh.attr("read")());
        lines = py::list(m.attr("islice")(source.is(file) ? fh : source, setting("DELIMITER_ROWS_COUNT")));
        if (!source.is(file)) source.attr("seek")(0);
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
        into->head = lines;
    }
    text_options["sep"] = found;
    return pd.attr("read_csv")(source, **text_options);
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

// The header cells that pandas' names stand for, where the file cannot be read again: pandas' name of an
// empty header cell ("Unnamed: N" at position N, or "Unnamed: N.k") as '', every other name as it is.
py::list header_from_names(const py::list& names) {
    py::list cells;
    for (size_t j = 0; j < py::len(names); ++j) {
        py::object name = names[j];
        const std::string own = py::cast<std::string>(unnamed(j));
        const std::string text = PyUnicode_Check(name.ptr()) ? py::cast<std::string>(name) : std::string();
        cells.append(text == own || repeat_of(text, own) ? py::str("") : name);
    }
    return cells;
}

// The first rows of a data file as pandas splits them, none taken as the header.
struct FirstRows {
    py::list header;                 // the first row's cells as written, an empty cell as ''
    std::optional<py::list> longer;  // the next row's fields, when it holds more than the first
};

// The first rows of `source` (a text file's path, or its first lines as a text buffer), split at `sep`, or of
// the workbook at `source` (`sep` None). Nothing when the read fails.
std::optional<FirstRows> read_first_rows(py::handle source, py::handle sep) {
    py::object pd = quarvo_module().attr("pd");
    FirstRows rows;
    py::object frame;
    try {
        if (sep.is_none()) {
            frame = pd.attr("read_excel")(source, py::arg("header") = py::none(), py::arg("nrows") = 1,
                                          py::arg("dtype") = "object", py::arg("na_filter") = false);
        } else {
            // a row longer than the first is handed to the callback and skipped
            py::list longer;
            py::cpp_function keep([longer](py::handle fields) mutable {
                longer.append(fields);
                return py::none();
            });
            frame = pd.attr("read_csv")(source, py::arg("sep") = sep, py::arg("header") = py::none(),
                                        py::arg("nrows") = 2, py::arg("dtype") = "str",
                                        py::arg("keep_default_na") = false, py::arg("engine") = "python",
                                        py::arg("on_bad_lines") = keep);
            if (py::len(longer) > 0) rows.longer = py::list(longer[0]);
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
// that the second read skipped as malformed).
std::optional<py::list> header_read_again(const DataFile& file, const std::optional<FirstRows>& rows) {
    const size_t width = py::len(file.read_as);
    if (!rows || py::len(rows->header) > width) return std::nullopt;
    py::list header(rows->header.attr("copy")());
    // a workbook's first row stops at its last cell
    while (py::len(header) < width) header.append(py::str(""));
    const std::set<std::string> texts = name_texts(file.read_as);
    for (size_t j = 0; j < width; ++j) {
        py::object name = file.read_as[j];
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

// The header of `df`, read from `path`, as the file writes it, into `file.header`; for a text file whose last
// column holds no value, whether its first row holds one field more than its header, the last one blank, into
// `file.first_row_ends_blank`. Where pandas made a name itself or that row is needed, the first rows are read
// again: a .txt file's from the lines read to find its delimiter, another text file or a workbook from the file
// itself where it can be read again. Otherwise the header is told from pandas' names.
void note_header(py::handle path, py::handle extension, py::handle df, DataFile& file) {
    auto is = [&](const char* text) { return extension && extension.equal(py::str(text)); };
    const bool text = !file.sep.is_none(), workbook = is("xlsx") || is("xls");
    const size_t width = py::len(file.read_as);
    const bool last_empty = text && width > 0 && py::len(df) > 0 &&
        truth(df.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), -1)]
                  .attr("isna")().attr("all")());
    if (!text && !workbook) {
        file.header = py::list(file.read_as);  // a columnar file keeps the names it was written with
        return;
    }
    const bool made = names_made_by_reader(file.read_as);
    std::optional<FirstRows> rows;
    if (made || last_empty) {
        if (!file.head.is_none())
            rows = read_first_rows(py::module_::import("io").attr("StringIO")(py::str("").attr("join")(file.head)),
                                   file.sep);
        else if (readable_again(path))
            rows = read_first_rows(path, text ? file.sep : py::none());
    }
    const std::optional<py::list> again = header_read_again(file, rows);
    file.header = again ? *again : made ? header_from_names(file.read_as) : py::list(file.read_as);
    if (last_empty && again) file.first_row_ends_blank = longer_by_a_blank(*rows, width);
}

// Blank cells of `df` as missing values, its header noted as written (when `path` is given) and its column labels
// cleaned, into `file`.
void clean_frame(py::object df, py::handle path, py::handle extension, DataFile& file) {
    py::module_ m = quarvo_module();
    df = df.attr("replace")("^\\s*$", m.attr("np").attr("nan"), py::arg("regex") = true);
    file.read_as = py::list(df.attr("columns"));
    if (path) note_header(path, extension, df, file);
    file.cleaned = clean_labels(file.read_as);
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

bool read_as_unnamed(const DataFile& file, size_t j) { return py::object(file.read_as[j]).equal(unnamed(j)); }

namespace {

// The cells of `header` as texts, cleaned: an empty text for a nameless cell.
py::list cleaned_cells(const py::list& header) {
    py::list texts;
    for (py::handle cell : header) texts.append(py::str(cell));
    return clean_names(texts);
}

}  // namespace

std::vector<bool> nameless_cells(const py::list& header) {
    std::vector<bool> nameless;
    for (py::handle name : cleaned_cells(header)) nameless.push_back(py::len(name) == 0);
    return nameless;
}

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

std::string refused_labels_cause(py::handle path, const char* role, const DataFile& file) {
    std::string cause = file_named(path, role) +
                        " has a column whose name holds '[', ']' or '<': column names may not hold them";
    for (size_t i = 0; i < py::len(file.cleaned) && i < py::len(file.header); ++i) {
        const std::string refused = refused_in(file.cleaned[i]);
        if (refused.empty()) continue;
        py::object written = file.header[i], cleaned = file.cleaned[i];
        cause = file_named(path, role) + " has the column " + quoted(written) +
                (written.equal(cleaned) ? std::string() : " (read as " + quoted(cleaned) + ")") + ", whose name holds " +
                quoted(py::str(refused)) + ": column names may not hold '[', ']' or '<'";
        break;
    }
    return cause + (std::string(role) == "training"
                        ? ". Rename the column in the file (and fit the model under the new name)"
                        : ". It is not a training column, and the names of the columns that are not read are checked "
                          "too: rename it or drop it in the test file");
}

py::list names_as_written(const DataFile& file, const std::function<bool(size_t)>& by_position) {
    py::list names = cleaned_cells(file.header);
    for (size_t j = 0; j < py::len(names); ++j)
        if (py::len(names[j]) == 0) names[j] = by_position(j) ? py::object(unnamed(j)) : py::object(py::none());
    return names;
}

void refuse_shared_labels(py::handle path, const char* role, const DataFile& file, const py::list& names,
                          const std::function<size_t(py::handle)>& limit) {
    py::object counts = quarvo_module().attr("pd").attr("Index")(names).attr("value_counts")();
    for (size_t i = 0; i < py::len(names); ++i) {
        py::object name = names[i];
        if (name.is_none()) continue;  // no name
        const size_t count = py::cast<size_t>(counts[name]), allowed = limit(name);
        if (count <= allowed) continue;
        py::list written;
        for (size_t j = 0; j < py::len(names) && j < py::len(file.header); ++j)
            if (py::object(names[j]).equal(name)) written.append(file.header[j]);
        throw py::value_error(file_named(path, role) + " has the columns " + listed(written) + ", which share the name " +
                              quoted(name) + " once cleaned (" + CLEANING_RULE + ")" +
                              (allowed > 1 ? ", where the training file has " + std::to_string(allowed) +
                                                 ", which pair with the test file's in order"
                                           : std::string()) +
                              ". Rename the columns so that they stay apart (a feature's new name is the name to fit "
                              "the model under)");
    }
}

void refuse_trailing_delimiter(py::handle path, const char* role, const DataFile& file) {
    py::object frame = file.frame();
    if (file.sep.is_none() || !py::hasattr(frame, "iloc") || py::len(frame) == 0 || py::len(file.header) == 0) return;
    // the values pandas put under the last name: the rows' last fields, once it took the first as labels
    py::object last_column = frame.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), -1)];
    if (!truth(last_column.attr("isna")().attr("all")())) return;
    // Without an index column pandas numbers the rows 0 to n - 1 unless it took each row's first field as its
    // label.
    const size_t width = py::len(file.header);
    py::object numbered = quarvo_module().attr("pd").attr("RangeIndex")(py::len(frame));
    const bool labelled = !truth(frame.attr("index").attr("equals")(numbered));
    if (!labelled && py::str(file.header[width - 1]).equal(py::str(""))) {
        // a header that ends with a delimiter: a training feature with neither a name nor a value (a test file's
        // such column is not read)
        if (std::string(role) != "training") return;
        throw py::value_error(file_named(path, role) + " has an empty last column, " +
                              quoted(file.cleaned[width - 1]) + ", with no header cell and no value in any row: its header ends with a delimiter " +
                              quoted(file.sep) + ", as do its rows when every line ends with one. Remove the "
                              "delimiter at the end of each line");
    }
    // The first row tells whether it ends with a blank field past the header (a blank field, or a text read as
    // missing such as "NA", behind row labels is no such row), and whether first fields 0 to n - 1 (row
    // numbers, ids), which make the same index as no labels, were taken as labels. Where the file could not
    // be read again, the index alone tells.
    const bool rows_end_with_delimiter = file.first_row_ends_blank.value_or(labelled);
    if (!rows_end_with_delimiter) return;
    throw py::value_error(file_named(path, role) + " holds " + std::to_string(width) + " fields in its header and " +
                          std::to_string(width + 1) + " in its rows, the last of them empty: a delimiter " +
                          quoted(file.sep) + " ends each row, so pandas reads each row's first field as the row's "
                          "label and every column's values under the name of the column before it. Remove the "
                          "delimiter at the end of each row");
}

const char* const INDEX_IN_FRONT =
    "DataFrame.to_csv and to_excel write the frame's index as the first columns (one a level, under empty header "
    "cells) unless given index=False, and R's write.csv its row names unless given row.names=FALSE";

std::string without_index(const std::string& file) {
    return "write " + file + " with index=False (row.names=FALSE in R)";
}

namespace {

// The nameless cells of a header: where they stand, how many lead it, and how many there are.
struct NamelessCells {
    std::vector<bool> at;
    size_t leading = 0, count = 0;

    explicit NamelessCells(const py::list& header) : at(nameless_cells(header)) {
        while (leading < at.size() && at[leading]) ++leading;
        for (bool nameless : at) count += nameless;
    }

    // The position of the last nameless cell, or none.
    std::optional<size_t> last() const {
        for (size_t j = at.size(); j > 0; --j)
            if (at[j - 1]) return j - 1;
        return std::nullopt;
    }
};

// What to do about two headers that disagree up to their last nameless cell. A file that begins with k nameless
// cells more than the other, and holds k more in all, holds an index (to_csv writes one column a level), whatever
// the order of the rest; otherwise the columns stand in another order.
std::string layout_remedy(const NamelessCells& train, const NamelessCells& test, bool several) {
    const bool in_train = train.leading > test.leading;
    const size_t more = in_train ? train.leading - test.leading : test.leading - train.leading;
    const size_t more_in_all = in_train ? train.count - std::min(train.count, test.count)
                                        : test.count - std::min(train.count, test.count);
    if (more == 0 || more_in_all != more)
        return "Write the test file's columns in the training file's order, or give the column" +
               std::string(several ? "s headers" : " a header") + ", in both files and in the data the model is "
               "fitted on";
    return std::string(in_train ? "The training file" : "The test file") + " begins with " +
           (more == 1 ? std::string("one nameless column") : std::to_string(more) + " nameless columns") +
           " more than the " + (in_train ? "test" : "training") + " file, as " + INDEX_IN_FRONT + ": " +
           without_index(in_train ? "the training file" : "the test file");
}

}  // namespace

py::object match_nameless_columns(py::handle train_path, const DataFile& train, py::handle test_path,
                                  const DataFile& test, py::object test_frame) {
    const NamelessCells train_cells(train.header), test_cells(test.header);
    if (train_cells.count == 0) return test_frame;
    // cells compared as text: a spreadsheet's number cell and a text file's digits are one header
    const size_t last = std::max(*train_cells.last(), test_cells.last().value_or(0));
    const size_t compared = std::min({last + 1, py::len(train.header), py::len(test.header)});
    bool agree = true;
    for (size_t j = 0; agree && j < compared; ++j) agree = py::str(train.header[j]).equal(py::str(test.header[j]));
    if (!agree) {
        py::list by_position;
        for (size_t j = 0; j < train_cells.at.size(); ++j)
            if (train_cells.at[j]) by_position.append(train.cleaned[j]);
        const bool several = py::len(by_position) > 1;
        throw py::value_error(
            file_named(train_path, "training") + " has the column" + (several ? "s " : " ") + listed(by_position) +
            ", named by " + (several ? "their positions" : "its position") + " (an empty header cell, or a name "
            "that cleans to nothing). Such a column is taken from the test file's column at the same position, so "
            "the two headers as written must agree cell for cell up to the last nameless cell of either (the other "
            "columns are matched by name). The training file's header is " + listed(train.header, 20) +
            "; that of " + file_named(test_path, "test") + " is " + listed(test.header, 20) + ". " +
            layout_remedy(train_cells, test_cells, several));
    }
    // the test file's cell at each nameless training position is the same nameless cell: its column is the
    // training column, whatever name pandas gave it there
    py::list test_columns(test_frame.attr("columns"));
    bool renamed = false;
    for (size_t j = 0; j < train_cells.at.size() && j < py::len(test_columns); ++j)
        if (train_cells.at[j] && !py::object(test_columns[j]).equal(train.cleaned[j])) {
            test_columns[j] = train.cleaned[j];
            renamed = true;
        }
    return renamed ? test_frame.attr("set_axis")(test_columns, py::arg("axis") = 1) : test_frame;
}

py::object outcome_as_written(py::object file, py::object frame, py::object outcome, const py::list& read_as) {
    py::module_ m = quarvo_module();
    if (frame.is_none() || !contains(frame.attr("columns"), outcome)) return frame;
    py::object position = frame.attr("columns").attr("get_loc")(outcome);
    if (!PyLong_Check(position.ptr())) return frame;  // a repeated label: left as read
    // The column is read again by the name the reader gave it: rows with a field more than the header (row
    // labels) give the frame an index of their first fields, and its column positions are then not the
    // file's. A name that is not a text (a spreadsheet's number cell) would be taken for a position, so such
    // a column is found by its position, where the rows have no labels.
    const size_t at = py::cast<size_t>(position);
    py::object by = at < py::len(read_as) ? py::object(read_as[at]) : py::object(py::none());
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
    clean_frame(df, with_header ? py::handle(uploaded_file) : py::handle(), extension, file);
    return file;
}

py::tuple get_df(py::object uploaded_file, py::object data_source, py::object is_api, py::object ip_fname,
                 py::object /*full_path*/) {
    return read_data_file(uploaded_file, data_source, is_api, ip_fname, false).reply;
}

}  // namespace qx::api
