/*
 * Gathers a fitted tree's node arrays into a TreeArrays and checks their types, dimensions and
 * lengths once, so later node loops can index without bounds checks. It also derives per-node
 * class counts from those arrays. tree_arrays accepts an estimator holding `tree_` or a bare tree.
 * It reads the three counts first, borrows each array only if it already has the native dtype,
 * then checks every array against the counts. class_counts and class_counts_array both go through
 * fill_counts, which passes each node's value row of one output to node_class_counts.
 */
#include "common/tree.h"

#include "common/index.h"
#include "common/numeric.h"

#include <string>

namespace qx {

namespace {

// isinstance on the no-forcecast array type fails for any other dtype instead of converting, so
// the borrowed result stays a view of the tree's own storage.
template <typename A>
A checked(const py::object& tree, const char* name) {
    py::object arr = tree.attr(name);
    if (!py::isinstance<A>(arr))
        throw py::type_error(std::string("tree array '") + name + "' does not have the tree's native dtype");
    return py::reinterpret_borrow<A>(arr);
}

// The array holds at least `count` entries along `axis`: a node loop reads no further than that. Else
// numpy's IndexError for the first entry that reading the tree would miss.
void require_extent(const py::array& a, const char* name, int ndim, int axis, std::int64_t count) {
    if (a.ndim() != ndim)
        throw py::value_error(std::string("tree array '") + name + "' must have " + std::to_string(ndim) +
                              (ndim == 1 ? " dimension" : " dimensions"));
    // The index reported is the array's own length, the first entry a count-long loop would miss:
    // with 5 entries and node_count 7, it reports index 5 on that axis.
    if (a.shape(axis) < count) raise_out_of_bounds(a.shape(axis), a.shape(axis), axis);
}

std::int64_t tree_count(const py::object& tree, const char* name, std::int64_t least) {
    // A count that is no integer fails in as_int64. One below `least` raises ValueError naming the
    // attribute and both numbers, e.g. n_outputs 0 against least 1.
    const std::int64_t n = as_int64(tree.attr(name));
    if (n < least)
        throw py::value_error(std::string("tree attribute '") + name + "' must be at least " + std::to_string(least) +
                              ", not " + std::to_string(n));
    return n;
}

}  // namespace

TreeArrays tree_arrays(py::handle obj) {
    TreeArrays t;
    py::object o = py::reinterpret_borrow<py::object>(obj);
    // The presence of `tree_` picks the estimator branch, where sklearn decides the classifier
    // flag. A bare tree counts as a classifier only when max_n_classes > 1, so a one-class tree
    // reads as a regressor.
    if (py::hasattr(o, "tree_")) {
        t.estimator = o;
        t.tree = o.attr("tree_");
        t.classifier = py::bool_(py::module_::import("sklearn.base").attr("is_classifier")(o));
    } else {
        t.estimator = py::none();
        t.tree = o;
        t.classifier = as_int64(o.attr("max_n_classes")) > 1;
    }
    // The counts are read before the arrays because the extent checks below measure the arrays
    // against them.
    t.node_count = tree_count(t.tree, "node_count", 0);
    t.n_outputs = tree_count(t.tree, "n_outputs", 1);
    t.n_classes = tree_count(t.tree, "max_n_classes", 1);
    t.children_left = checked<intp_array>(t.tree, "children_left");
    t.children_right = checked<intp_array>(t.tree, "children_right");
    t.feature = checked<intp_array>(t.tree, "feature");
    t.threshold = checked<double_array>(t.tree, "threshold");
    t.value = checked<double_array>(t.tree, "value");
    t.n_node_samples = checked<intp_array>(t.tree, "n_node_samples");
    t.weighted_n_node_samples = checked<double_array>(t.tree, "weighted_n_node_samples");

    // every array against the counts, once: the node loops after this read without checks
    require_extent(t.children_left, "children_left", 1, 0, t.node_count);
    require_extent(t.children_right, "children_right", 1, 0, t.node_count);
    require_extent(t.feature, "feature", 1, 0, t.node_count);
    require_extent(t.threshold, "threshold", 1, 0, t.node_count);
    // `value` is checked on all three axes: node_count 7, n_outputs 1 and n_classes 3 need a shape
    // of at least 7 x 1 x 3.
    require_extent(t.value, "value", 3, 0, t.node_count);
    require_extent(t.value, "value", 3, 1, t.n_outputs);
    require_extent(t.value, "value", 3, 2, t.n_classes);
    require_extent(t.n_node_samples, "n_node_samples", 1, 0, t.node_count);
    require_extent(t.weighted_n_node_samples, "weighted_n_node_samples", 1, 0, t.node_count);
    return t;
}

void require_writeable(const py::array& a) {
    if (!a.writeable()) throw py::value_error("assignment destination is read-only");
}

namespace {

// Copies one output's strided row into a contiguous buffer so node_class_counts runs with stride
// 1. It writes node_count x k values into out, one row per node.
void fill_counts(const TreeArrays& t, std::int64_t output, double* out) {
    auto v = t.val();
    auto w = t.weighted();
    const std::int64_t k = t.n_classes;
    std::vector<double> row(k);
    for (std::int64_t n = 0; n < t.node_count; ++n) {
        for (std::int64_t c = 0; c < k; ++c) row[c] = v(n, output, c);
        node_class_counts(row.data(), k, 1, w(n), out + n * k);
    }
}

}  // namespace

void node_class_counts(const double* row, std::int64_t k, std::ptrdiff_t stride, double weighted, double* out) {
    // Example: row {0.25, 0.75} with weighted 4 gives total 1, then counts 1 and 3. A row that
    // sums to 0 divides 0 by 0 and yields NaN.
    const double total = np_pairwise_sum(row, k, stride);
    for (std::int64_t c = 0; c < k; ++c) out[c] = np_round(row[c * stride] / total * weighted, 9);
}

std::vector<double> class_counts(const TreeArrays& t) {
    // Only output 0 is filled here; class_counts_array covers the other outputs.
    std::vector<double> out(static_cast<std::size_t>(t.node_count * t.n_classes));
    fill_counts(t, 0, out.data());
    return out;
}

py::array_t<double> class_counts_array(const TreeArrays& t) {
    // One scratch buffer is reused for each output, then scattered into the [node][output][class]
    // layout of `value`.
    py::array_t<double> out({t.node_count, t.n_outputs, t.n_classes});
    std::vector<double> one(static_cast<std::size_t>(t.node_count * t.n_classes));
    auto o = out.mutable_unchecked<3>();
    for (std::int64_t q = 0; q < t.n_outputs; ++q) {
        fill_counts(t, q, one.data());
        for (std::int64_t n = 0; n < t.node_count; ++n)
            for (std::int64_t c = 0; c < t.n_classes; ++c) o(n, q, c) = one[n * t.n_classes + c];
    }
    return out;
}

}  // namespace qx
