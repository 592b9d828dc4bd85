// Rules read off fitted trees: the per-class score records of a classifier node, the rule extraction walk,
// the insight rules with their direction violators, the duplicate filter and the validation scores.
#include "common/tree_walk.h"
#include "common/bind.h"
#include "common/index.h"
#include "common/numeric.h"
#include "common/pickle_file.h"
#include "common/pyops.h"
#include "common/tree.h"
#include "insights/sdi.h"
#include "insights/sdi_ustr.h"

#include <memory>
#include <unordered_map>
#include <unordered_set>

namespace qx::sdi {

namespace {

// Numpy's bool_, integer, floating and ndarray classes, looked up once in item_text so that the
// recursion through nested sequences never looks them up again.
struct NumpyTypes {
    py::object bool_, integer, floating, ndarray;
};

// Renders a value as Python-style text. Tuples and lists are bracketed and comma-joined, with
// every string inside them quoted, while `quoted` decides only for a top-level string. Booleans
// become True or False, integers go through int(), floats go through float_repr, arrays go through
// tolist(), and anything else uses str(). For example, ("a", 1) with quoted false gives "('a',
// 1)".
ustr item_text_of(const NumpyTypes& np, py::handle x, bool quoted) {
    PyObject* o = x.ptr();
    if (PyTuple_Check(o) || PyList_Check(o)) {
        const bool tuple = PyTuple_Check(o);
        // A list that contains itself would otherwise recurse until the C stack overflowed; this
        // turns it into Python's RecursionError. Every exit after a successful enter must call
        // Py_LeaveRecursiveCall, hence the catch and rethrow.
        if (Py_EnterRecursiveCall(" while writing a tuple as text")) throw py::error_already_set();
        ustr out = U(tuple ? "(" : "[");
        try {
            py::sequence seq = py::reinterpret_borrow<py::sequence>(x);
            for (std::size_t i = 0; i < py::len(seq); ++i) {
                py::object item = seq[i];
                if (i) out += U(", ");
                out += item_text_of(np, item, true);
            }
        } catch (...) {
            Py_LeaveRecursiveCall();
            throw;
        }
        Py_LeaveRecursiveCall();
        out += U(tuple ? ")" : "]");
        return out;
    }
    if (PyUnicode_Check(o)) return quoted ? U("'") + to_ustr(x) + U("'") : to_ustr(x);
    // The bool test comes before the integer test because a Python bool is also an int and would
    // otherwise print as 1 or 0.
    if (PyBool_Check(o) || py::isinstance(x, np.bool_)) return U(PyObject_IsTrue(o) ? "True" : "False");
    if (PyLong_Check(o) || py::isinstance(x, np.integer)) {
        // int() of a numpy integer gives a plain Python int, so the text is just the digits.
        PyObject* i = PyNumber_Long(o);
        if (!i) throw py::error_already_set();
        return to_ustr(py::str(py::reinterpret_steal<py::object>(i)));
    }
    if (PyFloat_Check(o) || py::isinstance(x, np.floating)) {
        // A numpy floating value converts through its __float__. A result of -1.0 only means
        // failure when an exception is also pending.
        const double v = PyFloat_AsDouble(o);
        if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        return U(float_repr(v).c_str());
    }
    // The array is first turned into nested lists or a scalar, then rendered with the same
    // `quoted` choice as the array itself.
    if (py::isinstance(x, np.ndarray)) return item_text_of(np, x.attr("tolist")(), quoted);
    return to_ustr(py::str(x));
}

// Indexes with a Python int, so any object with __getitem__ works and it applies its own rules for
// negative or out-of-range indices.
py::object getitem(py::handle obj, std::int64_t i) { return py::reinterpret_borrow<py::object>(obj)[py::int_(i)]; }

}  // namespace

ustr item_text(py::handle x, bool quoted) {
    py::object np = module().attr("np");
    NumpyTypes types{np.attr("bool_"), np.attr("integer"), np.attr("floating"), np.attr("ndarray")};
    return item_text_of(types, x, quoted);
}

// ---- node scores ----

py::object get_node_score(py::object prevnode, py::object value, py::object clf, py::object sig_th_tuple,
                          py::object dtree_inflate) {
    py::module_ m = module();
    py::object np = m.attr("np");
    // The squeezed stored row is forced to float64. A 1-d result is one count or fraction per
    // class; other shapes are rejected further down.
    py::array_t<double, py::array::forcecast> row(np.attr("squeeze")(value));
    // The attribute is read before tree_arrays so that an unfitted or foreign object fails with
    // AttributeError.
    py::object(clf.attr("tree_"));  // a fitted estimator: AttributeError for anything else
    TreeArrays t = tree_arrays(clf);
    // This is the weighted sample count of node `prevnode`, which turns the stored row into class
    // counts.
    const double weighted = t.weighted()(np_index(prevnode, t.node_count));

    // Counts from the stored row (fractions or counts, by scikit-learn version), rounded so that whole
    // counts stay whole before they are truncated.
    std::vector<double> counts(static_cast<std::size_t>(row.size()));
    // Only a 1-d row fills `counts`; 0-d and n-d rows leave zeros and raise their TypeError below,
    // after the root read. So an empty tree reports its IndexError first.
    if (row.ndim() == 1) {
        auto r = row.unchecked<1>();
        std::vector<double> raw(counts.size());
        for (py::ssize_t c = 0; c < r.shape(0); ++c) raw[c] = r(c);
        node_class_counts(raw.data(), static_cast<std::int64_t>(raw.size()), 1, weighted, counts.data());
    }
    // The root row is needed for the coverage denominator. The message matches numpy's error for
    // indexing an empty axis.
    if (t.node_count < 1) throw py::index_error("index 0 is out of bounds for axis 0 with size 0");
    auto v = t.val();
    std::vector<double> root_raw(t.n_classes), root(t.n_classes);
    for (std::int64_t c = 0; c < t.n_classes; ++c) root_raw[c] = v(0, 0, c);
    node_class_counts(root_raw.data(), t.n_classes, 1, t.weighted()(0), root.data());
    const double root_total = np_pairwise_sum(root.data(), t.n_classes);

    if (row.ndim() == 0) throw py::type_error("iteration over a 0-d array");
    if (row.ndim() != 1) throw py::type_error("only length-1 arrays can be converted to Python scalars");

    py::object float64 = np.attr("float64");
    py::object round = py::module_::import("builtins").attr("round");
    py::list node_score;
    // For example, counts [3, 1] with a root total of 8 give confidence 0.75 for class 0 and 0.25
    // for class 1, and coverage 0.5 for both. A zero node total gives NaN or inf, since this is
    // C++ division.
    const double node_total = np_pairwise_sum(counts.data(), static_cast<std::ptrdiff_t>(counts.size()));
    for (std::size_t c = 0; c < counts.size(); ++c) {
        py::object confidence = float64(counts[c] / node_total);
        py::object coverage = float64(node_total / root_total);
        py::object score;
        // Without sigmoid scoring, the inflation tree predicts from the coverage, given as a 1x1
        // feature matrix. That prediction is multiplied by the confidence, capped by cap_098 and
        // rounded to two decimals.
        if (!conf_on("SYLO_SIGMOID_SCORING")) {
            py::array_t<double> x({1, 1});
            x.mutable_at(0, 0) = node_total / root_total;
            py::object inflated = tree_predict(dtree_inflate, x);
            score = np.attr("round")(cap_098(inflated * confidence), 2);
        } else {
            py::object r = m.attr("scoring_model_sigmoid")("DI", confidence, coverage, sig_th_tuple)[py::int_(0)];
            score = round(r.attr("tolist")(), 2);
        }
        // int() truncates toward zero. A NaN count raises ValueError and an infinite count raises
        // OverflowError.
        auto truncated = [](double x) {
            PyObject* i = PyNumber_Long(py::float_(x).ptr());
            if (!i) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(i);
        };
        // Each class gets one 7-tuple: (score, class index, count, node total, confidence,
        // coverage, node id). fast_direction_violators reads fields 1 and 4 of these records.
        node_score.append(py::make_tuple(score, py::int_(c), truncated(counts[c]), truncated(node_total),
                                         round(confidence, 2), round(coverage, 2), prevnode));
    }
    return node_score;
}

// ---- rule extraction ----

py::object get_rules(py::object dtc, py::object feature_names, py::object min_confidence, py::object leaf_strength,
                     py::object knee_method, py::object is_clf, py::object sig_th_tuple, py::object rule_lime,
                     py::object dtree_inflate) {
    (void)min_confidence;  // accepted, no effect
    (void)leaf_strength;
    (void)knee_method;
    py::module_ m = module();
    py::object(dtc.attr("tree_"));  // a fitted estimator: AttributeError for anything else
    TreeArrays t = tree_arrays(dtc);
    const std::int64_t n = t.node_count;
    // Each per-node array must cover node_count entries, because the unchecked accessors below
    // index every node id up to n - 1.
    for (const py::array* a : {static_cast<py::array*>(&t.children_left), static_cast<py::array*>(&t.children_right),
                               static_cast<py::array*>(&t.feature), static_cast<py::array*>(&t.threshold)})
        if (a->ndim() != 1 || a->shape(0) < n)
            throw py::value_error("tree arrays are shorter than the tree's node_count");
    if (t.value.ndim() != 3 || t.value.shape(0) < n)
        throw py::value_error("tree arrays are shorter than the tree's node_count");

    // categories of each column before encoding, in "ginfodict" order
    const bool dummies = !rule_lime.is_none();
    // Maps each categorical source column to its categories, in the order ginfodict lists them.
    // The condition text uses it to spot two-category columns.
    py::dict feat_class_dict;
    if (dummies) {
        py::object ginfo = rule_lime["ginfodict"];
        for (py::handle col : ginfo) {
            py::object entry = ginfo[col];
            if (py::object(entry["type"]).equal(py::str("categorical"))) {
                py::object col_name = entry["col_name"];
                if (!feat_class_dict.contains(col_name)) feat_class_dict[col_name] = py::list();
                py::list(feat_class_dict[col_name]).append(entry["category"]);
            }
        }
    }

    auto left = t.left();
    auto right = t.right();
    auto feat = t.feat();
    auto thresh = t.thresh();

    // The parent of a node is its first position in the left-child list, else in the right-child list.
    std::vector<std::int64_t> first_left(n, -1), first_right(n, -1);
    // The scan runs downward so that the lowest parent index is the one left in place. Leaf
    // markers (-1) and out-of-range ids are ignored.
    for (std::int64_t i = n - 1; i >= 0; --i) {
        if (left(i) >= 0 && left(i) < n) first_left[left(i)] = i;
        if (right(i) >= 0 && right(i) < n) first_right[right(i)] = i;
    }
    // Nodes below a node made a leaf in place are in no child list of a node the root reaches: skipped.
    std::vector<char> reachable(n, 0);
    // Depth-first marking from the root over both child lists. The visited check keeps a shared or
    // cyclic child from being pushed twice.
    if (n > 0) {
        std::vector<std::int64_t> pending{0};
        reachable[0] = 1;
        while (!pending.empty()) {
            std::int64_t k = pending.back();
            pending.pop_back();
            for (std::int64_t child : {left(k), right(k)})
                if (child >= 0 && child < n && !reachable[child]) {
                    reachable[child] = 1;
                    pending.push_back(child);
                }
        }
    }

    // Each node's value row is fetched once, as a Python object, the first time a condition or
    // path needs it.
    std::vector<py::object> rows(n);
    auto row_of = [&](std::int64_t k) -> const py::object& {
        if (!rows[k]) rows[k] = t.value[py::int_(k)];
        return rows[k];
    };
    const bool clf_scores = py::bool_(is_clf);
    const py::str le("<="), gt(">");

    // The condition from `parent` to its child on the side `op`, as text or, in the debug mode, as the entry
    // (node scores of the parent, condition text, filter text).
    auto condition = [&](std::int64_t parent, bool left_side) -> py::object {
        py::object name = feature_names[py::int_(feat(parent))];
        const double threshold = thresh(parent);
        bool le_op = left_side;
        // For a left branch on a dummy of a column with exactly two categories, the condition is
        // rewritten on the other dummy with ">". For example, categories ["M", "F"] turn "sex_M <=
        // 0.5" into "sex_F > 0.5".
        if (dummies && le_op) {
            py::object ginfo = rule_lime["ginfodict"];
            if (ginfo.contains(name)) {
                py::object entry = ginfo[name];
                if (py::object(entry["type"]).equal(py::str("categorical"))) {
                    py::object col_name = entry["col_name"];
                    py::list categories = feat_class_dict[col_name];
                    if (py::len(categories) == 2) {
                        py::object pos = categories.attr("index")(entry["category"]);
                        py::object other = categories[py::int_(1) - pos];
                        name = col_name + py::str("_") + other;
                        le_op = false;
                    }
                }
            }
        }
        const py::str& op = le_op ? le : gt;
        py::str threshold_text(float_repr(threshold));
        py::object text = name + py::str(" ") + op + py::str(" ") + threshold_text;
        if (!conf_on("DI_DEBUG_MODE")) return text;
        // The debug entry scores the parent with the classifier or regression node scorer, chosen
        // by is_clf. Both are looked up on the module.
        py::object scorer = m.attr(clf_scores ? "get_node_score" : "get_regression_node_score");
        py::object scores = scorer(py::int_(parent), row_of(parent), dtc, sig_th_tuple, dtree_inflate);
        py::object filter = py::str(" (X['") + name + py::str("'] ") + op + py::str(" ") + threshold_text +
                            py::str(") ");
        return py::make_tuple(scores, text, filter);
    };

    // A node's walk result; the memo holds the very lists of the walk that made them, shared by every
    // node recorded on that walk.
    struct Walk {
        // The conditions run from the node toward the root, one per step.
        std::vector<py::object> rules;
        std::vector<std::int64_t> path;  // node ids of the value rows
    };
    // Each node passed on a walk maps to that walk's shared record. A later walk that reaches such
    // a node copies the whole record instead of climbing further.
    std::unordered_map<std::int64_t, std::shared_ptr<Walk>> memo;
    py::list rules_list, values_path;
    for (std::int64_t node = 1; node < n; ++node) {
        if (!reachable[node]) continue;
        auto walk = std::make_shared<Walk>();
        std::vector<std::int64_t> recorded;
        std::int64_t x = node;
        // Each step moves to a parent, so more than n steps can only come from a cycle in the
        // child lists. This reports it with Python's recursion message.
        for (std::int64_t steps = 0;; ++steps) {
            auto hit = memo.find(x);
            if (hit != memo.end()) {
                Walk copy = *hit->second;
                walk->rules.insert(walk->rules.end(), copy.rules.begin(), copy.rules.end());
                walk->path.insert(walk->path.end(), copy.path.begin(), copy.path.end());
                break;
            }
            if (steps > n) raise(PyExc_RecursionError, "maximum recursion depth exceeded");
            // The node counts as a left child when it appears in the left list. Its absence from
            // both lists raises the same text as list.index.
            const bool left_side = first_left[x] >= 0;
            const std::int64_t parent = left_side ? first_left[x] : first_right[x];
            if (parent < 0) throw py::value_error(std::to_string(x) + " is not in list");
            walk->path.push_back(parent);
            walk->rules.push_back(condition(parent, left_side));
            recorded.push_back(x);
            if (parent == 0) break;
            x = parent;
        }
        for (std::int64_t r : recorded) memo[r] = walk;
        // The node itself goes to the front of the path. Reversed, the path reads root first and
        // the node last, so `values` always has one more entry than `rules`.
        walk->path.insert(walk->path.begin(), node);

        py::list rules, values;
        for (auto it = walk->rules.rbegin(); it != walk->rules.rend(); ++it) rules.append(*it);
        for (auto it = walk->path.rbegin(); it != walk->path.rend(); ++it) values.append(row_of(*it));
        rules_list.append(rules);
        values_path.append(values);
    }
    return py::make_tuple(rules_list, values_path);
}

// ---- duplicate filter ----

py::object filter_duplicate_insights(py::object tree_idx, py::object insight_list, py::object score_list,
                                     py::object classes) {
    (void)tree_idx;  // accepted, not used
    // Insights are compared by their text, with non-strings going through str(). The first
    // occurrence is kept with its score and, when `classes` is truthy, its class. For example,
    // ["a", "b", "a"] gives duplicates [2] and kept ["a", "b"].
    py::list duplicates, kept, scores, kept_classes;
    std::unordered_set<ustr> keys;
    std::int64_t i = 0;
    for (py::handle insight : insight_list) {
        ustr key = PyUnicode_Check(insight.ptr()) ? to_ustr(insight) : to_ustr(py::str(insight));
        if (keys.count(key)) {
            duplicates.append(py::int_(i));
        } else {
            kept.append(insight);
            if (py::bool_(classes)) kept_classes.append(getitem(classes, i));
            scores.append(getitem(score_list, i));
            keys.insert(std::move(key));
        }
        ++i;
    }
    return py::make_tuple(duplicates, kept, scores, kept_classes);
}

// ---- insight rules ----

py::object fast_direction_violators(py::object rule_score, py::object rule_condition_scores) {
    // The rule's predicted class is field 1 of its score tuple. Only condition records of that
    // class are compared with each other; others are skipped without updating prev_accuracy.
    py::object predicted_class = rule_score[py::int_(1)];
    py::object prev_accuracy = py::float_(0.0);
    py::list violators;
    std::int64_t idx = 0;
    for (py::handle scores : rule_condition_scores) {
        std::vector<py::object> items = unpack(scores, 7);
        const py::object& maj_class = items[1];
        const py::object& accuracy = items[4];
        PyObject* ne = PyObject_RichCompare(maj_class.ptr(), predicted_class.ptr(), Py_NE);
        if (!ne) throw py::error_already_set();
        if (py::bool_(py::reinterpret_steal<py::object>(ne))) {
            ++idx;
            continue;
        }
        // The drop is relative to the previous matching accuracy. For example, 0.8 then 0.6 is a
        // drop of 0.25, and with a limit of 0.2 the position just before the current one is
        // recorded. Starting from 0.0, the first match is never flagged.
        if (accuracy < prev_accuracy) {
            py::object drop = (prev_accuracy - accuracy) / prev_accuracy;
            PyObject* limit = PyNumber_Absolute(conf("MAX_ACCEPTABLE_ACCURACY_DROP_LOCAL").ptr());
            if (!limit) throw py::error_already_set();
            if (drop > py::reinterpret_steal<py::object>(limit)) violators.append(py::int_(idx - 1));
        }
        prev_accuracy = accuracy;
        ++idx;
    }
    return violators;
}

namespace {

py::object listing_or_conditions(const py::object& rule_score, const py::object& entries, const py::object& violators,
                                 const py::list& conditions) {
    // The listing is built even outside debug mode, so malformed entries raise in either mode.
    py::list listing;
    listing.append(to_py(tuple_text(rule_score)));
    std::int64_t i = 0;
    for (py::handle entry : entries) {
        // Membership uses ==, so a violator index held as a numpy integer still matches.
        int marked = PySequence_Contains(violators.ptr(), py::int_(i).ptr());
        if (marked < 0) throw py::error_already_set();
        PyObject* items = PySequence_Tuple(entry.ptr());
        if (!items) throw py::error_already_set();
        py::tuple head = py::make_tuple(marked ? "**" : "--");
        listing.append(head + py::reinterpret_steal<py::tuple>(items));
        ++i;
    }
    if (conf_on("DI_DEBUG_MODE")) return std::move(listing);
    return conditions;
}

py::list items_at(const py::object& entries, int position) {
    py::list out;
    for (py::handle entry : entries) out.append(py::reinterpret_borrow<py::object>(entry)[py::int_(position)]);
    return out;
}

// The condition list of a rule, or in the debug mode its listing: the tuple text of the leaf score tuple,
// then (mark, items of the entry...) per condition entry, marked "**" at a direction violator.
py::object insight_rule(const py::object& rule, bool classification) {
    // A rule is (leaf score tuple, condition entries). Each entry holds the condition's score
    // records at position 0 and its condition at position 1.
    py::object rule_score = rule[py::int_(0)];
    py::object entries = rule[py::int_(1)];
    py::object violators = py::list();
    // Regression rules get no direction check, so every entry is marked "--".
    if (classification) {
        py::list condition_scores = items_at(entries, 0);
        py::list conditions = items_at(entries, 1);
        violators = module().attr("fast_direction_violators")(rule_score, condition_scores);
        return listing_or_conditions(rule_score, entries, violators, conditions);
    }
    py::list conditions = items_at(entries, 1);
    return listing_or_conditions(rule_score, entries, violators, conditions);
}

}  // namespace

py::object build_insight_rule(py::object rule, py::object X, py::object y, py::object scores, py::object score_idx) {
    (void)X, (void)y, (void)scores, (void)score_idx;  // accepted, not used
    // The data arguments are ignored; only the rule's own records build the result.
    return insight_rule(rule, true);
}

py::object build_insight_rule_regression(py::object rule, py::object X, py::object y, py::object scores,
                                         py::object score_idx) {
    (void)X, (void)y, (void)scores, (void)score_idx;  // accepted, not used
    return insight_rule(rule, false);
}

// ---- validation scores ----

py::object get_validation_scores(py::object uid, py::object mid, py::object tree_idx, py::object cov_list,
                                 py::object acc_list, py::object sig_th_tuple, py::object inflation_trees_path,
                                 py::object local_g) {
    (void)uid, (void)mid;  // accepted, not used
    py::module_ m = module();
    // A call without a configuration keeps the one held: None would break every later configuration read.
    if (!local_g.is_none()) m.attr("g") = local_g;
    py::object np = m.attr("np");
    py::list parts;
    // The empty array in front lets concatenate return an empty array when cov_list is empty.
    // np.concatenate of an empty list would raise instead.
    parts.append(np.attr("array")(py::list()));
    const std::int64_t n = static_cast<std::int64_t>(py::len(cov_list));
    // Sigmoid scoring is used only when the first element of sig_th_tuple is a non-empty sequence.
    // It holds one parameter set per tree index.
    const bool sigmoid = !sig_th_tuple.is_none() && py::len(sig_th_tuple) > 0 &&
                         !py::object(sig_th_tuple[py::int_(0)]).is_none() &&
                         py::len(sig_th_tuple[py::int_(0)]) > 0;
    if (sigmoid) {
        py::object scorer = m.attr("scoring_model_sigmoid");
        for (std::int64_t i = 0; i < n; ++i) {
            py::object acc = np.attr("array")(getitem(acc_list, i));
            py::object cov = np.attr("array")(getitem(cov_list, i));
            py::object params = py::object(sig_th_tuple[py::int_(0)])[getitem(tree_idx, i)];
            parts.append(np.attr("ravel")(scorer("DI", acc, cov, params)[py::int_(0)]));
        }
    } else {
        // The pickled inflation trees are loaded once and indexed by each entry's tree index.
        py::object trees = load_pickle(inflation_trees_path);
        py::object compute = m.attr("compute_node_scores");
        for (std::int64_t i = 0; i < n; ++i) {
            py::object cov = getitem(cov_list, i);
            py::object acc = getitem(acc_list, i);
            py::object tree = trees[getitem(tree_idx, i)];
            // Element 1 of compute_node_scores is the scores. Its first flattened item is
            // flattened again, so that each part is 1-d for concatenate.
            py::object node_scores = compute(cov, acc, py::arg("dtree_inflate") = tree)[py::int_(1)];
            parts.append(np.attr("ravel")(np.attr("ravel")(node_scores)[py::int_(0)]));
        }
    }
    return np.attr("concatenate")(parts);
}

// ---- bindings ----

void bind_insight_rules(py::module_& m) {
    qx::def(m, "get_node_score", get_node_score, qx::serialised, py::arg("prevnode"), py::arg("value"), py::arg("clf"),
            py::arg("sig_th_tuple"), py::arg("dtree_inflate"));
    // min_confidence, leaf_strength and knee_method keep their defaults in the signature, though
    // get_rules ignores them.
    qx::def(m, "get_rules", get_rules, qx::serialised, py::arg("dtc"), py::arg("feature_names") = py::none(),
            py::arg("min_confidence") = 0.92, py::arg("leaf_strength") = 8, py::arg("knee_method") = false,
            py::arg("is_clf") = false, py::arg("sig_th_tuple") = py::none(), py::arg("rule_lime") = py::none(),
            py::arg("dtree_inflate") = py::none());
    qx::def(m, "refine_explanation", refine_explanation, qx::serialised, py::arg("explanation_list"),
            py::arg("avoid_extreme_thresholds") = false);
    qx::def(m, "change_explanation", change_explanation, qx::serialised,
            py::arg("explanation"), py::arg("all_var_types"));
    qx::def(m, "filter_duplicate_insights", filter_duplicate_insights, qx::serialised,
            py::arg("tree_idx"), py::arg("insight_list"),
            py::arg("score_list"), py::arg("classes") = py::none());
    qx::def(m, "build_insight_rule_regression", build_insight_rule_regression, qx::serialised,
            py::arg("rule"), py::arg("X"),
            py::arg("y"), py::arg("scores"), py::arg("score_idx"));
    qx::def(m, "fast_direction_violators", fast_direction_violators, qx::serialised, py::arg("rule_score"),
            py::arg("rule_condition_scores"));
    qx::def(m, "build_insight_rule", build_insight_rule, qx::serialised, py::arg("rule"), py::arg("X"), py::arg("y"),
            py::arg("scores"), py::arg("score_idx"));
    qx::def(m, "aggregate_text_columns", aggregate_text_columns, qx::serialised, py::arg("expl_list"));
    qx::def(m, "get_sentiment_string_from_val", get_sentiment_string_from_val, qx::serialised, py::arg("e_value"));
    qx::def(m, "fix_text_cols", fix_text_cols, qx::serialised,
            py::arg("type_of_text"), py::arg("text_column"), py::arg("operator"),
            py::arg("expln_value"));
    qx::def(m, "aggregate_filter_sort_insights", aggregate_filter_sort_insights, qx::serialised, py::arg("classes"),
            py::arg("insight_list"), py::arg("score_list"), py::arg("tree_idxlist"), py::arg("thresholds"),
            py::arg("response_column_name"), py::arg("all_var_types"), py::arg("rule_lime"), py::arg("clf") = true);
    qx::def(m, "get_validation_scores", get_validation_scores, qx::serialised,
            py::arg("uid"), py::arg("mid"), py::arg("tree_idx"),
            py::arg("cov_list"), py::arg("acc_list"), py::arg("sig_th_tuple"), py::arg("inflation_trees_path"),
            py::arg("local_g") = py::none());

    // The module's operations in their definition order (a name set again moves to the end).
    static const char* const order[] = {
        "find_outliers", "penalizing_scores", "calculate_sigmoid", "alpha_beta_cal", "scoring_model_sigmoid",
        "get_node_score", "get_rules", "refine_explanation", "change_explanation", "filter_duplicate_insights",
        "compute_a", "compute_a_b", "bridge_scheme_imputation", "inflate_coverage", "compute_node_scores",
        "apply_user_perception", "get_classification_score", "build_insight_rule_regression",
        "get_regression_score", "get_regression_node_score", "fast_direction_violators", "build_insight_rule",
        "aggregate_text_columns", "get_sentiment_string_from_val", "fix_text_cols",
        "aggregate_filter_sort_insights", "get_validation_scores"};
    // Names the module does not define are skipped. The delete is needed because assigning to an
    // existing key keeps its old position in the module's dict.
    for (const char* name : order) {
        if (!py::hasattr(m, name)) continue;
        py::object fn = m.attr(name);
        py::delattr(m, name);
        py::setattr(m, name, fn);
    }
}

}  // namespace qx::sdi
