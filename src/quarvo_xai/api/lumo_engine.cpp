// The engine entry: the requested test rows as a numeric matrix, the request-wide sample sets built once,
// then one driver run per requested record.
#include "api/api.h"
#include "common/pyops.h"
#include "common/errors.h"

#include <pybind11/numpy.h>

#include <cmath>
#include <string>

namespace qx::api {

namespace {

py::object dotdict(py::handle g_orig) { return lumo_module().attr("DotDict")(g_orig); }

py::object item(py::handle container, py::handle key) { return steal(PyObject_GetItem(container.ptr(), key.ptr())); }
py::object item(py::handle container, const char* key) { return item(container, py::str(key)); }

// A missing value (NaN) in a requested record is refused as a text value is: explained as a number, it
// would make clauses that hold for no value. `points` holds one row per entry of `numbers`.
void refuse_missing(py::handle points, py::handle numbers, py::handle columns) {
    auto values = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(points);
    if (!values) throw py::error_already_set();
    if (values.ndim() != 2) return;
    auto v = values.unchecked<2>();
    for (py::ssize_t i = 0; i < v.shape(0); ++i)
        for (py::ssize_t j = 0; j < v.shape(1); ++j)
            if (std::isnan(v(i, j)))
                throw py::value_error("record " + py::cast<std::string>(py::str(item(numbers, py::int_(i)))) +
                                      " has a missing value in the column " +
                                      py::cast<std::string>(py::repr(item(columns, py::int_(j)))));
}

// The explanations of the requested records.
py::object explain_request(py::handle input_object) {
    py::object train_data = item(input_object, "train_data");
    py::object test_data = item(input_object, "test_data");
    py::object outcome = item(input_object, "outcome");
    py::object g_orig = item(input_object, "g");
    py::object g = dotdict(g_orig);

    py::dict extra_info;
    extra_info["rec"] = item(input_object, "record_numbers");
    py::list ind;
    py::int_ one(1), zero(0);
    for (py::handle n : extra_info["rec"]) {
        py::object position = steal(PyNumber_Subtract(n.ptr(), one.ptr()));
        // A position below 0 would wrap around to a row from the end.
        int below = PyObject_RichCompareBool(position.ptr(), zero.ptr(), Py_LT);
        if (below < 0) throw py::error_already_set();
        if (below) {
            PyErr_Format(PyExc_IndexError, "record number %S is not a row of the test data", n.ptr());
            throw py::error_already_set();
        }
        ind.append(position);
    }
    py::object iloc = test_data.attr("iloc");
    py::object test_rows = item(iloc, ind);

    py::list tr_cols(train_data.attr("columns"));
    if (contains(tr_cols, outcome)) tr_cols.attr("remove")(outcome);
    py::module_ np = lumo_module().attr("np");
    py::object test_point = np.attr("asarray")(item(test_rows, tr_cols).attr("values"), py::arg("dtype") = np.attr("float64"));
    test_point = test_point.attr("reshape")(py::len(ind), -1);
    refuse_missing(test_point, extra_info["rec"], tr_cols);

    py::dict rule_lime_dict;
    rule_lime_dict["columns"] = tr_cols;
    set_item(extra_info, g.attr("RULE_LIME"), rule_lime_dict);
    set_item(extra_info, g.attr("FEATURES_SELECTED"), tr_cols);
    py::object scaler = item(input_object, "scaler");
    if (!scaler.is_none()) set_item(extra_info, g.attr("SCALER"), scaler);
    set_item(extra_info, g.attr("MODEL_PATH"), item(input_object, "model"));
    py::object mode = item(input_object, "criterion");
    extra_info["pred_proba"] = py::bool_(equals(mode, "classification"));
    py::object test_point_pred = item(iloc, ind);
    py::object raw_test_point = test_data;
    extra_info["g"] = g_orig;

    try {
        return lumo_module().attr("get_explanation_bulk")(train_data, outcome, mode, test_point, test_point_pred,
                                                          raw_test_point, extra_info);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_ValueError)) {
            py::str text(e.value());
            print_caught_exception();
            return std::move(text);
        }
        print_caught_exception();
        return py::str("Internal Server Error");
    } catch (py::value_error& e) {
        py::str text(e.what());
        print_caught_exception();
        return std::move(text);
    } catch (...) {
        print_caught_exception();
        return py::str("Internal Server Error");
    }
}

}  // namespace

