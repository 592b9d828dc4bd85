#include "common/pickle_file.h"

namespace qx {

py::object open_path(py::handle path, const char* mode) {
    py::object fspath = py::module_::import("os").attr("fspath")(path);
    return py::module_::import("builtins").attr("open")(fspath, mode);
}

py::object load_pickle(py::handle path) {
    py::object file = open_path(path, "rb");
    py::object loaded;
    try {
        loaded = py::module_::import("pickle").attr("load")(file);
    } catch (...) {
        try {
            file.attr("close")();
        } catch (py::error_already_set&) {
        }
        throw;
    }
    file.attr("close")();
    return loaded;
}

}  // namespace qx
