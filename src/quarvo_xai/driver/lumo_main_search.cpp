// The proportion search and the per-record driver: every proportion of the grid gets one scored
// explanation tree, the winner is chosen, and the final explanation is asked for at its proportion.
#include <pybind11/numpy.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "common/bind.h"
#include "common/errors.h"
#include "common/numeric.h"
#include "common/pyops.h"
#include "driver/lumo_main.h"

namespace qx::lm {

using namespace pybind11::literals;

namespace {

const double kInf = std::numeric_limits<double>::infinity();

double as_double(py::handle obj) {
    const double v = PyFloat_AsDouble(obj.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

const char* const kProportion = "training_data_propotion";

// The sample-set keywords of a scan or final call.
py::dict sample_set_keywords(const py::object& n1, const py::object& n2, const py::object& n1_out,
                             const py::object& n2_out, const py::object& cov) {
    return py::dict("N1_points"_a = n1, "N2_points"_a = n2, "N1_outcome"_a = n1_out, "N2_outcome"_a = n2_out,
                    "cov_of_train"_a = cov);
}

// What one search step reported.
struct Step {
    py::object error, subset, proportion, confidence, tree;
};

// Position, among `steps`, of the winner by composite score: over the steps that produced a confidence,
// confidence**beta / (error / largest error)**alpha rounded to 3 places; the first largest wins, a NaN
// counting as the largest. A step without a confidence failed and cannot win.
std::size_t composite_winner(const std::vector<Step>& steps, const py::object& g) {
    if (steps.empty()) throw py::value_error("attempt to get argmax of an empty sequence");
    std::vector<std::size_t> succeeded;
    for (std::size_t i = 0; i < steps.size(); ++i)
        if (!steps[i].confidence.is_none()) succeeded.push_back(i);
    if (succeeded.empty())
        throw py::value_error("No explanation tree could be scored for any proportion of the search.");

    std::vector<double> errors, confidences;
    for (std::size_t i : succeeded) {
        errors.push_back(as_double(steps[i].error));
        confidences.push_back(as_double(steps[i].confidence));
    }
    double largest = errors[0];  // numpy's max: a NaN anywhere makes it NaN
    for (double e : errors) {
        if (std::isnan(e) || std::isnan(largest)) {
            largest = std::nan("");
            break;
        }
        if (e > largest) largest = e;
    }
    const double beta = as_double(g.attr("S2_N2_BETA_CONTEXT_AWARENESS"));
    const double alpha = as_double(g.attr("E1_N1M1_ALPHA_FIT_GOODNESS"));

    std::size_t best = 0;
    double best_value = 0.0;
    for (std::size_t k = 0; k < succeeded.size(); ++k) {
        const double normalised = errors[k] / largest;
        const double composite = np_round(std::pow(confidences[k], beta) / std::pow(normalised, alpha), 3);
        if (k == 0 || (!std::isnan(best_value) && (std::isnan(composite) || composite > best_value))) {
            best = k;
            best_value = composite;
        }
    }
    return succeeded[best];
}

// The proportion grid: numpy's arange(start, stop + step, step), each value rounded to 2 places.
py::object proportion_grid(const py::module_& np, const py::object& start, const py::object& stop,
                           const py::object& step) {
    return np.attr("round")(np.attr("arange")(start, stop + step, step), 2);
}

}  // namespace

py::object find_min_error(py::object /*train_data*/, py::object /*outcome*/, py::object test_point,
                          py::object model_data, py::object mode, py::object extra_info,
                          py::object predict_results_from_service, py::object raw_test_point,
                          py::object bbox_test_pt_prediction, py::object N1_data, py::object N2_data,
                          py::object N1_outcome, py::object N2_outcome, py::object cov_of_train,
                          py::object tunable_params_dict) {
    py::module_ m = module();
    py::object error = py::float_(kInf);
    py::object confidence = py::none(), tree = py::none(), debug_list = py::none();

    // the step's seed: int(proportion * 100), truncated (0.29 gives 28)
    py::object scaled = py::object(tunable_params_dict[py::str(kProportion)]) * py::int_(100);
    py::object seed = py::reinterpret_steal<py::object>(PyNumber_Long(scaled.ptr()));
    if (!seed) throw py::error_already_set();
    m.attr("np").attr("random").attr("seed")(seed);

    py::object g;
    try {
        g = m.attr("DotDict")(extra_info[py::str("g")]);
        py::object explain_fn = m.attr("explain").attr("get_rule_explanations");
        py::tuple positional = py::make_tuple(test_point[py::int_(0)], model_data[g.attr("RANDOM_TRAIN_DATA")], mode,
                                              model_data, extra_info, predict_results_from_service, raw_test_point,
                                              tunable_params_dict, bbox_test_pt_prediction);
        py::object debug = g.attr("DEBUG");
        if (truth(g.attr("MULTINOMIAL_HISTOGRAM"))) {
            py::dict keywords = sample_set_keywords(N1_data, N2_data, N1_outcome, N2_outcome, cov_of_train);
            keywords["scan_optimal_params"] = true;
            keywords["debug"] = debug;
            std::vector<py::object> items = unpack(explain_fn(*positional, **keywords), 9);
            error = items[0];
            confidence = items[1];
            tree = items[8];
            if (truth(debug)) {
                py::list details;
                for (std::size_t i = 2; i < 8; ++i) details.append(items[i]);
                debug_list = details;
            }
        } else {
            py::object result = explain_fn(*positional, "scan_optimal_params"_a = true, "debug"_a = debug);
            error = result[py::int_(0)];
        }
    } catch (...) {
        print_caught_exception();
    }
    if (!g) {
        PyErr_SetString(PyExc_UnboundLocalError,
                        "cannot access local variable 'g' where it is not associated with a value");
        throw py::error_already_set();
    }
    return py::make_tuple(error, model_data[g.attr("RANDOM_TRAIN_DATA")], tunable_params_dict[py::str(kProportion)],
                          confidence, tree, debug_list);
}

py::object get_lumo_explanations(py::object train_data, py::object outcome, py::object mode, py::object test_point,
                                 py::object raw_test_point, py::object extra_info) {
    py::module_ m = module();
    py::module_ np = m.attr("np");
    py::object g = m.attr("DotDict")(extra_info[py::str("g")]);
    py::object model_data = extra_info[py::str("model_data")];
    model_data[py::str("outcome")] = outcome;

    const bool classification = equals(mode, "classification");
    const bool regression = equals(mode, "regression");
    if (!((classification && !truth(g.attr("LIME_FOR_CLASSIF"))) || (regression && !truth(g.attr("LIME_FOR_REGR")))))
        throw py::value_error("No explanation path for this mode and configuration.");

    py::dict tunable_params_dict;
    py::str proportion_key(kProportion);
    tunable_params_dict[proportion_key] = g.attr("MIN_R1_SAMPLED_TRAINING_DATA_PROPORTION");
    py::object maximum_r1 = g.attr("MAX_R1_SAMPLED_TRAINING_DATA_PROPORTION");
    np.attr("random").attr("seed")(g.attr("DEBUG_SEED_PERTURBATION"));

    py::object random_train_key = g.attr("RANDOM_TRAIN_DATA");
    py::object min_error = py::float_(kInf);
    py::object min_subset = model_data[random_train_key];
    py::object min_proportion = py::float_(0.67);
    py::object min_tree = py::none();

    // without either sample-set switch there are no sets: every step and the final call get None
    py::object n1 = py::none(), n2 = py::none(), n1_out = py::none(), n2_out = py::none(), cov = py::none();
    const bool histogram = truth(g.attr("MULTINOMIAL_HISTOGRAM"));
    const bool enhance = truth(g.attr("LUMO_ENHANCE_PERFORMANCE"));
    if (histogram) {
        tunable_params_dict[proportion_key] = g.attr("MIN_R1_PDF_PROPORTION");
        maximum_r1 = g.attr("MAX_R1_PDF_PROPORTION");
        n1 = extra_info[py::str("N1_data")];
        n2 = extra_info[py::str("N2_data")];
        n1_out = extra_info[py::str("N1_outcome")];
        n2_out = extra_info[py::str("N2_outcome")];
        cov = extra_info[py::str("cov_of_train")];
    }
    if (enhance) {
        py::object row = test_point[py::int_(0)];
        n1 = m.attr("penalty_function")(row, extra_info[py::str("N1_data")], g);
        n2 = m.attr("penalty_function")(row, extra_info[py::str("N2_data")], g);
        n1_out = extra_info[py::str("N1_outcome")];
        n2_out = extra_info[py::str("N2_outcome")];
        cov = extra_info[py::str("cov_of_train")];
    }
    py::object bbox_test_pt_prediction = extra_info[g.attr("TEST_PT_PRED")];
    py::object predict_fn = m.attr("predict_results_from_service");
    if (!truth(g.attr("ONLY_PERTURBED_POINTS")))
        m.attr("get_all_perturbed_points")(test_point, min_subset, model_data, extra_info, tunable_params_dict,
                                           predict_fn, mode, cov);

    py::object grid = proportion_grid(np, tunable_params_dict[proportion_key], maximum_r1,
                                      g.attr("PERTURBATION_TRAINING_DATA_INCREMENT_PROP"));
    std::vector<Step> steps;
    for (py::handle p : grid) {
        tunable_params_dict[proportion_key] = p;
        py::object result = m.attr("find_min_error")(train_data, outcome, test_point, model_data.attr("copy")(), mode,
                                                     extra_info, predict_fn, raw_test_point, bbox_test_pt_prediction,
                                                     n1, n2, n1_out, n2_out, cov, tunable_params_dict.attr("copy")());
        steps.push_back({result[py::int_(0)], result[py::int_(1)], result[py::int_(2)], result[py::int_(3)],
                         result[py::int_(4)]});
    }

    py::str tree_key("min_err_dtree");
    if (histogram) {
        const Step& winner = steps[composite_winner(steps, g)];
        tunable_params_dict[proportion_key] = winner.proportion;
        extra_info[tree_key] = winner.tree;
    } else {
        // the smallest error wins, the earlier among equals; a zero error ends the walk
        for (const Step& step : steps) {
            if (step.error < min_error) {
                min_error = step.error;
                min_subset = step.subset;
                min_proportion = step.proportion;
                min_tree = step.tree;
            }
            if (min_error.equal(py::int_(0))) break;
            extra_info[tree_key] = min_tree;
        }
        model_data[random_train_key] = min_subset;
        tunable_params_dict[proportion_key] = min_proportion;
        if (enhance) tunable_params_dict[proportion_key] = py::float_(1.0);
    }

    py::tuple positional = py::make_tuple(test_point[py::int_(0)], model_data[random_train_key], mode, model_data,
                                          extra_info, predict_fn, raw_test_point, tunable_params_dict,
                                          bbox_test_pt_prediction);
    py::dict keywords("scan_optimal_params"_a = false, "debug"_a = g.attr("DEBUG"));
    if (histogram || enhance) {
        py::dict sets = sample_set_keywords(n1, n2, n1_out, n2_out, cov);
        for (auto item : sets) keywords[item.first] = item.second;
    }
    py::object result = m.attr("explain").attr("get_rule_explanations")(*positional, **keywords);
    return py::make_tuple(result[py::int_(0)], result[py::int_(1)], result[py::int_(2)], result[py::int_(3)]);
}

void bind_search(py::module_& m) {
    qx::def(m, "get_lumo_explanations", get_lumo_explanations, qx::serialised,
            py::arg("train_data"), py::arg("outcome"),
            py::arg("mode"), py::arg("test_point"), py::arg("raw_test_point"), py::arg("extra_info"));
    qx::def(m, "find_min_error", find_min_error, qx::serialised,
            py::arg("train_data"), py::arg("outcome"), py::arg("test_point"),
            py::arg("model_data"), py::arg("mode"), py::arg("extra_info"), py::arg("predict_results_from_service"),
            py::arg("raw_test_point"), py::arg("bbox_test_pt_prediction"), py::arg("N1_data"), py::arg("N2_data"),
            py::arg("N1_outcome"), py::arg("N2_outcome"), py::arg("cov_of_train"), py::arg("tunable_params_dict"));
}

}  // namespace qx::lm
