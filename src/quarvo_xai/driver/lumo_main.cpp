// Module `lumo_main`: the explanation driver.
#include "common/bind.h"
#include "driver/lumo_main.h"
#include "frame/module.h"

namespace py = pybind11;

QX_MODULE(lumo_main, m) {
    py::module_ lue = py::module_::import("quarvo_xai.lumo_utils_explain");
    for (const char* name : {"get_perturbed_points", "DotDict", "get_model_dictionary", "predict_results_from_service"})
        m.attr(name) = lue.attr(name);
    qx::lm::bind_sample_sets(m);
}
