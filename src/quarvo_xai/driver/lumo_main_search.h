// The proportion search and the per-record driver of module `lumo_main` (unit lumo_main_search.cpp).
//
// They find their collaborators through the module's attributes at call time (`np`, `DotDict`,
// `predict_results_from_service`, the module `explain`, `find_min_error`, `penalty_function`,
// `get_all_perturbed_points`), so replacing an attribute changes what the driver uses.
#pragma once

#include <pybind11/pybind11.h>

namespace qx::lumo_main {

namespace py = pybind11;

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

}  // namespace qx::lumo_main
