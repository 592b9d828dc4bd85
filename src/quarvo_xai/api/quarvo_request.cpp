// The public call: files loaded, request validated, records parsed, the engine called, its answer wrapped.
#include "api/api.h"
#include "common/pyops.h"
#include "common/errors.h"

#include <optional>

namespace qx::api {

const char* const QV_EXPLAIN_DOC =
    "Quarvo Explanation API.\n\n"
    "Explains the model's predictions for chosen records of a test data file.\n\n"
    "Request keys: \"train_file_path\" (path of the training data file), \"test_file_path\" (path of the test\n"
    "data file: the training feature columns and, in the outcome column, the model's prediction for each\n"
    "record), \"mode\" (\"classification\" or \"regression\"), \"outcome\" (name of the outcome column) and\n"
    "\"model_name\" (path of the pickled fitted model, the parameter `model`). `options` may name the\n"
    "records to explain (\"record_number\": 1-based numbers, e.g. 3, \"1-3,5\" or [\"2\", \"4\"]) and the\n"
    "path of the pickled fitted scaler (\"scaler\"). `auth_token` is accepted and not used.\n\n"
    "Reply: on success a dictionary with \"success\" (True), \"message\" and \"explanations\" (one per\n"
    "requested record); on failure a dictionary with only \"success\" (False) and \"message\".";

namespace {

const char* const NEGATIVE_OR_INVALID =
    "'record_number' in the 'options' parameter has either negative values or invalid data types.";
const char* const MORE_THAN_ROWS =
    "'record_number' in the 'options' parameter has values more than number of rows in the prediction dataset.";

py::dict failure(py::handle message) {
    py::dict reply;
    reply["success"] = false;
    reply["message"] = message;
    return reply;
}

py::dict failure(const char* message) { return failure(py::str(message)); }

// What get_df read from `file`: the frame itself, or, when get_df refused a column label, the ValueError
// that names that label. The request fails where it first uses such a frame, as it always did.
py::object usable(py::handle frame, py::handle file, const char* role) {
    if (refused_labels(frame)) refuse_labels(file, role);
    return py::reinterpret_borrow<py::object>(frame);
}

// The number of test rows, read once record numbers are given. A test frame without one (a failed read)
// fails the call where the row count is first needed, not earlier.
struct RowCount {
    py::object n;
    std::optional<py::error_already_set> error;

