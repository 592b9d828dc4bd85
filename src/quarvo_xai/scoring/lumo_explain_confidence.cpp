// Confidence of an explanation tree measured on the histogram-sampled points N2: the accuracy and
// coverage of the record's leaf on N2, turned into a confidence by the insight module's scoring.
#include <limits>

#include "common/scaling.h"
#include "common/tree_walk.h"
#include "common/pyops.h"
#include "insights/sdi.h"
#include "scoring/lumo_explain.h"

namespace qx::lex {

namespace {

// (x, None, None, None, None, None, None) after `first`.
py::tuple with_nones(py::object first, py::object second) {
    // Eight items: the two values given, followed by six Nones.
    py::object n = py::none();
    return py::make_tuple(first, second, n, n, n, n, n, n);
}

}  // namespace

// Sends the record to its leaf, then measures that leaf's accuracy and coverage on N2. It turns
// them into a confidence through either sigmoid scoring or the inflate tree, penalizes that by the
// leaf's p_hat, and applies the user-perception mapping. While scanning, it also computes the
// tree's exponential error on the combined near points.
py::object get_explanations_with_multinomial_histograms(
    py::object mode, py::object model_data, py::object test_sample, py::object scaler, py::object rule_lime_dict,
    py::object combined_near_points, py::object combined_near_points_outcome, py::object /*predict_fn*/,
    py::object dtree, py::object /*raw_test_point*/, py::object /*tunable_params_dict*/, py::object scan_optimal_params,
    py::object debug, py::object /*N1_points*/, py::object /*N1_outcome*/, py::object N2_points, py::object N2_outcome,
    py::object /*M1_points*/, py::object /*M1_outcome*/, py::object tot_count, py::object sig_th_tuple,
    py::object p_hat, py::object dtree_inflate, py::object rmse, py::object bbox_test_pt_prediction,
    py::object wbox_test_pt_prediction, py::object extra_info) {
    using namespace pybind11::literals;
    py::module_ m = module();
    py::module_ np = py::module_::import("numpy");

    py::object scaled_test_sample;
    // The record is wrapped as a one-row list so that the scaler receives two-dimensional input;
    // without a scaler, reshape gives the same single row.
    if (!scaler.is_none()) {
        py::list one_row;
        one_row.append(test_sample);
        scaled_test_sample = scaler_transform(scaler, one_row);
    } else {
        scaled_test_sample = test_sample.attr("reshape")(1, -1);
    }
    // acc_cov_calculation reads element 0 of this list, and p_hat is indexed with the whole list.
    py::list test_node_index(tree_apply(dtree, scaled_test_sample));

    // Only coverage (item 2) and accuracy (item 3) are kept. Each is put into a one-element array,
    // because the scoring functions take arrays. Both are 0 when no N2 point lands in the leaf.
    std::vector<py::object> leaf = unpack(m.attr("acc_cov_calculation")(mode, N2_points, N2_outcome,
                                                                          bbox_test_pt_prediction, test_node_index,
                                                                          dtree, rule_lime_dict, rmse),
                                          4);
    py::list acc_list, cov_list;
    acc_list.append(leaf[3]);
    cov_list.append(leaf[2]);
    py::object accuracy = np.attr("array")(acc_list), coverage = np.attr("array")(cov_list);

    py::object sylo_di = m.attr("sylo_di");
    py::object conf_score_before;
    if (py::bool_(conf("SYLO_SIGMOID_SCORING"))) {
        std::vector<py::object> sig = unpack(sylo_di.attr("scoring_model_sigmoid")("LE", accuracy, coverage,
                                                                                     sig_th_tuple),
                                             4);
        // The confidence is element 0 of the first of the four items that sigmoid scoring returns.
        conf_score_before = sig[0][py::int_(0)];
    } else {
        // The inflate tree maps the coverage to a factor, which is multiplied by the accuracy. For
        // example, a factor of 1.2 and an accuracy of 0.9 give 1.08, which is capped to 0.98.
        py::object inflated = tree_predict(dtree_inflate, coverage.attr("reshape")(-1, 1));
        py::object product = inflated[py::int_(0)] * accuracy[py::int_(0)];
        conf_score_before = sdi::cap_098(product);  // min(product, 0.98), NaN kept, as a 0-d array
    }

    // Indexing p_hat by the list of leaf ids gives an array, and element 0 of it is the p_hat of
    // the record's leaf.
    py::object leaf_p_hat = p_hat[test_node_index][py::int_(0)];
    py::object penalized = sylo_di.attr("penalizing_scores")(leaf_p_hat, tot_count, conf_score_before, "LE");
    // penalizing_scores may return more items, but only the first three are unpacked. The
    // penalized score is item 0 and the penalty is item 2.
    std::vector<py::object> first3 = unpack(penalized[py::slice(0, 3, 1)], 3);
    py::object conf_score = first3[0];
    py::object penalty = first3[2];
    conf_score = sylo_di.attr("apply_user_perception")(conf_score);
    conf_score = conf_score[py::int_(0)];
    (void)penalty[py::int_(0)];

    if (py::bool_(scan_optimal_params)) {
        // This check comes before exponential_error, so a classification tree that predicts
        // another class for the record than the model returns without computing its error.
        if (equals(mode, "classification") && bbox_test_pt_prediction.not_equal(wbox_test_pt_prediction))
            return with_nones(py::int_(1), py::float_(-std::numeric_limits<double>::infinity()));
        // Only the cost, item 0, is kept from exponential_error; the detail list is dropped.
        std::vector<py::object> err = unpack(m.attr("exponential_error")(mode, scaler, combined_near_points,
                                                                         combined_near_points_outcome, model_data,
                                                                         extra_info, dtree, scaled_test_sample, debug),
                                             2);
        return with_nones(err[0], conf_score);
    }
    // Outside a scan the error slot is None, and only the confidence is returned.
    return with_nones(py::none(), conf_score);
}

}  // namespace qx::lex
