// The one helper of the catch points: the places that swallow an exception, print its traceback and
// hand back a sentinel instead of raising.
//
//   try { ... } catch (...) { qx::print_caught_exception(); return sentinel; }
#pragma once

#include <pybind11/pybind11.h>

namespace qx {

// Call only inside a catch block. Turns the exception being handled into its Python exception (a C++
// exception becomes the error pybind11 would raise for it) and prints it with
// traceback.print_exception(type, value, tb) to standard error. An exception that is not an
// Exception (KeyboardInterrupt, SystemExit) is raised again instead.
void print_caught_exception();

}  // namespace qx
