// Module `lumo`: ParallelWrapper, a callable that explains one record from its packed arguments through
// the pool worker of lumo_main. A plain Python class (made with `type`), found again by module and name,
// so that its instances pickle and a process pool can map it over the records.
#include "api/lumo_parallel.h"

#include "common/bind.h"
#include "common/pyops.h"
#include "frame/pyclass.h"

namespace qx::api {

namespace {

// ParallelWrapper.__init__(self)
void wrapper_init(py::object self) { py::setattr(self, "dummy", py::int_(0)); }

// ParallelWrapper.__call__(self, arg_item): the pool worker, found through this module's name at call
// time; arg_item is (train_data, outcome, mode, test_point, raw_test_point, extra_info).
py::object wrapper_call(py::object, py::object arg_item) {
    return loaded_module("quarvo_xai.lumo").attr("get_parallel_explanations_pool")(arg_item);
}

}  // namespace

void bind_parallel_wrapper(py::module_& m) {
    m.attr("get_parallel_explanations_pool") =
        py::module_::import("quarvo_xai.lumo_main").attr("get_parallel_explanations_pool");

    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = "ParallelWrapper";
    ns["__doc__"] =
        "ParallelWrapper()\n--\n\nExplains one record from its packed arguments (train_data, outcome, mode, "
        "test_point, raw_test_point, extra_info) through get_parallel_explanations_pool; an instance can be "
        "mapped over the records by a process pool.";
    auto type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    auto object = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    py::object cls = type("ParallelWrapper", py::make_tuple(object), ns);
    def_init(cls, wrapper_init, py::arg("self"));
    def_method(cls, "__call__", wrapper_call, qx::serialised, py::arg("self"), py::arg("arg_item"));
    m.attr("ParallelWrapper") = cls;
}

}  // namespace qx::api
