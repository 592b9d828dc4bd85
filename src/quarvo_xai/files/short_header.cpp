// A header that holds fewer cells than its rows hold fields: the fields past the header counted, the row labels that
// pandas reads from them kept as written and typed, the blank last columns noted (ShortHeader); and whether such rows
// begin with labels, as pandas reads them and as R's write.table writes row names, or hold fields that the header does
// not name (a value appended to each row, a header cell forgotten), which shift the columns before them.
#include "files/reading.h"
#include "common/cause_text.h"
#include "common/columns.h"
#include "common/pyops.h"

#include <cmath>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qx::files {

namespace {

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
py::object labels_typed(const Readers& readers, py::handle written, size_t levels) {
    py::object pd = readers.pd;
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
        py::object first = column_at(frame, 0);
        return pd.attr("Index")(first).attr("rename")(py::none());
    }
    py::list names;
    for (size_t i = 0; i < levels; ++i) names.append(py::none());
    return pd.attr("MultiIndex").attr("from_frame")(frame, py::arg("names") = names);
}

// How many fields the first row of the text file of `form` holds past the header's (ShortHeader::past_header).
size_t fields_past_header(const TextForm& form) {
    if (form.sep.is_none()) return 0;
    std::vector<size_t> counts;
    for (py::handle line : form.lines) {
        if (blank_line(line)) continue;
        const std::optional<py::list> fields = split_line(bare_line(line), form.sep);
        if (!fields) return 0;
        counts.push_back(py::len(*fields));
        if (counts.size() == 2) break;
    }
    return counts.size() == 2 && counts[1] > counts[0] ? counts[1] - counts[0] : 0;
}


// A value as a cause writes it: a numpy scalar as the Python value it holds.
std::string value_text(py::handle value) {
    return quoted_cell(py::hasattr(value, "item") && !PyUnicode_Check(value.ptr()) ? value.attr("item")()
                                                                                    : py::reinterpret_borrow<py::object>(value));
}

// Why values cannot be a file's column: empty where nothing shows it.
struct Misfit {
    std::string why;
    bool not_a_class = false;  // the values hold one that is not one of the model's classes

    bool empty() const { return why.empty(); }
};

// Why the values `values` (a Series) cannot be a file's column `name` beside `other`, the request's other file; empty
// where nothing shows it. The outcome of a classifier holds its classes only; a column that `other` holds too
// holds numbers where it does, and values whose range lies within one span (the larger of the two ranges' widths) of
// its range.
Misfit misfit(py::handle name, py::object values, const InputFile& other, const RequestEvidence& evidence) {
    py::object pd = evidence.readers.pd;
    values = values.attr("dropna")();
    if (py::len(values) == 0) return {};
    const std::string column = "the column " + quoted(name);
    if (name.equal(evidence.outcome)) {
        py::object classes = evidence.classes();
        if (!classes.is_none()) {
            py::list texts;
            for (py::handle c : classes) texts.append(py::str(c));
            py::object in;
            try {
                in = values.attr("isin")(classes).attr("__or__")(
                    values.attr("astype")(py::module_::import("builtins").attr("str")).attr("isin")(texts));
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;  // values that cannot be compared so tell nothing
            }
            if (in && !truth(in.attr("all")())) {
                py::object first = values.attr("__getitem__")(in.attr("__invert__")()).attr("iloc")[py::int_(0)];
                return {column + " holds " + value_text(first) + ", which is not one of the model's classes (" +
                            listed(classes, 10) + ")",
                        true};
            }
        }
    }
    py::object frame = other.data.frame;
    if (!py::isinstance(frame, pd.attr("DataFrame")) || !contains(frame.attr("columns"), name)) return {};
    py::object theirs = frame.attr("__getitem__")(name);
    if (!py::isinstance(theirs, pd.attr("Series"))) return {};  // a name that the other file repeats
    theirs = theirs.attr("dropna")();
    if (py::len(theirs) == 0) return {};
    auto any_number = [&](py::handle s) {
        return truth(numbers_read(evidence.readers, s).attr("notna")().attr("any")());
    };
    const std::string other_column = "the same column in " + other.named();
    const bool ours_numeric = numbers_column(evidence.readers, values),
               theirs_numeric = numbers_column(evidence.readers, theirs);
    if (ours_numeric != theirs_numeric) {
        py::object text = ours_numeric ? theirs : values;
        if (any_number(text)) return {};
        const std::string cell = quoted_cell(py::str(text.attr("iloc")[py::int_(0)]));
        return {ours_numeric ? column + " holds numbers, where " + other_column + " holds text (" + cell + ")"
                             : column + " holds text (" + cell + "), where " + other_column + " holds numbers"};
    }
    if (!ours_numeric) return {};
    auto bound = [](py::handle s, const char* which) { return py::cast<double>(py::float_(s.attr(which)())); };
    const double lo = bound(values, "min"), hi = bound(values, "max");
    const double their_lo = bound(theirs, "min"), their_hi = bound(theirs, "max");
    const double span = std::max(hi - lo, their_hi - their_lo);
    const double gap = std::max(lo, their_lo) - std::min(hi, their_hi);
    if (!(span > 0) || !std::isfinite(span) || !(gap > span)) return {};
    return {column + " holds values from " + value_text(values.attr("min")()) + " to " +
            value_text(values.attr("max")()) + ", far from those of " + other_column + ", from " +
            value_text(theirs.attr("min")()) + " to " + value_text(theirs.attr("max")())};
}

