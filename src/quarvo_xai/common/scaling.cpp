#include "common/scaling.h"

#include "common/pyops.h"

#include <pybind11/numpy.h>

#include <cmath>
#include <limits>
#include <string>

namespace qx {

namespace {

using f64_array = py::array_t<double, 0>;  // no forcecast: only arrays that already hold float64

// The parameters of a plain fitted StandardScaler; `usable` is false for anything else.
struct Standard {
    bool usable = false;
    bool named = false;       // fitted with feature names
    py::ssize_t width = 0;    // n_features_in_
    f64_array mean, scale;    // empty when with_mean / with_std is off
};

// A float64 vector of `width` finite entries (and no zero where `nonzero`): numpy's arithmetic with
// such a vector raises no floating-point warning but overflow, which the result shows.
bool float64_vector(const py::object& obj, py::ssize_t width, bool nonzero, f64_array& out) {
    if (!py::isinstance<py::array>(obj)) return false;
    auto a = py::reinterpret_borrow<py::array>(obj);
    if (a.ndim() != 1 || a.shape(0) != width || !a.dtype().equal(py::dtype::of<double>()) ||
        !(a.flags() & py::array::c_style))
        return false;
    out = py::reinterpret_borrow<f64_array>(a);
    const double* v = out.data();
    for (py::ssize_t j = 0; j < width; ++j)
        if (!std::isfinite(v[j]) || (nonzero && v[j] == 0)) return false;
    return true;
}

// "default" output for transform: the scaler's own set_output setting, else the global one.
bool default_output(const py::object& scaler, const py::object& config) {
    py::object own = py::getattr(scaler, "_sklearn_output_config", py::none());
    if (PyDict_Check(own.ptr()) && contains(own, py::str("transform")))
        return equals(own["transform"], "default");
    return !contains(config, py::str("transform_output")) || equals(config["transform_output"], "default");
}

Standard standard_scaler(const py::object& scaler, bool transform) {
    Standard s;
    py::module_ preprocessing = loaded_module("sklearn.preprocessing");
    if (!py::handle(reinterpret_cast<PyObject*>(Py_TYPE(scaler.ptr()))).is(preprocessing.attr("StandardScaler")))
        return s;
    py::object config = loaded_module("sklearn").attr("get_config")();
    if (contains(config, py::str("array_api_dispatch")) && truth(config["array_api_dispatch"])) return s;
    if (transform && !default_output(scaler, config)) return s;
    // copy=False changes the caller's array in place: left to the scaler
    py::object copy = py::getattr(scaler, "copy", py::none());
    if (!copy.is(py::bool_(true))) return s;
    py::object width = py::getattr(scaler, "n_features_in_", py::none());
    if (!PyLong_CheckExact(width.ptr())) return s;
    s.width = PyLong_AsSsize_t(width.ptr());
    if (s.width < 1) return s;
    const bool with_mean = truth(py::getattr(scaler, "with_mean", py::bool_(false)));
    const bool with_std = truth(py::getattr(scaler, "with_std", py::bool_(false)));
    if (with_mean && !float64_vector(py::getattr(scaler, "mean_", py::none()), s.width, false, s.mean)) return s;
    if (with_std && !float64_vector(py::getattr(scaler, "scale_", py::none()), s.width, true, s.scale)) return s;
    s.named = py::hasattr(scaler, "feature_names_in_");
    s.usable = true;
    return s;
}

// The float64 matrix scikit-learn's validation would produce from X, or None where it could differ:
// an ndarray of float64, a list that numpy reads as float64 rows, or a DataFrame whose values numpy
// reads as float64 (for transform, with str column names equal to the fitted ones).
py::object float64_matrix(const py::object& X, const Standard& s, bool transform, const py::object& scaler,
                          bool& warn) {
    py::module_ np = loaded_module("numpy");
    py::object a;
    warn = false;
    if (Py_TYPE(X.ptr()) == reinterpret_cast<PyTypeObject*>(py::detail::npy_api::get().PyArray_Type_)) {
        a = X;
        warn = transform && s.named;
    } else if (PyList_CheckExact(X.ptr())) {
        a = np.attr("asarray")(X);
        warn = transform && s.named;
    } else if (py::type::handle_of(X).is(loaded_module("pandas").attr("DataFrame"))) {
        // transform checks the names against the fitted ones; inverse_transform reads values only
        if (transform && !(s.named && same_names(X.attr("columns"), scaler.attr("feature_names_in_"))))
            return py::none();
        a = X.attr("to_numpy")();  // the values numpy's asarray reads, without its slower route
    } else {
        return py::none();
    }
    auto arr = py::reinterpret_borrow<py::array>(a);
    if (arr.ndim() != 2 || arr.shape(0) < 1 || arr.shape(1) != s.width || !arr.dtype().equal(py::dtype::of<double>()))
        return py::none();
    // infinities are refused by the scaler's validation (NaN passes through)
    auto values = py::reinterpret_borrow<f64_array>(arr);
    auto v = values.unchecked<2>();
    for (py::ssize_t i = 0; i < v.shape(0); ++i)
        for (py::ssize_t j = 0; j < v.shape(1); ++j)
            if (std::isinf(v(i, j))) return py::none();
    return a;
}

// A product or quotient of the nonzero `x` that may have underflowed (tiny or zero), which numpy
// reports where the caller's error handling asks for it.
inline bool tiny(double result, double x) {
    return result != 0 ? std::fabs(result) < std::numeric_limits<double>::min() : x != 0;
}

// A copy of X in scikit-learn's memory order (numpy's order 'K' when X is an array of its own, the
// fresh array when numpy just built it from a list), scaled column by column in place; None when a
// value overflowed (an infinity from finite values) or may have underflowed (`op` sets `unsafe`):
// numpy's error handling decides what those give.
template <class Op>
py::object scaled(const py::object& X, const py::object& matrix, const Op& op) {
    py::object out = matrix.is(X) || !PyList_CheckExact(X.ptr()) ? matrix.attr("copy")("K") : matrix;
    auto out_array = py::reinterpret_borrow<f64_array>(out);
    auto o = out_array.mutable_unchecked<2>();
    bool unsafe = false;
    for (py::ssize_t i = 0; i < o.shape(0); ++i)
        for (py::ssize_t j = 0; j < o.shape(1); ++j) {
            o(i, j) = op(o(i, j), j, unsafe);
            unsafe |= std::isinf(o(i, j));
        }
    if (unsafe) return py::none();
    return out;
}

py::object run(const py::object& scaler, const py::object& X, bool transform) {
    const char* method = transform ? "transform" : "inverse_transform";
    Standard s = standard_scaler(scaler, transform);
    if (!s.usable) return scaler.attr(method)(X);
    bool warn = false;
    py::object matrix = float64_matrix(X, s, transform, scaler, warn);
    if (matrix.is_none()) return scaler.attr(method)(X);
    const bool centre = s.mean.size() > 0, spread = s.scale.size() > 0;
    const double* mean = centre ? s.mean.data() : nullptr;
    const double* scale = spread ? s.scale.data() : nullptr;
    // the scaler's own steps and order: X -= mean_; X /= scale_, and back X *= scale_; X += mean_
    // (a difference or sum that is tiny is exact: no underflow)
    py::object out = transform ? scaled(X, matrix, [&](double x, py::ssize_t j, bool& unsafe) {
        if (centre) x -= mean[j];
        if (spread) {
            const double q = x / scale[j];
            unsafe |= tiny(q, x);
            x = q;
        }
        return x;
    })
                               : scaled(X, matrix, [&](double x, py::ssize_t j, bool& unsafe) {
        if (spread) {
            const double p = x * scale[j];
            unsafe |= tiny(p, x);
            x = p;
        }
        if (centre) x += mean[j];
        return x;
    });
    // an overflow or underflow: the scaler's own call gives its warnings (numpy's among them) in order
    if (out.is_none()) return scaler.attr(method)(X);
    if (warn) {
        const std::string text = "X does not have valid feature names, but " +
                                 py::cast<std::string>(py::type::handle_of(scaler).attr("__name__")) +
                                 " was fitted with feature names";
        if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) < 0) throw py::error_already_set();
    }
    return out;
}

}  // namespace

