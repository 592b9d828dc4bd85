// Small Python-level operations that several modules need with the interpreter's exact behaviour.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <vector>

namespace qx {

namespace py = pybind11;

// `a, b, ... = obj` for n targets: the items of any iterable, or ValueError with CPython's texts
// ("not enough values to unpack (expected 4, got 3)", "too many values to unpack (expected 4)").
std::vector<py::object> unpack(py::handle obj, std::size_t n);

// `base ** exp` (numpy arrays and scalars keep numpy's own power).
py::object power(py::handle base, py::handle exp);

// `a == b` as an `if` tests it.
bool equals(py::handle a, const char* text);

// A sys.modules entry, imported when absent.
py::module_ loaded_module(const char* name);

}  // namespace qx
