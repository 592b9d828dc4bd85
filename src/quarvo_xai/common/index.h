// numpy's rules for an index that a caller supplies into a one-dimensional array, and the Python
// exceptions that have no pybind11 counterpart.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

namespace qx {

namespace py = pybind11;

// i into an axis of `size` elements: a negative i counts from the end; out of range raises numpy's
// IndexError ("index 7 is out of bounds for axis 0 with size 5").
std::int64_t wrap_index(std::int64_t i, std::int64_t size);

// The same for a Python object: anything with __index__ (int, numpy integer, bool); anything else raises
// numpy's IndexError for an invalid index.
std::int64_t np_index(py::handle index, std::int64_t size);

// operator.index(obj) as a C++ integer: TypeError for what is no integer ("'float' object cannot be
// interpreted as an integer"), OverflowError for an integer past 64 bits, as the interpreter words them.
std::int64_t as_int64(py::handle obj);

// numpy's IndexError for position `index` of an axis of `size` elements
// ("index 5 is out of bounds for axis 0 with size 5").
[[noreturn]] void raise_out_of_bounds(std::int64_t index, std::int64_t size, int axis = 0);

// Raise a Python exception of a type pybind11 does not name (ZeroDivisionError, RecursionError, ...).
[[noreturn]] void raise(PyObject* type, const char* message);

}  // namespace qx
