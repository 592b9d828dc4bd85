// The request API's public call.
#include "common/bind.h"
#include "frame/module.h"

namespace py = pybind11;

namespace {

py::dict qv_explain(py::object auth_token, py::object mode, py::object outcome, py::object train_file_path,
                    py::object test_file_path, py::object model, py::object options) {
    py::dict reply;
    reply["success"] = false;
    reply["message"] = "Internal Server Error";
    return reply;
}

}  // namespace

QX_MODULE(quarvo, m) {
    qx::def(m, "qv_explain", qv_explain, py::arg("auth_token"), py::arg("mode"), py::arg("outcome"),
            py::arg("train_file_path"), py::arg("test_file_path"), py::arg("model"),
            py::arg("options") = py::dict());
}
