/*
 * Implements the helpers that pyops.h declares directly over the CPython C API. Each C-API
 * failure, a negative or null return, is raised as the pending Python exception through
 * py::error_already_set. loaded_module consults the lookup hook that set_own_module_lookup stores
 * before it falls back to sys.modules. float64_rows reads numpy's array structs directly, so it
 * handles only the plain cases and returns None for the rest.
 */
#include "common/pyops.h"

#include <pybind11/numpy.h>

#include <cstring>
#include <string>

namespace qx {

// The separator depends on the index: nothing before the first part, " and " before the last, ", "
// before the others. So {"a","b","c"} gives "a, b and c", and an empty vector gives "".
std::string joined(const std::vector<std::string>& parts) {
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i)
        text += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
    return text;
}

std::vector<py::object> unpack(py::handle obj, std::size_t n) {
    std::vector<py::object> out;
    out.reserve(n);
    py::iterator it = py::iter(obj);
    for (; it != py::iterator::sentinel(); ++it) {
        // The check comes before the push, so an (n+1)th item raises at once and an endless
        // iterator is never drained.
        if (out.size() == n)
            throw py::value_error("too many values to unpack (expected " + std::to_string(n) + ")");
        out.push_back(py::reinterpret_borrow<py::object>(*it));
    }
    if (out.size() < n)
        throw py::value_error("not enough values to unpack (expected " + std::to_string(n) + ", got " +
                              std::to_string(out.size()) + ")");
    return out;
}

py::object power(py::handle base, py::handle exp) {
    // Passing Py_None as the third argument makes this the two-argument power, not pow's modular
    // form.
    PyObject* r = PyNumber_Power(base.ptr(), exp.ptr(), Py_None);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

bool equals(py::handle a, const char* text) {
    return a.equal(py::str(text));
}

// Takes ownership of a new reference; a null pointer means the call that returned it has already
// set an exception.
py::object steal(PyObject* obj) {
    if (!obj) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(obj);
}

bool truth(py::handle obj) {
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

bool contains(py::handle container, py::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

bool compare(py::handle a, py::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

void set_item(py::handle container, py::handle key, py::handle value) {
    if (PyObject_SetItem(container.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

char array_kind(py::handle obj) {
    if (!py::isinstance<py::array>(obj)) return 0;
    return py::reinterpret_borrow<py::array>(obj).dtype().kind();
}

py::object float64_rows(py::handle points) {
    // Only an exact, non-empty list qualifies; an empty list or a list subclass gives None.
    if (!PyList_CheckExact(points.ptr()) || PyList_GET_SIZE(points.ptr()) == 0) return py::none();
    const py::ssize_t n = PyList_GET_SIZE(points.ptr());
    const auto& api = py::detail::npy_api::get();
    auto* ndarray = reinterpret_cast<PyTypeObject*>(api.PyArray_Type_);
    const py::dtype float64 = py::dtype::of<double>();
    py::ssize_t width = -1;
    for (py::ssize_t i = 0; i < n; ++i) {
        PyObject* row = PyList_GET_ITEM(points.ptr(), i);
        // Compares the exact type, so an ndarray subclass as a row gives None.
        if (Py_TYPE(row) != ndarray) return py::none();
        const auto* a = py::detail::array_proxy(row);
        if (a->nd != 1 || !api.PyArray_EquivTypes_(a->descr, float64.ptr())) return py::none();
        // The first row fixes the width; for example, rows of lengths 3, 3 and 2 return None at
        // the third row.
        if (width < 0) width = a->dimensions[0];
        if (a->dimensions[0] != width) return py::none();
    }
    py::array_t<double> matrix({n, width});
    double* out = matrix.mutable_data();
    for (py::ssize_t i = 0; i < n; ++i) {
        const auto* a = py::detail::array_proxy(PyList_GET_ITEM(points.ptr(), i));
        // Reads through the stride so that strided 1-D views, such as a column slice, copy their
        // values correctly.
        const py::ssize_t stride = a->strides[0];
        for (py::ssize_t j = 0; j < width; ++j)
            std::memcpy(out + i * width + j, a->data + j * stride, sizeof(double));
    }
    return std::move(matrix);
}

bool same_names(const py::object& columns, const py::object& fitted) {
    const std::size_t n = py::len(fitted);
    if (py::len(columns) != n) return false;
    py::list names(columns.attr("tolist")());  // an index lists its labels faster than it iterates them
    py::list wanted(fitted);
    for (std::size_t i = 0; i < n; ++i) {
        // Both sides must be exact str; a str subclass or a non-str label makes the names differ.
        if (!PyUnicode_CheckExact(names[i].ptr()) || !PyUnicode_CheckExact(wanted[i].ptr())) return false;
        if (!names[i].equal(wanted[i])) return false;
    }
    return true;
}

py::object to_float(py::handle value) { return steal(PyNumber_Float(value.ptr())); }

namespace {
OwnModuleLookup own_module_lookup = nullptr;  // set as the image loads, before any module is made
}  // namespace

void set_own_module_lookup(OwnModuleLookup lookup) { own_module_lookup = lookup; }

py::module_ loaded_module(const char* name) {
    // The prefix test also matches "quarvo_xai.<module>"; a nullptr from the lookup falls through
    // to sys.modules.
    if (own_module_lookup && std::strncmp(name, "quarvo_xai", 10) == 0) {
        if (PyObject* held = own_module_lookup(name)) return py::reinterpret_steal<py::module_>(held);
    }
    PyObject* m = PyImport_GetModule(py::str(name).ptr());
    // PyImport_GetModule returns a new reference, or null; null with no error set means absent, so
    // the module is imported.
    if (m) return py::reinterpret_steal<py::module_>(m);
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::module_::import(name);
}

}  // namespace qx
