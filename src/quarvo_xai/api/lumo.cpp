// Module `lumo`: the entry of the explanation engine and the fan-out of a request over its records.
#include "api/api.h"
#include "common/bind.h"
#include "common/pyops.h"
#include "frame/module.h"
#include "api/lumo_parallel.h"

#include <string>

namespace py = pybind11;

namespace qx::api {
// The module is looked up by its full dotted name on each call. This is how the engine functions
// in lumo_engine.cpp call one another: through this module's attributes rather than directly in
// C++, so rebinding an attribute from Python redirects that chain.
py::module_ lumo_module() { return loaded_module("quarvo_xai.lumo"); }
}  // namespace qx::api

QX_MODULE(lumo, m) {
    using namespace qx::api;
    m.attr("np") = py::module_::import("numpy");
    m.attr("traceback") = py::module_::import("traceback");
    py::module_ driver = py::module_::import("quarvo_xai.lumo_main");
    // The three driver functions are copied onto the module when it is imported. A missing name
    // raises ImportError worded as a failed `from quarvo_xai.lumo_main import`, so the module
    // itself fails to import.
    for (const char* name : {"get_random_train_data", "get_pdf_data", "get_lumo_explanations"}) {
        if (!py::hasattr(driver, name))
            throw py::import_error(std::string("cannot import name '") + name + "' from 'quarvo_xai.lumo_main'");
        m.attr(name) = driver.attr(name);
    }
    m.attr("DotDict") = py::module_::import("quarvo_xai.lumo_utils_explain").attr("DotDict");
    // This also imports lumo_main, which the driver loop above has already loaded.
    qx::api::bind_parallel_wrapper(m);

    qx::def(m, "get_explanations_all_records", get_explanations_all_records, qx::serialised, py::arg("train_data"),
            py::arg("outcome"), py::arg("mode"), py::arg("test_point"), py::arg("test_point_pred"),
            py::arg("raw_test_point"), py::arg("extra_info"));
    qx::def(m, "get_explainable_ai", get_explainable_ai, qx::serialised, py::arg("input_object"));
    qx::def(m, "get_explanation_bulk", get_explanation_bulk, qx::serialised, py::arg("train_data"), py::arg("outcome"),
            py::arg("mode"), py::arg("test_point"), py::arg("test_point_pred"), py::arg("raw_test_point"),
            py::arg("extra_info"));
}
