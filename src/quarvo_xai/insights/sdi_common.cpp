/*
 * Gives access to the loaded Python module and its `g` settings, and works on one-dimensional
 * f64_array values elementwise in C++, handing other inputs back to Python's own operators.
 */
#include "common/pyops.h"
#include "insights/sdi.h"

namespace qx::sdi {

py::module_ module() { return loaded_module("quarvo_xai.sylo_data_insights"); }

// Looks the setting up on `g` at each call, so a change made from Python is seen at once.
py::object conf(const char* name) { return module().attr("g").attr(name); }

bool conf_on(const char* name) { return py::bool_(conf(name)); }

std::optional<f64_array> f64_vector(py::handle obj) {
    if (!py::isinstance<f64_array>(obj)) return std::nullopt;
    auto a = py::reinterpret_borrow<f64_array>(obj);
    if (a.ndim() != 1) return std::nullopt;
    return a;
}

f64_array new_f64(const std::vector<double>& v) {
    f64_array out(static_cast<py::ssize_t>(v.size()));
    std::copy(v.begin(), v.end(), out.mutable_data());
    return out;
}

py::object multiply(py::handle a, py::handle b) {
    auto x = f64_vector(a), y = f64_vector(b);
    // Anything but two one-dimensional f64_array inputs of equal length goes to Python's `*`,
    // which keeps broadcasting and its errors.
    if (!x || !y || x->shape(0) != y->shape(0)) return a * b;
    auto u = x->unchecked<1>();
    auto w = y->unchecked<1>();
    std::vector<double> out(static_cast<std::size_t>(u.shape(0)));
    for (py::ssize_t i = 0; i < u.shape(0); ++i) out[i] = u(i) * w(i);
    return new_f64(out);
}

// Caps each value at 0.98 and keeps the input's shape: for example, 1.2 becomes 0.98 and 0.5 stays
// 0.5.
py::array_t<double> cap_098(py::handle x) {
    py::array_t<double, py::array::c_style | py::array::forcecast> in(py::reinterpret_borrow<py::object>(x));
    if (in.size() == 0)
        throw py::value_error("cannot call `vectorize` on size 0 inputs unless `otypes` is set");
    std::vector<py::ssize_t> shape(in.shape(), in.shape() + in.ndim());
    py::array_t<double> out(shape);
    const double* s = in.data();
    double* d = out.mutable_data();
    // NaN stays NaN, since `0.98 < NaN` is false.
    for (py::ssize_t i = 0; i < in.size(); ++i) d[i] = 0.98 < s[i] ? 0.98 : s[i];
    return out;
}

}  // namespace qx::sdi