// Whether every row that the first lines of the text file `file` hold past its header begins with a quoted field.
bool labels_quoted(const DataFile& file) {
    if (!file.form) return false;
    size_t rows = 0;
    bool header = true;
    for (py::handle line : file.form->lines) {
        if (blank_line(line)) continue;
        if (std::exchange(header, false)) continue;
        if (py::cast<std::string>(bare_line(line)).rfind('"', 0) != 0) return false;
        ++rows;
    }
    return rows > 0;
}

// Row labels judged as R's write.table writes row names: distinct, and whole numbers or text. A label is judged by
// its text as written: a quoted label is text; "N.k" beside a label "N" is R's unique name of a repeated row (make
// .unique writes the rows of df[c(1, 1, 2), ] as "1", "1.1" and "2").
struct JudgedLabels {
    std::string wrong;     // why they cannot be row names: "the label of row 2 is missing"; empty when they can
    bool as_r = false;     // written as R writes row names: quoted, or whole numbers from 0 on and R's unique names
    py::object first;      // the first label as written
};

// Whether `text` is R's unique name of a repeat of a row named by one of `texts`: "N.k", k from 1 without a leading 0.
bool r_unique_name(const std::string& text, const std::set<std::string>& texts) {
    const size_t dot = text.find('.');
    if (dot == 0 || dot == std::string::npos || dot + 1 == text.size() || text[dot + 1] == '0') return false;
    const std::string base = text.substr(0, dot);
    return text.find_first_not_of("0123456789", dot + 1) == std::string::npos &&
           base.find_first_not_of("0123456789") == std::string::npos && texts.count(base) > 0;
}

