// apply and predict of a fitted decision tree walked natively, for the small inputs the explanation
// search passes many times: scikit-learn's own calls spend most of their time validating the input.
// The walk serves only inputs whose validation cannot change the result, and calls the tree's own
// method for every other input.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

namespace qx {

namespace py = pybind11;

// dtree.apply(X): the leaf id of every row (an intp array).
py::object tree_apply(const py::object& dtree, const py::object& X);

// dtree.predict(X): the class label or value of every row.
py::object tree_predict(const py::object& dtree, const py::object& X);

// (dtree.apply(X), dtree.predict(X)) from one walk.
std::pair<py::object, py::object> tree_apply_predict(const py::object& dtree, const py::object& X);

// dtree.apply(X) into `leaves` and the indices of dtree.decision_path(X) (every row's nodes, root to
// leaf) into `nodes`, from one walk; false, with neither set, where the tree's own calls are needed.
bool tree_decision_paths(const py::object& dtree, const py::object& X, py::object& leaves, py::object& nodes);

}  // namespace qx
