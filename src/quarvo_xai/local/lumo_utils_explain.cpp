// Module `lumo_utils_explain`: the local work of the explanation engine for one test record.
#include "common/bind.h"
#include "frame/module.h"
#include "local/lue.h"

namespace py = pybind11;
using namespace qx::lue;

QX_MODULE(lumo_utils_explain, m) {
    m.attr("pickle") = py::module_::import("pickle");
    m.attr("np") = py::module_::import("numpy");
    m.attr("random") = py::module_::import("numpy.random");
    m.attr("pd") = py::module_::import("pandas");
    py::module_ tree = py::module_::import("sklearn.tree");
    m.attr("DecisionTreeClassifier") = tree.attr("DecisionTreeClassifier");
    m.attr("DecisionTreeRegressor") = tree.attr("DecisionTreeRegressor");
    m.attr("deepcopy") = py::module_::import("copy").attr("deepcopy");
    m.attr("defaultdict") = py::module_::import("collections").attr("defaultdict");

    m.attr("g") = py::none();
    m.attr("DotDict") = make_dotdict_class(m);
}
