// Module `lumo_explain`: scoring of explanation trees and the rule-explanation driver.
#include "common/bind.h"
#include "common/pyops.h"
#include "frame/module.h"
#include "scoring/lumo_explain.h"
#include "scoring/lumo_explain_lime.h"

namespace py = pybind11;

namespace qx::lex {

// The scoring units call one another through this module object: the confidence step reaches
// acc_cov_calculation and exponential_error this way, and exponential_error reaches error_score.
py::module_ module() { return loaded_module("quarvo_xai.lumo_explain"); }

// The holder is read again on each call, so a flag changed between calls takes effect. The flags
// read include SYLO_SIGMOID_SCORING, USE_EUC_PENALTY, USE_EXP_PENALTY, RMSE_POWER_N and RULE_LIME.
py::object conf(const char* name) { return module().attr("g").attr(name); }

}  // namespace qx::lex

QX_MODULE(lumo_explain, m) {
    using namespace qx::lex;
    m.attr("np") = py::module_::import("numpy");
    m.attr("pd") = py::module_::import("pandas");
    m.attr("pickle") = py::module_::import("pickle");
    // Importing lumo_utils_explain runs its module body, which binds the names copied below. Each
    // name is copied once, so rebinding it later on that module is not seen here. A name that is
    // absent raises AttributeError and stops this module from loading.
    py::module_ lue = py::module_::import("quarvo_xai.lumo_utils_explain");
    for (const char* name : {"DotDict", "handle_empty_params_dict", "get_perturbed_points", "build_explanation_tree",
                             "get_feature_importance", "get_decision_information", "handle_missing_explainers",
                             "modify_decision_information", "get_explanation_string"})
        m.attr(name) = lue.attr(name);
    m.attr("sylo_di") = py::module_::import("quarvo_xai.sylo_data_insights");
    m.attr("traceback") = py::module_::import("traceback");
    py::module_ warnings = py::module_::import("warnings");
    m.attr("warnings") = warnings;
    py::module_ builtins = py::module_::import("builtins");
    // filterwarnings adds these ignore rules to the interpreter's global warning filters, so the
    // three categories are silenced for every module once this one loads, not for this module
    // alone.
    for (const char* category : {"DeprecationWarning", "UserWarning", "FutureWarning"})
        warnings.attr("filterwarnings")("ignore", py::arg("category") = builtins.attr(category));
    m.attr("g") = py::none();

    // The scaler and model_data arguments are accepted but not read. With debug False, the detail
    // that error_score returns is [None].
    qx::def(m, "exponential_error", exponential_error, qx::serialised,
            py::arg("mode"), py::arg("scaler"), py::arg("points"),
            py::arg("points_outcome"), py::arg("model_data"), py::arg("extra_info"), py::arg("dtree"),
            py::arg("scaled_test_sample"), py::arg("debug") = false);
    qx::def(m, "get_exp_metrics", get_exp_metrics, qx::serialised,
            py::arg("mode"), py::arg("dtree"), py::arg("test_sample"),
            py::arg("rule_lime_dict"), py::arg("tunable_params_dict"), py::arg("raw_test_point"),
            py::arg("combined_near_points"), py::arg("combined_near_points_outcome"), py::arg("extra_info"),
            py::arg("scaler") = py::none(), py::arg("predict_fn") = py::none(), py::arg("debug") = false);
    // Returns (0, 0, 0, 0) when no sample point lands in the record's leaf. For classification it
    // returns (matching points, points in leaf, coverage, accuracy); for example, 4 of 10 points
    // in the leaf with 3 matching gives (3, 4, 0.4, 0.75). For regression the first item is the
    // leaf's RMSE, and accuracy is |prediction| / (|prediction| + RMSE ** RMSE_POWER_N). The rmse
    // argument is not read.
    qx::def(m, "acc_cov_calculation", acc_cov_calculation, qx::serialised, py::arg("mode"), py::arg("sample_points"),
            py::arg("sample_points_outcome"), py::arg("bbox_test_pt_prediction"), py::arg("test_node_index"),
            py::arg("dtree"), py::arg("rule_lime_dict"), py::arg("rmse"));
    // eps is added to the penalty before the weighted loss sum is divided by it, which keeps the
    // divisor above zero when the penalty sums to 0. For example, with penalty 1, losses [0, 2]
    // and weights [1, 0.607], the cost is about 1.213 / 1.00000001.
    qx::def(m, "error_score", error_score, qx::serialised,
            py::arg("mode"), py::arg("mp"), py::arg("tp"), py::arg("tst"),
            py::arg("cd"), py::arg("rd"), py::arg("debug_suffix") = py::none(), py::arg("eps") = 1e-8,
            py::arg("debug") = false);
    // Accepts the full argument set of the explanation driver, but predict_fn, raw_test_point,
    // tunable_params_dict, N1_points, N1_outcome, M1_points and M1_outcome are never read.
    qx::def(m, "get_explanations_with_multinomial_histograms", get_explanations_with_multinomial_histograms,
            qx::serialised,
            py::arg("mode"), py::arg("model_data"), py::arg("test_sample"), py::arg("scaler"),
            py::arg("rule_lime_dict"), py::arg("combined_near_points"), py::arg("combined_near_points_outcome"),
            py::arg("predict_fn"), py::arg("dtree"), py::arg("raw_test_point"), py::arg("tunable_params_dict"),
            py::arg("scan_optimal_params"), py::arg("debug"), py::arg("N1_points"), py::arg("N1_outcome"),
            py::arg("N2_points"), py::arg("N2_outcome"), py::arg("M1_points"), py::arg("M1_outcome"),
            py::arg("tot_count"), py::arg("sig_th_tuple"), py::arg("p_hat"), py::arg("dtree_inflate"),
            py::arg("rmse"), py::arg("bbox_test_pt_prediction"), py::arg("wbox_test_pt_prediction"),
            py::arg("extra_info"));
    qx::def(m, "get_rule_explanations", get_rule_explanations, qx::serialised,
            py::arg("test_sample"), py::arg("random_train_data"),
            py::arg("mode"), py::arg("model_data"), py::arg("extra_info"), py::arg("predict_fn") = py::none(),
            py::arg("raw_test_point") = py::none(), py::arg("tunable_params_dict") = py::none(),
            py::arg("bbox_test_pt_prediction") = py::none(), py::arg("scan_optimal_params") = false,
            py::arg("debug") = false, py::arg("N1_points") = py::none(), py::arg("N2_points") = py::none(),
            py::arg("N1_outcome") = py::none(), py::arg("N2_outcome") = py::none(),
            py::arg("cov_of_train") = py::none());
    qx::lex::bind_lime(m);
}
