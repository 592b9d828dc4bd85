// Readable rule text: merging of the bounds of one rule per feature, clauses for single conditions,
// phrases for text-derived columns, and the merging of rendered texts of one insight.
#include "insights/sdi.h"
#include "insights/sdi_ustr.h"

#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <variant>

namespace qx::sdi {

namespace {

// These are the only two operators a condition is classified by; a ">=" never reaches that test
// because normalise rewrites it to ">".
const ustr LE = U("<="), GT = U(">");

// ">=" becomes ">", then, only when no "<=" occurs, "<" becomes "<=".
ustr normalise(const ustr& text) {
    ustr s = replace(text, U(">="), GT);
    // For example, "a < 3" becomes "a <= 3", but in "a < 3, b <= 4" the "<" stays, because a "<="
    // is already present.
    if (!contains(s, LE)) s = replace(s, U("<"), LE);
    return s;
}

// A bound of refine_explanation: a threshold text or a number taken from one.
using Bound = std::variant<ustr, double>;

// A text bound is parsed on every read, so a non-numeric threshold raises ValueError only when it
// is first needed as a number.
double bound_value(const Bound& b) { return b.index() == 0 ? to_float(std::get<0>(b)) : std::get<1>(b); }

// The feature keeps the trailing space left by rsplit_pair, so "age " produces "age  in ( … )";
// both bounds are rounded to two places.
ustr range_text(const ustr& feature, const Bound& lower, const Bound& upper) {
    ustr lo = number_text(bound_value(lower));
    ustr up = number_text(bound_value(upper));
    return feature + U(" in ( ") + lo + U(", ") + up + U(" )");
}

// The merge state of one feature part.
struct Threshold {
    // Operator of the feature's first condition; a later condition with the same operator replaces
    // the single bound, while an opposite one starts a range.
    ustr first_operator;
    bool is_range = false;
    // Only texts are ever stored here, which the std::get<0> in refine_explanation relies on.
    Bound single;               // the bound while no range exists
    Bound lower, upper;         // the range once it exists
    std::size_t position = 0;   // in the filtered list, from 1
};

// A configuration text that is searched for inside another text (`x in text`).
ustr conf_needle(const char* name) {
    py::object v = conf(name);
    // This raises the same TypeError Python gives for `x in text` when x is not a str.
    if (!PyUnicode_Check(v.ptr()))
        throw py::type_error(std::string("'in <string>' requires string as left operand, not ") +
                             Py_TYPE(v.ptr())->tp_name);
    return to_ustr(v);
}

// A configuration text compared with another text; nothing when it is no str (it never equals one).
std::optional<ustr> conf_equal_text(const char* name) {
    py::object v = conf(name);
    if (!PyUnicode_Check(v.ptr())) return std::nullopt;
    return to_ustr(v);
}

// The VARIABLE_NAME entries of the rows of `all_var_types` whose DATA_TYPE entry equals the tag named.
py::list variables_of_type(const py::object& all_var_types, const char* tag) {
    py::object loc = all_var_types.attr("loc");
    py::object column = all_var_types[conf("DATA_TYPE")];
    // `column == value`, as the operator compares (a bare __eq__ call can answer NotImplemented)
    auto mask = py::reinterpret_steal<py::object>(PyObject_RichCompare(column.ptr(), conf(tag).ptr(), Py_EQ));
    if (!mask) throw py::error_already_set();
    py::tuple key = py::make_tuple(mask, conf("VARIABLE_NAME"));
    return loc[key].attr("tolist")();
}

ustr duration_text(double seconds) {
    py::object timedelta = module().attr("datetime").attr("timedelta");
    // PyNumber_Long truncates toward zero, so 3661.9 seconds becomes 3661, which str(timedelta)
    // renders as "1:01:01".
    py::object whole = py::reinterpret_steal<py::object>(PyNumber_Long(py::float_(seconds).ptr()));
    if (!whole) throw py::error_already_set();
    return to_ustr(py::str(timedelta(py::arg("seconds") = whole)));
}

bool is_datetime_variable(const py::object& all_var_types, const ustr& name) {
    py::list vars = variables_of_type(all_var_types, "DT_DATETIME");
    // PySequence_Contains returns -1 when an element comparison raises.
    int r = PySequence_Contains(vars.ptr(), to_py(name).ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// "{} {}<relation>{} '{}'" filled with (feature, EXP_SEP, EXP_SEP, value)
ustr separated_phrase(const ustr& feature, const char* relation, const ustr& value) {
    // For example, feature "color", EXP_SEP "|" and value "red" give "color |is| 'red'";
    // aggregate_text_columns later splits this back into three parts at the separator.
    ustr sep = conf_text("EXP_SEP");
    return feature + U(" ") + sep + U(relation) + sep + U(" '") + value + U("'");
}

}  // namespace

// Merges the conditions of each feature into one text, kept at the position of the feature's first
// condition. It returns the merged texts, the features in first-seen order, and a dict mapping
// each feature (with its trailing space) to its first operator.
py::object refine_explanation(py::object explanation_list, py::object avoid_extreme_thresholds) {
    // Every item is type-checked before any is converted, so a non-str anywhere raises before any
    // work is done.
    if (!PyList_Check(explanation_list.ptr())) throw py::type_error("feature_names must be a list");
    py::list items = py::reinterpret_borrow<py::list>(explanation_list);
    std::vector<ustr> texts;
    for (py::handle item : items) {
        if (!PyUnicode_Check(item.ptr())) throw py::type_error("feature_names should be a list of strings");
    }
    for (py::handle item : items) texts.push_back(to_ustr(item));
    const bool avoid = py::bool_(avoid_extreme_thresholds);

    std::vector<ustr> filtered, seen_list;
    std::unordered_set<ustr> seen, double_seen;
    std::unordered_map<ustr, Threshold> thresholds;
    py::dict feat_op_dict;

    for (const ustr& raw : texts) {
        ustr text = normalise(raw);
        // A text with neither operator passes through normalised but unstripped, and takes no
        // feature slot.
        if (!contains(text, LE) && !contains(text, GT)) {
            filtered.push_back(text);
            continue;
        }
        // "<=" is tested first, so a text containing both operators is split at its last "<=".
        const ustr op = contains(text, LE) ? LE : GT;
        ustr stripped = strip(text);
        // "age <= 30" gives feature "age " and threshold " 30"; both keep their spaces, and later
        // equality tests compare these raw texts.
        auto [feature, threshold] = rsplit_pair(stripped, op);
        if (!seen.count(feature) && !double_seen.count(feature)) {
            filtered.push_back(stripped);
            seen.insert(feature);
            seen_list.push_back(feature);
            feat_op_dict[to_py(feature)] = to_py(op);
            thresholds[feature] = Threshold{op, false, threshold, {}, {}, filtered.size()};
            continue;
        }
        // With avoid set, a feature that has already formed a range ignores every later condition.
        if (double_seen.count(feature) && avoid) continue;
        Threshold& th = thresholds.at(feature);
        // An existing range can only narrow: "<=" keeps the smaller upper bound and ">" the larger
        // lower bound. For example, ( 20, 50 ) with "<= 40" becomes ( 20, 40 ), while "<= 60"
        // leaves it unchanged.
        if (th.is_range) {
            if (op == LE) {
                const double a = bound_value(th.upper), b = to_float(threshold);
                th.upper = b < a ? b : a;  // min(a, b)
            } else {
                const double a = bound_value(th.lower), b = to_float(threshold);
                th.lower = b > a ? b : a;  // max(a, b)
            }
            filtered[th.position - 1] = range_text(feature, th.lower, th.upper);
            continue;
        }
        const ustr& bound = std::get<0>(th.single);
        Bound lower, upper;
        // An opposite operator with a different threshold text forms a range ordered by value, so
        // "age > 50" followed by "age <= 20" gives ( 20, 50 ). The comparison is textual, so " 30"
        // and " 30.0" count as different thresholds.
        if (op != th.first_operator && threshold != bound) {
            if (to_float(threshold) < to_float(bound)) {
                lower = threshold;
                upper = bound;
            } else {
                lower = bound;
                upper = threshold;
            }
            filtered[th.position - 1] = range_text(feature, lower, upper);
            double_seen.insert(feature);
        }
        // With avoid, the range text is written but not stored, so th still holds the first single
        // bound; a same-operator repeat is dropped entirely.
        if (avoid) continue;
        if (threshold == bound) continue;
        // With the same operator, the latest condition replaces the earlier one whether or not it
        // is tighter.
        if (op == th.first_operator) {
            filtered[th.position - 1] = stripped;
            th.single = threshold;
        } else {
            th.is_range = true;
            th.lower = lower;
            th.upper = upper;
        }
    }

    py::list out_filtered, out_seen;
    for (const ustr& s : filtered) out_filtered.append(to_py(s));
    for (const ustr& s : seen_list) out_seen.append(to_py(s));
    return py::make_tuple(out_filtered, out_seen, feat_op_dict);
}

py::object change_explanation(py::object explanation, py::object all_var_types) {
    if (!PyUnicode_Check(explanation.ptr())) throw py::type_error("explanation must be like a string");
    const ustr text = normalise(to_ustr(explanation));
    py::module_ m = module();
    const ustr derived = U("_derived_"), secs = U("_secs");

    // None of the three operators occurs, so the text is treated as "feature in (lo, hi)", split
    // at its last " in ".
    if (!contains(text, U(" <= ")) && !contains(text, U(" > ")) && !contains(text, U("=="))) {
        // a range condition
        auto [feature, value] = rsplit_pair(text, U(" in "));
        if (ends_with(strip(feature), secs)) {
            // base is the feature up to its last "_", e.g. "start_secs" gives "start".
            ustr base = slice(feature, 0, rfind(feature, U("_")));
            if (is_datetime_variable(all_var_types, base)) {
                // The first and last characters (the parentheses) are dropped, and exactly two
                // comma-separated bounds must remain, as Python's unpacking would require.
                std::vector<ustr> bounds = split(slice(strip(value), 1, -1), U(","));
                if (bounds.size() > 2) throw py::value_error("too many values to unpack (expected 2)");
                if (bounds.size() < 2) throw py::value_error("not enough values to unpack (expected 2, got 1)");
                ustr first = duration_text(to_float(bounds[0]));
                ustr second = duration_text(to_float(bounds[1]));
                return to_py(base + U("_time in (") + first + U(", ") + second + U(")"));
            }
        }
        if (contains(feature, derived)) {
            // The suffix starts at the last "_derived_" and includes it. Only when it equals the
            // SENTIMENT_SCORE text is fix_text_cols tried; otherwise, or when that returns None,
            // the normalised text comes back unchanged.
            ustr suffix = strip(slice_from(feature, rfind(feature, derived)));
            std::optional<ustr> sentiment = conf_equal_text("SENTIMENT_SCORE");
            if (sentiment && suffix == *sentiment) {
                py::object phrase =
                    m.attr("fix_text_cols")(to_py(suffix), to_py(strip(feature)), " in ", to_py(strip(value)));
                if (!phrase.is_none()) return phrase;
            }
        }
        return to_py(text);
    }

    // When only "==" is present, op becomes GT, but the "==" branch returns before op is used.
    const ustr op = contains(text, U(" <= ")) ? LE : GT;
    if (contains(text, U("=="))) {
        auto [feature, value] = rsplit_pair(text, U("=="));
        // Debug mode keeps both halves around "==" raw, spaces included.
        if (conf_on("DI_DEBUG_MODE")) return to_py(feature + U(" is ") + value);
        return to_py(separated_phrase(feature, "is", strip(value)));
    }
    auto [feature, value] = rsplit_pair(text, op);
    if (contains(feature, derived)) {
        ustr type = strip(slice_from(feature, rfind(feature, derived)));
        py::object phrase = m.attr("fix_text_cols")(to_py(type), to_py(strip(feature)), to_py(op),
                                                    to_py(strip(value)));
        if (!phrase.is_none()) return phrase;
    }

    // a one-hot column of a categorical variable
    ustr stripped_value = strip(value);
    // This matches the IndexError Python raises for value[-1] on an empty string.
    if (stripped_value.empty()) throw py::index_error("string index out of range");
    // A trailing ")" is cut before parsing, so " 0.5)" parses as 0.5.
    if (stripped_value.back() == U')') value = slice(stripped_value, 0, -1);
    const double number = to_float(value);
    // Only a threshold of exactly 0.5 is read as a one-hot split: ">" yields "is" and "<=" yields
    // "is not".
    if (number == 0.5) {
        py::list categorical = variables_of_type(all_var_types, "DT_CATEGORICAL");
        std::optional<ustr> variable;
        for (py::handle var : categorical) {
            ustr name = to_ustr(py::str(var));
            // The last categorical name in the list that occurs in the feature wins, not the
            // longest.
            if (contains(feature, name)) variable = name;
        }
        if (variable) {
            // Every occurrence of the variable name is removed, then the first "_"; for example,
            // "color_red " with variable "color" gives "red ".
            ustr category = replace(replace(feature, *variable, ustr()), U("_"), ustr(), 1);
            const bool debug = conf_on("DI_DEBUG_MODE");
            if (op == GT) {
                if (debug) return to_py(*variable + U(" is ") + category);
                return to_py(separated_phrase(*variable, "is", strip(category)));
            }
            if (debug) return to_py(*variable + U(" is not ") + category);
            return to_py(separated_phrase(*variable, "is not", strip(category)));
        }
    }

    // a number, or a time span stored in seconds
    ustr base = slice(feature, 0, rfind(feature, U("_")));
    ustr value_text;
    // Only spans up to 86400 seconds become durations, and because of short-circuiting the
    // variable table is queried only for "_secs" features within that limit.
    if (ends_with(strip(feature), secs) && number <= 86400 && is_datetime_variable(all_var_types, base)) {
        value_text = duration_text(number);
        feature = base + U("_time");
    } else {
        value_text = number_text(number);
    }
    // The feature's trailing space doubles the space before "is"; collapse_whitespace reduces it
    // to one, and the single trailing space remains.
    ustr clause = feature + (op == LE ? U(" is less than equal to ") : U(" is greater than ")) + value_text + U(" ");
    return to_py(collapse_whitespace(clause));
}

// Both ends of each band are checked with Python comparisons, so any value comparable with a float
// works. For example, 0.5 is "neutral" because 0.499 ≤ 0.5 < 0.501, while NaN fails every test and
// falls through to "very negative".
py::object get_sentiment_string_from_val(py::object e_value) {
    auto ge = [&](double cut) { return e_value >= py::float_(cut); };
    auto lt = [&](double cut) { return e_value < py::float_(cut); };
    if (ge(0.85)) return py::str("very positive");
    if (lt(0.85) && ge(0.7)) return py::str("positive");
    if (lt(0.7) && ge(0.501)) return py::str("slightly positive");
    if (lt(0.501) && ge(0.499)) return py::str("neutral");
    if (lt(0.499) && ge(0.35)) return py::str("slightly negative");
    if (lt(0.35) && ge(0.15)) return py::str("negative");
    return py::str("very negative");
}

// Builds a phrase for a text-derived column, or returns None when the type is empty, contains the
// GLOVE_COLS text, or matches no known kind.
py::object fix_text_cols(py::object type_of_text, py::object text_column, py::object op, py::object expln_value) {
    const ustr type = to_ustr(type_of_text, "type_of_text");
    if (type.empty()) return py::none();
    const ustr column = to_ustr(text_column, "text_column");
    const ustr oper = to_ustr(op, "operator");
    const ustr value = to_ustr(expln_value, "expln_value");

    // Each check requires the configured text to occur inside the type, and checks run in order,
    // so a type matching several kinds takes the first.
    if (contains(type, conf_needle("GLOVE_COLS"))) return py::none();
    std::optional<ustr> sentiment = conf_equal_text("SENTIMENT_SCORE");
    if (sentiment && type == *sentiment) {
        ustr value_text;
        if (oper == U(" in ")) {
            ustr bare = replace(replace(value, U("("), ustr()), U(")"), ustr());
            std::vector<ustr> bounds = split(bare, U(","));
            if (bounds.size() > 2) throw py::value_error("too many values to unpack (expected 2)");
            if (bounds.size() < 2) throw py::value_error("not enough values to unpack (expected 2, got 1)");
            // These two bounds are parsed only so that a non-numeric one raises ValueError; the
            // value is kept as written, without rounding.
            to_float(strip(bounds[0]));
            to_float(strip(bounds[1]));
            // For example, "( 0.2, 0.6 )" gives "in range (0.2, 0.6)".
            value_text = U("in range (") + strip(replace(replace(strip(value), U("("), ustr()), U(")"), ustr())) +
                         U(")");
        } else {
            ustr number = number_text(to_float(value));
            // Any operator other than GT gives "less than".
            value_text = (oper == GT ? U("more than ") : U("less than ")) + number;
        }
        ustr feature = slice(column, 0, find(column, to_ustr(conf("SENTIMENT_SCORE"))));
        return to_py(feature + U(" sentiment is ") + value_text);
    }
    ustr topics = conf_needle("TOPICS_COLS");
    if (contains(type, topics)) {
        const std::int64_t at = find(column, topics);
        // The topic is the part of the column after the TOPICS_COLS text, with underscores turned
        // into spaces, and the feature is the part before it.
        ustr topic = replace(slice_from(column, at + static_cast<std::int64_t>(topics.size())), U("_"), U(" "));
        ustr feature = slice(column, 0, at);
        return to_py(separated_phrase(feature, oper == GT ? "includes" : "excludes", topic));
    }
    ustr concepts = conf_needle("CONCEPT_COLS");
    if (contains(type, concepts)) {
        // The search uses the CONCEPT_COLS text without its last character, while the phrase
        // starts a full needle length after that match.
        const std::int64_t start = find(column, slice(concepts, 0, -1));
        ustr phrase = replace(slice_from(column, start + static_cast<std::int64_t>(concepts.size())), U("_"), U(" "));
        ustr feature = slice(column, 0, find(column, concepts));
        return to_py(separated_phrase(feature, oper == GT ? "includes the phrase" : "excludes the phrase", phrase));
    }
    return py::none();
}

// Collapses rendered "subject, relation, value" texts that share a subject and relation into one
// bracketed list, dropping "is not" texts that an "is" text for the same subject follows.
py::object aggregate_text_columns(py::object expl_list) {
    const bool debug = conf_on("DI_DEBUG_MODE");
    py::object sep_value = conf("EXP_SEP");
    std::vector<ustr> texts;
    for (py::handle t : expl_list) texts.push_back(to_ustr(t, "text"));
    py::list out;
    // In debug mode any non-str separator raises, while otherwise None is allowed and means
    // splitting at white space.
    if (!PyUnicode_Check(sep_value.ptr())) {
        const char* kind = debug ? "replace() argument 1 must be str, not " : "must be str or None, not ";
        if (debug || !sep_value.is_none())
            throw py::type_error(std::string(kind) + Py_TYPE(sep_value.ptr())->tp_name);
    }
    if (debug) {
        const ustr sep = to_ustr(sep_value);
        // In debug mode the separators are only removed; no grouping is done.
        for (const ustr& t : texts) out.append(to_py(replace(t, sep, ustr())));
        return out;
    }
    // Splitting at a separator of None splits at runs of white space, as str.split(None) does.
    auto parts_of = [&](const ustr& t) -> std::vector<ustr> {
        if (!sep_value.is_none()) return split(t, to_ustr(sep_value));
        std::vector<ustr> parts;
        ustr cur;
        bool in_word = false;
        for (char32_t c : t) {
            // A character counts as white space when strip empties it, which is the same test
            // Python uses.
            if (strip(ustr(1, c)).empty()) {
                if (in_word) parts.push_back(cur);
                cur.clear();
                in_word = false;
            } else {
                cur.push_back(c);
                in_word = true;
            }
        }
        if (in_word) parts.push_back(cur);
        return parts;
    };

    struct Group {
        std::vector<ustr> values;
        bool written = false;
    };
    std::map<std::pair<ustr, ustr>, Group> groups;
    std::unordered_map<ustr, std::vector<ustr>> is_not_texts;
    std::unordered_set<ustr> removal;
    const ustr is = U("is"), is_not = U("is not");
    for (const ustr& t : texts) {
        std::vector<ustr> parts = parts_of(t);
        // Only texts that split into exactly three parts are grouped; the rest pass through
        // unchanged later.
        if (parts.size() != 3) continue;
        // With separator "|", "color |is| 'red'" and "color |is| 'blue'" share the key ("color ",
        // "is") and become "color is [ 'red', 'blue' ]".
        groups[{parts[0], parts[1]}].values.push_back(strip(parts[2]));
        // Only "is not" texts seen before an "is" text for the same subject are removed; those
        // appearing after the last "is" text stay.
        if (parts[1] == is_not) is_not_texts[parts[0]].push_back(t);
        if (parts[1] == is) {
            auto it = is_not_texts.find(parts[0]);
            if (it != is_not_texts.end())
                for (const ustr& r : it->second) removal.insert(r);
        }
    }
    for (const ustr& t : texts) {
        // Removal matches on text, so every copy of a removed text is dropped.
        if (removal.count(t)) continue;
        std::vector<ustr> parts = parts_of(t);
        if (parts.size() != 3) {
            out.append(to_py(t));
            continue;
        }
        Group& group = groups.at({parts[0], parts[1]});
        // Each group is written once, at its first surviving member.
        if (group.written) continue;
        out.append(to_py(parts[0] + parts[1] + U(" [ ") + join(group.values, U(", ")) + U(" ]")));
        group.written = true;
    }
    return out;
}

}  // namespace qx::sdi