// The labels of `index` (the frame's), judged by their texts as written (`written_labels`, see DataFile; the index's
// own labels where none are given). `quoted_labels`: whether the file quotes each label, which makes it a text.
JudgedLabels judge_labels(py::handle index, py::handle written_labels, bool quoted_labels) {
    const size_t levels = py::cast<size_t>(index.attr("nlevels"));
    const py::list labels = index.attr("tolist")();
    const bool as_written = !written_labels.is_none() && py::len(written_labels) == py::len(labels);
    const py::list written = as_written ? py::list(py::reinterpret_borrow<py::object>(written_labels)) : labels;
    auto parts_of = [&](py::handle label) {
        return levels > 1 ? py::tuple(py::reinterpret_borrow<py::object>(label)) : py::make_tuple(label);
    };
    auto missing = [](py::handle value) {
        return PyFloat_Check(value.ptr()) && std::isnan(PyFloat_AS_DOUBLE(value.ptr()));
    };
    // a label's text as written; a missing one written as nothing
    auto text_of = [&](py::handle part) {
        return missing(part) ? std::string() : py::cast<std::string>(py::str(part));
    };
    std::set<std::string> all_texts;
    for (py::handle label : written)
        for (py::handle part : parts_of(label)) all_texts.insert(text_of(part));
    JudgedLabels judged;
    const bool quoted_text = quoted_labels && levels == 1;  // each label a text, as written
    bool from_0 = true;  // every label a whole number from 0 on, or R's unique name of a repeated row
    std::map<std::string, size_t> row_of;
    for (size_t i = 0; i < py::len(labels); ++i) {
        py::object label = labels[i];
        const py::tuple values = parts_of(label), texts = parts_of(written[i]);
        if (i == 0) judged.first = written[0];
        const std::string row = "the label of row " + std::to_string(i + 1);
        std::string key;
        for (size_t p = 0; p < py::len(values); ++p) {
            py::object value = values[p];
            const std::string text = text_of(texts[p]);
            if (missing(value) && !(quoted_text && !text.empty())) {
                judged.wrong = row + " is missing";
                return judged;
            }
            const bool number = PyFloat_Check(value.ptr()) || PyLong_Check(value.ptr());
            const double v = number && !quoted_text ? py::cast<double>(py::float_(value)) : NAN;
            if (std::isfinite(v) && v == std::floor(v)) {
                key += "n" + py::cast<std::string>(py::str(steal(PyNumber_Long(value.ptr())))) + '\x1f';
                from_0 = from_0 && v >= 0;
                continue;
            }
            if (number && !quoted_text && !r_unique_name(text, all_texts)) {
                judged.wrong = row + " is " + quoted(label) +
                               (levels > 1 ? ", which holds " + quoted(value) : std::string()) + ", not a whole number";
                return judged;
            }
            key += "t" + text + '\x1f';
            from_0 = from_0 && number;
        }
        const auto [at, fresh] = row_of.emplace(key, i + 1);
        if (!fresh) {
            judged.wrong = row + ", " + quoted(written[i]) + ", repeats that of row " + std::to_string(at->second);
            return judged;
        }
    }
    // R quotes its row names by default, and numbers rows from 1 (a subset of rows keeps their numbers)
    judged.as_r = levels == 1 && (quoted_text || from_0);
    return judged;
}

// Refuses the empty last columns of a training file whose header ends with delimiters, as do its rows: columns with
// neither a header cell nor a value. A test file's are not read.
void refuse_empty_last_columns(const InputFile& file) {
    const DataFile& data = file.data;
    const size_t empty = data.short_header.empty_last_columns, width = py::len(data.names.written);
    if (empty == 0 || file.role != Role::training) return;
    if (empty == 1)
        throw py::value_error(file.named() + " has an empty last column, " + quoted(data.names.columns[width - 1]) +
                              ", with no header cell and no value in any row: its header ends with a delimiter " +
                              quoted(data.sep()) + ", as do its rows when every line ends with one. Remove the "
                              "delimiter at the end of each line");
    const std::string count = std::to_string(empty);
    throw py::value_error(file.named() + " has " + count + " empty last columns, " +
                          listed(py::object(data.names.columns[py::slice(width - empty, width, 1)])) +
                          ", with no header cell and no value in any row: its header ends with " + count +
                          " delimiters " + quoted(data.sep()) + ", as do its rows when every line ends with them. "
                          "Remove them all from the end of each line");
}

