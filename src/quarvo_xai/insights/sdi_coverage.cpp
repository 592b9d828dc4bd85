// Coverage inflation: node counts completed by imputing counts in their gaps, the quantiles of the
// completed coverage mapped onto a target scale by a fitted regression tree, and node scores
// (inflated coverage x accuracy, capped at 0.98, six decimals).
#include "common/tree_walk.h"
#include "common/index.h"
#include "common/numeric.h"
#include "common/pyops.h"
#include "insights/sdi.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

namespace qx::sdi {

namespace {

using counts_array = py::array_t<double, py::array::c_style | py::array::forcecast>;

// A one-dimensional array's values as doubles, and whether its dtype is integral.
struct Counts {
    py::array array;  // np.asarray of the input
    std::vector<double> v;
    bool integral = false;
};

Counts read_counts(py::handle obj) {
    Counts c;
    c.array = module().attr("np").attr("asarray")(obj);
    const char kind = c.array.dtype().kind();
    c.integral = kind == 'i' || kind == 'u';
    counts_array a(c.array);
    if (a.ndim() != 1) throw py::value_error("node counts must be one-dimensional");
    c.v.assign(a.data(), a.data() + a.size());
    return c;
}

// A run of integers needs integral ends, as range() does.
void require_integral(const Counts& c) {
    if (!c.integral) throw py::type_error("'numpy.float64' object cannot be interpreted as an integer");
}

// `v` cast to int64 as numpy's astype(int) casts: toward zero. A value outside the int64 range (or NaN)
// leaves the cast to numpy, whose result for it is its own (C++ leaves such a cast undefined).
py::array_t<std::int64_t> new_i64(const std::vector<double>& v) {
    const bool in_range =
        std::all_of(v.begin(), v.end(), [](double x) { return x >= -0x1p63 && x < 0x1p63; });
    if (!in_range) {
        py::object cast = new_f64(v).attr("astype")(module().attr("np").attr("int64"));
        return py::array_t<std::int64_t, py::array::forcecast>(cast);
    }
    py::array_t<std::int64_t> out(static_cast<py::ssize_t>(v.size()));
    std::int64_t* d = out.mutable_data();
    for (std::size_t i = 0; i < v.size(); ++i) d[i] = static_cast<std::int64_t>(v[i]);
    return out;
}

// The values of new_i64(v), as doubles.
std::vector<double> truncated(const std::vector<double>& v) {
    py::array_t<std::int64_t> cast = new_i64(v);
    const std::int64_t* d = cast.data();
    return std::vector<double>(d, d + cast.size());
}

// The number of items of range(first, stop, step) (step != 0), and the interpreter's error when a list
// cannot hold them: OverflowError past the size an index can have, MemoryError past what memory can hold.
std::size_t range_length(double first, double stop, double step) {
    const double span = step > 0 ? stop - first : first - stop;
    const double n = span > 0 ? std::ceil(span / std::fabs(step)) : 0.0;
    if (n >= 0x1p63) raise(PyExc_OverflowError, "Python int too large to convert to C ssize_t");
    if (n > static_cast<double>(PY_SSIZE_T_MAX / static_cast<Py_ssize_t>(sizeof(PyObject*)))) {
        PyErr_NoMemory();
        throw py::error_already_set();
    }
    return static_cast<std::size_t>(n);
}

// A count that becomes a whole number must be finite, as int() requires.
void require_finite(double x) {
    if (std::isnan(x)) throw py::value_error("cannot convert float NaN to integer");
    if (std::isinf(x)) {
        PyErr_SetString(PyExc_OverflowError, "cannot convert float infinity to integer");
        throw py::error_already_set();
    }
}

}  // namespace

py::object compute_a(py::object b, py::object q) {
    py::object np = module().attr("np");
    py::float_ sqrt_pi(1.772453851);
    return np.attr("rint")(np.attr("log")(py::int_(1) - q) * py::float_(0.88623) / -(b * sqrt_pi));
}

py::object compute_a_b(py::object node_counts) {
    Counts c = read_counts(node_counts);
    // The gaps (differences of 2 or more) filled with the integers they miss.
    double filled = static_cast<double>(c.v.size());
    for (std::size_t k = 0; k + 1 < c.v.size(); ++k) {
        const double d = c.v[k + 1] - c.v[k];
        if (d >= 2) {
            require_integral(c);
            filled += d - 1;
        }
    }
    const double density = filled > 0 ? static_cast<double>(c.v.size()) / filled : static_cast<double>(c.v.size());
    py::object compute = module().attr("compute_a");
    return py::make_tuple(compute(density, 0.995), compute(density, 0.999995));
}

py::object bridge_scheme_imputation(py::object node_counts, py::object a1, py::object a2) {
    Counts c = read_counts(node_counts);
    const double lo = py::cast<double>(py::float_(a1));
    const double hi = py::cast<double>(py::float_(a2));
    std::vector<double> midpoints, spaced;
    for (std::size_t k = 0; k + 1 < c.v.size(); ++k) {
        const double i = c.v[k], j = c.v[k + 1], missing = j - i - 1;
        if (missing > lo && missing <= hi) midpoints.push_back(i + missing / 2);
    }
    for (std::size_t k = 0; k + 1 < c.v.size(); ++k) {
        const double i = c.v[k], j = c.v[k + 1], missing = j - i - 1;
        if (!(j - i > hi)) continue;
        require_integral(c);
        const double parts = std::ceil(missing / hi);
        const double step = missing / parts;
        require_finite(step);
        const double gap = std::trunc(step);
        if (gap == 0) throw py::value_error("range() arg 3 must not be zero");
        // range(i + gap, j, gap), its length known before any item is made
        const double first = i + gap;
        const std::size_t n = range_length(first, j, gap);
        spaced.reserve(spaced.size() + n);
        for (std::size_t k = 0; k < n; ++k) spaced.push_back(first + static_cast<double>(k) * gap);
    }
    if (midpoints.empty() && spaced.empty()) return module().attr("np").attr("sort")(c.array);

    std::vector<double> all = c.v;
    all.insert(all.end(), midpoints.begin(), midpoints.end());
    all.insert(all.end(), spaced.begin(), spaced.end());
    std::sort(all.begin(), all.end());
    if (c.integral && midpoints.empty()) return new_i64(all);
    return new_f64(all);
}

py::object inflate_coverage(py::object actual_cov, py::object imputed_cov, py::object mode) {
    py::module_ m = module();
    py::object np = m.attr("np");
    const bool wide = (equals(mode, "DI") && !conf_on("SYLO_SCORE_OVERFITTING")) ||
                      (equals(mode, "LE") && !conf_on("LE_SCORE_OVERFITTING"));
    auto grid = [&](double start, double stop, double step, int decimals) {
        return np.attr("around")(np.attr("arange")(start, stop, step), decimals);
    };
    // Target scale and the quantile levels paired with it, 101 points each.
    py::object gold_standard = wide ? grid(0.75, 1.0025, 0.0025, 5) : grid(0.3, 1.007, 0.007, 5);
    py::object percentiles = wide ? grid(0.05, 1.0095, 0.0095, 5) : grid(0, 1.01, 0.01, 2);

    py::object quantiles = np.attr("around")(np.attr("quantile")(imputed_cov, percentiles), 6);
    py::object model = m.attr("DecisionTreeRegressor")(py::arg("criterion") = "squared_error");
    py::object column = py::make_tuple(-1, 1);
    py::object dtc = model.attr("fit")(np.attr("array")(quantiles).attr("reshape")(*column), gold_standard);
    py::object inflated = tree_predict(dtc, np.attr("array")(actual_cov).attr("reshape")(*column));
    return py::make_tuple(inflated, dtc);
}

py::object compute_node_scores(py::object tot_count, py::object accuracy, py::object mode,
                               py::object pruned_nodes, py::object dtree_inflate) {
    py::module_ m = module();
    py::object np = m.attr("np");
    py::object inflated;
    if (py::bool_(dtree_inflate)) {
        inflated = tree_predict(dtree_inflate, np.attr("array")(tot_count).attr("reshape")(-1, 1));
    } else {
        counts_array all(tot_count);
        if (all.ndim() != 1) throw py::value_error("node counts must be one-dimensional");
        const double root = all.data()[wrap_index(0, all.size())];
        std::vector<double> actual_cov(all.data(), all.data() + all.size());
        for (double& x : actual_cov) x /= root;

        // The pruned nodes leave the imputation only when overfitting is not scored.
        py::array kept = all;
        if (!conf_on("SYLO_SCORE_OVERFITTING") && !pruned_nodes.is_none())
            kept = np.attr("delete")(all, pruned_nodes);
        counts_array k(kept);
        wrap_index(0, k.size());  // the root, dropped below
        std::vector<double> counts(k.data() + 1, k.data() + k.size());  // without the root
        wrap_index(-1, static_cast<std::int64_t>(counts.size()));  // the largest count, read below
        for (double x : counts) require_finite(x);

        // Counts above 1000 are scaled down to 100..999 and scaled back after the imputation.
        double largest_rint = std::rint(counts[0]), largest = counts[0];
        for (double x : counts) {
            largest_rint = std::max(largest_rint, std::rint(x));
            largest = std::max(largest, x);
        }
        bool normalized = largest_rint > 1000;
        double scale = 1;
        std::vector<double> counts_float;
        if (normalized) {
            const double to_divide = largest / 1000;
            // digits of int(to_divide), which may pass the range of a C++ integer
            const auto zeros = py::len(py::str(py::int_(py::float_(to_divide))));
            scale = std::pow(10.0, static_cast<double>(zeros));
            counts_float = counts;
            for (double& x : counts_float) x /= scale;
            counts = truncated(counts_float);
        }
        std::vector<double> sorted_counts = counts;
        for (double& x : sorted_counts) x = std::rint(x);
        std::sort(sorted_counts.begin(), sorted_counts.end());

        // Outliers among the sorted counts are set aside before imputing.
        py::array_t<std::int64_t> sorted_array = new_i64(sorted_counts);
        py::object labels = m.attr("find_outliers")(sorted_array.attr("reshape")(-1, 1));
        counts_array outlier_counts(sorted_array[labels]);
        if (py::len(labels) > 0) {
            // sorted_counts[:min(labels)], with the slice rules of the interpreter
            py::slice head(py::none(), py::module_::import("builtins").attr("min")(labels), py::none());
            Py_ssize_t start, stop, step;
            if (PySlice_Unpack(head.ptr(), &start, &stop, &step) < 0) throw py::error_already_set();
            PySlice_AdjustIndices(static_cast<Py_ssize_t>(sorted_counts.size()), &start, &stop, step);
            sorted_counts.resize(static_cast<std::size_t>(stop));
            sorted_array = new_i64(sorted_counts);
        }

        std::vector<py::object> a = unpack(m.attr("compute_a_b")(sorted_array), 2);
        counts_array bridged(m.attr("bridge_scheme_imputation")(sorted_array, a[0], a[1]));
        std::vector<double> imputed(bridged.data(), bridged.data() + bridged.size());
        imputed.insert(imputed.end(), outlier_counts.data(), outlier_counts.data() + outlier_counts.size());

        if (normalized) {
            // The observed counts at their own values, the imputed and outlier ones from the scaled run.
            std::vector<double> set_diff = imputed;
            std::sort(set_diff.begin(), set_diff.end());
            set_diff.erase(std::unique(set_diff.begin(), set_diff.end()), set_diff.end());
            set_diff.erase(std::remove_if(set_diff.begin(), set_diff.end(),
                                          [&](double x) {
                                              return std::binary_search(sorted_counts.begin(),
                                                                        sorted_counts.end(), x);
                                          }),
                           set_diff.end());
            imputed = counts_float;
            imputed.insert(imputed.end(), set_diff.begin(), set_diff.end());
            for (double& x : imputed) x *= scale;
        }
        std::sort(imputed.begin(), imputed.end());
        for (double& x : imputed) x /= root;

        std::vector<py::object> r = unpack(
            m.attr("inflate_coverage")(new_f64(actual_cov), new_f64(imputed), py::arg("mode") = mode), 2);
        inflated = r[0];
        dtree_inflate = r[1];
    }
    py::array_t<double> scores = cap_098(multiply(inflated, accuracy));
    double* s = scores.mutable_data();
    for (py::ssize_t i = 0; i < scores.size(); ++i) s[i] = np_round(s[i], 6);
    return py::make_tuple(inflated, scores, dtree_inflate);
}

}  // namespace qx::sdi
