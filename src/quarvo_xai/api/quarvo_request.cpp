// The public call: files loaded, request validated, records parsed, the engine called, its answer wrapped.
#include "api/api.h"
#include "common/cause_text.h"
#include "common/pyops.h"
#include "common/errors.h"

#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

py::module_ quarvo_module() { return loaded_module("quarvo_xai.quarvo"); }

// The braces fill files::Readers in its member order, so this order must follow that struct's
// declaration: the module's pandas, numpy, re, islice, g and its three file helpers.
files::Readers readers_of(py::handle m) {
    return {m.attr("pd"), m.attr("np"), m.attr("re"), m.attr("islice"), m.attr("g"), m.attr("secure_filename"),
            m.attr("get_extension"), m.attr("find_delimiter")};
}

namespace {

// These texts go back to the caller as they stand; the detailed cause, where there is one, goes to
// standard error through print_cause instead.
const char* const NEGATIVE_OR_INVALID =
    "'record_number' in the 'options' parameter has either negative values or invalid data types.";
const char* const MORE_THAN_ROWS =
    "'record_number' in the 'options' parameter has values more than number of rows in the prediction dataset.";

// A failed reply holds only "success" and "message", the shape the docstring gives for failure.
py::dict failure(py::handle message) {
    py::dict reply;
    reply["success"] = false;
    reply["message"] = message;
    return reply;
}

py::dict failure(const char* message) { return failure(py::str(message)); }

// The number of test rows, read once record numbers are given. A test frame without one (a failed read)
// fails the call where the row count is first needed, not earlier.
struct RowCount {
    py::object n;
    std::optional<py::error_already_set> error;

