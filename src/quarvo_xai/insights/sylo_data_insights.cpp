/*
 * Builds the Python module sylo_data_insights. It first stores numpy, pandas, OrderedDict, the two
 * scikit-learn estimators, datetime and re as module attributes. It then sets the holder g to None
 * and OUTLIER_SENSITIVITY to 1. Next it binds the scoring functions under their Python names, with
 * the keyword names and defaults that callers rely on. Last, it hands the module to
 * bind_insight_rules.
 */
#include "common/bind.h"
#include "frame/module.h"
#include "insights/sdi.h"

namespace py = pybind11;

QX_MODULE(sylo_data_insights, m) {
    using namespace qx::sdi;
    m.doc() = "Extracts significant rules (data insights) from classification datasets.";

    // Each import raises if its package cannot be loaded, and that failure makes importing this
    // module fail as well.
    m.attr("np") = py::module_::import("numpy");
    m.attr("pd") = py::module_::import("pandas");
    m.attr("OrderedDict") = py::module_::import("collections").attr("OrderedDict");
    m.attr("DecisionTreeRegressor") = py::module_::import("sklearn.tree").attr("DecisionTreeRegressor");
    m.attr("IsolationForest") = py::module_::import("sklearn.ensemble").attr("IsolationForest");
    m.attr("datetime") = py::module_::import("datetime");
    m.attr("re") = py::module_::import("re");

    // Both are plain module attributes that Python code can rebind later: g starts as None and
    // OUTLIER_SENSITIVITY as the integer 1.
    m.attr("g") = py::none();
    m.attr("OUTLIER_SENSITIVITY") = 1;

    qx::def(m, "find_outliers", find_outliers, qx::serialised, py::arg("data"));
    // The keyword names and defaults here are the public signature: a caller that omits mode gets
    // "DI" here, and gets "LE" for the two get_*_score functions.
    qx::def(m, "penalizing_scores", penalizing_scores, qx::serialised,
            py::arg("p_hat"), py::arg("tot_count"), py::arg("scores"),
            py::arg("mode") = "DI");
    qx::def(m, "calculate_sigmoid", calculate_sigmoid, py::arg("alpha"), py::arg("beta"), py::arg("ip_val"));
    qx::def(m, "alpha_beta_cal", alpha_beta_cal, qx::serialised, py::arg("mode"), py::arg("data_df"));
    qx::def(m, "scoring_model_sigmoid", scoring_model_sigmoid, qx::serialised, py::arg("mode"), py::arg("accuracy"),
            py::arg("coverage"), py::arg("sig_th_tuple") = py::none());
    qx::def(m, "compute_a", compute_a, py::arg("b"), py::arg("q"));
    qx::def(m, "compute_a_b", compute_a_b, py::arg("node_counts"));
    qx::def(m, "bridge_scheme_imputation", bridge_scheme_imputation, py::arg("node_counts"), py::arg("a1"),
            py::arg("a2"));
    qx::def(m, "inflate_coverage", inflate_coverage, qx::serialised, py::arg("actual_cov"), py::arg("imputed_cov"),
            py::arg("mode") = py::none());
    qx::def(m, "compute_node_scores", compute_node_scores, qx::serialised, py::arg("tot_count"), py::arg("accuracy"),
            py::arg("mode") = py::none(), py::arg("pruned_nodes") = py::none(), py::arg("dtree_inflate") = py::none());
    qx::def(m, "apply_user_perception", apply_user_perception, qx::serialised, py::arg("scores"));
    qx::def(m, "get_classification_score", get_classification_score, qx::serialised,
            py::arg("clf"), py::arg("mode") = "LE",
            py::arg("local_g") = py::none());
    qx::def(m, "get_regression_score", get_regression_score, qx::serialised, py::arg("dtc"), py::arg("mode") = "LE",
            py::arg("local_g") = py::none());
    qx::def(m, "get_regression_node_score", get_regression_node_score, qx::serialised,
            py::arg("prevnode"), py::arg("value"),
            py::arg("dtc"), py::arg("sig_th_tuple"), py::arg("dtree_inflate"));
    // The rule functions are bound last, after every shared attribute above exists.
    bind_insight_rules(m);
}
