// The package entry `quarvo_xai`. It may run from a second loaded copy of this library (the installed
// __init__ file), so it only performs its three import steps and binds nothing of its own.
#include "frame/module.h"

namespace py = pybind11;

namespace {

// `from .<module> import <names...>` run in the namespace of `m`; returns the imported module.
py::object import_relative(py::module_& m, const char* module, py::tuple fromlist) {
    py::dict globals = m.attr("__dict__");
    PyObject* mod = PyImport_ImportModuleLevel(module, globals.ptr(), nullptr, fromlist.ptr(), 1);
    if (!mod) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(mod);
}

// Name `name` from `mod`, with the ImportError of a failed from-import.
py::object import_from(const py::object& mod, const char* name) {
    if (py::hasattr(mod, name)) return mod.attr(name);
    std::string modname = py::str(py::getattr(mod, "__name__", py::str("<unknown module name>")));
    // As the interpreter's from-import: a submodule imported before (by an earlier import of the package that
    // failed later on) is found in sys.modules though the new package object lacks the attribute.
    PyObject* sub = PyImport_GetModule(py::str(modname + "." + name).ptr());
    if (sub) return py::reinterpret_steal<py::object>(sub);
    if (PyErr_Occurred()) throw py::error_already_set();
    std::string text = "cannot import name '" + std::string(name) + "' from '" + modname + "'";
    if (py::hasattr(mod, "__file__")) text += " (" + py::str(mod.attr("__file__")).cast<std::string>() + ")";
    PyErr_SetImportError(py::str(text).ptr(), py::str(modname).ptr(),
                         py::hasattr(mod, "__file__") ? mod.attr("__file__").ptr() : Py_None);
    throw py::error_already_set();
}

void package_body(py::module_& m) {
    py::object lib = import_from(import_relative(m, "", py::make_tuple("libquarvoxai")), "libquarvoxai");
    m.attr("libquarvoxai") = lib;
    lib.attr("register_submodule_finder")();
    py::object quarvo = import_relative(m, "quarvo", py::make_tuple("qv_explain"));
    m.attr("qv_explain") = import_from(quarvo, "qv_explain");
}

}  // namespace

QX_MODULE(quarvo_xai, m) { package_body(m); }

// The interpreter may ask a package's __init__ file for either name.
extern "C" QX_EXPORT PyObject* PyInit___init__() __attribute__((alias("PyInit_quarvo_xai")));
