// Binomial penalties on node scores and the user-perception rescaling.
#include "common/index.h"
#include "common/pyops.h"
#include "insights/sdi.h"

#include <cmath>

namespace qx::sdi {

namespace {

constexpr double Z_ALPHA = 2.32;
constexpr int N_BANDS = 6;
// Upper bounds of the first five penalty bands; the sixth has none (0.5 and above, or NaN).
constexpr double BAND_BOUNDS[N_BANDS - 1] = {0.1, 0.2, 0.3, 0.4, 0.5};
const char* const BAND_SETTINGS[N_BANDS] = {"SYLO_B_PHAT_BPS_01", "SYLO_B_PHAT_BPS_02", "SYLO_B_PHAT_BPS_03",
                                            "SYLO_B_PHAT_BPS_04", "SYLO_B_PHAT_BPS_05", "SYLO_B_PHAT_BPS_05_PLUS"};

int band_of(double penalty) {
    for (int k = 0; k < N_BANDS - 1; ++k)
        if (BAND_BOUNDS[k] > penalty) return k;
    return N_BANDS - 1;
}

// A Python float, or a Python int that converts to one (10**400 does not: numpy's arithmetic with it
// raises OverflowError, so it takes the Python path).
bool is_real(py::handle x) {
    if (PyFloat_Check(x.ptr())) return true;
    if (!PyLong_Check(x.ptr())) return false;
    if (PyLong_AsDouble(x.ptr()) == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return true;
}

// The value of a number that is_real accepts.
double real_value(py::handle x) {
    const double v = PyFloat_Check(x.ptr()) ? PyFloat_AsDouble(x.ptr()) : PyLong_AsDouble(x.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

}  // namespace

py::object penalizing_scores(py::object p_hat, py::object tot_count, py::object scores, py::object mode) {
    py::module_ m = module();
    py::object root = tot_count[py::int_(0)];

    // b = z sqrt(p (1 - p) / root) and penalty = b / p
    py::object b, penalty;
    auto p = f64_vector(p_hat);
    if (p && (PyFloat_Check(root.ptr()) || PyIndex_Check(root.ptr()))) {
        const double r = py::cast<double>(py::float_(root));
        auto pv = p->unchecked<1>();
        std::vector<double> bv(pv.shape(0)), qv(pv.shape(0));
        for (py::ssize_t i = 0; i < pv.shape(0); ++i) {
            bv[i] = Z_ALPHA * std::sqrt(pv(i) * (1 - pv(i)) / r);
            qv[i] = bv[i] / pv(i);
        }
        b = new_f64(bv);
        penalty = new_f64(qv);
    } else {
        b = py::float_(Z_ALPHA) * m.attr("np").attr("sqrt")(p_hat * (py::int_(1) - p_hat) / root);
        penalty = b / p_hat;
    }

    // A single node given as numbers in mode "LE": work on one-element arrays, the caller's value untouched.
    if (equals(mode, "LE") && !py::isinstance<py::array>(penalty)) {
        py::object array = m.attr("np").attr("array");
        py::list one_penalty, one_score;
        one_penalty.append(penalty);
        one_score.append(scores);
        penalty = array(one_penalty);
        scores = array(one_score);
    }

    // Band factors: built in, or configured in mode "DI" with SYLO_PHAT_USER_PENALTY exactly True.
    std::vector<py::object> factors = {py::int_(1),      py::float_(0.99), py::float_(0.97),
                                       py::float_(0.92), py::float_(0.9),  py::float_(0.88)};
    if (equals(mode, "DI") && conf("SYLO_PHAT_USER_PENALTY").is(py::bool_(true)))
        for (int k = 0; k < N_BANDS; ++k) factors[k] = conf(BAND_SETTINGS[k]);
    bool real_factors = true;
    for (const auto& f : factors) real_factors = real_factors && is_real(f);

    const py::ssize_t n = py::len(scores);
    auto pen = f64_vector(penalty);
    auto out = f64_vector(scores);
    const bool native = pen && out && out->writeable() && real_factors;
    py::list penalties;
    for (py::ssize_t i = 0; i < n; ++i) {
        double q;
        if (pen) {
            q = pen->at(wrap_index(i, pen->shape(0)));
        } else {
            q = py::cast<double>(py::float_(penalty[py::int_(i)]));
        }
        const py::object& factor = factors[band_of(q)];
        if (native) {
            out->mutable_at(i) *= real_value(factor);
        } else {
            py::int_ at(i);
            scores[at] = py::object(scores[at]) * factor;
        }
        penalties.append(factor);
    }
    return py::make_tuple(scores, b, penalty, penalties);
}

py::object apply_user_perception(py::object scores) {
    py::object top = module().attr("np").attr("max")(scores);
    if (top.equal(py::int_(0))) return scores;
    py::object max_perception = py::float_(1.0) / top;
    py::object perception = conf("SYLO_PERCEPTION");
    py::object factor = perception > max_perception ? max_perception : perception;
    auto s = f64_vector(scores);
    if (!s || !is_real(factor)) return scores * factor;
    const double f = real_value(factor);
    auto v = s->unchecked<1>();
    std::vector<double> out(v.shape(0));
    for (py::ssize_t i = 0; i < v.shape(0); ++i) out[i] = v(i) * f;
    return new_f64(out);
}

}  // namespace qx::sdi
