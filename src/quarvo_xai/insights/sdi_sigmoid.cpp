// Sigmoid scoring: a logistic curve each for accuracy and coverage, their product capped at 0.98, the
// curve parameters calibrated from quantiles of the scored nodes or given by the caller.
#include "common/index.h"
#include "common/numeric.h"
#include "common/pyops.h"
#include "insights/sdi.h"

#include <cmath>

namespace qx::sdi {

namespace {

constexpr int N_LEVELS = 18;
// Quantile levels and the target value each is read against.
constexpr double LEVELS[N_LEVELS] = {0.1, 0.15, 0.2, 0.25, 0.3, 0.35, 0.4, 0.45, 0.5,
                                     0.55, 0.6, 0.65, 0.7, 0.75, 0.8, 0.85, 0.9, 0.95};
constexpr double TARGETS[N_LEVELS] = {0.4, 0.43, 0.45, 0.48, 0.5, 0.6, 0.65, 0.67, 0.7,
                                      0.75, 0.78, 0.8, 0.85, 0.87, 0.9, 0.93, 0.95, 0.99};

// Calibration constants of one mode.
struct Calibration {
    double acc_alpha_cap;
    int acc_beta_low, acc_beta_high;
    int cov_beta_low, cov_beta_high;
};
constexpr Calibration LE_CALIBRATION{0.55, 8, 10, 40, 70};
constexpr Calibration OTHER_CALIBRATION{0.59, 10, 12, 30, 70};
constexpr double ACC_BETA_FACTOR = 3;

// Mean of |target / (q - alpha)| over the levels (0 where the difference is 0; NaN counts as not 0),
// summed in numpy's order.
double mean_slope(const double* q, double alpha) {
    double slopes[N_LEVELS];
    for (int i = 0; i < N_LEVELS; ++i) {
        double d = q[i] - alpha;
        slopes[i] = d != 0 ? std::fabs(TARGETS[i] / d) : 0.0;
    }
    return np_pairwise_sum(slopes, N_LEVELS) / N_LEVELS;
}

// The value (a numpy float) when strictly below `high`, else `high`; then `low` when `low` is strictly
// greater.
py::object bounded(const py::object& float64, double v, int low, int high) {
    if (!(v < high)) return py::int_(high);
    if (low > v) return py::int_(low);
    return float64(v);
}

}  // namespace

py::object calculate_sigmoid(py::object alpha, py::object beta, py::object ip_val) {
    py::object np = module().attr("np");
    py::int_ one(1);
    return one / (one + np.attr("exp")(-(ip_val - alpha) * beta));
}

py::object alpha_beta_cal(py::object mode, py::object data_df) {
    const Calibration& c = equals(mode, "LE") ? LE_CALIBRATION : OTHER_CALIBRATION;

    py::list levels;
    for (double l : LEVELS) levels.append(l);
    py::object quantiles = data_df[py::list(py::make_tuple("Accuracy", "Coverage"))].attr("quantile")(levels);
    auto column = [&](const char* name) {
        return py::array_t<double, py::array::c_style | py::array::forcecast>(quantiles[py::str(name)].attr("values"));
    };
    auto acc = column("Accuracy");
    auto cov = column("Coverage");
    // one quantile per level; a shorter result fails where reading it would, with numpy's IndexError
    if (acc.size() <= 5) raise_out_of_bounds(5, acc.size());
    if (cov.size() <= 4) raise_out_of_bounds(4, cov.size());
    if (acc.size() < N_LEVELS) raise_out_of_bounds(acc.size(), acc.size());
    if (cov.size() < N_LEVELS) raise_out_of_bounds(cov.size(), cov.size());
    const double* aq = acc.data();
    const double* cq = cov.data();

    // Calibrated values are numpy floats, as the quantiles and means they come from; caps and bounds are
    // plain numbers.
    py::object float64 = module().attr("np").attr("float64");
    const double acc_alpha = aq[5] < c.acc_alpha_cap ? aq[5] : c.acc_alpha_cap;
    const double cov_alpha = cq[4];
    py::object acc_beta = bounded(float64, ACC_BETA_FACTOR * mean_slope(aq, acc_alpha), c.acc_beta_low,
                                  c.acc_beta_high);
    py::object cov_beta = bounded(float64, mean_slope(cq, cov_alpha), c.cov_beta_low, c.cov_beta_high);
    return py::make_tuple(aq[5] < c.acc_alpha_cap ? float64(acc_alpha) : py::float_(acc_alpha), acc_beta,
                          float64(cov_alpha), cov_beta);
}

py::object scoring_model_sigmoid(py::object mode, py::object accuracy, py::object coverage,
                                 py::object sig_th_tuple) {
    py::module_ m = module();
    std::vector<py::object> p;  // acc_alpha, acc_beta, cov_alpha, cov_beta
    if (py::bool_(sig_th_tuple)) {
        p = unpack(sig_th_tuple, 4);
    } else {
        py::module_ builtins = py::module_::import("builtins");
        py::object rows = builtins.attr("list")(builtins.attr("zip")(accuracy, coverage));
        py::object frame = m.attr("pd").attr("DataFrame")(rows, py::arg("columns") = py::make_tuple("Accuracy", "Coverage"));
        p = unpack(m.attr("alpha_beta_cal")(mode, frame), 4);
    }

    // The configured parameters replace the others only in mode "DI" with SYLO_USER_SCORE exactly True.
    if (equals(mode, "DI") && conf("SYLO_USER_SCORE").is(py::bool_(true))) {
        const char* names[4] = {"SYLO_ALPHA_ACC", "SYLO_BETA_ACC", "SYLO_ALPHA_COV", "SYLO_BETA_COV"};
        for (int i = 0; i < 4; ++i) {
            py::object v = conf(names[i]);
            if (py::bool_(v) && v.not_equal(py::int_(0))) p[i] = v;
        }
    }

    py::object s_coverage = m.attr("calculate_sigmoid")(p[2], p[3], coverage);
    py::object s_accuracy = conf_on("SYLO_INFLATE_ACCURACY_SCORE")
                                ? m.attr("calculate_sigmoid")(p[0], p[1], accuracy)
                                : accuracy;
    py::object confidence = cap_098(multiply(s_accuracy, s_coverage));
    return py::make_tuple(confidence, py::make_tuple(p[0], p[1], p[2], p[3]), s_coverage, s_accuracy);
}

}  // namespace qx::sdi
