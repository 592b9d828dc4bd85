// Whole-tree node scoring of fitted classifiers and regressors, and the score record of one regressor
// node.
#include "common/tree_walk.h"
#include "common/index.h"
#include "common/numeric.h"
#include "common/pickle_file.h"
#include "common/pyops.h"
#include "common/tree.h"
#include "insights/sdi.h"

#include <cmath>
#include <cstdint>

namespace qx::sdi {

namespace {

// numpy's AxisError (numpy.exceptions from numpy 1.25 on, numpy itself before).
[[noreturn]] void raise_axis_error(int axis, int ndim) {
    py::object cls;
    try {
        cls = py::module_::import("numpy.exceptions").attr("AxisError");
    } catch (py::error_already_set&) {
        cls = py::module_::import("numpy").attr("AxisError");
    }
    py::object err = cls(axis, ndim);
    PyErr_SetObject(cls.ptr(), err.ptr());
    throw py::error_already_set();
}

// Writes "scores_df.csv": one row per node, the columns given in order.
void debug_table(const std::vector<const char*>& names, const std::vector<py::object>& columns) {
    py::module_ builtins = py::module_::import("builtins");
    py::tuple cols(columns.size());
    for (std::size_t i = 0; i < columns.size(); ++i) cols[i] = columns[i];
    py::object rows = builtins.attr("list")(builtins.attr("zip")(*cols));
    py::list header;
    for (const char* n : names) header.append(n);
    module().attr("pd").attr("DataFrame")(rows, py::arg("columns") = header).attr("to_csv")("scores_df.csv");
}

// A per-node array holds one entry per node: an array of another shape (an empty RMSE_POWER_N power, a
// short impurity) gets numpy's error for combining it with the tree's per-node arrays.
void require_broadcast(const py::array& a, std::int64_t n) {
    if (a.ndim() == 1 && a.shape(0) == n) return;
    std::string shape;  // numpy's text of a shape: "(3,)", "(3,2)", "()"
    for (py::ssize_t d = 0; d < a.ndim(); ++d) shape += (d ? "," : "") + std::to_string(a.shape(d));
    shape = "(" + shape + (a.ndim() == 1 ? ",)" : ")");
    throw py::value_error("operands could not be broadcast together with shapes (" + std::to_string(n) + ",) " + shape +
                          " ");
}

py::array_t<bool> leaf_flags(const TreeArrays& t) {
    py::array_t<bool> out(t.node_count);
    auto o = out.mutable_unchecked<1>();
    auto left = t.left();
    for (std::int64_t n = 0; n < t.node_count; ++n) o(n) = left(n) == -1;
    return out;
}

// What both scorers derive from per-node totals, confidences, coverages and p_hat.
struct TreeScores {
    py::object sig_th_tuple, dtree_inflate, inflated_coverage;  // None where the scoring does not make one
    py::object scores_before;                                   // inflated coverage x confidence, capped
    py::object penalized, b, penalty, factor;                   // after penalty and user perception
};

// Sigmoid scores calibrated on the tree's own nodes, or inflated-coverage scores; then the penalty on
// those node scores and the user-perception rescaling.
TreeScores score_tree(const py::module_& m, py::handle estimator, py::handle mode, const py::object& tot_count,
                      const py::object& confidence, const py::object& coverage, const py::object& p_hat) {
    TreeScores t;
    py::object scores;
    if (conf_on("SYLO_SIGMOID_SCORING")) {
        auto r = unpack(m.attr("scoring_model_sigmoid")(mode, confidence, coverage), 4);
        scores = r[0];
        t.sig_th_tuple = r[1];
        t.inflated_coverage = r[2];
        t.dtree_inflate = py::none();
    } else {
        t.sig_th_tuple = py::none();
        py::object compute = m.attr("compute_node_scores");
        auto r = unpack(equals(mode, "LE") ? compute(tot_count, confidence, py::arg("mode") = mode)
                                           : compute(tot_count, confidence, py::arg("mode") = mode,
                                                     py::arg("pruned_nodes") = estimator.attr("pruned_nodes")),
                        3);
        t.inflated_coverage = r[0];
        scores = r[1];
        t.dtree_inflate = r[2];
    }
    t.scores_before = cap_098(multiply(t.inflated_coverage, confidence));
    auto p = unpack(m.attr("penalizing_scores")(p_hat, tot_count, scores, mode), 4);
    t.penalized = m.attr("apply_user_perception")(p[0]);
    t.b = p[1];
    t.penalty = p[2];
    t.factor = p[3];
    return t;
}

}  // namespace

py::object get_classification_score(py::object clf, py::object mode, py::object local_g) {
    py::module_ m = module();
    if (!local_g.is_none()) m.attr("g") = local_g;

    TreeArrays t = tree_arrays(clf);
    const std::int64_t n = t.node_count, k = t.n_classes;
    py::array_t<bool> leaves_flag = leaf_flags(t);
    const bool debug = conf_on("DI_DEBUG_MODE");
    if (debug) dump_pickle(py::module_::import("pickle"), clf, py::str("decision_tree_classifier.pkl"));
    // The squeezed nodes x classes matrix is one-dimensional for a root alone or a single class.
    if (n == 1 || k == 1) raise_axis_error(1, (n != 1) + (k != 1));
    if (n == 0) raise_out_of_bounds(0, 0);  // the root's total

    const std::vector<double> counts = class_counts(t);
    py::array_t<std::int64_t> maj_class(n);
    auto mc = maj_class.mutable_unchecked<1>();
    std::vector<double> maj_count(n), tot_count(n), confidence(n), coverage(n), p_hat(n);
    for (std::int64_t i = 0; i < n; ++i) {
        const double* row = &counts[i * k];
        std::int64_t best = 0;  // argmax: the first maximum, or the first NaN
        for (std::int64_t c = 1; c < k && !std::isnan(row[best]); ++c)
            if (row[c] > row[best] || std::isnan(row[c])) best = c;
        mc(i) = best;
        maj_count[i] = row[best];
        tot_count[i] = np_pairwise_sum(row, k);
        confidence[i] = maj_count[i] / tot_count[i];
    }
    const double root = tot_count[0];
    for (std::int64_t i = 0; i < n; ++i) {
        coverage[i] = tot_count[i] / root;
        p_hat[i] = maj_count[i] / root;
    }
    py::object tot = new_f64(tot_count), conf = new_f64(confidence), cov = new_f64(coverage);

    py::object ph = new_f64(p_hat), maj = new_f64(maj_count);
    TreeScores s = score_tree(m, clf, mode, tot, conf, cov, ph);

    if (debug)
        debug_table({"Leaves_Flag", "Maj_Class", "Accuracy", "Coverage", "Inflated_Coverage", "Score_Before",
                     "Maj_Count", "Tot_Count", "Penalized_Scores", "B_value", "P_Hat", "B/P_Hat"},
                    {leaves_flag, maj_class, conf, cov, s.inflated_coverage, s.scores_before, maj, tot,
                     s.penalized, s.b, ph, s.penalty});
    return py::make_tuple(s.penalized, maj_class, maj, tot, conf, cov, s.sig_th_tuple, ph, s.dtree_inflate,
                          s.inflated_coverage, s.scores_before, s.b, s.penalty, s.factor);
}

py::object get_regression_score(py::object dtc, py::object mode, py::object local_g) {
    py::module_ m = module();
    if (py::bool_(local_g)) m.attr("g") = local_g;
    const bool debug = conf_on("DI_DEBUG_MODE");
    if (debug) dump_pickle(py::module_::import("pickle"), dtc, py::str("decision_tree_regression.pkl"));

    TreeArrays t = tree_arrays(dtc);
    const std::int64_t n = t.node_count;
    py::array_t<double, py::array::forcecast> impurity_array(t.tree.attr("impurity"));
    require_broadcast(impurity_array, n);
    auto impurity = impurity_array.unchecked<1>();
    py::array_t<bool> leaves_flag = leaf_flags(t);
    auto value = t.val();
    auto samples = t.samples();
    std::vector<double> pred(n), rmse(n), tot_count(n), coverage(n), p_hat(n);
    for (std::int64_t i = 0; i < n; ++i) {
        pred[i] = value(i, 0, 0);
        rmse[i] = std::sqrt(np_round(impurity(i), 4));
        tot_count[i] = static_cast<double>(samples(i));
    }
    py::object rmse_array = new_f64(rmse);
    // numpy's own power, whose results can differ from the C library's in the last bit.
    py::array_t<double, py::array::forcecast> powered(power(rmse_array, conf("RMSE_POWER_N")));
    require_broadcast(powered, n);
    auto pw = powered.unchecked<1>();
    std::vector<double> confidence(n);
    if (n == 0) raise_out_of_bounds(0, 0);  // the root's count
    for (std::int64_t i = 0; i < n; ++i) {
        const double a = std::fabs(pred[i]);
        confidence[i] = a / (a + pw(i));
        if (std::isnan(confidence[i])) confidence[i] = 1;
        coverage[i] = tot_count[i] / tot_count[0];
        p_hat[i] = confidence[i] * coverage[i];
    }
    py::object tot = new_f64(tot_count), conf = new_f64(confidence), cov = new_f64(coverage);

    py::object ph = new_f64(p_hat);
    TreeScores s = score_tree(m, dtc, mode, tot, conf, cov, ph);

    if (debug)
        debug_table({"leaves_flag", "Prediction", "Accuracy", "Coverage", "Inflated_Coverage", "Score_before",
                     "RMSE", "Tot_count", "penalized_scores", "b", "p_hat", "b/p_hat"},
                    {leaves_flag, new_f64(pred), conf, cov, s.inflated_coverage, s.scores_before, rmse_array, tot,
                     s.penalized, s.b, ph, s.penalty});
    return py::make_tuple(s.penalized, rmse_array, tot, conf, cov, s.sig_th_tuple, ph, s.dtree_inflate,
                          s.inflated_coverage, s.scores_before, s.b, s.penalty, s.factor);
}

py::object get_regression_node_score(py::object prevnode, py::object value, py::object dtc,
                                     py::object sig_th_tuple, py::object dtree_inflate) {
    (void)value;  // accepted, not used
    py::module_ m = module();
    py::object np = m.attr("np");
    py::object tree = dtc.attr("tree_");
    // Read through numpy, with its index rules and scalar arithmetic, as one node's record.
    py::object impurity = np.attr("round")(tree.attr("impurity"), 4);
    py::object pred = np.attr("squeeze")(tree.attr("value"))[prevnode];
    py::object rmse = np.attr("sqrt")(impurity[prevnode]);
    py::object a = np.attr("abs")(pred);
    py::object confidence = a / (a + power(rmse, conf("RMSE_POWER_N")));
    py::object samples = tree.attr("n_node_samples");
    py::object count = samples[prevnode];
    py::object coverage = count / samples[py::int_(0)];

    py::object score;
    if (conf_on("SYLO_SIGMOID_SCORING")) {
        score = m.attr("scoring_model_sigmoid")("DI", confidence, coverage, sig_th_tuple)[py::int_(0)];
    } else {
        py::list row, one;
        row.append(coverage);
        one.append(row);
        score = cap_098(tree_predict(dtree_inflate, np.attr("array")(one)) * confidence);
    }
    py::object round = np.attr("round");
    py::list out;
    out.append(py::make_tuple(round(score, 2), py::int_(py::float_(count)), round(confidence, 2),
                              round(coverage, 2), prevnode));
    return out;
}

}  // namespace qx::sdi
