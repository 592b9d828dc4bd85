// The causes of a request's files that cannot be read or used, as standard error says them: the file named by its
// role, what was found and what to do.
#include "files/reading.h"
#include "common/cause_text.h"
#include "common/errors.h"
#include "common/pickle_file.h"
#include "common/pyops.h"

#include <cstdio>
#include <optional>
#include <string>

namespace qx::files {

const char* const PLAIN_NUMBERS = "(decimal=\".\" in pandas, write.csv in R, or the spreadsheet's export settings)";

std::string without_separators(bool sentence, const std::string& aside) {
    return std::string(sentence ? "Write" : "write") +
           " the numbers without thousands separators (a number format without them in the spreadsheet" + aside + ")";
}

const char* const CLEANING_RULE =
    "column names are cleaned as they are read: \"Input requirements\" in the README gives the rule";

const char* const INDEX_IN_FRONT =
    "DataFrame.to_csv and to_excel write the frame's index as the first columns (one a level, under empty header "
    "cells) unless given index=False, and R's write.csv its row names unless given row.names=FALSE";

std::string without_index(const std::string& files) {
    return "write " + files + " with index=False (row.names=FALSE in R)";
}

std::string lacks_outcome(const std::string& test, py::handle outcome) {
    return test + " lacks the outcome column " + quoted(outcome) +
           ", which must hold the model's prediction for each record";
}

std::string missing_features(py::handle held, py::handle features, py::handle outcome, const std::string& test,
                             bool outcome_alone, py::handle by_position) {
    py::list lacking;
    for (py::handle name : features)
        if (!contains(held, name)) lacking.append(name);
    const bool with_outcome = contains(held, outcome);
    if (py::len(lacking) == 0) return outcome_alone && !with_outcome ? lacks_outcome(test, outcome) : std::string();
    bool positional = false;
    for (py::handle name : lacking)
        positional = positional || (by_position.is_none() ? PyUnicode_Check(name.ptr()) &&
                                                                truth(name.attr("startswith")("Unnamed: "))
                                                          : contains(by_position, name));
    return test + " lacks the training " + std::string(py::len(lacking) > 1 ? "columns " : "column ") +
           listed(lacking) + (with_outcome ? std::string() : ", and the outcome column " + quoted(outcome)) +
           ": it must hold every feature column of the training data, and the outcome column" +
           (positional ? ". A column whose header cell is empty, or whose name cleans to nothing, is named by its "
                         "position (\"Unnamed: N\"): name it, or put it at the same position in both files"
                       : "");
}

const char* role_name(Role role) { return role == Role::training ? "training" : "test"; }

std::string file_named(py::handle file, Role role) {
    return "the " + std::string(role_name(role)) + " file " + quoted(file);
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

std::string another_delimiter(const DataFile& file, const std::string& named, const py::list& wanted,
                              const std::string& read_so) {
    if (!file.form || file.form->other.is_none()) return {};
    const TextForm& form = *file.form;
    if (form.other_fields <= py::len(file.names.reader) + file.index_columns) return {};
    const py::list header = form.other_header(file.readers);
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
    py::object comma = file.marks.comma_cell;
    if (!comma.is_none())
        cause += ". Its numbers are written with a decimal comma too (" + quoted_cell(comma) + "): write them with "
                 "a decimal point " + PLAIN_NUMBERS;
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

// os.fsdecode gives the text of bytes and of any path-like (str() of bytes gives "b'...'", and of a path-like
// that is not pathlib's, its repr).

std::string not_str_path(const char* parameter, py::handle path) {
    const bool decodable =
        PyBytes_Check(path.ptr()) || py::isinstance(path, py::module_::import("os").attr("PathLike"));
    return std::string(parameter) + " is " + quoted(path) + " (type " +
           py::cast<std::string>(py::type::of(path).attr("__name__")) +
           "), not a str: the data files are named by str paths; pass " +
           (decodable ? "os.fsdecode(path)" : "the file's path as a str");
}

std::string missing_outcome(const InputFile& train, py::handle outcome) {
    const DataFile& file = train.data;
    const std::string lacks =
        "has no column " + quoted(outcome) + ", the outcome as given: its columns, as read, are " +
        listed(file.names.columns, 20);
    py::list wanted;
    wanted.append(outcome);
    const std::string delimiter = another_delimiter(file, train.named(), wanted, "it " + lacks);
    if (!delimiter.empty()) return delimiter;
    std::string cause = train.named() + " " + lacks;
    py::list given;
    given.append(outcome);
    py::object as_read =
        PyUnicode_Check(outcome.ptr()) ? py::object(clean_names(file.readers, given)[0]) : py::object(py::none());
    for (size_t j = 0; !as_read.is_none() && j < py::len(file.names.columns); ++j) {
        if (!py::object(file.names.columns[j]).equal(as_read)) continue;
        py::object written = file.names.written[j];
        cause += written.equal(as_read)
                     ? ". The outcome as given, cleaned as column names are, is its column " + quoted(as_read) + " (" +
                           CLEANING_RULE + "): pass " + quoted(as_read) + " as the outcome"
                     : ". Its column " + quoted(written) + " is read as " + quoted(as_read) + " (" + CLEANING_RULE +
                           "): pass " + quoted(as_read) + " as the outcome, or rename the column in the file";
        break;
    }
    cause += savetxt_prefix(train);
    if (!file.extension.equal(py::str("txt"))) return cause;
    cause += ". A .txt file is split at the delimiter that splits its first line into the most fields, quoted "
             "header cells counted as plain text: this one was split at " + quoted(file.sep());
    // the other delimiters at which the first line, split as a header is and cleaned as column names are, holds
    // the outcome as given
    py::list others;
    for (auto [delimiter, fields] : file.form->headers)
        if (!file.sep().equal(delimiter) &&
            contains(clean_names(file.readers, py::reinterpret_borrow<py::list>(fields)), outcome))
            others.append(delimiter);
    if (py::len(others) > 0)
        cause += ", though split at " + listed(others) + " instead it holds the outcome " + quoted(outcome) +
                 ". Keep the other delimiters out of its first line";
    return cause;
}

namespace {

// Whether `model` refuses a row of the training features as the engine hands them (a frame of float64 columns
// under the training names): a pipeline that picks its columns by name takes columns it was not fitted on.
// The first complete row is tried, so that a missing value is no reason for a refusal; without one (or with
// a text value) nothing is known, and the answer is false. numpy's global generator is left as it was.
bool refuses_features(const Readers& readers, py::handle model, py::handle train_data, const py::list& features) {
    py::object np = readers.np, row;
    try {
        py::object frame = train_data.attr("__getitem__")(features);
        py::object complete = frame.attr("notna")().attr("all")(py::arg("axis") = 1).attr("to_numpy")();
        if (py::len(complete) == 0) return false;
        py::object first = np.attr("argmax")(complete);
        if (!truth(complete.attr("__getitem__")(first))) return false;
        py::object values = frame.attr("iloc")[py::make_tuple(py::slice(first, first + py::int_(1), py::none()),
                                                              py::slice(py::none(), py::none(), py::none()))];
        values = values.attr("to_numpy")(py::arg("dtype") = np.attr("float64"));
        if (!truth(np.attr("isfinite")(values).attr("all")())) return false;
        row = readers.pd.attr("DataFrame")(values, py::arg("columns") = features);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
    try {
        predicted_keeping_generator(readers, model, row);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return true;
    }
    return false;
}

// How many features `fitted` (a model or a scaler) was fitted on (n_features_in_); None where it does not say.
py::object features_fitted(py::handle fitted) {
    py::object count = py::getattr(fitted, "n_features_in_", py::none());
    return PyIndex_Check(count.ptr()) ? steal(PyNumber_Index(count.ptr())) : py::object(py::none());
}

}  // namespace

void name_refused_features(py::handle model_path, py::handle scaler_path, const InputFile& train, py::handle outcome) {
    py::object model = load_pickle(model_path);
    const DataFile& data = train.data;
    const py::list& cleaned = data.names.columns;
    py::list features = feature_columns(cleaned, outcome);
    py::object names = py::getattr(model, "feature_names_in_", py::none());
    const bool knows_names = !names.is_none();
    py::list known = knows_names ? py::list(names) : py::list();
    py::object fitted_on = features_fitted(model);
    const py::int_ handed(py::len(features));
    const bool miscounted = !fitted_on.is_none() && !fitted_on.equal(handed);
    // the model is handed what the scaler gives: both must be fitted on as many features
    py::object scaler = scaler_path.is_none() ? py::object() : or_nothing([&] { return load_pickle(scaler_path); });
    py::object scaled_on = scaler ? or_nothing([&] { return features_fitted(scaler); }) : py::object();
    const bool scaler_differs =
        scaled_on && !scaled_on.is_none() && !fitted_on.is_none() && !scaled_on.equal(fitted_on);
    const bool refused = (miscounted || (knows_names && !known.equal(features))) &&
                         refuses_features(data.readers, model, data.frame, features);
    if (!refused && !scaler_differs) return;

    std::string causes;
    if (miscounted)
        causes += " The model was fitted on " + quoted(fitted_on) + " features, and it is handed " +
                  std::to_string(py::len(features)) + ": " + listed(features, 20) + ".";
    // pandas' names of empty header cells (or of header cells written so) that the model does not know: the
    // leading ones where DataFrame.to_csv writes the index (one column a level), the others anywhere else; and those
    // where the model knows as many features and, at the column's place among them, a name that no column holds
    py::list leading, elsewhere;
    std::vector<std::string> renamed;
    bool in_front = true;
    for (size_t j = 0; j < py::len(cleaned); ++j) {
        py::object name = cleaned[j];
        const bool blank = read_as_unnamed(data, j);
        in_front = in_front && blank;
        if (!blank || !contains(features, name) || (knows_names && contains(known, name))) continue;
        // training columns that share a name are refused before the model is handed them
        const size_t f = py::cast<size_t>(features.attr("index")(name));
        if (py::len(known) == py::len(features) && !contains(cleaned, known[f]) &&
            py::len(clean_names(data.readers, py::list(py::make_tuple(known[f])))[0]) > 0) {
            renamed.push_back("The column " + quoted(name) + " comes from an empty header cell (or one written so) "
                              "where the model was fitted on a column " + quoted(known[f]) + ", which no column of "
                              "the file is called: write the header " + quoted(known[f]) + " over it, in both files.");
            continue;
        }
        (in_front ? leading : elsewhere).append(name);
    }
    auto from_empty_cells = [](const py::list& columns) {
        const bool several = py::len(columns) > 1;
        return std::string(several ? " The columns " : " The column ") + listed(columns) +
               (several ? " come" : " comes") + " from " + (several ? "empty header cells (or ones" : "an empty header cell (or one") + " written so)";
    };
    const std::string& contradicted = data.index_contradicted;
    const bool several = py::len(leading) > 1;
    // a scaler fitted with the columns in front, and a model without them
    const bool scaler_takes_index = scaler_differs && py::len(leading) > 0 && contradicted.empty() &&
                                    scaled_on.equal(handed) &&
                                    fitted_on.equal(py::int_(py::len(features) - py::len(leading)));
    if (scaler_differs)
        causes += " The scaler was fitted on " + quoted(scaled_on) + " features, and the model on " +
                  quoted(fitted_on) +
                  (scaled_on.equal(handed) ? std::string()
                                           : "; the scaler is handed " + std::to_string(py::len(features)) + ": " +
                                                 listed(features, 20)) +
                  (scaler_takes_index ? "." : ". The model is handed the features as the scaler gives them: fit both "
                                              "on the same features.");
    if (py::len(leading) > 0) {
        causes += from_empty_cells(leading) + " in front, as " + INDEX_IN_FRONT;
        if (!contradicted.empty())
            causes += ". " + contradicted + ".";
        else if (scaler_takes_index)
            causes += std::string(": the scaler was fitted with ") + (several ? "them" : "it") + " and the model "
                      "without. Fit the scaler on the features that the model was fitted on, without " +
                      (several ? "those columns" : "that column") + ", and " + without_index("the files") + ".";
        else
            causes += ": drop the column" + std::string(several ? "s" : "") + ", or " + without_index("the file") + ".";
    } else if (!contradicted.empty()) {
        causes += " " + contradicted + ".";
    }
    // a frame read back from a file written with its index, and written again with a new index in front
    if (index_in_front(data) == 2 && contains(features, cleaned[0]) && contains(features, cleaned[1]))
        causes += " The columns " + listed(py::make_tuple(cleaned[0], cleaned[1])) + " are the file's index written "
                  "twice: a frame read with read_csv() from a file written with its index holds that index as a "
                  "column " +
                  quoted(cleaned[1]) + ", and to_csv() writes a new index in front of it, under an empty header cell. "
                  "Read such a file with read_csv(..., index_col=0), or write it with to_csv(..., index=False).";
    for (const std::string& sentence : renamed) causes += " " + sentence;
    if (py::len(elsewhere) > 0)
        causes += from_empty_cells(elsewhere) + ": give " + (py::len(elsewhere) > 1 ? "each a header" : "it a header") +
                  ", in the file and in the data the model is fitted on.";
    if (knows_names) {
        // the model's names as the reader names columns, each by its position
        py::list as_read = clean_labels(train.data.readers, known);
        std::vector<std::string> pairs;
        for (size_t i = 0; i < py::len(as_read); ++i) {
            py::object name = known[i], handed = as_read[i];
            // a cleaned name that two of the model's names share is no sure guide to the column it is handed
            if (!handed.equal(name) && !contains(features, name) && contains(features, handed) &&
                as_read.attr("count")(handed).equal(py::int_(1)))
                pairs.push_back(quoted(name) + " as " + quoted(handed));
        }
        if (!pairs.empty())
            causes += " The model was fitted on column names that the reader cleans (" + std::string(CLEANING_RULE) +
                      "), and it is handed " + joined(pairs) + ". Rename the columns, in the files and in the data the "
                      "model is fitted on, before fitting.";
    }
    const std::string prefix = savetxt_prefix(train);
    if (!prefix.empty()) causes += prefix.substr(1) + ".";
    if (causes.empty()) return;
    const std::string handed_what = "every column of " + train.named() + " but the outcome " + quoted(outcome);
    print_cause(refused ? "the model refuses the features it is handed (" + handed_what + ")." + causes
                        : "the scaler and the model were fitted on different features (they are handed " + handed_what +
                              ")." + causes);
}

std::string no_training_rows(const InputFile& train) {
    if (py::len(train.data.frame) > 0) return {};
    return train.named() + " holds a header and no rows: the points that explain a record are drawn from the "
           "training rows";
}

std::string without_rows(const InputFile& test, py::handle test_data, bool by_default) {
    if (by_default && py::len(test_data) == 0)
        return test.named() + " holds a header and no rows, and no 'record_number' is given: record 1, the default, "
               "is not one of its rows";
    return {};
}

namespace {

// "'a' at position 2": a header cell as a cause names it, as the file writes it and where it stands.
std::string cell_at(const DataFile& file, size_t j) {
    return quoted(cell_as_written(file.names.written[j])) + " at position " + std::to_string(j);
}

// "<file> has the columns 'a' and 'a.1 ', which share the name 'a.1'" and how each came by it: written so or cleaned
// to it, or else named by its position (`position_note` says why) or by pandas as a repeat. The columns are named as
// the file writes them.
std::string shared_name_cause(const InputFile& file, const SharedName& shared, const char* position_note) {
    const DataFile& data = file.data;
    std::string how;
    py::list written;
    bool plain = true;     // every column written as the name, or cleaned to it
    bool cleaned = false;  // one of them cleaned to it
    for (const SharedName::Column& column : shared.columns) {
        const size_t j = column.at;
        written.append(cell_as_written(data.names.written[j]));
        plain = plain && (column.source == NameSource::written || column.source == NameSource::cleaned);
        cleaned = cleaned || column.source == NameSource::cleaned;
        const std::string cell = quoted(cell_as_written(data.names.written[j]));
        auto part = [&]() -> std::string {
            switch (column.source) {
            case NameSource::by_position:
                return cell_at(data, j) + " is named so by its position" + position_note;
            case NameSource::repeat:
                return cell_at(data, j) + " repeats an earlier cell, and pandas names the repeat so";
            case NameSource::written:
                return cell + " is written so";
            case NameSource::cleaned:
                break;
            }
            return cell + " is cleaned to it (" + CLEANING_RULE + ")";
        };
        how += (how.empty() ? "" : "; ") + part();
    }
    return file.named() + " has the columns " + listed(written) + ", which share the name " + quoted(shared.name) +
           (!plain ? ": " + how : cleaned ? " once cleaned (" + std::string(CLEANING_RULE) + ")" : std::string()) +
           (shared.allowed > 1 ? ", where the training file has " + std::to_string(shared.allowed) +
                                     ", which pair with the test file's in order"
                               : std::string());
}

// What to keep of the test columns that share the name of a training column, as many as the training file has: the
// one that the request shows holds its values, where it shows one.
std::string keep_advice(const RepeatedCells& repeated) {
    const std::string others = " under that name in the test file, as the training file does, and rename or drop "
                               "the others; the model needs no new fit";
    if (repeated.shared.allowed > 1) return "Keep " + std::to_string(repeated.shared.allowed) + " columns" + others;
    if (const auto& kept = repeated.kept) {
        const std::string why =
            kept->shown == KeptColumn::Shown::by_predictions
                ? "with whose values the model's predictions equal the outcome column (with the others' they do not)"
                : "whose values lie within those of the training column, from " + quoted_cell(kept->low) + " to " +
                      quoted_cell(kept->high) + " (the others' do not)";
        return "Keep the column at position " + std::to_string(kept->at) + " (counted from 0), " + why + "," + others;
    }
    return "Keep one column under that name in the test file, the one that holds the values of the training column, "
           "and rename or drop the others; the model needs no new fit";
}

// What to do about two headers that disagree up to their last nameless cell (`layout`); `several`: whether the
// training file has more than one nameless column.
std::string layout_remedy(const InputFile& train, const InputFile& test, const HeaderLayout& layout, bool several) {
    const DataFile &t = train.data, &s = test.data;
    const std::string headers = std::string(several ? "s headers" : " a header") + ", in both files and in the "
                                "data the model is fitted on";
    switch (layout.remedy) {
    case HeaderLayout::Remedy::write_cell:
        return "The test file's cell " + cell_at(s, layout.at) + " is written otherwise than the training file's " +
               "cell " + cell_at(t, layout.at) + ": write it as the training file does, or give the column" + headers;
    case HeaderLayout::Remedy::no_cell:
        return "The test file holds no nameless cell written as the training file's cell " + cell_at(t, layout.at) +
               ": write that column at the same position under the same cell, or give the column" + headers;
    case HeaderLayout::Remedy::order:
        return "Write the test file's columns in the training file's order, or give the column" + headers;
    case HeaderLayout::Remedy::index:
        break;
    }
    const size_t more = layout.more;
    const bool in_train = layout.in_train, one = more == 1;
    const std::string begins =
        std::string(in_train ? "The training file" : "The test file") + " begins with " +
        (one ? std::string("one nameless column") : std::to_string(more) + " nameless columns") + " more than the " +
        (in_train ? "test" : "training") + " file, as " + INDEX_IN_FRONT;
    switch (layout.index) {
    case HeaderLayout::Index::contradicted:
        return begins + ". " + t.index_contradicted;
    case HeaderLayout::Index::taken: {
        py::list front;
        for (size_t j = 0; j < more; ++j) front.append(t.names.columns[j]);
        return begins + ". But the model was fitted with " + (one ? "it" : "them") + ", on the training file's "
               "features as read (" + listed(front) + " among them): " + test.named() + " lacks " +
               (one ? "the column" : "the columns") + " that the model takes. Write the test file with its index too, "
               "as the training file is written (to_csv's default, write.csv's in R), or fit the model without " +
               (one ? "that column" : "those columns") + " and " + without_index("both files");
    }
    case HeaderLayout::Index::remove:
        break;
    }
    return begins + ": " +
           without_index(layout.in_both ? "both files" : in_train ? "the training file" : "the test file");
}

}  // namespace

std::string shared_training_names(const InputFile& train, const SharedName& shared) {
    return shared_name_cause(train, shared, " (an empty header cell, or a name that cleans to nothing)") +
           ". Rename the columns so that they stay apart (a feature's new name is the name to fit the model under)";
}

std::string repeated_test_cells(const InputFile& test, const RepeatedCells& repeated) {
    const std::string cause =
        shared_name_cause(test, repeated.shared, ", as it stands for the training file's nameless column there");
    const py::list& extra = repeated.extra;
    switch (repeated.remedy) {
    case RepeatedCells::Remedy::keep:
        return cause + ". " + keep_advice(repeated);
    case RepeatedCells::Remedy::index_read_back:
        return cause + ". The column " + quoted(extra[0]) + " is written as pandas names the training file's nameless "
               "column at position 0, an index: a frame read back from a file written with its index holds that index "
               "as a column " + quoted(extra[0]) + ", and to_csv writes a new index in front of it, which is taken for "
               "the training file's. Write the test file with that column as its index, under an empty header cell as "
               "in the training file (to_csv of df.set_index(" + quoted(extra[0]) + ").rename_axis(None)); the model "
               "needs no new fit";
    case RepeatedCells::Remedy::not_training:
        break;
    }
    const bool several = py::len(extra) > 1;
    return cause + ". " + (several ? "The columns " : "The column ") + listed(extra) +
           (several ? " are no training columns" : " is no training column") + ": rename " +
           (several ? "them or drop them" : "it or drop it") + " in the test file; the model needs no new fit";
}

std::string test_lacks_columns(const InputFile& train, const InputFile& test, const std::string& lacking,
                               const std::vector<LackingColumn>& columns) {
    const DataFile &t = train.data, &s = test.data;
    std::string notes;
    for (const LackingColumn& column : columns) {
        py::object name = t.names.columns[column.at];
        // a repeat: its cell as the training file writes it
        if (column.repeat)
            notes += ". The training file writes the column " + quoted(name) + " as " + cell_at(t, column.at) +
                     ", a repeat of an earlier cell, which pandas names so";
        if (!column.nameless_cell) continue;
        // a column written as pandas names a nameless cell ("Unnamed: 0"): how the test file's nameless cell so read
        // is taken
        const size_t k = *column.nameless_cell;
        const std::string cell = "test file's cell " + quoted(s.names.written[k]) + " at position " +
                                 std::to_string(k) + " (counted from 0), read as " + quoted(name);
        notes += column.by_position
            ? ". The " + cell + ", stands for the training file's nameless column at that position (read as " +
              quoted(t.names.columns[k]) + "), not for its column written " + quoted(name) + ", which the test file "
              "lacks: a column read from an empty header cell (an index that to_csv wrote, read back as a column) and "
              "written back under pandas' name of it beside a new index. Write that column into the test file too, or "
              "leave it out of the training file and of the data the model is fitted on (read_csv with index_col=0 "
              "reads such an index as the index)"
            : ". A nameless header cell (empty, or a name that cleans to nothing) is never taken for a column "
              "written " + quoted(name) + ": the " + cell + ", is not that column. If it holds that column, write its "
              "header cell as the training file does";
    }
    return lacking + notes + savetxt_prefix(test) + savetxt_prefix(train);
}

std::string disagreeing_headers(const InputFile& train, const InputFile& test, size_t width,
                                const HeaderLayout& layout) {
    const DataFile &t = train.data, &s = test.data;
    // each nameless training column by its name and its cell as written
    std::vector<std::string> by_position;
    for (size_t j = 0; j < py::len(t.names.columns); ++j)
        if (t.nameless(j)) by_position.push_back(quoted(t.names.columns[j]) + " (" + cell_at(t, j) + ")");
    const bool several = by_position.size() > 1;
    return train.named() + " has the column" + (several ? "s " : " ") + joined(by_position) + ", named by " +
           (several ? "their positions" : "its position") + " (an empty header cell, or a name that cleans to "
           "nothing). Such a column is taken from the test file's column at the same position, so the two headers as "
           "written must agree cell for cell up to the last nameless cell of either (the other columns are matched "
           "by name). The training file's header is " + listed(header_as_written(t, py::len(t.names.written)), 20) +
           "; that of " + test.named() + " is " + listed(header_as_written(s, width), 20) + ". " +
           layout_remedy(train, test, layout, several);
}

}  // namespace qx::files
