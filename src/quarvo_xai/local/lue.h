// The local-explanation module `lumo_utils_explain`: what its units share.
//
// Units: lumo_utils_explain.cpp (module body), lue_dotdict.cpp (the attribute view of a configuration
// snapshot), lue_predict.cpp (model loading and predictions), lue_tree.cpp (explanation tree and its
// measures). Every function here is the C++ body of the Python function of the same name.
#pragma once

#include <pybind11/pybind11.h>

#include "common/pyops.h"

namespace qx::lue {

namespace py = pybind11;

// The module object (holder `g`, class `DotDict`, the names it imported), looked up at call time.
py::module_ module();

// --- lue_dotdict.cpp ---

// Creates the plain Python class `DotDict` for module `m`: attribute reads only, always true, None for
// an absent name, a bare AttributeError for an absent name starting with "__".
py::object make_dotdict_class(const py::module_& m);
// A new DotDict of `user_dict`, made by the module's own class.
py::object new_dotdict(py::handle user_dict);
// Replaces the module's holder `g` by a new DotDict of extra_info["g"] and returns it.
py::object set_holder(py::handle extra_info);

// --- lue_predict.cpp ---

py::object get_model_dictionary(py::object model_path);
py::object predict_results_from_service(py::object test_data, py::object outcome, py::object model_data,
                                        py::object extra_info, py::object proba);
py::object predict_sklearn(py::object test_data, py::object model, py::object outcome, py::object scaler_path,
                           py::object is_classification, py::object proba, py::object std_dev,
                           py::object stat_df, py::object cat_types, py::object radius_threshold,
                           py::object sampled_population, py::object deviation_threshold);

// --- lue_tree.cpp ---

// A raw record's value under a column label: label lookup only (a pandas Series through `.loc`, so an
// integer label never falls back to a position), anything else through item access.
py::object label_value(py::handle record, py::handle label);
py::object handle_empty_params_dict(py::object tunable_params_dict);
void prune_index(py::object inner_tree, py::object index);
py::object build_explanation_tree(py::object mode, py::object X, py::object y, py::object extra_info,
                                  py::object tunable_params_dict, py::object weights, py::object columns,
                                  py::object debug, py::object scaler);
py::dict get_feature_importance(py::object dtree, py::object rule_lime_dict);
py::int_ get_explanation_depth(py::object test_point, py::object dtree, py::object rule_lime_dict);

// --- lue_sampling.cpp: sampling around a test record, the labelled neighbourhood ---

py::object distribution_aware_local_sampling(py::object val, py::object distribution, py::object num_samples,
                                             py::object std_dev, py::object act_std, py::object alpha);
py::object generate_samples_around_test_split(py::object test_sample, py::object num_samples, py::object threshold,
                                              py::object scaler);
py::object generate_samples_around_test(py::object mode, py::object test_sample, py::object num_samples,
                                        py::object scaler_path, py::object numerical_perturb_range,
                                        py::object std_dev, py::object sampled_training_data,
                                        py::object cov_of_train);
py::tuple get_perturbed_points(py::object test_sample, py::object random_train_data, py::object model_data,
                               py::object extra_info, py::object tunable_params_dict, py::object predict_fn,
                               py::object debug, py::object mode, py::object cov_of_train);
void bind_sampling(py::module_& m);

// --- lue_paths.cpp, lue_text.cpp: decision paths, condition merging, completion, explanation text ---

}  // namespace qx::lue

#include <cstdint>
#include <vector>

namespace qx {
struct TreeArrays;
}

namespace qx::lue {

// Decision paths of rows through a tree, in CSR form: the node ids of row r are
// indices[indptr[r] .. indptr[r + 1]), root first. Checked against the tree when gathered.
struct DecisionPaths {
    std::vector<std::int64_t> indptr;   // rows + 1 offsets, non-decreasing, from 0
    std::vector<std::int64_t> indices;  // node ids, each within the tree
};

// The tree's own decision_path of the rows of X, gathered and checked.
DecisionPaths decision_paths(const TreeArrays& t, py::handle X);

// The leaves that the rows of a point matrix reach, in order of first reach.
struct LeafIndex {
    DecisionPaths paths;                            // every row's path
    std::vector<std::int64_t> leaves;               // leaf ids, in order of first reach
    std::vector<std::int64_t> first_row;            // per leaf: the first row that reaches it
    std::vector<std::vector<std::int64_t>> rows;    // per leaf: its rows, ascending
    std::vector<std::int64_t> path(std::size_t k) const;  // node path of leaf k (its first row's)
};

// The leaves of the rows of `combined_near_points`; a matrix of zero rows reaches none.
LeafIndex leaf_index(const TreeArrays& t, py::handle combined_near_points);

py::tuple get_decision_information(py::object test_sample, py::object dtree, py::object column_names,
                                   py::object global_info_dict, py::object scaler);
py::tuple get_all_tree_paths(py::object dtree, py::object combined_near_points);
py::dict modify_decision_information(py::object path_list, py::object path_dict, py::object global_info_dict);
py::tuple get_local_paths(py::object dtree, py::object node_index, py::object not_included_features,
                          py::object column_names, py::object mul_factor, py::object add_factor,
                          py::object global_info_dict);
py::tuple get_consistent_local_path_dict(py::object raw_test_sample, py::object local_path_list,
                                         py::object local_path_dict, py::object global_info_dict);
py::tuple handle_missing_explainers(py::object path_dict, py::object path_list, py::object raw_test_sample,
                                    py::object test_sample, py::object combined_near_points, py::object dtree,
                                    py::object column_names, py::object global_info_dict, py::object scaler,
                                    py::object feature_importance_before_pruning, py::object mode);
py::tuple find_if_text_column(py::object col, py::object text_columns);
py::str get_explanation_string(py::object raw_test_point, py::object path_list, py::object modified_path_dict,
                               py::object extra_info, py::object column_names, py::object feature_imp_dict,
                               py::object global_info_dict, py::object test_sample, py::object from_pdf);

// Binds the functions above into the module.
void bind_paths(py::module_& m);

}  // namespace qx::lue