py::object scaler_transform(const py::object& scaler, const py::object& X) { return run(scaler, X, true); }

py::object scaler_inverse_transform(const py::object& scaler, const py::object& X) {
    return run(scaler, X, false);
}

namespace {

// A StandardScaler or a subclass of it. Only an object of a loaded sklearn.preprocessing can be one, so
// nothing is imported here.
bool is_standard_scaler(const py::object& scaler) {
    PyObject* loaded = PyImport_GetModule(py::str("sklearn.preprocessing").ptr());
    if (!loaded && PyErr_Occurred()) throw py::error_already_set();
    auto preprocessing = py::reinterpret_steal<py::object>(loaded);
    return preprocessing && py::isinstance(scaler, preprocessing.attr("StandardScaler"));
}

// One factor of a StandardScaler: its fitted attribute (`scale_`, `mean_`) when its transform took the
// step (`with_std`, `with_mean`), else the factor that undoes nothing, numpy's `fill` ("ones", "zeros")
// of its width.
py::object standard_factor(const py::object& scaler, const char* step, const char* fitted, const char* fill) {
    if (truth(scaler.attr(step))) return scaler.attr(fitted);
    return loaded_module("numpy").attr(fill)(scaler.attr("n_features_in_"));
}

}  // namespace

py::object scaler_scale(const py::object& scaler) {
    if (is_standard_scaler(scaler)) return standard_factor(scaler, "with_std", "scale_", "ones");
    return scaler.attr("scale_");
}

UnscaleFactors unscale_factors(const py::object& scaler) {
    if (is_standard_scaler(scaler))
        return {standard_factor(scaler, "with_std", "scale_", "ones"),
                standard_factor(scaler, "with_mean", "mean_", "zeros")};
    std::string lacking;
    for (const char* name : {"mean_", "scale_"})
        if (!py::hasattr(scaler, name)) lacking += lacking.empty() ? name : std::string(" and ") + name;
    if (!lacking.empty()) {
        const std::string kind = py::cast<std::string>(py::type::handle_of(scaler).attr("__name__"));
        const std::string text = kind + " has no " + lacking +
                                 ": values and thresholds are turned back into the features' units as "
                                 "x * scale_ + mean_, which a StandardScaler gives";
        throw py::attribute_error(text);
    }
    return {scaler.attr("scale_"), scaler.attr("mean_")};
}

}  // namespace qx