    RowCount(py::handle test_data, py::handle test_file) {
        try {
            n = usable(test_data, test_file, "test").attr("shape")[py::int_(0)];
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            error.emplace(std::move(e));
        }
    }
    py::object get() {
        if (error) throw std::move(*error);
        return n;
    }
};

// The reply to record numbers that leave no record: a range is skipped when it runs from a higher number to
// a lower one, so only such ranges can leave none. The cause, naming them, goes to standard error.
py::dict no_record(py::handle items) {
    std::string names;
    for (py::handle item : items)
        names += (names.empty() ? "" : ", ") + py::cast<std::string>(py::repr(py::str(item).attr("strip")()));
    const bool several = py::len(items) > 1;
    try {
        throw py::value_error("'record_number' names no record: the range" + std::string(several ? "s " : " ") +
                              names + (several ? " run" : " runs") +
                              " backwards (a range goes from the lower number to the higher, as '1-3')");
    } catch (...) {
        print_caught_exception();
    }
    return failure(quarvo_module().attr("tr_api").attr("EXPLANATION_FAILURE"));
}

// The record-number list of `options`, or the reply that ends the call.
struct Records {
    py::object list;
    std::optional<py::dict> reply;
};

Records record_numbers(py::handle options, py::handle test_data, py::handle test_file) {
    py::str key("record_number");
    if (!contains(options, key)) return {py::list(py::make_tuple(1)), {}};
    py::object v = steal(PyObject_GetItem(options.ptr(), key.ptr()));
    if (!truth(v)) return {py::list(py::make_tuple(1)), {}};

    RowCount rows(test_data, test_file);
    if (PyUnicode_Check(v.ptr())) v = v.attr("split")(",");
    py::object ranges = v;
    if (PyList_CheckExact(v.ptr())) {
        RowBound bound{true, rows.error ? py::object() : rows.n};
        py::object r = records_list(v, bound);
        if (PyLong_Check(r.ptr()) && compare(r, py::int_(-1), Py_EQ)) return {{}, failure(NEGATIVE_OR_INVALID)};
        v = r;
    }
    bool is_int = PyLong_Check(v.ptr());
    if (!PyList_CheckExact(v.ptr()) && !is_int) return {{}, failure(NEGATIVE_OR_INVALID)};
    py::int_ zero(0), one(1);
    if (is_int && compare(v, zero, Py_LT)) return {{}, failure(NEGATIVE_OR_INVALID)};
    if (is_int) v = py::list(py::make_tuple(v));
    py::object n = rows.get();
    for (py::handle item : v) {
        py::object number = steal(PyNumber_Long(item.ptr()));
        // Records count from 1: a 0 would select the last row while the answer names record 0.
        if (compare(number, one, Py_LT)) return {{}, failure(NEGATIVE_OR_INVALID)};
        if (compare(number, n, Py_GT)) return {{}, failure(MORE_THAN_ROWS)};
    }
    if (py::len(v) == 0) return {{}, no_record(ranges)};
    return {v, {}};
}

py::dict explain(py::object mode, py::object outcome, py::object train_file_path, py::object test_file_path,
                 py::object model, py::object options) {
    py::module_ m = quarvo_module();
    py::object tr_api = m.attr("tr_api");
    py::object read = m.attr("get_df");
    py::object train_data = read(train_file_path, py::arg("data_source") = "system")[py::int_(0)];
    py::object test_data = read(test_file_path, py::arg("data_source") = "system")[py::int_(0)];

    if (!contains(usable(train_data, train_file_path, "training").attr("columns"), outcome))
        return failure("Outcome is not present in training data columns");
    if (compare(mode, py::str("classification"), Py_NE) && compare(mode, py::str("regression"), Py_NE))
        return failure("Please provide valid mode.('classification'/'regression')");
    if (!PyDict_Check(options.ptr()))
        return failure(tr_api.attr("VALID_DATATYPE_DICT").attr("replace")("this", "options"));
    for (py::handle text : {mode, outcome, train_file_path, test_file_path})
        if (!PyUnicode_Check(text.ptr())) return failure(tr_api.attr("ALL_STR_PARAM"));

    py::str scaler_key("scaler");
    py::object scaler = contains(options, scaler_key) ? steal(PyObject_GetItem(options.ptr(), scaler_key.ptr()))
                                                      : py::none();
    py::object accepted = tr_api.attr("QV_EXPLAIN_OPTIONS_KEYS_LIST");
    for (py::handle key : options)
        if (!contains(accepted, key))
            return failure(steal(PyNumber_Remainder(tr_api.attr("INVALID_KEY").ptr(), key.ptr())));

    Records records = record_numbers(options, test_data, test_file_path);
    if (records.reply) return *records.reply;
    test_data = outcome_as_written(test_file_path, usable(test_data, test_file_path, "test"), outcome);
    // Columns that cleaning gave one name cannot be told apart: the request fails as the engine would
    // fail on them, with the columns named. In the test file only the training columns are read.
    try {
        refuse_shared_labels(train_file_path, "training", train_data, py::none());
        if (!test_data.is_none())
            refuse_shared_labels(test_file_path, "test", test_data, py::list(train_data.attr("columns")));
    } catch (py::value_error&) {
        print_caught_exception();
        return failure(tr_api.attr("EXPLANATION_FAILURE"));
    }

    py::dict extra_info;
    extra_info["g"] = m.attr("g");
    py::object result =
        m.attr("call_explainable_ai")(train_data, outcome, test_data, model, scaler, mode, records.list, extra_info);
    if (!PyList_CheckExact(result.ptr())) return failure(tr_api.attr("EXPLANATION_FAILURE"));
    py::dict reply;
    reply["success"] = true;
    reply["message"] = tr_api.attr("EXPLANATION_SUCCESS");
    reply["explanations"] = result;
    return reply;
}

// Values of exactly these types make up the configuration snapshot.
bool snapshot_type(py::handle value) {
    PyObject* o = value.ptr();
    return PyBool_Check(o) || PyLong_CheckExact(o) || PyUnicode_CheckExact(o) || PyBytes_CheckExact(o) ||
           PyFloat_CheckExact(o);
}

}  // namespace

py::dict qv_explain(py::object /*auth_token*/, py::object mode, py::object outcome, py::object train_file_path,
                    py::object test_file_path, py::object model, py::object options) {
    try {
        return explain(mode, outcome, train_file_path, test_file_path, model, options);
    } catch (...) {
        print_caught_exception();
        return failure(quarvo_module().attr("tr_api").attr("INTERNAL_SERVER_ERROR"));
    }
}

py::object call_explainable_ai(py::object train_data, py::object outcome, py::object test_data, py::object model,
                               py::object scaler, py::object criterion, py::object record_numbers,
                               py::object extra_info) {
    py::dict body;
    body["train_data"] = train_data;
    body["test_data"] = test_data;
    body["outcome"] = outcome;
    body["criterion"] = criterion;
    body["scaler"] = scaler;
    body["model"] = model;
    body["record_numbers"] = record_numbers;

    py::object config = extra_info[py::str("g")];
    py::dict g_orig;
    py::str dunder("__");
    for (py::handle name : steal(PyObject_Dir(config.ptr()))) {
        if (truth(name.attr("startswith")(dunder))) continue;
        py::object value = steal(PyObject_GetAttr(config.ptr(), name.ptr()));
        if (snapshot_type(value)) g_orig[name] = value;
    }
    body["g"] = g_orig;
    return call_lumo_post(body);
}

py::object call_lumo_post(py::object body) {
    try {
        return quarvo_module().attr("lumo").attr("get_explainable_ai")(body);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::print("Exception in call_ai");
        print_caught_exception();
        return py::none();
    } catch (...) {
        py::print("Exception in call_ai");
        print_caught_exception();
        // Not a list: the public call answers that it could not fetch the explanation.
        return py::none();
    }
}

}  // namespace qx::api
