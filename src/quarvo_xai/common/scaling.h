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

// The per-feature factors that turn a scaled value x of feature f back into the feature's own units,
// x * scale[f] + mean[f], the way the scaler's own transform went: a StandardScaler (or a subclass)
// that was not centred (with_mean=False) gives mean 0, one that was not scaled (with_std=False) scale 1,
// and otherwise its `mean_` and `scale_` as they are. Any other scaler gives its `mean_` and `scale_`;
// one that lacks either raises AttributeError naming what it lacks (a MinMaxScaler has no `mean_`).
struct UnscaleFactors {
    py::object scale, mean;
};
UnscaleFactors unscale_factors(const py::object& scaler);

// The scale alone, by the same rule: ones for a StandardScaler that was not scaled, else `scale_`.
py::object scaler_scale(const py::object& scaler);

}  // namespace qx