    // Only errors derived from Exception are kept for later; others, such as KeyboardInterrupt,
    // leave the constructor at once.
    explicit RowCount(const files::RequestFiles& data_files) {
        try {
            n = data_files.test_rows();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            error.emplace(std::move(e));
        }
    }
    // Rethrows the kept read error at the point where the row count is first used, so a bad test
    // file fails there and not while the options are parsed.
    py::object get() {
        if (error) throw std::move(*error);
        return n;
    }
};

// The reply to record numbers that leave no record: a range is skipped when it runs from a higher number to
// a lower one, so only such ranges can leave none. The cause, naming them, goes to standard error.
py::dict no_record(py::handle items) {
    // Each item is stripped so that " 5-2" is named as '5-2'; the wording changes with the number
    // of items, as the ranges '5-2', '9-4' run.
    py::list names;
    for (py::handle item : items) names.append(py::str(item).attr("strip")());
    const bool several = py::len(items) > 1;
    print_cause("'record_number' names no record: the range" + std::string(several ? "s " : " ") + listed(names) +
                (several ? " run" : " runs") + " backwards (a range goes from the lower number to the higher, as '1-3')");
    return failure(quarvo_module().attr("tr_api").attr("EXPLANATION_FAILURE"));
}

// The record-number list of `options`, or the reply that ends the call.
struct Records {
    py::object list;
    std::optional<py::dict> reply;
    bool by_default = false;  // no record was named: the list is the default record, 1
};

// by_default tells frames that no record was asked for.
Records default_record() { return {py::list(py::make_tuple(1)), {}, true}; }

Records record_numbers(py::handle options, const files::RequestFiles& data_files) {
    py::str key("record_number");
    if (!contains(options, key)) return default_record();
    py::object v = steal(PyObject_GetItem(options.ptr(), key.ptr()));
    // A falsy value such as 0, "", [] or None is taken as no choice and gives record 1.
    if (!truth(v)) return default_record();

    RowCount rows(data_files);
    // A text is split at commas first: "1-3,5" becomes ["1-3", "5"], which records_list turns into
    // [1, 2, 3, 5].
    if (PyUnicode_Check(v.ptr())) v = v.attr("split")(",");
    py::object ranges = v;
    // Only an exact list goes through records_list; a tuple or set falls to the refusal below.
    if (PyList_CheckExact(v.ptr())) {
        // With 10 rows, "8-1000" yields only 8 and 11 (max_row + 1), and 11 is then refused, so an
        // oversized range is never expanded. Without a row count, a range yields just its two
        // ends.
        RowBound bound{true, rows.error ? py::object() : rows.n};
        py::object r = records_list(v, bound);
        // records_list answers -1 for an item holding a blank, such as "1 2".
        if (PyLong_Check(r.ptr()) && compare(r, py::int_(-1), Py_EQ)) return {{}, failure(NEGATIVE_OR_INVALID)};
        v = r;
    }
    bool is_int = PyLong_Check(v.ptr());
    if (!PyList_CheckExact(v.ptr()) && !is_int) return {{}, failure(NEGATIVE_OR_INVALID)};
    py::int_ zero(0), one(1);
    // A bare int passes unchanged and becomes a one-item list; a negative one is refused before
    // the row count is read.
    if (is_int && compare(v, zero, Py_LT)) return {{}, failure(NEGATIVE_OR_INVALID)};
    if (is_int) v = py::list(py::make_tuple(v));
    // The deferred read error of the test file, if any, is raised here.
    py::object n = rows.get();
    for (py::handle item : v) {
        py::object number = steal(PyNumber_Long(item.ptr()));
        // Records count from 1: a 0 would select the last row while the answer names record 0.
        if (compare(number, one, Py_LT)) return {{}, failure(NEGATIVE_OR_INVALID)};
        // With 5 rows, record 7 prints its cause and the call fails with MORE_THAN_ROWS.
        if (compare(number, n, Py_GT)) {
            print_cause("'record_number' names the record " + quoted(number) + ", beyond the rows of " +
                        data_files.test_named() + ", which has " + quoted(n) +
                        (compare(n, one, Py_EQ) ? " row" : " rows") +
                        " (records are counted from 1, the row under the header)");
            return {{}, failure(MORE_THAN_ROWS)};
        }
    }
    // Only backward ranges can empty the list, so `ranges`, the items as given after the comma
    // split, names them.
    if (py::len(v) == 0) return {{}, no_record(ranges)};
    return {v, {}};
}

py::dict explain(py::object mode, py::object outcome, py::object train_file_path, py::object test_file_path,
                 py::object model, py::object options) {
    py::module_ m = quarvo_module();
    const files::Readers readers = readers_of(m);
    py::object tr_api = m.attr("tr_api");
    files::RequestFiles data_files(readers, train_file_path, test_file_path);
    // The outcome is checked before the mode, so a wrong outcome is reported even when the mode is
    // wrong too.
    if (const auto refused = data_files.outcome_missing(outcome)) {
        refused->print();
        return failure("Outcome is not present in training data columns");
    }
    // A mode that is not a str compares unequal to both texts, so it fails here with the mode
    // message rather than with ALL_STR_PARAM.
    if (compare(mode, py::str("classification"), Py_NE) && compare(mode, py::str("regression"), Py_NE))
        return failure("Please provide valid mode.('classification'/'regression')");
    if (!PyDict_Check(options.ptr()))
        return failure(tr_api.attr("VALID_DATATYPE_DICT").attr("replace")("this", "options"));
    // the parameters that must be str, each with the name a path's cause gives it
    const std::pair<py::handle, const char*> texts[] = {
        {mode, nullptr}, {outcome, nullptr}, {train_file_path, "train_file_path"}, {test_file_path, "test_file_path"}};
    // Only the two paths get a printed cause; a non-str outcome fails with ALL_STR_PARAM alone.
    for (const auto& [text, path_parameter] : texts) {
        if (PyUnicode_Check(text.ptr())) continue;
        // the reply is decided: a cause that cannot be built or printed leaves it as it is
        if (path_parameter) or_nothing([&] { print_cause(files::not_str_path(path_parameter, text)); });
        return failure(tr_api.attr("ALL_STR_PARAM"));
    }

    // The scaler defaults to None when options has no "scaler" key.
    py::str scaler_key("scaler");
    py::object scaler = contains(options, scaler_key) ? steal(PyObject_GetItem(options.ptr(), scaler_key.ptr()))
                                                      : py::none();
    py::object accepted = tr_api.attr("QV_EXPLAIN_OPTIONS_KEYS_LIST");
    // Any key outside the accepted list ends the call, with INVALID_KEY formatted by %.
    for (py::handle key : options)
        if (!contains(accepted, key))
            return failure(steal(PyNumber_Remainder(tr_api.attr("INVALID_KEY").ptr(), key.ptr())));

    // A test file split at a wrong delimiter is refused before record numbers are read, since the
    // row count depends on that read.
    if (const auto refused = data_files.test_delimiter_refused()) {
        refused->print();
        return failure(tr_api.attr("EXPLANATION_FAILURE"));
    }
    Records records = record_numbers(options, data_files);
    if (records.reply) return *records.reply;
    // data_files is moved from here and is not used afterwards.
    const files::Frames frames = std::move(data_files).frames(outcome, mode, model, scaler, records.by_default);
    if (frames.refused) {
        frames.refused->print();
        return failure(tr_api.attr("EXPLANATION_FAILURE"));
    }
    py::dict extra_info;
    extra_info["g"] = m.attr("g");
    py::object result = m.attr("call_explainable_ai")(frames.train, outcome, frames.test, model, scaler, mode,
                                                      records.list, extra_info);
    // call_lumo_post answers None when the engine raises, so anything but a list means no
    // explanation; the features the model or scaler refused are then printed.
    if (!PyList_CheckExact(result.ptr())) {
        frames.print_refused_features(model, scaler, outcome);
        return failure(tr_api.attr("EXPLANATION_FAILURE"));
    }
    py::dict reply;
    reply["success"] = true;
    reply["message"] = tr_api.attr("EXPLANATION_SUCCESS");
    reply["explanations"] = result;
    return reply;
}

// Values of exactly these types make up the configuration snapshot.
bool snapshot_type(py::handle value) {
    // Exact checks leave out subclasses; bool needs its own test because PyLong_CheckExact is
    // false for it.
    PyObject* o = value.ptr();
    return PyBool_Check(o) || PyLong_CheckExact(o) || PyUnicode_CheckExact(o) || PyBytes_CheckExact(o) ||
           PyFloat_CheckExact(o);
}

}  // namespace

