// Module `lumo_main`: worker entries that run one unit of the explanation work from a single packed
// argument tuple, the form in which a process pool hands work to its workers. They pickle by their
// qualified names, so a pool can send them to its worker processes.
#include "driver/lumo_main.h"

#include "common/bind.h"
#include "common/errors.h"
#include "common/named_function.h"
#include "common/pyops.h"
#include "local/lue.h"

namespace qx::lm {

namespace {

// Returns copy.copy of the object, so the callee gets a new top-level container while the nested
// objects stay shared.
py::object shallow_copy(py::handle obj) { return py::module_::import("copy").attr("copy")(obj); }

}  // namespace

// Unpacks args into fifteen items and stores find_min_error's result at retlist[idx].
void get_parallel_error(py::object idx, py::object chunks, py::object args, py::object retlist) {
    std::vector<py::object> a = unpack(args, 15);
    py::object& model_data = a[3];
    py::object& tunable_params_dict = a[14];
    // The proportion is written into the caller's own tunable dictionary before it is copied, so
    // the caller sees the change too.
    set_item(tunable_params_dict, py::str("training_data_propotion"), chunks);
    py::object step = module().attr("find_min_error")(
        a[0], a[1], a[2], shallow_copy(model_data), a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11], a[12],
        a[13], shallow_copy(tunable_params_dict));
    set_item(retlist, idx, step);
}

py::object get_parallel_explanations_pool(py::object args) {
    std::vector<py::object> a = unpack(args, 6);
    try {
        // Any exception is printed and turned into None, so a failing record yields None in the
        // pool's results instead of raising.
        return module().attr("get_lumo_explanations")(a[0], a[1], a[2], a[3], a[4], a[5]);
    } catch (...) {
        print_caught_exception();
        return py::none();
    }
}

// Reads record rec_num, explains it, and stores the result at retlist[rec_num]; chunks is ignored.
void get_parallel_explanations(py::object rec_num, py::object /*chunks*/, py::object args, py::object retlist) {
    std::vector<py::object> a = unpack(args, 10);
    py::object& train_data = a[3];
    py::object& outcome = a[4];
    py::object& mode = a[5];
    py::object& test_point = a[6];
    py::object& test_point_pred = a[7];
    py::object& raw_test_point = a[8];
    py::object& extra_info = a[9];

    // g's TEST_PT_PRED attribute gives the key under which this record's prediction is stored in
    // extra_info.
    py::object g = lue::new_dotdict(extra_info[py::str("g")]);
    set_item(extra_info, g.attr("TEST_PT_PRED"), test_point_pred[rec_num]);
    // The raw record is taken by position rec_num - 1, while test_point and test_point_pred are
    // indexed by rec_num itself.
    py::object raw_record = raw_test_point.attr("iloc")[rec_num - py::int_(1)];
    // reshape(1, -1) turns the row into a one-row two-dimensional array.
    py::object test_row = test_point[rec_num].attr("reshape")(1, -1);
    py::object result =
        module().attr("get_lumo_explanations")(train_data, outcome, mode, test_row, raw_record, extra_info);
    set_item(retlist, rec_num, result);
}

void bind_parallel(py::module_& m) {
    qx::def(m, "get_parallel_error", get_parallel_error, qx::serialised,
            py::arg("idx"), py::arg("chunks"), py::arg("args"),
            py::arg("retlist"));
    qx::def(m, "get_parallel_explanations_pool", get_parallel_explanations_pool, qx::serialised, py::arg("args"));
    qx::def(m, "get_parallel_explanations", get_parallel_explanations, qx::serialised,
            py::arg("rec_num"), py::arg("chunks"),
            py::arg("args"), py::arg("retlist"));
    for (const char* name : {"get_parallel_error", "get_parallel_explanations_pool", "get_parallel_explanations"})
        pickle_by_name(m, name);
}

}  // namespace qx::lm