// Refuses a file whose rows each end with a delimiter, where the header does not: one field more in every row, the
// last empty. The values pandas put under the last name are the rows' last fields, once it took the first as labels.
// The first row tells whether it ends with a blank field past the header (a blank field, or a text read as missing
// such as "NA", behind row labels is no such row), and whether first fields 0 to n - 1 (row numbers, ids), which make
// the same index as no labels, were taken as labels. Where it could not be read so, the index alone tells.
void refuse_rows_ending_with_delimiter(const InputFile& file) {
    const DataFile& data = file.data;
    const ShortHeader& rows = data.short_header;
    if (!rows.last_column_blank || !rows.first_row_ends_blank.value_or(!rows_numbered(data.readers, data.frame)))
        return;
    const size_t width = py::len(data.names.written);
    throw py::value_error(file.named() + " holds " + std::to_string(width) + " fields in its header and " +
                          std::to_string(width + 1) + " in its rows, the last of them empty: a delimiter " +
                          quoted(data.sep()) + " ends each row, so pandas reads each row's first field as the "
                          "row's label and every column's values under the name of the column before it. Remove "
                          "the delimiter at the end of each row");
}

// The words of a cause about the fields that each row holds past the header: one, or several.
struct PastHeader {
    std::string cells, first_fields, labels, fields_after, them, some_fields, some_values, those_fields, fields;
};

PastHeader past_header_words(size_t levels) {
    if (levels == 1)
        return {"one cell", "first field", "label", "field", "it", "a field", "a value", "that field", "field"};
    const std::string n = std::to_string(levels);
    return {n + " cells", "first " + n + " fields", "labels", "fields", "them", "fields", "values", "those fields",
            "fields"};
}

// What a cause about the header of `file`, `levels` cells short, says first: the shape, both readings and the header.
std::string short_header_shape(const InputFile& file, size_t levels) {
    const PastHeader w = past_header_words(levels);
    const size_t width = py::len(file.data.names.written);
    return file.named() + " holds " + std::to_string(width) + " fields in its header and " +
           std::to_string(width + levels) + " in its rows: its header holds " + w.cells + " fewer than its rows, so "
           "pandas reads each row's " + w.first_fields + " as the row's " + w.labels + " and every column's values "
           "from the " + w.fields_after + " after " + w.them + ", as it reads the row names that R's write.table "
           "writes without a header cell. The same shape comes from " + w.some_fields + " that the header does not "
           "name (" + w.some_values + " appended to each row, or a header cell forgotten), and then every column up "
           "to " + w.those_fields + " is read under the name of a column before it. The header is " +
           listed(header_as_written(file.data, width), 20) + ". ";
}

// What a cause about a header `levels` cells short says last: what to do.
std::string short_header_remedy(size_t levels) {
    return ". Write the header in full, with a cell for every field of the rows, or remove the " +
           past_header_words(levels).fields + " that each row holds past its header";
}

// The first column of `file`, read with row labels, that does not fit `other` (misfit), the outcome first: why; empty
// where every column fits.
Misfit labelled_misfit(const InputFile& file, const InputFile& other, const RequestEvidence& evidence) {
    const DataFile& data = file.data;
    std::vector<size_t> order;
    for (size_t j = 0; j < py::len(data.names.columns); ++j)
        order.insert(py::object(data.names.columns[j]).equal(evidence.outcome) ? order.begin() : order.end(), j);
    for (size_t j : order) {
        py::object column = column_at(data.frame, j);
        Misfit wrong = misfit(data.names.columns[j], column, other, evidence);
        if (!wrong.empty()) return wrong;
    }
    return {};
}

