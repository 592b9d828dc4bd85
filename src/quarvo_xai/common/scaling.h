// transform and inverse_transform of a fitted StandardScaler computed natively, for the small float64
// matrices the explanation search passes many times: scikit-learn's own calls spend most of their time
// validating the input. Only inputs and scalers whose validation cannot change the result are served
// here; every other call (another scaler, copy=False, a configured output container, a dtype other
// than float64, infinities, a wrong width, unexpected column names, non-finite or zero parameters, a
// value that overflows or may underflow) goes to the scaler's own method.
#pragma once

#include <pybind11/pybind11.h>

namespace qx {

namespace py = pybind11;

// scaler.transform(X)
py::object scaler_transform(const py::object& scaler, const py::object& X);

// scaler.inverse_transform(X)
py::object scaler_inverse_transform(const py::object& scaler, const py::object& X);

}  // namespace qx
