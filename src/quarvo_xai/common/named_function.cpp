#include "common/named_function.h"

#include <string>

namespace qx {

namespace {

// Name of the carrier's attribute that holds the forwarded-to function.
constexpr const char* kTarget = "target";

// The method definition of one function, with the texts it points to. Kept alive by the carrier (in a
// capsule), which the function holds as its __self__.
struct NamedDef {
    std::string name;
    std::string doc;
    PyMethodDef def;
};

PyObject* forward(PyObject* carrier, PyObject* args, PyObject* kwargs) {
    PyObject* dict = PyModule_GetDict(carrier);  // borrowed
    PyObject* target = dict ? PyDict_GetItemString(dict, kTarget) : nullptr;
    if (!target) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "forwarded function is missing");
        return nullptr;
    }
    Py_INCREF(target);  // held across a call that may replace the carrier's entry
    PyObject* result = PyObject_Call(target, args, kwargs);
    Py_DECREF(target);
    return result;
}

}  // namespace

py::object pickle_by_name(py::module_& m, const char* name) {
    py::object target = m.attr(name);
    py::str module_name = m.attr("__name__");
    // The docstring that carries the text signature: "name(x, y=1)\n--\n\n" and the doc itself.
    std::string doc;
    py::object signature = py::getattr(target, "__text_signature__", py::none());
    if (!signature.is_none()) doc = name + py::cast<std::string>(signature) + "\n--\n\n";
    py::object text = target.attr("__doc__");
    if (!text.is_none()) doc += py::cast<std::string>(text);

    auto* record = new NamedDef{name, std::move(doc), {}};
    py::capsule keep(record, [](void* p) { delete static_cast<NamedDef*>(p); });
    record->def = {record->name.c_str(), reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(forward)),
                   METH_VARARGS | METH_KEYWORDS, record->doc.empty() ? nullptr : record->doc.c_str()};

    auto carrier = py::reinterpret_steal<py::object>(PyModule_NewObject(module_name.ptr()));
    if (!carrier) throw py::error_already_set();
    carrier.attr(kTarget) = target;
    carrier.attr("definition") = keep;

    auto fn = py::reinterpret_steal<py::object>(PyCFunction_NewEx(&record->def, carrier.ptr(), module_name.ptr()));
    if (!fn) throw py::error_already_set();
    m.add_object(name, fn, true);
    return fn;
}

}  // namespace qx