// Read without row labels, a field past some cell m has no header cell: each cell before m names the field that pandas
// read under the cell before it (the first, the labels). The first column that such a reading of `file` reads (every
// training column; a test file's training columns and its "Confidence Score") where every shifted column up to it fits
// `other`; nothing where one misfits first.
std::optional<size_t> shifted_fit(const InputFile& file, const InputFile& other, const RequestEvidence& evidence) {
    const DataFile& data = file.data;
    py::object frame = data.frame;
    const bool training = file.role == Role::training;
    for (size_t j = 0; j < py::len(data.names.written); ++j) {
        py::object name = data.names.columns[j];
        py::object shifted = j == 0 ? py::object(frame.attr("index").attr("to_series")()) : column_at(frame, j - 1);
        if (!misfit(name, shifted, other, evidence).empty()) return std::nullopt;
        if (training || contains(other.data.names.columns, name) || name.equal(py::str(CONFIDENCE_SCORE))) return j;
    }
    return std::nullopt;
}

// The frame of `file`, whose rows hold one field past its header, read without row labels: each header cell names the
// field at its position, from the first on (which pandas took for the labels), and the field past the header is not
// read.
py::object shifted_frame(const DataFile& data) {
    py::object pd = data.readers.pd;
    py::object frame = data.frame;
    const size_t width = py::len(frame.attr("columns"));
    py::object all = py::slice(py::none(), py::none(), py::none());
    py::list parts;
    parts.append(frame.attr("index").attr("to_series")().attr("reset_index")(py::arg("drop") = true));
    parts.append(frame.attr("iloc")[py::make_tuple(all, py::slice(0, width - 1, 1))]
                     .attr("reset_index")(py::arg("drop") = true));
    py::object shifted = pd.attr("concat")(parts, py::arg("axis") = 1).attr("set_axis")(frame.attr("columns"),
                                                                                       py::arg("axis") = 1);
    // blank cells as missing, as in every column read
    return shifted.attr("replace")("^\\s*$", data.readers.np.attr("nan"), py::arg("regex") = true);
}

}  // namespace

std::optional<bool> fitted_on(py::handle frame, const RequestEvidence& evidence) {
    py::object pd = evidence.readers.pd;
    const py::list features = feature_columns(frame.attr("columns"), evidence.outcome);
    std::optional<bool> fits;
    for (size_t f = 0; f < py::len(features); ++f) {
        py::object column = frame.attr("__getitem__")(features[f]);
        if (!py::isinstance(column, pd.attr("Series"))) return std::nullopt;  // a name the file repeats
        const std::optional<py::object> numbers = column_numbers(evidence.readers, column);
        fits = together(fits, !numbers ? std::optional<bool>(false)
                                       : evidence.fitted_on(f, py::len(features), numbers->attr("to_numpy")(
                                                                                      py::arg("dtype") = "float64")));
    }
    return fits;
}

