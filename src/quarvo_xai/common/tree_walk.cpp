#include "common/tree_walk.h"

#include "common/pyops.h"
#include "common/tree.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace qx {

namespace {

enum class Walk { none, classifier, regressor };

// A float64 value is finite in float32 below the midpoint between float32's largest value and 2**128
// (that midpoint rounds to infinity); a NaN fails the comparison.
constexpr double kFloat32Overflow = 0x1.ffffffp127;

// Every |p[k]| < limit. Block by block, the flag is a select the compiler vectorises (a plain
// boolean reduction stays one value at a time).
template <class T>
bool all_below(const T* p, std::size_t size, double limit) {
    constexpr std::size_t kBlock = 4096;
    for (std::size_t start = 0; start < size; start += kBlock) {
        const std::size_t end = std::min(size, start + kBlock);
        double bad = 0;
        for (std::size_t k = start; k < end; ++k) bad = std::fabs(static_cast<double>(p[k])) < limit ? bad : 1.0;
        if (bad != 0) return false;
    }
    return true;
}

// The walk serves a fitted DecisionTreeClassifier or DecisionTreeRegressor itself (a subclass may
// change apply or predict) with one output, given a C-contiguous float64 or float32 ndarray (for a tree
// fitted without feature names: one fitted with them makes scikit-learn warn about an unnamed matrix)
// or a DataFrame of float64 columns named exactly as the tree's features (for a tree fitted with them),
// of at least one row and exactly the tree's number of features, every value finite in float32 (a
// non-finite value is an error, or a NaN routed by the tree's missing-value rule: the tree's own call
// handles those). `matrix` is then the values to walk.
Walk walk_serves(const py::object& dtree, const py::object& X, py::array& matrix) {
    const Walk none = Walk::none;
    py::module_ tree_mod = py::module_::import("sklearn.tree");
    py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(dtree.ptr()));
    const bool classifier = type.is(tree_mod.attr("DecisionTreeClassifier"));
    if (!classifier && !type.is(tree_mod.attr("DecisionTreeRegressor"))) return none;
    if (!py::hasattr(dtree, "tree_") || !py::hasattr(dtree, "n_features_in_")) return none;
    const bool named = py::hasattr(dtree, "feature_names_in_");
    py::object values;
    if (Py_TYPE(X.ptr()) == reinterpret_cast<PyTypeObject*>(py::detail::npy_api::get().PyArray_Type_)) {
        if (named) return none;
        values = X;
    } else if (named && py::type::handle_of(X).is(pandas().attr("DataFrame"))) {
        if (!same_names(X.attr("columns"), dtree.attr("feature_names_in_"))) return none;
        for (py::handle dtype : X.attr("dtypes"))
            if (!dtype.equal(py::dtype::of<double>())) return none;
        values = numpy().attr("ascontiguousarray")(X.attr("to_numpy")());
    } else {
        return none;
    }
    auto a = py::reinterpret_borrow<py::array>(values);
    if (a.ndim() != 2 || a.shape(0) < 1 || !(a.flags() & py::array::c_style)) return none;
    const bool f64 = a.dtype().equal(py::dtype::of<double>()), f32 = a.dtype().equal(py::dtype::of<float>());
    if (!f64 && !f32) return none;
    py::object n_features = dtree.attr("n_features_in_");
    if (!PyLong_CheckExact(n_features.ptr()) || PyLong_AsSsize_t(n_features.ptr()) != a.shape(1)) return none;
    const std::size_t size = static_cast<std::size_t>(a.shape(0) * a.shape(1));
    const bool finite = f64 ? all_below(static_cast<const double*>(a.data()), size, kFloat32Overflow)
                            : all_below(static_cast<const float*>(a.data()), size, kFloat32Overflow);
    if (!finite) return none;
    matrix = a;
    return classifier ? Walk::classifier : Walk::regressor;
}

