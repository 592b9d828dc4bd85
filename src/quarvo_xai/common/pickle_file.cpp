#include "common/pickle_file.h"

namespace qx {

py::object load_pickle(py::handle path) {
    py::object file = py::module_::import("builtins").attr("open")(path, "rb");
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
