// Module `quarvo`: the public call `qv_explain`, record numbers, data-file loading and the request dictionary.
#include "api/api.h"
#include "common/bind.h"
#include "common/pyops.h"
#include "frame/module.h"

namespace py = pybind11;

namespace {

// `from werkzeug import secure_filename`, or from werkzeug.utils where the package no longer exports it.
py::object import_secure_filename() {
    // The package top level is tried first. Any Python error from that import or attribute lookup
    // falls back to werkzeug.utils. If that fallback also fails, its error propagates and
    // importing `quarvo` fails.
    try {
        return py::module_::import("werkzeug").attr("secure_filename");
    } catch (py::error_already_set&) {
        return py::module_::import("werkzeug.utils").attr("secure_filename");
    }
}

}  // namespace

QX_MODULE(quarvo, m) {
    using namespace qx::api;
    m.attr("pd") = py::module_::import("pandas");
    m.attr("np") = py::module_::import("numpy");
    m.attr("re") = py::module_::import("re");
    m.attr("tr_api") = py::module_::import("quarvo_xai.transparency_api");
    m.attr("lumo") = py::module_::import("quarvo_xai.lumo");
    m.attr("traceback") = py::module_::import("traceback");
    m.attr("islice") = py::module_::import("itertools").attr("islice");
    m.attr("gbl") = py::module_::import("quarvo_xai.globals");
    // `g` is the value config_global_var returns, called once when `quarvo` is imported. `gbl`
    // must be bound first, since this line reads it back from the module.
    m.attr("g") = m.attr("gbl").attr("config_global_var")();
    m.attr("secure_filename") = import_secure_filename();

    qx::def(m, "get_extension", qx::files::get_extension, py::arg("filename"));
    qx::def(m, "get_records_list", get_records_list, py::arg("record_number"));
    // The readers are rebuilt from `quarvo` on every call, not captured when the module is built.
    // As a result, find_delimiter and get_df read with whatever module attributes (such as pd or
    // re) are bound at that moment.
    qx::def(
        m, "find_delimiter",
        [](py::object lst) { return qx::files::find_delimiter(readers_of(quarvo_module()), lst); },
        qx::serialised, py::arg("lst"));
    // The defaults make a bare get_df(uploaded_file) read with data_source "system", is_api False,
    // no ip_fname and full_path False. Each call goes through files::get_df with the module's
    // current readers.
    qx::def(
        m, "get_df",
        [](py::object uploaded_file, py::object data_source, py::object is_api, py::object ip_fname,
           py::object full_path) {
            return qx::files::get_df(readers_of(quarvo_module()), uploaded_file, data_source, is_api, ip_fname,
                                     full_path);
        },
        qx::serialised, py::arg("uploaded_file"), py::arg("data_source") = "system", py::arg("is_api") = false,
        py::arg("ip_fname") = py::none(), py::arg("full_path") = false);
    qx::def(m, "call_explainable_ai", call_explainable_ai, qx::serialised, py::arg("train_data"), py::arg("outcome"),
            py::arg("test_data"), py::arg("model"), py::arg("scaler"), py::arg("criterion"),
            py::arg("record_numbers"), py::arg("extra_info"));
    qx::def(m, "call_lumo_post", call_lumo_post, qx::serialised, py::arg("body"));
    // Six arguments are required. `options` defaults to a dict object made here, when the function
    // is bound, and the docstring is the text of QV_EXPLAIN_DOC.
    qx::def(m, "qv_explain", qv_explain, qx::serialised, py::arg("auth_token"), py::arg("mode"), py::arg("outcome"),
            py::arg("train_file_path"), py::arg("test_file_path"), py::arg("model"),
            py::arg("options") = py::dict(), py::doc(QV_EXPLAIN_DOC));
}
