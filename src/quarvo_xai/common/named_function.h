// Module functions that pickle by their qualified name, so that a process pool can send them to its
// workers.
//
// pickle saves a built-in function by reference (module and name) only when its __self__ is a module. A
// function bound with qx::def has pybind11's function record as its __self__ and that record's type in
// its __qualname__; it does not pickle at all before pybind11 3.
//
//   qx::def(m, "get_parallel_error", get_parallel_error, py::arg("idx"), ...);
//   qx::pickle_by_name(m, "get_parallel_error");
#pragma once

#include <pybind11/pybind11.h>

namespace qx {

namespace py = pybind11;

// Replaces the module attribute `name` (a function bound with qx::def) by a built-in function of the same
// name, docstring and text signature whose __module__ is the module's name and whose __qualname__ is
// `name`. It forwards every call, arguments as given, to the function it replaces; its __self__ is a
// private module object that carries that function. Returns the new function.
py::object pickle_by_name(py::module_& m, const char* name);

}  // namespace qx
