// The explanation-driver module `lumo_main`: what its units share.
//
// Module state lives in the module object: the names it imported (`np`, `pd`, `DotDict`,
// `predict_results_from_service`, the module `explain`, ...). Its functions find one another and their
// collaborators through these attributes at call time, so replacing an attribute changes what the
// callers use.
#pragma once

#include <pybind11/pybind11.h>

namespace qx::lumo_main {

namespace py = pybind11;

// The module object (from sys.modules).
py::module_ module();

// --- lumo_main_search.cpp: the proportion search and the per-record driver ---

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