// Every exception, C++ or Python, becomes the INTERNAL_SERVER_ERROR reply after being printed, so
// the caller always gets a dictionary.
py::dict qv_explain(py::object /*auth_token*/, py::object mode, py::object outcome, py::object train_file_path,
                    py::object test_file_path, py::object model, py::object options) {
    try {
        return explain(mode, outcome, train_file_path, test_file_path, model, options);
    } catch (...) {
        print_caught_exception();
        return failure(quarvo_module().attr("tr_api").attr("INTERNAL_SERVER_ERROR"));
    }
}

// The mode travels to the engine under the key "criterion".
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
    // dir also lists methods and modules; the type filter below drops them, so the engine gets
    // only the plain values of g.
    for (py::handle name : steal(PyObject_Dir(config.ptr()))) {
        // Names beginning with "__" are skipped before their attributes are read.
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
        // Only errors derived from Exception become None; KeyboardInterrupt and SystemExit
        // propagate.
        if (!e.matches(PyExc_Exception)) throw;
        py::print("Exception in call_ai");
        print_caught_exception();
        return py::none();
    } catch (...) {
        // A C++ exception from the engine call gets the same printed trace and the same None.
        py::print("Exception in call_ai");
        print_caught_exception();
        // Not a list: the public call answers that it could not fetch the explanation.
        return py::none();
    }
}

}  // namespace qx::api
