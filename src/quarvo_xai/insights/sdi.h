// The insight module sylo_data_insights: node scoring of decision trees (sigmoid calibration, binomial
// penalties, coverage imputation and inflation, whole-tree scorers) and outlier detection.
//
// Module state lives in the module object: the configuration holder `g` (None until a scorer adopts a
// configuration view), `OUTLIER_SENSITIVITY`, and the names `np`, `pd`, `DecisionTreeRegressor`,
// `IsolationForest`. The functions read these, and find one another, through the module's attributes at
// call time, so replacing an attribute changes what the callers use.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <optional>
#include <vector>

namespace qx::sdi {

namespace py = pybind11;

// ---- module access (sdi_common.cpp) ----

// The module object (from sys.modules).
py::module_ module();
// g.<name>: the holder's current value; AttributeError while the holder is None.
py::object conf(const char* name);
// The truth value of g.<name>.
bool conf_on(const char* name);

// ---- per-node arrays (sdi_common.cpp) ----

using f64_array = py::array_t<double, 0>;  // no conversion: the caller's own array

// `obj` itself when it is a one-dimensional float64 ndarray.
std::optional<f64_array> f64_vector(py::handle obj);
// A new one-dimensional float64 array holding `v`.
f64_array new_f64(const std::vector<double>& v);
// `a * b`, natively for two float64 vectors of one length, else with numpy's broadcasting.
py::object multiply(py::handle a, py::handle b);
// Every element x becomes 0.98 when 0.98 < x (a NaN stays NaN), in a new float64 array of x's shape;
// a plain number gives a 0-d array. An empty input raises numpy's vectorize ValueError.
py::array_t<double> cap_098(py::handle x);

// ---- outliers (sdi_outliers.cpp) ----

// Row labels of the rows an isolation forest scores below the first qualifying histogram gap.
py::object find_outliers(py::object data);

// ---- sigmoid scoring (sdi_sigmoid.cpp) ----

py::object calculate_sigmoid(py::object alpha, py::object beta, py::object ip_val);
// (acc_alpha, acc_beta, cov_alpha, cov_beta) calibrated on the quantiles of "Accuracy" and "Coverage".
py::object alpha_beta_cal(py::object mode, py::object data_df);
// (confidence capped at 0.98, parameters used, coverage sigmoid, accuracy sigmoid or `accuracy` itself).
py::object scoring_model_sigmoid(py::object mode, py::object accuracy, py::object coverage,
                                 py::object sig_th_tuple);

// ---- penalties (sdi_penalty.cpp) ----

// (scores scaled in place by their penalty band factor, b, b / p_hat, list of factors).
py::object penalizing_scores(py::object p_hat, py::object tot_count, py::object scores, py::object mode);
// scores × min(SYLO_PERCEPTION, 1 / max(scores)); the array itself when its maximum is 0.
py::object apply_user_perception(py::object scores);

// ---- coverage imputation and inflation (sdi_coverage.cpp) ----

py::object compute_a(py::object b, py::object q);
py::object compute_a_b(py::object node_counts);
py::object bridge_scheme_imputation(py::object node_counts, py::object a1, py::object a2);
// (inflated coverage of actual_cov, the fitted inflation tree).
py::object inflate_coverage(py::object actual_cov, py::object imputed_cov, py::object mode);
// (inflated coverage, node scores, inflation tree used).
py::object compute_node_scores(py::object tot_count, py::object accuracy, py::object mode,
                               py::object pruned_nodes, py::object dtree_inflate);

// ---- whole-tree scorers (sdi_scoring.cpp) ----

// The 14 items of a classifier's node scores.
py::object get_classification_score(py::object clf, py::object mode, py::object local_g);
// The 13 items of a regressor's node scores.
py::object get_regression_score(py::object dtc, py::object mode, py::object local_g);
// [(score, count, confidence, coverage, node)] of one regressor node, numbers rounded to 2 decimals.
py::object get_regression_node_score(py::object prevnode, py::object value, py::object dtc,
                                     py::object sig_th_tuple, py::object dtree_inflate);

// ---- insight rules: rule extraction, rule text, aggregation (sdi_rules.cpp, sdi_text.cpp,
// sdi_aggregate.cpp) ----

// [(score, class index, class count, node total, confidence, coverage, prevnode)] per class of one
// classifier node; counts from the node's row normalised to its weighted sample count.
py::object get_node_score(py::object prevnode, py::object value, py::object clf, py::object sig_th_tuple,
                          py::object dtree_inflate);
// (rules_list, values_path): the conditions and value rows from the root to every node the root reaches.
py::object get_rules(py::object dtc, py::object feature_names, py::object min_confidence, py::object leaf_strength,
                     py::object knee_method, py::object is_clf, py::object sig_th_tuple, py::object rule_lime,
                     py::object dtree_inflate);
// (merged condition texts, feature parts in first-seen order, feature part -> first operator).
py::object refine_explanation(py::object explanation_list, py::object avoid_extreme_thresholds);
// One condition as an English-like clause.
py::object change_explanation(py::object explanation, py::object all_var_types);
// (positions dropped, kept insights, their scores, their classes).
py::object filter_duplicate_insights(py::object tree_idx, py::object insight_list, py::object score_list,
                                     py::object classes);
py::object build_insight_rule_regression(py::object rule, py::object X, py::object y, py::object scores,
                                         py::object score_idx);
// Positions just before the conditions of the predicted class after which its accuracy drops too much.
py::object fast_direction_violators(py::object rule_score, py::object rule_condition_scores);
py::object build_insight_rule(py::object rule, py::object X, py::object y, py::object scores, py::object score_idx);
py::object aggregate_text_columns(py::object expl_list);
py::object get_sentiment_string_from_val(py::object e_value);
py::object fix_text_cols(py::object type_of_text, py::object text_column, py::object op, py::object expln_value);
// The table of kept insights, sorted, with readable texts.
py::object aggregate_filter_sort_insights(py::object classes, py::object insight_list, py::object score_list,
                                          py::object tree_idxlist, py::object thresholds,
                                          py::object response_column_name, py::object all_var_types,
                                          py::object rule_lime, py::object clf);
// One score per insight on validation data, by its tree's sigmoid parameters or inflation tree.
py::object get_validation_scores(py::object uid, py::object mid, py::object tree_idx, py::object cov_list,
                                 py::object acc_list, py::object sig_th_tuple, py::object inflation_trees_path,
                                 py::object local_g);

// Binds the functions above into the module and puts the module's operations in their definition order.
void bind_insight_rules(py::module_& m);

}  // namespace qx::sdi
