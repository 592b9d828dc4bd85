// The rule-explanation driver: one record and one training-data proportion. It assembles the sample
// set, has the explanation tree fitted and scored, and either scores the proportion for the search or
// renders the final explanation.
#include <pybind11/numpy.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "common/labels.h"
#include "common/model_file.h"
#include "common/scaling.h"
#include "common/tree_walk.h"
#include "common/numeric.h"
#include "common/pickle_file.h"
#include "common/pyops.h"
#include "scoring/lumo_explain.h"

namespace qx::lex {

using namespace pybind11::literals;

namespace {


// `test_sample` as a one-row matrix: the scaler's transform of [test_sample], or the row reshaped.
py::object one_row(const py::object& test_sample, const py::object& scaler) {
    // Without a scaler a row of shape (4,) comes back as shape (1, 4); with one, the one-item list
    // goes through scaler_transform, so both branches give a single-row matrix.
    if (scaler.is_none()) return test_sample.attr("reshape")(1, -1);
    py::list rows;
    rows.append(test_sample);
    return scaler_transform(scaler, rows);
}

// The classification outcomes with every value that decodes replaced by its text, as a new array.
py::object decode_outcomes(const py::object& outcomes) {
    py::module_ np = numpy();
    // Only a non-empty one-dimensional bytes array is converted in one call; an empty or
    // multi-dimensional bytes array, or one with an item that is not UTF-8, falls through to the
    // item-by-item loop below.
    if (array_kind(outcomes) == 'S') {
        auto a = py::reinterpret_borrow<py::array>(outcomes);
        if (a.ndim() == 1 && a.shape(0) > 0) {
            py::object text = label_text_array(a);  // None when an item is no UTF-8: decoded one by one below
            if (!text.is_none()) return text;
        }
    } else if (array_kind(outcomes) == 'U' && py::reinterpret_borrow<py::array>(outcomes).ndim() == 1) {
        // tolist() and np.array build a fresh array, so the caller never gets the input array
        // itself back.
        return np.attr("array")(outcomes.attr("tolist")());  // text has no decode: kept, array rebuilt
    } else if (char k = array_kind(outcomes); k == 'b' || k == 'i' || k == 'u' || k == 'f' || k == 'c') {
        // Boolean, integer, float and complex vectors are only copied; numbers of any other shape
        // still go through the loop below.
        if (py::reinterpret_borrow<py::array>(outcomes).ndim() == 1) return np.attr("array")(outcomes);  // numbers do not decode
    }
    // Fallback for object arrays and other shapes: each bytes item goes through label_text, and
    // every other item is tried with .decode().
    py::list decoded;
    for (py::handle v : outcomes) {
        py::object value = py::reinterpret_borrow<py::object>(v);
        try {
            // An item without .decode (an int, a numpy row) raises AttributeError, which is caught
            // below, and the item is kept as it was.
            value = PyBytes_Check(value.ptr()) ? label_text(value) : value.attr("decode")();
        } catch (py::error_already_set& e) {
            // Only errors outside Exception, such as KeyboardInterrupt or SystemExit, escape; any
            // decoding failure leaves that one item unchanged.
            if (!e.matches(PyExc_Exception)) throw;
        }
        decoded.append(value);
    }
    return np.attr("array")(decoded);
}

// np.concatenate((first, second)) of two outcome arrays. Bytes joined with text become text, which numpy
// decodes as ASCII (UnicodeDecodeError beyond): they are decoded as UTF-8 here first.
py::object join_outcomes(py::object first, const py::object& second) {
    // Only the bytes-then-text order is converted; if label_text_array returns None, `first` stays
    // bytes and numpy's own joining applies.
    if (array_kind(first) == 'S' && array_kind(second) == 'U') {
        py::object text = label_text_array(first);
        if (!text.is_none()) first = text;
    }
    return numpy().attr("concatenate")(py::make_tuple(first, second));
}

// Labels as numpy bytes, one by one, as an array.
py::object bytes_array(const py::object& labels) {
    // An array that is already bytes is returned as the same object, not a copy.
    if (array_kind(labels) == 'S') return labels;
    py::list out;
    for (py::handle v : labels) out.append(label_bytes(v));
    return numpy().attr("array")(out);
}

// Numeric vectors are cast with astype into a new float64 array; boolean arrays and other shapes
// go through element_float one item at a time.
py::object float_array(const py::object& values) {
    const char k = array_kind(values);
    if ((k == 'f' || k == 'i' || k == 'u') && py::reinterpret_borrow<py::array>(values).ndim() == 1)
        return values.attr("astype")(numpy().attr("float64"));
    py::list out;
    for (py::handle v : values) out.append(element_float(v));
    return numpy().attr("array")(out);
}

// The confidence text of the histogram confidence: at least 25 %, the score rounded to 2 places (the
// interpreter's round of the float) and truncated to a percentage.
std::string histogram_confidence_text(const py::object& conf_score) {
    // None, or any score not above 0.25, keeps the 0.25 floor, which gives "25%": 0.25 * 100 =
    // 25.0.
    double c = 0.25;
    if (!conf_score.is_none()) {
        py::object floor(py::float_(0.25));
        if (conf_score > floor) c = py::cast<double>(py::float_(conf_score));
    }
    // PyLong_FromDouble truncates toward zero: a score of 0.876 rounds to 0.88, and 0.88 * 100
    // gives 88.0, so the text is "88%".
    py::object percent = py::reinterpret_steal<py::object>(PyLong_FromDouble(py_round(c, 2) * 100));
    if (!percent) throw py::error_already_set();
    return py::str(percent).cast<std::string>() + "%";
}

// The confidence text of the tree's own node scores: the best rounded score on the record's path,
// at most 0.99, truncated to a percentage.
std::string path_confidence_text(const py::object& scores, const py::object& node_list) {
    bool any = false;
    double best = 0.0;
    for (py::handle node : node_list) {
        // Each node id on the path indexes `scores`; rounding comes before the comparison, so
        // 0.994 and 0.995 can compare as 0.99 and 1.0.
        const double s = py_round(py::cast<double>(py::float_(py::object(scores[node]))), 2);
        if (!any || s > best) best = s;  // max(): a later value replaces only a strictly smaller one
        any = true;
    }
    // With an empty node_list, the ValueError carries the same text Python's max() would give.
    if (!any) throw py::value_error("max() arg is an empty sequence");
    // The cap applies after rounding: node scores 0.634 and 0.996 round to 0.63 and 1.0, the best
    // is capped to 0.99, and 0.99 * 100 gives "99%".
    const double c = best < 0.99 ? best : 0.99;
    py::object percent = py::reinterpret_steal<py::object>(PyLong_FromDouble(c * 100));
    if (!percent) throw py::error_already_set();
    return py::str(percent).cast<std::string>() + "%";
}

// The prediction shown to the user, by the exact type of the model's prediction.
py::object prediction_shown(const py::object& prediction) {
    py::module_ np = numpy();
    // These are exact type tests, so subclasses of str or of the numpy scalar types do not match
    // them.
    PyTypeObject* type = Py_TYPE(prediction.ptr());
    if (type == reinterpret_cast<PyTypeObject*>(np.attr("str_").ptr())) {
        PyObject* text = PyObject_Str(prediction.ptr());  // a plain str, not the numpy scalar
        if (!text) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(text);
    }
    // Plain str and numpy bytes_ pass through unchanged; any other type goes to np.round with two
    // decimals, so 0.12345 becomes 0.12.
    if (type != &PyUnicode_Type && type != reinterpret_cast<PyTypeObject*>(np.attr("bytes_").ptr()))
        return np.attr("round")(prediction, 2);
    return prediction;
}

// Python's assert: skipped when the interpreter runs with -O.
bool assertions_on() {
    // sys.flags.optimize is 0 unless the interpreter was started with -O or -OO.
    return py::cast<int>(py::module_::import("sys").attr("flags").attr("optimize")) == 0;
}

}  // namespace

py::object get_exp_metrics(py::object mode, py::object dtree, py::object test_sample, py::object rule_lime_dict,
                           py::object /*tunable_params_dict*/, py::object raw_test_point,
                           py::object combined_near_points, py::object /*combined_near_points_outcome*/,
                           py::object extra_info, py::object scaler, py::object /*predict_fn*/,
                           py::object /*debug*/) {
    // The path, merge and render steps are all looked up as attributes of this module.
    py::module_ m = module();
    py::object scaled_test_sample = one_row(test_sample, scaler);
    py::object feature_imp_dict = m.attr("get_feature_importance")(dtree, rule_lime_dict);
    // Read from the tree before any path step runs, and passed on only to
    // handle_missing_explainers.
    py::object feature_importance_before_pruning = dtree.attr("feature_importances_");

    py::object column_names = py::none(), global_info_dict = py::none();
    // Without rule_lime_dict, both column_names and global_info_dict stay None; a dictionary
    // without "ginfodict" leaves only global_info_dict None instead of raising KeyError.
    if (!rule_lime_dict.is_none()) {
        column_names = rule_lime_dict["columns"];
        py::str key("ginfodict");
        py::object keys = rule_lime_dict.attr("keys")();
        const int has_key = PySequence_Contains(keys.ptr(), key.ptr());  // `key in keys`
        if (has_key < 0) throw py::error_already_set();
        if (has_key) global_info_dict = rule_lime_dict[key];
    }

    // The result must unpack into exactly three parts; node_list is returned untouched, so the
    // caller can read node scores along the record's path.
    std::vector<py::object> path = unpack(m.attr("get_decision_information")(scaled_test_sample, dtree, column_names,
                                                                              global_info_dict, scaler),
                                          3);
    py::object path_dict = path[0], path_list = path[1], node_list = path[2];
    // When the flag is on, handle_missing_explainers may replace path_dict and path_list, but
    // node_list stays the one from the tree walk.
    if (truth(conf("INCLUDE_MISSING_EXPLAINERS"))) {
        std::vector<py::object> completed = unpack(
            m.attr("handle_missing_explainers")(path_dict, path_list, raw_test_point, scaled_test_sample,
                                                combined_near_points, dtree, column_names, global_info_dict, scaler,
                                                feature_importance_before_pruning, mode),
            2);
        path_dict = completed[0];
        path_list = completed[1];
    }
    // The merge has to run on the final path, after missing explainers are added, because the
    // renderer takes its output.
    py::object modified_path_dict = m.attr("modify_decision_information")(path_list, path_dict, global_info_dict);
    py::object exp_str = m.attr("get_explanation_string")(raw_test_point, path_list, modified_path_dict, extra_info,
                                                          column_names, feature_imp_dict, global_info_dict,
                                                          test_sample);
    // A 3-tuple that get_rule_explanations unpacks as text, importances and node list.
    return py::make_tuple(exp_str, feature_imp_dict, node_list);
}

// Builds the sample set, fits and scores the tree, and then returns in one of three ways: the
// histogram scan 9-tuple, the error-score 8-tuple, or the explanation 9-tuple.
py::object get_rule_explanations(py::object test_sample, py::object random_train_data, py::object mode,
                                 py::object model_data, py::object extra_info, py::object predict_fn,
                                 py::object raw_test_point, py::object tunable_params_dict,
                                 py::object bbox_test_pt_prediction, py::object scan_optimal_params, py::object debug,
                                 py::object N1_points, py::object N2_points, py::object N1_outcome,
                                 py::object N2_outcome, py::object cov_of_train) {
    py::module_ m = module();
    py::module_ np = numpy();
    py::object g = m.attr("DotDict")(extra_info[py::str("g")]);
    // The settings are stored on the module as `g` before any module call below, so every later
    // step sees this call's settings; each call overwrites them.
    m.attr("g") = g;

    py::object scaler = model_data[g.attr("SCALER")];
    py::object rule_lime_dict = extra_info[g.attr("RULE_LIME")];
    // Only a one-dimensional test_sample gets past this; a 2-D batch raises AssertionError, unless
    // assertions are off.
    if (assertions_on() && py::len(test_sample.attr("shape")) != 1) {
        PyErr_SetString(PyExc_AssertionError, "Only one test data can be explained at a time");
        throw py::error_already_set();
    }
    // Normalised once here, and the same dictionary then goes to perturbation, tree building and
    // scoring.
    tunable_params_dict = m.attr("handle_empty_params_dict")(tunable_params_dict);

    const bool histogram = truth(g.attr("MULTINOMIAL_HISTOGRAM"));
    // Histogram mode wins: the enhance flag only chooses the sample set when the histogram flag is
    // off.
    const bool enhance = !histogram && truth(g.attr("LUMO_ENHANCE_PERFORMANCE"));
    const bool classification = equals(mode, "classification");
    py::object combined_near_points, combined_near_points_outcome;
    py::object M1_points = py::none(), M1_outcome = py::none();
    auto perturbed = [&]() {
        return unpack(m.attr("get_perturbed_points")(test_sample, random_train_data, model_data, extra_info,
                                                     tunable_params_dict, predict_fn, debug, "mode"_a = mode,
                                                     "cov_of_train"_a = cov_of_train),
                      2);
    };
    // Histogram mode joins the given N1 points with freshly perturbed M1 points, and M1 is kept
    // for the histogram step.
    if (histogram) {
        std::vector<py::object> m1 = perturbed();
        M1_points = m1[0];
        M1_outcome = m1[1];
        combined_near_points = np.attr("concatenate")(py::make_tuple(N1_points, M1_points));
        combined_near_points_outcome = join_outcomes(N1_outcome, M1_outcome);
    } else if (enhance) {
        // Enhance mode uses copies of N1 only, with no new perturbation.
        combined_near_points = N1_points.attr("copy")();
        combined_near_points_outcome = N1_outcome.attr("copy")();
    } else {
        std::vector<py::object> set = perturbed();
        combined_near_points = set[0];
        combined_near_points_outcome = set[1];
    }
    // Classification outcomes are turned into text before the tree is fitted on them.
    if (classification) combined_near_points_outcome = decode_outcomes(combined_near_points_outcome);

    py::object dtree = m.attr("build_explanation_tree")(mode, combined_near_points, combined_near_points_outcome,
                                                         extra_info, tunable_params_dict, py::none(),
                                                         rule_lime_dict["columns"], debug, scaler);

    py::object sylo_di = m.attr("sylo_di");
    py::object scores, tot_count, sig_th_tuple, p_hat, dtree_inflate, rmse = py::none();
    // The last five items of the score tuple are dropped; the rest must be exactly 9 for
    // classification or 8 for regression, where rmse sits at index 1 and moves every later item
    // back by one place.
    py::slice all_but_five(py::none(), py::int_(-5), py::none());
    if (classification) {
        py::object di_scores = sylo_di.attr("get_classification_score")(dtree, "local_g"_a = g);
        std::vector<py::object> s = unpack(di_scores[all_but_five], 9);
        scores = s[0];
        tot_count = s[3];
        sig_th_tuple = s[6];
        p_hat = s[7];
        dtree_inflate = s[8];
    } else {
        py::object di_scores = sylo_di.attr("get_regression_score")(dtree, "local_g"_a = g);
        std::vector<py::object> s = unpack(di_scores[all_but_five], 8);
        scores = s[0];
        rmse = s[1];
        tot_count = s[2];
        sig_th_tuple = s[5];
        p_hat = s[6];
        dtree_inflate = s[7];
    }

    // Unlike `enhance`, this is also true when both flags are set, so the histogram step handles
    // both modes.
    const bool histogram_confidence = histogram || truth(g.attr("LUMO_ENHANCE_PERFORMANCE"));
    py::object conf_score = py::none();  // stays None when no confidence was measured (no predict_fn)
    if (!predict_fn.is_none()) {
        // The scaler entry is loaded from its pickle and passed through as_scaler before the
        // record is scaled with it.
        if (!scaler.is_none()) scaler = as_scaler(scaler, load_pickle(scaler));
        py::object scaled_test_sample = one_row(test_sample, scaler);
        py::object wbox_test_pt_prediction = tree_predict(dtree, scaled_test_sample)[py::int_(0)];

        if (histogram_confidence) {
            const bool lep = truth(g.attr("LUMO_ENHANCE_PERFORMANCE"));
            // With the enhance flag on, any M1 set is dropped, so the histogram step gets None,
            // even in histogram mode where M1 was just perturbed.
            if (lep) {
                M1_points = py::none();
                M1_outcome = py::none();
            }
            if (classification) {
                // M1_outcome is converted only when it is still an array; both predictions take
                // the same form, bytes for classification and floats for regression.
                if (!lep) M1_outcome = bytes_array(M1_outcome);
                bbox_test_pt_prediction = label_bytes(bbox_test_pt_prediction);
                wbox_test_pt_prediction = label_bytes(wbox_test_pt_prediction);
            } else {
                if (!lep) M1_outcome = float_array(M1_outcome);
                bbox_test_pt_prediction = element_float(bbox_test_pt_prediction);
                wbox_test_pt_prediction = element_float(wbox_test_pt_prediction);
            }
            py::object items = m.attr("get_explanations_with_multinomial_histograms")(
                mode, model_data, test_sample, scaler, rule_lime_dict, combined_near_points,
                combined_near_points_outcome, predict_fn, dtree, raw_test_point, tunable_params_dict,
                scan_optimal_params, debug, N1_points, N1_outcome, N2_points, N2_outcome, M1_points, M1_outcome,
                tot_count, sig_th_tuple, p_hat, dtree_inflate, rmse, bbox_test_pt_prediction, wbox_test_pt_prediction,
                extra_info);
            // The histogram step must return exactly eight items; a scan returns them with the
            // tree appended, and otherwise only item 1 is kept, as the confidence score.
            std::vector<py::object> r = unpack(items, 8);
            if (truth(scan_optimal_params))
                return py::make_tuple(r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], dtree);
            conf_score = r[1];
        } else if (truth(scan_optimal_params)) {
            // A truthy scaler means the near points are first mapped back with its inverse
            // transform; the tree then predicts on that same data.
            py::object data = truth(scaler) ? scaler_inverse_transform(scaler, combined_near_points)
                                            : combined_near_points;
            py::object model_predictions = combined_near_points_outcome;
            py::object trees_predictions = tree_predict(dtree, data);
            if (classification) {
                model_predictions = bytes_array(model_predictions);
                trees_predictions = bytes_array(trees_predictions);
            }
            if (truth(debug)) {
                // Writes predictions.pkl relative to the working directory, only when debug is
                // set.
                dump_pickle(m.attr("pickle"), py::make_tuple(model_predictions, trees_predictions),
                            py::str("predictions.pkl"));
            }
            std::vector<py::object> err = unpack(m.attr("error_score")(mode, model_predictions, trees_predictions,
                                                                       scaled_test_sample[py::int_(0)], data,
                                                                       rule_lime_dict),
                                                 2);
            py::object n = py::none();
            // Only the first of error_score's two results is returned, followed by seven None
            // values.
            return py::make_tuple(err[0], n, n, n, n, n, n, n);
        }
    } else if (!scaler.is_none()) {
        // the path and text steps take a fitted scaler, not its file
        scaler = load_pickle(scaler);
    }

