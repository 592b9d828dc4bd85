// Outlier rows: an isolation forest's decision scores, cut at the first empty bin of their histogram
// when fewer than 10 % of the rows lie below it.
#include "common/index.h"
#include "insights/sdi.h"

#include <algorithm>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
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

// Hands `visit` what the scores of scikit-learn's forest depend on besides the data, in order: each class of
// `forest_class`'s method resolution order that can be changed (built-in types cannot, and are left out), then
// every name and value (methods, and anything else) of its dictionary. Stops where `visit` returns false, and
// returns whether it went through. `visit` must not run Python code: the dictionaries are walked in place.
template <typename Visit>
bool walk_methods(py::handle forest_class, Visit&& visit) {
    auto* type = reinterpret_cast<PyTypeObject*>(forest_class.ptr());
    for (py::handle cls : py::reinterpret_borrow<py::tuple>(type->tp_mro)) {
        auto* t = reinterpret_cast<PyTypeObject*>(cls.ptr());
        if (!(t->tp_flags & Py_TPFLAGS_HEAPTYPE)) continue;
        if (!visit(cls.ptr())) return false;
        Py_ssize_t pos = 0;
        PyObject *name, *value;
        while (PyDict_Next(t->tp_dict, &pos, &name, &value))
            if (!visit(name) || !visit(value)) return false;
    }
    return true;
}

// What walk_methods hands over, held, so that an attribute replaced, even by an object later placed at the same
// address, makes another set.
std::vector<py::object> forest_methods(py::handle forest_class) {
    std::vector<py::object> held;
    walk_methods(forest_class, [&](PyObject* obj) {
        held.push_back(py::reinterpret_borrow<py::object>(obj));
        return true;
    });
    return held;
}

// Whether `held` (as forest_methods made it) is what forest_methods would make of `forest_class` now: the same
// objects in the same order. Compared in place, without holding them.
bool same_methods(py::handle forest_class, const std::vector<py::object>& held) {
    std::size_t i = 0;
    return walk_methods(forest_class, [&](PyObject* obj) { return i < held.size() && held[i++].ptr() == obj; }) &&
           i == held.size();
}

// scikit-learn's forest is seeded, so its scores are a function of the data and of the forest's code; a request
// scores the same node counts many times over, and each forest fit costs far more than the rest of a tree's
// scoring. The scores of a small numeric array are kept by its type, shape and bytes, under the forest's
// methods as they were when the scores were fitted: a call that finds any of them replaced (or restored) drops
// every kept score. The store is bounded by all the bytes it holds and drops the least recently used scores.
class ScoreStore {
public:
    static constexpr py::ssize_t kMaxArrayBytes = 64 * 1024;
    static constexpr std::size_t kMaxBytes = 4 * 1024 * 1024;
    // a kept entry's bytes beyond its key and scores: the list and map nodes, the string and vector headers
    static constexpr std::size_t kEntryOverhead = 160;

    // The store's key of `data`, or "" where its scores are not kept: anything but a C-contiguous numeric
    // ndarray of at most kMaxArrayBytes, or a forest class other than scikit-learn's own (a class of another
    // kind may score the same array otherwise each time).
    static std::string key_of(py::handle forest_class, const py::object& data) {
        if (!is_exact_ndarray(data)) return {};
        auto a = py::reinterpret_borrow<py::array>(data);
        const char kind = a.dtype().kind();
        if ((kind != 'i' && kind != 'u' && kind != 'f') || !(a.flags() & py::array::c_style) ||
            a.nbytes() > kMaxArrayBytes)
            return {};
        if (!forest_class.is(py::module_::import("sklearn.ensemble").attr("IsolationForest"))) return {};
        std::string key = py::str(a.dtype().attr("str"));
        for (py::ssize_t d = 0; d < a.ndim(); ++d) key += ":" + std::to_string(a.shape(d));
        key += '|';
        key.append(static_cast<const char*>(a.data()), static_cast<std::size_t>(a.nbytes()));
        return key;
    }

    // The scores kept under `key` and the methods of `forest_class` as they are now, into `scores`; false where
    // there are none. Where the kept scores were fitted with other methods, they are dropped, and `released` takes
    // the other methods: a release may run Python code, which must not find the store locked. `generation` takes
    // the methods' generation, which keep() is handed.
    bool find(const std::string& key, py::handle forest_class, std::vector<py::object>& released,
              std::vector<double>& scores, std::uint64_t& generation) {
        std::lock_guard<std::mutex> hold(mutex_);
        if (!same_methods(forest_class, methods_)) {
            released = std::move(methods_);
            methods_ = forest_methods(forest_class);
            generation = ++generation_;
            entries_.clear();
            index_.clear();
            bytes_ = 0;
            return false;
        }
        generation = generation_;
        auto it = index_.find(key);
        if (it == index_.end()) return false;
        entries_.splice(entries_.begin(), entries_, it->second);  // now the most recently used
        scores = it->second->scores;
        return true;
    }

    // Keeps `scores` under `key`, fitted with the methods of `generation` (as find() gave it), unless other
    // methods were found since.
    void keep(std::string key, std::uint64_t generation, std::vector<double> scores) {
        std::lock_guard<std::mutex> hold(mutex_);
        const std::size_t size = entry_bytes(key, scores);
        if (size > kMaxBytes || generation != generation_ || index_.count(key)) return;
        while (bytes_ + size > kMaxBytes) {
            Entry& last = entries_.back();
            bytes_ -= entry_bytes(last.key, last.scores);
            index_.erase(last.key);
            entries_.pop_back();
        }
        entries_.push_front(Entry{std::move(key), std::move(scores)});
        index_.emplace(entries_.front().key, entries_.begin());
        bytes_ += size;
    }

private:
    struct Entry {
        std::string key;
        std::vector<double> scores;
    };

    static std::size_t entry_bytes(const std::string& key, const std::vector<double>& scores) {
        return key.size() + scores.size() * sizeof(double) + kEntryOverhead;
    }

    std::mutex mutex_;
    std::vector<py::object> methods_;  // the forest's methods that the kept scores were fitted with
    std::uint64_t generation_ = 0;     // counts the sets of methods found, the kept scores' the last
    std::list<Entry> entries_;         // most recently used first
    std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;  // views of the entries' keys
    std::size_t bytes_ = 0;            // the entries' bytes, as entry_bytes counts them
};

ScoreStore& score_store() {
    static ScoreStore* store = new ScoreStore();  // never destroyed: no destructor runs at interpreter exit
    return *store;
}

py::array_t<double, py::array::forcecast> forest_scores(py::handle forest_class, const py::object& data) {
    const std::string key = ScoreStore::key_of(forest_class, data);
    std::vector<py::object> released;
    std::vector<double> kept;
    std::uint64_t generation = 0;
    if (!key.empty() && score_store().find(key, forest_class, released, kept, generation)) {
        py::array_t<double> out(static_cast<py::ssize_t>(kept.size()));
        std::copy(kept.begin(), kept.end(), out.mutable_data());
        return out;
    }
    py::array_t<double, py::array::forcecast> scores(fitted_scores(forest_class, data));
    if (!key.empty() && scores.ndim() == 1) {
        auto s = scores.unchecked<1>();  // by its strides: the forest's array need not be contiguous
        std::vector<double> copy(static_cast<std::size_t>(s.shape(0)));
        for (py::ssize_t i = 0; i < s.shape(0); ++i) copy[static_cast<std::size_t>(i)] = s(i);
        score_store().keep(key, generation, std::move(copy));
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
