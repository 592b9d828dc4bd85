// Module `lumo_explain`: the rebuild of an explanation from per-feature rule texts (unit
// lumo_explain_lime.cpp).
#pragma once

#include <pybind11/pybind11.h>

namespace qx::lex {

namespace py = pybind11;

// Binds get_lime_explanations into module `lumo_explain` (called once from the module body).
void bind_lime(py::module_& m);

// The explanation text for the rule texts explanation_dict[f][0] ("f <= 3.0", "1.0 < f <= 2.0") of the
// features of feature_imp_dict, most important first: each rule becomes one or two path conditions,
// which lumo_utils_explain merges and renders. `uid` is not read.
py::object get_lime_explanations(py::object uid, py::object raw_test_point, py::object column_names,
                                 py::object feature_imp_dict, py::object global_info_dict, py::object test_sample,
                                 py::object explanation_dict, py::object extra_info);

}  // namespace qx::lex