py::object get_explainable_ai(py::object input_object) {
    try {
        return explain_request(input_object);
    } catch (...) {
        print_caught_exception();
        return py::str("Internal Server Error");
    }
}

py::object get_explanation_bulk(py::object train_data, py::object outcome, py::object mode, py::object test_point,
                                py::object test_point_pred, py::object raw_test_point, py::object extra_info) {
    py::module_ lumo = lumo_module();
    py::object g = dotdict(item(extra_info, "g"));
    py::dict tunable_params_dict;
    tunable_params_dict["training_data_propotion"] = g.attr("MIN_R1_SAMPLED_TRAINING_DATA_PROPORTION");
    lumo.attr("np").attr("random").attr("seed")(g.attr("DEBUG_SEED_PERTURBATION"));

    py::dict model_data;
    py::object scaler_key = g.attr("SCALER");
    if (contains(extra_info, scaler_key)) {
        set_item(model_data, scaler_key, item(extra_info, scaler_key));
    } else {
        set_item(model_data, scaler_key, py::none());
        set_item(extra_info, scaler_key, py::none());
    }
    set_item(model_data, g.attr("RANDOM_TRAIN_DATA"),
             lumo.attr("get_random_train_data")(train_data, outcome, extra_info));
    set_item(extra_info, py::str("model_data"), model_data);

    if (!contains(extra_info, py::str("N1_data"))) {
        bool sample_sets = truth(g.attr("MULTINOMIAL_HISTOGRAM")) || truth(g.attr("LUMO_ENHANCE_PERFORMANCE")) ||
                           (equals(mode, "classification") && !truth(g.attr("LIME_FOR_CLASSIF"))) ||
                           (equals(mode, "regression") && !truth(g.attr("LIME_FOR_REGR")));
        if (sample_sets)
            lumo.attr("get_pdf_data")(g, mode, train_data, outcome, tunable_params_dict, model_data, extra_info);
    }
    return lumo.attr("get_explanations_all_records")(train_data, outcome, mode, test_point, test_point_pred,
                                                     raw_test_point, extra_info);
}

py::list get_explanations_all_records(py::object train_data, py::object outcome, py::object mode,
                                      py::object test_point, py::object test_point_pred, py::object raw_test_point,
                                      py::object extra_info) {
    py::module_ lumo = lumo_module();
    py::object g = dotdict(item(extra_info, "g"));
    py::object t_data = train_data;
    if (truth(g.attr("ONLY_PERTURBED_POINTS")) && !truth(g.attr("LIME_FOR_CLASSIF")) &&
        !truth(g.attr("LIME_FOR_REGR")))
        t_data = py::none();

    py::object test_pt_pred_key = g.attr("TEST_PT_PRED");
    py::object driver = lumo.attr("get_lumo_explanations");
    py::ssize_t count = py::len(item(extra_info, "rec"));
    // The prediction and the confidence are read from their columns, so that they keep the column's dtype (a
    // row of mixed columns would turn an integer label into a float).
    py::object rows = test_point_pred.attr("iloc");
    py::list results;
    // the outcome column is looked up once, and only when there is a record to explain
    py::object predictions;
    if (count > 0) predictions = item(test_point_pred, outcome).attr("iloc");
    for (py::ssize_t i = 0; i < count; ++i) {
        py::int_ pos(i);
        set_item(extra_info, test_pt_pred_key, item(predictions, pos));
        py::object raw_test_point_rec = item(rows, pos);
        py::object row = item(test_point, pos).attr("reshape")(1, -1);
        results.append(driver(t_data, outcome, mode, row, raw_test_point_rec, extra_info.attr("copy")()));
    }

    py::list explanations;
    bool with_confidence = contains(raw_test_point.attr("columns"), py::str("Confidence Score"));
    py::object confidences;
    if (with_confidence) confidences = item(test_point_pred, "Confidence Score").attr("iloc");
    py::list numbers(item(extra_info, "rec"));
    for (size_t i = 0; i < py::len(results) && i < py::len(numbers); ++i) {
        py::object result = results[i];
        py::dict record;
        record["record_number"] = numbers[i];
        record["prediction"] = item(result, py::int_(2));
        record["explanation"] = item(result, py::int_(1));
        record["explainability_score"] = item(result, py::int_(3));
        record["local_importance"] = item(result, py::int_(0));
        if (with_confidence) record["confidence_score"] = item(confidences, py::int_(i));
        explanations.append(record);
    }
    return explanations;
}

}  // namespace qx::api
