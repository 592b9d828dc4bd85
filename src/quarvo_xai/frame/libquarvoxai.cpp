// The loader module: a meta-path finder that serves every module under the package prefix from this
// library file and the function that installs it. Its body also makes the engine lock
// (common/engine_lock.h), so that the fork handler is in place before any call, and holds the cache of the objects
// read from model files that joblib wrote (common/pickle_file.h), which every module's loads share.
#include "common/bind.h"
#include "common/engine_lock.h"
#include "frame/module.h"
#include "frame/pyclass.h"

namespace py = pybind11;

namespace {

const char* const FINDER = "SubmoduleMetaPathFinder";

// The extension loader on this library for `fullname` when it starts with the finder's prefix, else None.
py::object loader_for(const py::module_& lib, const py::object& self, const py::object& fullname) {
    if (!py::bool_(fullname.attr("startswith")(self.attr("name_filter")))) return py::none();
    return py::module_::import("importlib.machinery").attr("ExtensionFileLoader")(fullname, lib.attr("__file__"));
}

}  // namespace

QX_MODULE(libquarvoxai, m) {
    m.attr("sys") = py::module_::import("sys");
    m.attr("importlib") = py::module_::import("importlib");
    m.attr("abc") = py::module_::import("importlib.abc");
    qx::engine_lock();
    m.attr("_model_files") = py::dict();

    py::object base = m.attr("abc").attr("MetaPathFinder");
    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = FINDER;
    py::object cls = py::type::of(base)(FINDER, py::make_tuple(base), ns);

    qx::def_init(cls,
                 [](py::object self, py::object name_filter) {
                     py::module_::import("importlib.abc").attr("MetaPathFinder").attr("__init__")(self);
                     self.attr("name_filter") = name_filter;
                 },
                 py::arg("self"), py::arg("name_filter"));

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