namespace {

// The two readings of the rows of a file whose header holds one cell fewer than its rows hold fields: with row
// labels, as pandas reads them, or shifted, each header cell naming the field at its position.
enum class RowsReading { labelled, shifted };

// What the model shows of the readings of `file`, whose rows hold one field past its header (`shifted`: the frame as
// shifted_frame reads it): the reading it testifies to, and for a test file its predictions without row labels.
struct ModelReading {
    Testimony<RowsReading> testimony;
    std::optional<Predictions> shifted;
};

// A test file's reading by the model's predictions, whose outcome column follows them under its reading; a training
// file's by the values the model was fitted on, which chance does not explain.
ModelReading model_reading(const InputFile& file, const InputFile& other, const RequestEvidence& evidence,
                           py::handle shifted) {
    if (file.role == Role::training)
        return {{shown(RowsReading::labelled, fitted_on(file.data.frame, evidence), RowsReading::shifted,
                       fitted_on(shifted, evidence)),
                 0},
                {}};
    py::object training = other.data.frame;
    if (training.is_none() || !py::hasattr(training, "columns")) return {};
    const py::list features = feature_columns(training.attr("columns"), evidence.outcome);
    ModelReading found;
    found.shifted = evidence.predictions(shifted, features);
    found.testimony = evidence.testimony(RowsReading::labelled, evidence.predictions(file.data.frame, features),
                                         RowsReading::shifted, found.shifted);
    return found;
}

// Whether a column that `file` read shifted (`shifted`, as shifted_frame reads it) would read does not fit `other`
// (misfit): every training column, the test file's training columns and its outcome.
bool shifted_misfits(const InputFile& file, const InputFile& other, const RequestEvidence& evidence,
                     py::handle shifted) {
    const bool training = file.role == Role::training;
    const DataFile& data = file.data;
    for (size_t j = 0; j < py::len(data.names.columns); ++j) {
        py::object name = data.names.columns[j];
        if (!training && !contains(other.data.names.columns, name)) continue;
        py::object column = column_at(shifted, j);
        if (!misfit(name, column, other, evidence).empty()) return true;
    }
    return false;
}

// How the rows of a file whose header is short of some cells are read: with row labels, shifted (without them), or
// refused, and why.
struct ShortHeaderReading {
    enum { labels, shifted, refused } reading = labels;
    std::string why;  // what shows that the file is refused
};

ShortHeaderReading refused(std::string why) { return {ShortHeaderReading::refused, std::move(why)}; }

// How the rows of `file`, whose header is `levels` cells short, are read. Where the model shows one reading, that
// reading: with row labels where they can be R's row names and the outcome so read holds the model's classes;
// shifted for a test file, whose field past the header is not read, where the model's testimony is strong or the
// columns so read fit `other`; a training file shifted is refused, as its field past the header would be a feature.
// Where it does not, they are read with row labels only where the files allow that
// reading alone: labels that can be R's row names, columns that so read fit `other` (and the model's classes), and
// labels written as R writes row names, or a shifted reading that misfits before it reaches a column that is read. A
// test file whose columns read with row labels do not fit is read shifted where its columns so read fit and the
// outcome column follows the model's predictions so read beyond chance.
ShortHeaderReading judge_short_header(const InputFile& file, const InputFile& other, const RequestEvidence& evidence,
                                      size_t levels, py::handle shifted) {
    const DataFile& data = file.data;
    const bool training = file.role == Role::training;
    const JudgedLabels labels =
        judge_labels(data.frame.attr("index"), data.short_header.labels_written, levels == 1 && labels_quoted(data));
    const ModelReading model_shows = levels == 1 ? model_reading(file, other, evidence, shifted) : ModelReading{};
    Testimony<RowsReading> testimony = model_shows.testimony;
    // the reading without row labels is taken on testimony that chance can explain only where its columns fit
    if (testimony.reading == RowsReading::shifted && !training) {
        if (testimony.strong() || !shifted_misfits(file, other, evidence, shifted))
            return {ShortHeaderReading::shifted, {}};
        testimony = {};
    }
    const std::optional<RowsReading> model = testimony.reading;
    if (!labels.wrong.empty())
        return refused("Row names are distinct whole numbers or text (R's unique names, as \"1.1\" beside \"1\", or "
                       "quoted), and these labels are not: " + labels.wrong);
    const Misfit wrong = labelled_misfit(file, other, evidence);
    // where the model shows the labels, no range of the other file overrules it; a class it does not give does
    if (model == RowsReading::labelled && !wrong.not_a_class) return {};
    if (!wrong.empty()) {
        // a reading whose columns the model cannot take is out: a test file is read without row labels where its
        // columns so read fit and the outcome column follows the model's predictions so read beyond chance
        if (model_shows.shifted && !shifted_misfits(file, other, evidence, shifted) &&
            evidence.follows(*model_shows.shifted).value_or(false))
            return {ShortHeaderReading::shifted, {}};
        return refused("Read with row labels, " + wrong.why);
    }
    if (model == RowsReading::shifted)
        return refused("The model shows the reading without row labels: the values its trees split the features at "
                       "lie halfway between values of the columns so read, or its scaler's means are theirs, and not "
                       "of the columns read with row labels; read so, the field past the header is a training column "
                       "without a name, which the model does not know");
    if (labels.as_r || levels > 1) return {};
    const std::optional<size_t> fit = shifted_fit(file, other, evidence);
    if (!fit) return {};
    return refused("Both readings fit the values: the labels (" + quoted_cell(labels.first) + " in row 1) are neither "
                   "whole numbers from 0 on nor quoted, as R's write.table writes row names, and read as the column " +
                   quoted(data.names.columns[0]) +
                   (*fit > 0 ? ", with the columns after it up to " + quoted(data.names.columns[*fit]) + " shifted," : "") +
                   " they fit " + other.named());
}

}  // namespace

