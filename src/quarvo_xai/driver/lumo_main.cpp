// Module `lumo_main`: the explanation driver (sample sets, the proportion search, per-record driver).
#include "common/bind.h"
#include "driver/lumo_main.h"
#include "frame/module.h"

namespace py = pybind11;

// Sets the module attributes the driver's functions look up at call time (np, pd, the
// lumo_utils_explain helpers, explain) before the functions are bound.
QX_MODULE(lumo_main, m) {
    m.attr("np") = py::module_::import("numpy");
    m.attr("operator") = py::module_::import("operator");
    m.attr("traceback") = py::module_::import("traceback");
    m.attr("pd") = py::module_::import("pandas");
    m.attr("pickle") = py::module_::import("pickle");
    py::module_ lue = py::module_::import("quarvo_xai.lumo_utils_explain");
    for (const char* name : {"get_perturbed_points", "DotDict", "get_model_dictionary", "predict_results_from_service"})
        m.attr(name) = lue.attr(name);
    m.attr("explain") = py::module_::import("quarvo_xai.lumo_explain");
    py::module_ warnings = py::module_::import("warnings");
    m.attr("warnings") = warnings;
    // The warnings filter is process-wide: importing this module hides every DeprecationWarning
    // from then on.
    warnings.attr("filterwarnings")("ignore", py::arg("category") = py::module_::import("builtins").attr("DeprecationWarning"));
    m.attr("FORK_ERROR_TIMEOUT") = 1;
    m.attr("FORK_EXPL_TIMEOUT") = 20;

    qx::lm::bind_sample_sets(m);
    qx::lm::bind_search(m);
    qx::lm::bind_side(m);
}
