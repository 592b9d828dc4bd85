#include "common/pickle_file.h"

namespace qx {

py::object open_path(py::handle path, const char* mode) {
    py::object fspath = py::module_::import("os").attr("fspath")(path);
    return py::module_::import("builtins").attr("open")(fspath, mode);
}

Closing::~Closing() {
    if (!file_) return;
    py::error_scope keep_error;
    PyObject* r = PyObject_CallMethod(file_.ptr(), method_, nullptr);
    if (r) Py_DECREF(r);
    else PyErr_Clear();
}

void Closing::close() {
    if (!file_) return;
    py::object file = std::move(file_);
    file.attr(method_)();
}

py::object load_pickle(py::handle path) {
    py::object file = open_path(path, "rb");
    Closing closing(file);
    return py::module_::import("pickle").attr("load")(file);
}

void dump_pickle(py::handle pickle, py::handle obj, py::handle path) {
    py::object file = open_path(path, "wb");
    Closing closing(file);
    pickle.attr("dump")(obj, file);
    closing.close();
}

}  // namespace qx
