// The explanation driver module `lumo_main`: what its units share.
//
// Units: lumo_main.cpp (module body), lumo_main_histogram.cpp (the multinomial histogram and sampling
// inside its cells), lumo_main_samples.cpp (the request's sample sets, the random training subset, the
// perturbed set of a record, distance weighting), lumo_main_search.cpp (the proportion search and the
// per-record driver), lumo_main_presampled.cpp and lumo_main_parallel.cpp (the entries outside the
// request road). Every function here is the C++ body of the Python function of the same name.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

namespace qx::lm {

namespace py = pybind11;

// The module object, looked up at call time (the names it bound from lumo_utils_explain).
py::module_ module();

// --- lumo_main_histogram.cpp ---

py::tuple _get_outer_edges(py::object a, py::object range);
py::tuple numpy_histdd(py::object D, py::object bins, py::object sample);
py::tuple multinomial_histogram(py::object train_data, py::object bins_index);
py::list sample_points(py::object csr, py::object edges);
py::list sampling_from_multinomial_histogram(py::object csr_dict, py::object num_samples, py::object edges);

// Points drawn from a histogram: one row of `values` per point when every point has `dim` values
// (the usual case), and the points as the list of float64 arrays that the Python function returns.
struct SampledPoints {
    py::list points;
    std::vector<double> values;  // row-major, points x dim; empty when the points differ in length
    std::int64_t dim = -1;       // values per point; -1 when they differ
    // The points as one two-dimensional float64 array (a copy), or the list when they differ in length.
    py::object as_matrix() const;
};
SampledPoints sample_histogram(py::handle csr_dict, py::handle num_samples, py::handle edges);

void bind_histogram(py::module_& m);

// --- lumo_main_samples.cpp ---

py::list get_random_train_data(py::object train_data, py::object outcome, py::object extra_info);
void get_pdf_data(py::object g, py::object mode, py::object train_data, py::object outcome,
                  py::object tunable_params_dict, py::object model_data, py::object extra_info);
py::tuple get_N1_N2(py::object g, py::object mode, py::object train_data, py::object outcome,
                    py::object tunable_params_dict, py::object model_data, py::object debug, py::object extra_info);
void get_all_perturbed_points(py::object test_point, py::object min_model_data, py::object model_data,
                              py::object extra_info, py::object tunable_params_dict,
                              py::object predict_results_from_service, py::object mode, py::object cov_of_train);
py::object penalty_function(py::object test_point, py::object N1, py::object g);

void bind_sample_sets(py::module_& m);

// --- lumo_main_search.cpp ---
//
// The search and the driver find their collaborators through the module's attributes at call time (`np`,
// `DotDict`, `predict_results_from_service`, the module `explain`, `find_min_error`, `penalty_function`,
// `get_all_perturbed_points`), so replacing an attribute changes what the driver uses.

// One step of the search: (error, training subset, proportion, confidence, tree, debug list); a scan
// that raises leaves error +inf and no confidence or tree.
py::object find_min_error(py::object train_data, py::object outcome, py::object test_point, py::object model_data,
                          py::object mode, py::object extra_info, py::object predict_results_from_service,
                          py::object raw_test_point, py::object bbox_test_pt_prediction, py::object N1_data,
                          py::object N2_data, py::object N1_outcome, py::object N2_outcome, py::object cov_of_train,
                          py::object tunable_params_dict);
// One record: the search over the proportion grid, then the final explanation (its first four items).
py::object get_lumo_explanations(py::object train_data, py::object outcome, py::object mode, py::object test_point,
                                 py::object raw_test_point, py::object extra_info);
void bind_search(py::module_& m);

// Binds the entries of lumo_main_presampled.cpp and lumo_main_parallel.cpp (called once from the module
// body).
void bind_side(py::module_& m);

// --- lumo_main_presampled.cpp ---

// A headerless tab-separated data file with its column names read from a schema file (one name a line);
// the outcome column made text (is_clf true) or numbers rounded to 4 decimals.
py::object get_df_from_files(py::object data_file_path, py::object schema_path, py::object outcome,
                             py::object is_clf);
// pandas get_dummies of `df` on the columns `cat_cols`, prefixed with the column name and "_".
py::object create_dummy_train_features(py::object df, py::object cat_cols);
// Explains record `record_number` (1-based) of the raw `test_data` from the caller's labelled point sets
// N1, N2 and M1 (data frames holding the outcome column); returns the reply dictionary.
py::object get_explanations_pdf_api(py::object uid, py::object mode, py::object outcome, py::object N1,
                                    py::object N2, py::object M1, py::object test_data,
                                    py::object record_number, py::object scaler, py::object extra_info);

// --- lumo_main_parallel.cpp ---

// Worker entries: one unit of the explanation work from one packed argument tuple.
void get_parallel_error(py::object idx, py::object chunks, py::object args, py::object retlist);
py::object get_parallel_explanations_pool(py::object args);
void get_parallel_explanations(py::object rec_num, py::object chunks, py::object args, py::object retlist);
void bind_parallel(py::module_& m);

}  // namespace qx::lm
