// Where C++ exceptions become Python exceptions.
//
// The catch points (the places that swallow an exception, print its traceback and hand back a sentinel):
//   try { ... } catch (...) { qx::print_caught_exception(); return sentinel; }
//
// Every bound function (qx::def, qx::def_method, qx::def_init) passes what escapes it through
// raise_caught_exception, so that no C++ library text ("std::bad_alloc", "vector::_M_fill_insert", "array
// is not writeable", "Unable to cast ...") reaches a caller.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <string>
#include <type_traits>

namespace qx {

namespace py = pybind11;

// Call only inside a catch block. Turns the exception being handled into its Python exception (a C++
// exception becomes the error pybind11 would raise for it) and prints it with
// traceback.print_exception(type, value, tb) to standard error. An exception that is not an
// Exception (KeyboardInterrupt, SystemExit) is raised again instead.
void print_caught_exception();

// Call only inside a catch block. Raises the exception being handled as a Python exception
// (py::error_already_set): a Python error as it is; a C++ one as the exception Python gives for the same
// failure: MemoryError for a failed or oversized allocation, IndexError for a range check, ValueError
// ("assignment destination is read-only") for a write into a read-only array, TypeError for a value of a
// type that a conversion cannot take.
[[noreturn]] void raise_caught_exception();

// `raise type(message) from cause`: raises a new exception of `type` whose __cause__ is the Python error
// `cause`, with the cause's traceback kept, so that a printed traceback shows both.
[[noreturn]] void raise_from(PyObject* type, const std::string& message, const py::error_already_set& cause);

// What `call` returns, or a value-initialised result (nothing, for a call that returns nothing) where it raises an
// exception of the interpreter's Exception family or a C++ one: for a step that the caller's model or data may leave
// without an answer (the model's evidence, a cause that cannot be built or printed), which then tells nothing.
// KeyboardInterrupt and SystemExit pass.
template <typename Call>
auto or_nothing(Call&& call) -> decltype(call()) {
    try {
        return call();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    } catch (std::exception&) {
        PyErr_Clear();  // a failed conversion can leave its Python error set
    }
    if constexpr (!std::is_void_v<decltype(call())>) return {};
}

}  // namespace qx
