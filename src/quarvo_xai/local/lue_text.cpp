// The explanation text: one English-like clause per original column of the record's path.
#include <pybind11/numpy.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "common/index.h"
#include "common/numeric.h"
#include "common/pyops.h"
#include "local/lue.h"

namespace qx::lue {

using namespace pybind11::literals;

namespace {

// The text form of a value as str() writes it; a float as the interpreter prints it (never numpy's
// "np.float64(...)").
std::string text_of(py::handle value) {
    // numpy's float64 is a subclass of Python float, so it passes this check and is printed by
    // float_repr instead of its own str.
    if (PyFloat_Check(value.ptr())) return float_repr(PyFloat_AsDouble(value.ptr()));
    return py::str(value);
}

// `text in container`, for a text that must be a str (Python's TypeError otherwise).
bool occurs(py::handle part, py::handle whole) { return contains(whole, part); }

// The part of `text` before the first occurrence of `part`.
py::object before(py::handle text, py::handle part) {
    // find returns -1 when `part` is absent, and the slice would then drop the last character.
    // Every caller checks `occurs` first. For example, "abcXYZ" with "XYZ" finds position 3 and
    // gives "abc".
    py::object position = text.attr("find")(part);
    return py::reinterpret_borrow<py::object>(text)[py::slice(py::none(), position, py::none())];
}

const char* operator_words(py::handle op) {
    if (equals(op, "<=")) return "that is less than or equal to";
    if (equals(op, ">")) return "that is more than";
    if (equals(op, ">=")) return "that is more than or equal to";
    // Any operator other than the three listed, including "<" and "==", reads as "in range".
    return "that is in range";
}

// The sentiment band word of a value; a value that compares false with every cut-off is "very negative".
const char* sentiment_band(py::handle v) {
    struct Band {
        double cut;
        const char* word;
    };
    static const Band bands[] = {{0.85, "very positive"},   {0.7, "positive"},  {0.501, "slightly positive"},
                                 {0.499, "neutral"},        {0.35, "slightly negative"}, {0.15, "negative"}};
    // Cut-offs are tried from highest to lowest, and the first one the value reaches wins. For
    // example, 0.6 gives "slightly positive", 0.5 gives "neutral" and 0.1 falls through.
    for (const Band& b : bands)
        if (compare(v, py::float_(b.cut), Py_GE)) return b.word;
    return "very negative";
}

// `templ` with each "{}" filled, in order, by the next value.
std::string format(const char* templ, std::initializer_list<std::string> values) {
    std::string out;
    auto next = values.begin();
    for (const char* c = templ; *c; ++c) {
        // A "{}" with no value left stays in the text literally, and surplus values are ignored.
        // For example, "{} is {}" with one value "a" gives "a is {}".
        if (c[0] == '{' && c[1] == '}' && next != values.end()) {
            out += *next++;
            ++c;
        } else {
            out += *c;
        }
    }
    return out;
}

}  // namespace

py::object label_value(py::handle record, py::handle label) {
    // A pandas Series is read by label through `.loc`. Any other record uses plain indexing.
    if (py::isinstance(record, pandas().attr("Series"))) return record.attr("loc")[label];
    return py::reinterpret_borrow<py::object>(record)[label];
}

py::tuple find_if_text_column(py::object col, py::object text_columns) {
    py::object g = module().attr("g");
    py::object topics = g.attr("TOPICS_COLS");
    py::object concepts = g.attr("CONCEPT_COLS");
    bool is_text_column = false;
    py::object text_column = py::none();
    if (occurs(topics, col)) {
        is_text_column = true;
        // A column matching both markers keeps the concept prefix, because the concept check runs
        // second.
        text_column = before(col, topics);
    }
    if (occurs(concepts, col)) {
        is_text_column = true;
        text_column = before(col, concepts);
    }
    for (py::handle t : text_columns) {
        if (occurs(t, col)) {
            is_text_column = true;
            text_column = py::reinterpret_borrow<py::object>(t);
        }
        // The loop stops after the first entry once any match exists. A match found by the markers
        // is therefore replaced only when the first listed text column also occurs in `col`.
        if (is_text_column) break;
    }
    return py::make_tuple(py::bool_(is_text_column), text_column);
}

py::str get_explanation_string(py::object raw_test_point, py::object path_list, py::object modified_path_dict,
                               py::object extra_info, py::object column_names, py::object feature_imp_dict,
                               py::object global_info_dict, py::object test_sample, py::object /*from_pdf*/) {
    py::object g = set_holder(extra_info);
    py::module_ np = py::module_::import("numpy");

    if (column_names.is_none()) {
        // range(1, shape[1] + 1): the sum and range's own errors for a width that is no integer
        py::object stop = py::object(raw_test_point.attr("shape")[py::int_(1)]) + py::int_(1);
        // Default names run from 1 to the record's width. A width of 3 gives [1, 2, 3].
        const std::int64_t end = as_int64(stop);
        py::list names;
        for (std::int64_t i = 1; i < end; ++i) names.append(py::int_(i));
        column_names = names;
    }
    if (feature_imp_dict.is_none()) {
        py::dict importances;
        const std::size_t n = py::len(column_names);
        if (n == 0) {
            PyErr_SetString(PyExc_ZeroDivisionError, "division by zero");
            throw py::error_already_set();
        }
        // Importances default to an equal share. For example, 4 names give 0.25 each.
        py::float_ share(1.0 / static_cast<double>(n));
        for (py::handle name : column_names) importances[name] = share;
        feature_imp_dict = importances;
    }
    if (global_info_dict.is_none()) {
        py::dict info;
        for (py::handle name : column_names) info[name] = py::dict("type"_a = "numerical");
        global_info_dict = info;
    }
    if (test_sample.is_none()) {
        // the first row of the record read as a one-row table, by position
        py::object table = np.attr("asarray")(raw_test_point);
        // The record is read as a table, and each cell of its first row becomes a Python float.
        py::object first = table[py::int_(0)];
        py::list row;
        for (py::handle v : first) row.append(py::float_(py::reinterpret_borrow<py::object>(v)));
        test_sample = row;
    }

    py::list text_columns;
    for (py::handle entry : global_info_dict.attr("values")())
        if (equals(entry["type"], "text")) text_columns.append(entry["col_name"]);

    py::list names_list(column_names);
    std::string exp_str;
    py::set seen_cols;
    py::list seen_text_columns;
    py::str derived("_derived_");
    for (py::handle col_handle : path_list) {
        py::object col = py::reinterpret_borrow<py::object>(col_handle);
        py::object entry = global_info_dict[col];
        py::object type = entry["type"];
        const bool categorical = equals(type, "categorical");
        py::object actual_col_name = categorical ? py::object(entry["col_name"]) : col;
        // Categorical entries are keyed by their original column, so several one-hot columns of
        // one original column produce a single clause, from whichever comes first on the path.
        if (seen_cols.contains(actual_col_name)) continue;
        seen_cols.add(actual_col_name);
        // The position comes from list.index, so a path column missing from the names raises
        // ValueError.
        py::object col_idx = names_list.attr("index")(col);

        py::object actual_val;
        std::string thresh;
        py::object op;
        if (equals(type, "numerical")) {
            const double value = py::cast<double>(py::float_(test_sample[col_idx]));
            actual_val = py::float_(np_round(value, 2));
            py::object cond = modified_path_dict[col];
            py::object threshold = cond["threshold"];
            thresh = text_of(threshold);
            op = cond["operator"];
            // The value is rounded to 2 places first. A value of 3.004 shown as 3.0 against a ">"
            // threshold of 3.0 is reworded as ">=".
            if (equals(op, ">") && compare(actual_val, py::float_(threshold), Py_EQ)) op = py::str(">=");
        } else if (categorical) {
            actual_val = entry["category"];
            py::object cond = modified_path_dict[actual_col_name];
            thresh = text_of(cond["threshold"]);
            op = cond["operator"];
        } else {
            continue;  // a column of another type (a free-text column itself) has no clause of its own
        }

        bool is_text_column = false;
        py::object text_column = py::none();
        // With debugging enabled, text detection is skipped and every column is worded as a plain
        // numerical or categorical clause.
        if (!truth(g.attr("DEBUG_ENABLED"))) {
            py::tuple found = find_if_text_column(col, text_columns);
            is_text_column = truth(found[0]);
            text_column = found[1];
        }

        std::string prefix;
        std::vector<std::string> clauses;
        if (is_text_column) {
            // Each text column produces clauses only once, however many of its derived columns lie
            // on the path.
            if (contains(seen_text_columns, text_column)) continue;
            seen_text_columns.append(text_column);
            std::string column_text = text_of(text_column);
            py::object type_of_text = py::str("");
            if (occurs(derived, col)) {
                py::object position = col.attr("rfind")(derived);
                // The type is the suffix from the last "_derived_" onward. For example,
                // "notes_derived_x" gives "_derived_x".
                type_of_text = col[py::slice(position, py::none(), py::none())];
            }
            if (occurs(g.attr("GLOVE_COLS"), type_of_text)) {
                // A GloVe-type column produces no clause and is taken off the seen list again, so
                // a later derived column of the same text can still produce one.
                seen_text_columns.attr("pop")();
                continue;
            }
            struct Judgement {
                const char* attr;
                const char* low;
                const char* high;
            };
            static const Judgement judgements[] = {
                {"DECORUM", " {} has negative sentiments", " {} has positive sentiments"},
                {"RESOLUTION", " {} doesn't seem to resolve issues or concerns",
                 " {} seems to resolve issues or concerns"},
                {"CEX", " {} suggests an overall poor experience", " {} suggests an overall good experience"}};
            const Judgement* judged = nullptr;
            for (const Judgement& j : judgements) {
                py::object attr_value = g.attr(j.attr);
                if (type_of_text.equal(attr_value)) {
                    judged = &j;
                    py::object value = label_value(raw_test_point, text_column + attr_value);
                    // The flag is read from the raw record under text column + marker. A value of
                    // 0 selects the low wording, and any other value the high wording.
                    clauses.push_back(format(compare(value, py::int_(0), Py_EQ) ? j.low : j.high, {column_text}));
                    break;
                }
            }
            if (judged) {
                // written below
            } else if (type_of_text.equal(g.attr("SENTIMENT_SCORE"))) {
                std::string words = std::string("average sentiment is ") + sentiment_band(actual_val);
                const char* bound = equals(op, "<=") ? "that is less than " : "that is more than ";
                clauses.push_back(
                    format(" {} {} ({}: {} {})", {column_text, words, text_of(actual_val), bound, thresh}));
            } else if (type_of_text.equal(g.attr("HASHED"))) {
                clauses.push_back(format(" {} is {}", {column_text, text_of(label_value(raw_test_point, text_column))}));
            } else if (occurs(g.attr("TOPICS_COLS"), type_of_text)) {
                py::object text_sentence = label_value(raw_test_point, text_column);
                py::object key_head = text_column + g.attr("TOPICS_COLS");
                py::list present, absent;
                for (py::handle feat : feature_imp_dict) {
                    if (!py::isinstance<py::str>(feat) || !truth(feat.attr("startswith")(key_head))) continue;
                    py::object topic_feat = feat.attr("split")("_")[py::int_(-1)];
                    // The topic word is the part after the last "_" of each matching importance
                    // key. It counts as present when it occurs, case-insensitively, in the
                    // record's text.
                    const bool found = contains(text_sentence.attr("lower")(), topic_feat.attr("lower")());
                    (found ? present : absent).append(topic_feat);
                }
                py::str joiner(", ");
                if (py::len(present))
                    clauses.push_back(format(" {} includes [ {} ]", {column_text, joiner.attr("join")(present).cast<std::string>()}));
                if (py::len(absent))
                    clauses.push_back(format(" {} excludes [ {} ]", {column_text, joiner.attr("join")(absent).cast<std::string>()}));
            } else if (occurs(g.attr("CONCEPT_COLS"), type_of_text)) {
                // 17 skips the 16 characters of "_derived_concept" plus one separator. For
                // example, "c_derived_concept_late_fee" gives the phrase "late fee".
                py::object start = col.attr("find")("_derived_concept") + py::int_(17);
                py::object phrase = col[py::slice(start, py::none(), py::none())].attr("replace")("_", " ");
                text_column = before(col, g.attr("CONCEPT_COLS"));
                py::object raw_text = py::str(label_value(raw_test_point, text_column)).attr("lower")();
                const bool includes = contains(raw_text, phrase.attr("lower")());
                clauses.push_back(format(includes ? " {} includes the phrase {}" : " {} excludes the phrase {}",
                                         {text_of(text_column), text_of(phrase)}));
            } else {
                // Skipping the 9 characters of "_derived_" leaves the emotion name. For example,
                // "_derived_anger" gives "anger".
                py::object type_words = type_of_text[py::slice(9, std::nullopt, std::nullopt)].attr("replace")("_", " ");
                const bool at_most = equals(op, "<=");
                clauses.push_back(format(" The {} {} {} sentiments ({}: {} {})",
                                         {column_text, at_most ? "does not have" : "has", text_of(type_words),
                                          text_of(actual_val),
                                          at_most ? "that is less than or equal to" : "that is more than or equal to",
                                          thresh}));
            }
        } else if (categorical && equals(op, "==")) {
            prefix = " ";
            clauses.push_back(format(" {} is {} ", {text_of(actual_col_name), text_of(actual_val)}));
        } else if (categorical && equals(op, "!=")) {
            // A threshold shown as a set containing a comma counts as several values. For example,
            // "{'a', 'b'}" selects the "not equal to any of" wording.
            const bool several = thresh.find('{') != std::string::npos && thresh.find(',') != std::string::npos;
            clauses.push_back(format(several ? " {} (not equal to any of  {}) " : " {} (not {}) ",
                                     {text_of(actual_col_name), thresh}));
        } else {
            prefix = " ";
            clauses.push_back(format(" {} is {} ({} {})",
                                     {text_of(actual_col_name), text_of(actual_val), operator_words(op), thresh}));
        }
        for (const std::string& clause : clauses) {
            py::object sep = g.attr("EXP_SEP");
            // The separator must be a str. Anything else raises the same TypeError that Python's
            // string concatenation would.
            if (!py::isinstance<py::str>(sep))
                throw py::type_error("can only concatenate str (not \"" +
                                     std::string(py::str(py::type::of(sep).attr("__name__"))) + "\") to str");
            // Equality and plain clauses put an extra space before the separator, while "!=" and
            // text clauses do not.
            exp_str += prefix + sep.cast<std::string>() + clause;
        }
    }
    return py::str(exp_str);
}

}  // namespace qx::lue
