#include "frame/pyclass.h"

namespace qx::detail {

namespace {

// The C API __init__: `impl` is the pybind11 function that binds the arguments and runs the body.
PyObject* init_trampoline(PyObject* impl, PyObject* args, PyObject* kwargs) {
    PyObject* result = PyObject_Call(impl, args, kwargs);
    if (!result) return nullptr;
    Py_DECREF(result);
    Py_RETURN_NONE;
}

// A method definition with its own docstring. The interpreter keeps a pointer to it for the life of
// the function, and classes are made once per process, so it is never freed.
struct InitDef {
    std::string doc;
    PyMethodDef def;
};

}  // namespace

void set_init(py::handle cls, py::cpp_function impl, std::string doc) {
    auto* record = new InitDef{std::move(doc), {}};
    record->def = {"__init__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(init_trampoline)),
                   METH_VARARGS | METH_KEYWORDS, record->doc.c_str()};
    auto fn = py::reinterpret_steal<py::object>(PyCFunction_NewEx(&record->def, impl.ptr(), nullptr));
    if (!fn) throw py::error_already_set();
    auto method = py::reinterpret_steal<py::object>(PyInstanceMethod_New(fn.ptr()));
    if (!method) throw py::error_already_set();
    py::setattr(cls, "__init__", method);
}

}  // namespace qx::detail
