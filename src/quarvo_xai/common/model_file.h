// What the caller's model and scaler files hold: the object read from one, refused where it cannot serve as what the
// file is named for (a bundle of the model and the scaler, a list, a data frame), in the caller's terms.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace qx {

namespace py = pybind11;

// What `obj` is, as a cause names it: "a dict with keys 'model' and 'scaler'", "a list of one
// RandomForestClassifier", "a tuple of two: RandomForestClassifier and StandardScaler", "a DataFrame of 320 rows and
// 5 columns", "an object of type str".
std::string object_shown(py::handle obj);

// `loaded`, the object read from the model file at `path`, where it has predict. Otherwise ValueError naming the
// file, what it holds, and to save the fitted model alone in it and its scaler in a file of its own.
py::object as_model(py::handle path, py::object loaded);

// `loaded`, the object read from the scaler file at `path`, where it has transform and inverse_transform, which the
// request's scaling calls. Otherwise ValueError naming the file, what it holds, and to save the fitted scaler alone in
// a file of its own, named by options["scaler"].
py::object as_scaler(py::handle path, py::object loaded);

}  // namespace qx