// The leaf of every row, as the tree's apply walks it: a row goes left while its value, in float32,
// is <= the node's threshold, until a node without a left child. A tree whose arrays point outside it
// or loop ends in ValueError. With `path`, the nodes every row passes, root to leaf, row after row (the
// order of decision_path's indices).
std::vector<std::int64_t> walk(const TreeArrays& t, const py::array& a, std::vector<std::int64_t>* path = nullptr) {
    const py::ssize_t n = a.shape(0), m = a.shape(1);
    const bool f64 = a.dtype().equal(py::dtype::of<double>());
    auto left = t.left();
    auto right = t.right();
    auto feature = t.feat();
    auto threshold = t.thresh();
    std::vector<std::int64_t> leaves(static_cast<std::size_t>(n));
    for (py::ssize_t i = 0; i < n; ++i) {
        std::int64_t node = 0, steps = 0;
        if (t.node_count < 1) throw py::value_error("the tree has no nodes");
        while (true) {
            if (path) path->push_back(node);
            if (left(node) == -1) break;
            const std::int64_t f = feature(node);
            if (f < 0 || f >= m) throw py::value_error("a split of the tree names a feature outside the input");
            const float x = f64 ? static_cast<float>(static_cast<const double*>(a.data())[i * m + f])
                                : static_cast<const float*>(a.data())[i * m + f];
            const std::int64_t next = static_cast<double>(x) <= threshold(node) ? left(node) : right(node);
            if (next < 0 || next >= t.node_count || ++steps > t.node_count)
                throw py::value_error("the tree's child arrays do not form a tree");
            node = next;
        }
        leaves[static_cast<std::size_t>(i)] = node;
    }
    return leaves;
}

// Node ids (leaf ids as apply returns them) as an intp array.
py::object leaf_array(const std::vector<std::int64_t>& leaves) {
    py::array_t<std::int64_t> out(static_cast<py::ssize_t>(leaves.size()));
    std::copy(leaves.begin(), leaves.end(), out.mutable_data());
    return std::move(out);
}

// What predict returns for rows that reached `leaves`.
py::object predictions(const py::object& dtree, const TreeArrays& t, Walk kind, const std::vector<std::int64_t>& leaves) {
    auto value = t.val();
    const auto n = static_cast<py::ssize_t>(leaves.size());
    if (kind == Walk::regressor) {
        py::array_t<double> out(n);
        double* o = out.mutable_data();
        for (py::ssize_t i = 0; i < n; ++i) o[i] = value(leaves[static_cast<std::size_t>(i)], 0, 0);
        return std::move(out);
    }
    // classes_.take(argmax(value row)): numpy's argmax, the first largest entry or the first NaN
    py::array_t<std::int64_t> best(n);
    std::int64_t* b = best.mutable_data();
    for (py::ssize_t i = 0; i < n; ++i) {
        const std::int64_t leaf = leaves[static_cast<std::size_t>(i)];
        std::int64_t k = 0;
        for (std::int64_t c = 0; c < t.n_classes; ++c) {
            const double v = value(leaf, 0, c);
            if (std::isnan(v)) {
                k = c;
                break;
            }
            if (v > value(leaf, 0, k)) k = c;
        }
        b[i] = k;
    }
    using namespace pybind11::literals;
    return dtree.attr("classes_").attr("take")(best, "axis"_a = 0);
}

}  // namespace

py::object tree_apply(const py::object& dtree, const py::object& X) {
    py::array matrix;
    if (walk_serves(dtree, X, matrix) == Walk::none) return dtree.attr("apply")(X);
    TreeArrays t = tree_arrays(dtree.attr("tree_"));
    if (t.n_outputs != 1) return dtree.attr("apply")(X);
    return leaf_array(walk(t, matrix));
}

py::object tree_predict(const py::object& dtree, const py::object& X) {
    py::array matrix;
    const Walk kind = walk_serves(dtree, X, matrix);
    if (kind == Walk::none) return dtree.attr("predict")(X);
    TreeArrays t = tree_arrays(dtree.attr("tree_"));  // the bare tree: the kind is known from the type
    if (t.n_outputs != 1) return dtree.attr("predict")(X);
    return predictions(dtree, t, kind, walk(t, matrix));
}

std::pair<py::object, py::object> tree_apply_predict(const py::object& dtree, const py::object& X) {
    py::array matrix;
    const Walk kind = walk_serves(dtree, X, matrix);
    if (kind != Walk::none) {
        TreeArrays t = tree_arrays(dtree.attr("tree_"));
        if (t.n_outputs == 1) {
            std::vector<std::int64_t> leaves = walk(t, matrix);
            return {leaf_array(leaves), predictions(dtree, t, kind, leaves)};
        }
    }
    py::object leaves = dtree.attr("apply")(X);
    return {leaves, dtree.attr("predict")(X)};
}

bool tree_decision_paths(const py::object& dtree, const py::object& X, py::object& leaves, py::object& nodes) {
    py::array matrix;
    if (walk_serves(dtree, X, matrix) == Walk::none) return false;
    TreeArrays t = tree_arrays(dtree.attr("tree_"));
    if (t.n_outputs != 1) return false;
    std::vector<std::int64_t> path;
    leaves = leaf_array(walk(t, matrix, &path));
    nodes = leaf_array(path);
    return true;
}

}  // namespace qx
