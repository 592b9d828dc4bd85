// Views of a fitted scikit-learn tree's node arrays, gathered and checked once; every node loop takes
// this struct. The arrays are the tree's own (strided views into its node storage): writes through
// the mutable views reach the tree.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qx {

namespace py = pybind11;

using intp_array = py::array_t<std::int64_t, 0>;   // no forcecast: never a silent copy
using double_array = py::array_t<double, 0>;

// numpy's ValueError for a write into a read-only array ("assignment destination is read-only").
void require_writeable(const py::array& a);

struct TreeArrays {
    py::object estimator;        // the fitted estimator (None when built from a bare Tree)
    py::object tree;             // its `tree_`
    std::int64_t node_count = 0;
    std::int64_t n_outputs = 1;
    std::int64_t n_classes = 1;  // max_n_classes: 1 for a regressor
    bool classifier = false;     // the estimator is a classifier (value holds class fractions or counts)

    intp_array children_left;    // child ids, TREE_LEAF (-1) at a leaf
    intp_array children_right;
    intp_array feature;          // split feature, -2 at a leaf
    double_array threshold;      // split threshold (x <= threshold goes left)
    double_array value;          // node_count x n_outputs x n_classes
    intp_array n_node_samples;
    double_array weighted_n_node_samples;

    auto left() const { return children_left.unchecked<1>(); }
    auto right() const { return children_right.unchecked<1>(); }
    // the child arrays for writing; ValueError when the tree's arrays are read-only
    auto left_mut() {
        require_writeable(children_left);
        return children_left.mutable_unchecked<1>();
    }
    auto right_mut() {
        require_writeable(children_right);
        return children_right.mutable_unchecked<1>();
    }
    auto feat() const { return feature.unchecked<1>(); }
    auto thresh() const { return threshold.unchecked<1>(); }
    auto val() const { return value.unchecked<3>(); }
    auto samples() const { return n_node_samples.unchecked<1>(); }
    auto weighted() const { return weighted_n_node_samples.unchecked<1>(); }

    bool is_leaf(std::int64_t node) const { return left()(node) == -1 && right()(node) == -1; }
};

// Gathers the arrays of `obj`: a fitted DecisionTreeClassifier/Regressor (anything with `tree_`) or a
// bare sklearn Tree. Raises TypeError when an array is not of the tree's native dtype or a count is no
// integer, ValueError when an array has the wrong number of dimensions or a count is below its least
// value (node_count 0, n_outputs and max_n_classes 1), and numpy's IndexError when an array is shorter
// than the counts say (value: node_count x n_outputs x max_n_classes, the others node_count).
TreeArrays tree_arrays(py::handle obj);

// Per-node class counts of a classifier tree, output 0: row-major node_count x n_classes.
// Each node's `value` row normalised to sum 1, times weighted_n_node_samples, rounded to 9 decimals
// (numpy's rounding) so that whole counts come out whole. scikit-learn >= 1.4 stores fractions in
// `value`, older versions weighted counts; this gives counts on every version.
std::vector<double> class_counts(const TreeArrays& t);

// The counts of one node from its `value` row of k entries (`stride` apart) and its weighted sample
// count, by the rule above: row[c] / sum(row) * weighted, rounded to 9 decimals.
void node_class_counts(const double* row, std::int64_t k, std::ptrdiff_t stride, double weighted, double* out);

// The same for every output, as a numpy array shaped like `value`.
py::array_t<double> class_counts_array(const TreeArrays& t);

}  // namespace qx