namespace {

// Whether column `j` of `df` holds no value in any row.
bool column_blank(py::handle df, size_t j) {
    return truth(column_at(df, j)
                     .attr("isna")().attr("all")());
}

}  // namespace

void note_last_column(py::handle df, DataFile& file) {
    const size_t width = py::len(file.names.reader);
    file.short_header.last_column_blank =
        !file.sep().is_none() && width > 0 && py::len(df) > 0 && column_blank(df, width - 1);
}

void note_first_row(DataFile& file, const std::optional<py::list>& longer) {
    if (!file.short_header.last_column_blank) return;
    const size_t width = py::len(file.names.reader), count = longer ? py::len(*longer) : 0;
    file.short_header.first_row_ends_blank =
        count == width + 1 && !truth(py::str((*longer)[py::int_(count - 1)]).attr("strip")());
}

void count_empty_last_columns(py::handle df, DataFile& file) {
    ShortHeader& rows = file.short_header;
    const size_t width = py::len(file.names.reader);
    if (!rows.last_column_blank || !rows_numbered(file.readers, df)) return;
    while (rows.empty_last_columns < width) {
        const size_t j = width - 1 - rows.empty_last_columns;
        if (!py::str(file.names.written[j]).equal(py::str("")) || !column_blank(df, j)) break;
        ++rows.empty_last_columns;
    }
}

py::object read_labelled_frame(DataFile& file) {
    ShortHeader& rows = file.short_header;
    if (file.form && file.form->not_text.empty()) rows.past_header = fields_past_header(*file.form);
    const size_t levels = rows.past_header;
    // Row labels are read as they are written, for their judgement, and then typed as the reader types them.
    py::object df = read_frame(file, levels ? labels_as_text(levels) : py::dict());
    // a first row that the reader did not take as longer than the header: its first column is no labels
    if (levels && df && !df.is_none() && py::isinstance(df.attr("index"), file.readers.pd.attr("RangeIndex")))
        df = read_frame(file, py::dict());
    else if (levels && df && !df.is_none() && py::len(df) > 0) {
        rows.labels_written = df.attr("index").attr("tolist")();
        df = df.attr("set_axis")(labels_typed(file.readers, rows.labels_written, levels), py::arg("axis") = 0);
    }
    return df;
}

void read_short_header(InputFile& file, const InputFile& other, const RequestEvidence& evidence) {
    DataFile& data = file.data;
    if (data.sep().is_none()) return;
    refuse_empty_last_columns(file);
    if (data.short_header.empty_last_columns) return;
    refuse_rows_ending_with_delimiter(file);
    // labels 0 to n - 1 make the same index as no labels: the first rows tell whether there are any
    py::object frame = data.frame;
    const size_t levels = rows_numbered(data.readers, frame) ? data.short_header.past_header
                                               : py::cast<size_t>(frame.attr("index").attr("nlevels"));
    if (levels == 0) return;
    py::object shifted = levels == 1 ? shifted_frame(data) : py::object(py::none());
    const ShortHeaderReading judged = judge_short_header(file, other, evidence, levels, shifted);
    if (judged.reading == ShortHeaderReading::refused)
        throw py::value_error(short_header_shape(file, levels) + judged.why + short_header_remedy(levels));
    if (judged.reading == ShortHeaderReading::shifted) {
        data.frame = shifted;
        data.short_header.labels_written = py::none();
    }
}

}  // namespace qx::files