    // Reached when predict_fn is None, or when no scan was asked for; the scaler here is either
    // None or a fitted one.
    std::vector<py::object> metrics = unpack(
        m.attr("get_exp_metrics")(mode, dtree, test_sample, rule_lime_dict, tunable_params_dict, raw_test_point,
                                  combined_near_points, combined_near_points_outcome, extra_info, scaler, predict_fn,
                                  debug),
        3);
    py::object exp_str = metrics[0], feature_imp_dict = metrics[1], node_list = metrics[2];

    // Without predict_fn in histogram mode, conf_score is still None, so the text falls back to
    // "25%"; the other branch reads sylo_di's node scores along node_list.
    const std::string confidence = histogram_confidence ? histogram_confidence_text(conf_score)
                                                        : path_confidence_text(scores, node_list);
    py::object prediction = predict_fn.is_none() ? py::none() : prediction_shown(bbox_test_pt_prediction);
    // The cut drops the separator and one more character: a 3-character EXP_SEP means the text
    // starts at index 4.
    py::int_ cut(py::len(g.attr("EXP_SEP")) + 1);
    py::object text = exp_str[py::slice(cut, py::none(), py::none())];
    py::object n = py::none();
    // The same nine slots as the histogram scan return, with positions 4 to 7 None and the tree
    // last.
    return py::make_tuple(feature_imp_dict, text, prediction, py::str(confidence), n, n, n, n, dtree);
}

}  // namespace qx::lex
