#include "common/errors.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>

namespace qx {

namespace py = pybind11;

namespace {

// pybind11's array checks ("array is not writeable", "array has incorrect number of dimensions: 2;
// expected 1") as numpy words the same failure.
void set_array_error(const char* what) {
    long got = 0, expected = 0;
    if (std::strcmp(what, "array is not writeable") == 0) {
        PyErr_SetString(PyExc_ValueError, "assignment destination is read-only");
    } else if (std::sscanf(what, "array has incorrect number of dimensions: %ld; expected %ld", &got, &expected) == 2) {
        PyErr_SetString(PyExc_ValueError,
                        got < expected ? "object of too small depth for desired array" : "object too deep for desired array");
    } else {
        PyErr_SetString(PyExc_ValueError, what);
    }
}

// The Python exception for the exception being handled, as the error indicator.
void restore_as_python_error() {
    try {
        throw;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (const py::cast_error&) {
        PyErr_SetString(PyExc_TypeError, "a value of this type cannot be used here");
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::length_error&) {  // a container asked for more than it can ever hold
        PyErr_NoMemory();
    } catch (const std::out_of_range&) {
        PyErr_SetString(PyExc_IndexError, "index out of range");
    } catch (const std::domain_error& e) {
        set_array_error(e.what());
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "Caught an unknown exception!");
    }
}

}  // namespace

void raise_caught_exception() {
    restore_as_python_error();
    throw py::error_already_set();
}

void raise_from(PyObject* type, const std::string& message, const py::error_already_set& cause) {
    py::object raised = py::reinterpret_borrow<py::object>(type)(message);
    if (cause.trace()) PyException_SetTraceback(cause.value().ptr(), cause.trace().ptr());
    PyException_SetCause(raised.ptr(), cause.value().inc_ref().ptr());  // takes the reference
    PyErr_SetObject(type, raised.ptr());
    throw py::error_already_set();
}

void print_caught_exception() {
    restore_as_python_error();
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    // An error raised by library code alone has no traceback at all; the frame of the Python code that
    // called into the library stands in for the catching function's own frame, so a stack trace is printed.
    auto* frame = PyEval_GetFrame();
    if (!tb && frame) {
        PyErr_Restore(type, value, tb);
        PyTraceBack_Here(frame);
        PyErr_Fetch(&type, &value, &tb);
    }
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb) PyException_SetTraceback(value, tb);
    auto type_o = py::reinterpret_steal<py::object>(type);
    auto value_o = py::reinterpret_steal<py::object>(value);
    auto tb_o = tb ? py::reinterpret_steal<py::object>(tb) : py::none();
    py::module_::import("traceback").attr("print_exception")(type_o, value_o, tb_o);
}

}  // namespace qx
