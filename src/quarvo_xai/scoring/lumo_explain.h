// The explanation-scoring module `lumo_explain`: what its units share.
//
// Units: lumo_explain.cpp (module body), lumo_explain_error.cpp (weighted error, leaf accuracy and
// coverage), lumo_explain_confidence.cpp (confidence measured on the histogram-sampled points),
// lumo_explain_rules.cpp (the rule-explanation driver and the final explanation's metrics).
//
// Module state lives in the module object: the configuration holder `g` (None until
// get_rule_explanations sets it), the names imported from lumo_utils_explain, `sylo_di`, `np`, `pd`,
// `pickle`. The functions find one another and their collaborators through these attributes at call
// time, so replacing an attribute changes what the callers use.
#pragma once

#include <pybind11/pybind11.h>

namespace qx::lex {

namespace py = pybind11;

// The module object (from sys.modules).
py::module_ module();
// g.<name> of the module's holder; AttributeError while the holder is None.
py::object conf(const char* name);

// float(value), where a one-element array (a row of outcomes held as an n x 1 array) gives its element,
// as numpy 1.x did; numpy 2 refuses float() of such a row.
py::object element_float(py::handle value);

// --- lumo_explain_error.cpp ---

// (weighted disagreement, detail); (inf, [inf]) after any failure, whose traceback is printed.
py::object error_score(py::object mode, py::object mp, py::object tp, py::object tst, py::object cd,
                       py::object rd, py::object debug_suffix, py::object eps, py::object debug);
py::object exponential_error(py::object mode, py::object scaler, py::object points, py::object points_outcome,
                             py::object model_data, py::object extra_info, py::object dtree,
                             py::object scaled_test_sample, py::object debug);
py::object acc_cov_calculation(py::object mode, py::object sample_points, py::object sample_points_outcome,
                               py::object bbox_test_pt_prediction, py::object test_node_index, py::object dtree,
                               py::object rule_lime_dict, py::object rmse);

// --- lumo_explain_confidence.cpp ---

// (error or None, confidence, six None); (1, -inf, six None) for a scanned classification tree that
// predicts another class for the record than the model.
py::object get_explanations_with_multinomial_histograms(
    py::object mode, py::object model_data, py::object test_sample, py::object scaler, py::object rule_lime_dict,
    py::object combined_near_points, py::object combined_near_points_outcome, py::object predict_fn,
    py::object dtree, py::object raw_test_point, py::object tunable_params_dict, py::object scan_optimal_params,
    py::object debug, py::object N1_points, py::object N1_outcome, py::object N2_points, py::object N2_outcome,
    py::object M1_points, py::object M1_outcome, py::object tot_count, py::object sig_th_tuple, py::object p_hat,
    py::object dtree_inflate, py::object rmse, py::object bbox_test_pt_prediction,
    py::object wbox_test_pt_prediction, py::object extra_info);

// --- lumo_explain_rules.cpp ---

// (exp_str, feature_imp_dict, node_list) of the record's path through the tree.
py::object get_exp_metrics(py::object mode, py::object dtree, py::object test_sample, py::object rule_lime_dict,
                           py::object tunable_params_dict, py::object raw_test_point, py::object combined_near_points,
                           py::object combined_near_points_outcome, py::object extra_info, py::object scaler,
                           py::object predict_fn, py::object debug);
// The rule-explanation driver: a scan result (9 or 8 items) or the final explanation (9 items).
py::object get_rule_explanations(py::object test_sample, py::object random_train_data, py::object mode,
                                 py::object model_data, py::object extra_info, py::object predict_fn,
                                 py::object raw_test_point, py::object tunable_params_dict,
                                 py::object bbox_test_pt_prediction, py::object scan_optimal_params, py::object debug,
                                 py::object N1_points, py::object N2_points, py::object N1_outcome,
                                 py::object N2_outcome, py::object cov_of_train);

}  // namespace qx::lex
