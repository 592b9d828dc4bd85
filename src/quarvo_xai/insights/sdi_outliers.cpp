// Outlier rows: an isolation forest's decision scores, cut at the first empty bin of their histogram
// when fewer than 10 % of the rows lie below it.
#include "common/index.h"
#include "insights/sdi.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace qx::sdi {

namespace {

bool is_exact_ndarray(py::handle obj) {
    return Py_TYPE(obj.ptr()) == reinterpret_cast<PyTypeObject*>(py::detail::npy_api::get().PyArray_Type_);
}

// The forest's decision scores of `data`, fitted on `data`.
py::object fitted_scores(py::handle forest_class, const py::object& data) {
    py::object forest = forest_class(py::arg("n_estimators") = 50, py::arg("max_samples") = 256,
                                     py::arg("random_state") = 42, py::arg("contamination") = "auto");
    forest.attr("fit")(data);
    return forest.attr("decision_function")(data);
}

// scikit-learn's forest is seeded, so its scores are a function of the data alone; a request scores the same
// node counts many times over, and each forest fit costs far more than the rest of a tree's scoring. The scores
// of a small numeric array are kept by its type, shape and bytes: one fit serves every later call on the same
// array. Bounded: the whole store is dropped when full.
class ScoreStore {
public:
    static constexpr std::size_t kMaxEntries = 256;
    static constexpr py::ssize_t kMaxBytes = 64 * 1024;

    // The store's key of `data`, or "" where its scores are not kept: anything but a C-contiguous numeric
    // ndarray of at most kMaxBytes, or a forest other than scikit-learn's own (a replaced forest may score
    // the same array otherwise each time).
    static std::string key_of(py::handle forest_class, const py::object& data) {
        if (!is_exact_ndarray(data)) return {};
        auto a = py::reinterpret_borrow<py::array>(data);
        const char kind = a.dtype().kind();
        if ((kind != 'i' && kind != 'u' && kind != 'f') || !(a.flags() & py::array::c_style) ||
            a.nbytes() > kMaxBytes)
            return {};
        if (!forest_class.is(py::module_::import("sklearn.ensemble").attr("IsolationForest"))) return {};
        std::string key = py::str(a.dtype().attr("str"));
        for (py::ssize_t d = 0; d < a.ndim(); ++d) key += ":" + std::to_string(a.shape(d));
        key += '|';
        key.append(static_cast<const char*>(a.data()), static_cast<std::size_t>(a.nbytes()));
        return key;
    }

    bool find(const std::string& key, std::vector<double>& scores) {
        std::lock_guard<std::mutex> hold(mutex_);
        auto it = scores_.find(key);
        if (it == scores_.end()) return false;
        scores = it->second;
        return true;
    }

    void keep(std::string key, std::vector<double> scores) {
        std::lock_guard<std::mutex> hold(mutex_);
        if (scores_.size() >= kMaxEntries) scores_.clear();
        scores_.emplace(std::move(key), std::move(scores));
    }

private:
    std::mutex mutex_;
    std::unordered_map<std::string, std::vector<double>> scores_;
};

ScoreStore& score_store() {
    static ScoreStore* store = new ScoreStore();  // never destroyed: no destructor runs at interpreter exit
    return *store;
}

py::array_t<double, py::array::forcecast> forest_scores(py::handle forest_class, const py::object& data) {
    const std::string key = ScoreStore::key_of(forest_class, data);
    std::vector<double> kept;
    if (!key.empty() && score_store().find(key, kept)) {
        py::array_t<double> out(static_cast<py::ssize_t>(kept.size()));
        std::copy(kept.begin(), kept.end(), out.mutable_data());
        return out;
    }
    py::array_t<double, py::array::forcecast> scores(fitted_scores(forest_class, data));
    if (!key.empty() && scores.ndim() == 1) {
        auto s = scores.unchecked<1>();  // by its strides: the forest's array need not be contiguous
        std::vector<double> copy(static_cast<std::size_t>(s.shape(0)));
        for (py::ssize_t i = 0; i < s.shape(0); ++i) copy[static_cast<std::size_t>(i)] = s(i);
        score_store().keep(key, std::move(copy));
    }
    return scores;
}

}  // namespace

py::object find_outliers(py::object data) {
    py::module_ m = module();
    py::object np = m.attr("np");

    py::array_t<double, py::array::forcecast> scores = forest_scores(m.attr("IsolationForest"), data);

    py::tuple hist = np.attr("histogram")(scores, py::arg("bins") = "auto");
    py::array_t<std::int64_t, py::array::forcecast> count_array(hist[0]);
    py::array_t<double, py::array::forcecast> edge_array(hist[1]);
    if (count_array.ndim() != 1 || edge_array.ndim() != 1)
        throw py::value_error("histogram counts and edges must be one-dimensional");
    auto counts = count_array.unchecked<1>();
    auto edges = edge_array.unchecked<1>();

    const std::int64_t n_bins = counts.shape(0);
    double out_thresh = -1;
    std::int64_t start = 0;
    while (start < n_bins && counts(start) != 0) ++start;
    if (start < n_bins) {
        // Only the first empty bin is examined; the gap needs OUTLIER_SENSITIVITY empty bins from there.
        // A bin count: an integer, as a slice bound needs (operator.index), of any size: Python's ints do
        // not overflow, and no more than the bins left can be empty.
        auto index = py::reinterpret_steal<py::object>(PyNumber_Index(m.attr("OUTLIER_SENSITIVITY").ptr()));
        if (!index) throw py::error_already_set();
        int overflow = 0;
        const long long sensitivity = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
        if (sensitivity == -1 && PyErr_Occurred()) throw py::error_already_set();
        const std::int64_t left = n_bins - start;  // bins from the first empty one on, >= 1
        const bool possible = overflow == 0 && sensitivity >= 0 && sensitivity <= left;
        std::int64_t empty = 0, left_sum = 0, total = 0;
        if (possible)
            for (std::int64_t i = start; i < start + sensitivity; ++i) empty += counts(i) == 0;
        for (std::int64_t i = 0; i < n_bins; ++i) total += counts(i);
        for (std::int64_t i = 0; i < start; ++i) left_sum += counts(i);
        if (possible && empty == sensitivity && static_cast<double>(left_sum) / static_cast<double>(total) < 0.1) {
            if (start >= edges.shape(0)) raise_out_of_bounds(start, edges.shape(0));
            out_thresh = edges(start);
        }
    }

    auto s = scores.unchecked<1>();
    py::array_t<bool> below(s.shape(0));
    auto b = below.mutable_unchecked<1>();
    for (py::ssize_t i = 0; i < s.shape(0); ++i) b(i) = s(i) < out_thresh;
    // Row labels: a data frame keeps its own, an array of one or two dimensions gets 0 .. n-1 (counted
    // here; the frame would number its rows so).
    if (is_exact_ndarray(data)) {
        auto a = py::reinterpret_borrow<py::array>(data);
        if ((a.ndim() == 1 || a.ndim() == 2) && a.shape(0) == b.shape(0)) {
            py::list rows;
            for (py::ssize_t i = 0; i < b.shape(0); ++i)
                if (b(i)) rows.append(py::int_(i));
            return std::move(rows);
        }
    }
    py::object index = m.attr("pd").attr("DataFrame")(data).attr("index");
    return index[below].attr("tolist")();
}

}  // namespace qx::sdi
