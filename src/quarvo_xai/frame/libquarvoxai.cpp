// The loader module: a meta-path finder that serves every module under the package prefix from this
// library file, and the function that installs it.
#include "common/bind.h"
#include "frame/module.h"

namespace py = pybind11;

namespace {

const char* const FINDER = "SubmoduleMetaPathFinder";

// SubmoduleMetaPathFinder.__init__(self, name_filter), written with the C API: pybind11 would take a
// function named __init__ for a constructor of one of its own classes.
PyObject* finder_init(PyObject*, PyObject* args, PyObject* kwargs) {
    try {
        qx::Signature sig{"__init__", std::string(FINDER) + ".__init__", {{"self", {}}, {"name_filter", {}}}};
        auto bound = sig.bind(py::reinterpret_borrow<py::args>(args),
                              kwargs ? py::reinterpret_borrow<py::kwargs>(kwargs) : py::kwargs());
        py::module_::import("importlib.abc").attr("MetaPathFinder").attr("__init__")(bound[0]);
        bound[0].attr("name_filter") = bound[1];
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    } catch (py::builtin_exception& e) {
        e.set_error();
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyMethodDef finder_init_def = {"__init__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(finder_init)),
                               METH_VARARGS | METH_KEYWORDS,
                               "__init__($self, name_filter)\n--\n\n"};

// The extension loader on this library for `fullname` when it starts with the finder's prefix, else None.
py::object loader_for(const py::module_& lib, const py::object& self, const py::object& fullname) {
    if (!py::cast<bool>(fullname.attr("startswith")(self.attr("name_filter")))) return py::none();
    return py::module_::import("importlib.machinery").attr("ExtensionFileLoader")(fullname, lib.attr("__file__"));
}

}  // namespace

QX_MODULE(libquarvoxai, m) {
    m.attr("sys") = py::module_::import("sys");
    m.attr("importlib") = py::module_::import("importlib");
    m.attr("abc") = py::module_::import("importlib.abc");

    py::object base = m.attr("abc").attr("MetaPathFinder");
    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = FINDER;
    py::object cls = py::type::of(base)(FINDER, py::make_tuple(base), ns);

    py::object init = py::reinterpret_steal<py::object>(PyCFunction_NewEx(&finder_init_def, nullptr, nullptr));
    if (!init) throw py::error_already_set();
    py::object init_method = py::reinterpret_steal<py::object>(PyInstanceMethod_New(init.ptr()));
    if (!init_method) throw py::error_already_set();
    py::setattr(cls, "__init__", init_method);

    py::module_ lib = m;
    qx::def_method(cls, "find_module",
                   [lib](py::object self, py::object fullname, py::object) { return loader_for(lib, self, fullname); },
                   py::arg("self"), py::arg("fullname"), py::arg("path"));
    // Python 3.12 asks only find_spec, and 3.10/3.11 warn for a finder without it: the same loader,
    // wrapped in the spec the import system would build from it.
    qx::def_method(cls, "find_spec",
                   [lib](py::object self, py::object fullname, py::object, py::object) -> py::object {
                       py::object loader = loader_for(lib, self, fullname);
                       if (loader.is_none()) return loader;
                       return py::module_::import("importlib.util").attr("spec_from_loader")(fullname, loader);
                   },
                   py::arg("self"), py::arg("fullname"), py::arg("path"), py::arg("target") = py::none());
    m.attr(FINDER) = cls;

    qx::def(m, "register_submodule_finder", [lib]() {
        py::object finder = lib.attr(FINDER)("quarvo_xai.");
        lib.attr("sys").attr("meta_path").attr("append")(finder);
    });
}
