// The explanation driver module `lumo_main`: what its units share.
//
// Units: lumo_main.cpp (module body), lumo_main_histogram.cpp (the multinomial histogram and sampling
// inside its cells), lumo_main_samples.cpp (the request's sample sets, the random training subset, the
// perturbed set of a record, distance weighting). Every function here is the C++ body of the Python
// function of the same name.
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

}  // namespace qx::lm
