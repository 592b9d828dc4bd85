// Decision-tree utilities: node analysis of a fitted scikit-learn tree, cost-complexity and heuristic
// pruning, drawing with unscaled thresholds and textual path traces.
//
// Node records shared by the analysis and the pruning (built by get_distribution, edited in place by the
// pruning):
//   distribution  dict node id -> list of the outcomes (classifier) or equal-frequency bin numbers
//                 (regressor) of the sampled points that pass the node, in row order; keys in the order in
//                 which the points' paths first meet the nodes.
//   nodes_leaves  dict internal node id -> set of the leaf ids that those points reach through it.
// Node ids are Python ints. TREE_LEAF (-1) in both child arrays marks a leaf.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace qx::dtree {

namespace py = pybind11;

constexpr std::int64_t TREE_LEAF = -1;

using i64_view = py::array_t<std::int64_t, py::array::forcecast>;
using f64_view = py::array_t<double, py::array::forcecast>;

// `obj` as a one-dimensional array of T, read-only (a copy only when its dtype differs).
template <typename T>
py::array_t<T, py::array::forcecast> array_1d(py::handle obj) {
    // the converting constructor keeps numpy's own error for data that does not convert
    py::array_t<T, py::array::forcecast> a(py::reinterpret_borrow<py::object>(obj));
    if (a.ndim() != 1) throw py::value_error("expected a one-dimensional array");
    return a;
}

// Attribute `name` of the module sylo_dtree_utils, read at call time (the holder `g`, imported names).
py::object module_attr(const char* name);
// The module sylo_dtree_utils itself.
py::module_ module();

// Node analysis (sylo_dtree_utils_nodes.cpp).
py::object is_leaf(py::object inner_tree, py::object index);
void prune_index(py::object inner_tree, py::object decisions, py::object index);
void prune_duplicate_leaves(py::object dtree);
py::array equal_bin(py::object N, py::object m);
py::tuple get_distribution(py::object dtree, py::object combined_near_points, py::object combined_near_points_outcome,
                           py::object debug);
py::tuple rt_pt(py::object distribution, py::object k, py::object combined_near_points);
py::object RTt_pt(py::object distribution, py::object nodes_leaves, py::object k, py::object combined_near_points);
py::array get_node_depths(py::object tree);

// Depth of every node reached from the root, in pre-order (left subtree first); a node is descended into
// only when both of its child entries differ from -1.
std::vector<std::int64_t> node_depths(py::handle tree);

// The outcomes of node k: distribution[k], first replaced in the dictionary by its first item when that
// item is itself a numpy array (rt_pt's side effect).
py::object node_outcomes(py::handle distribution, py::handle k);

// rt_pt's error rate and share from the largest count and the total count of a node's outcomes, each
// rounded to four decimals as Python rounds a float.
std::pair<double, double> rate_and_share(std::int64_t largest, std::int64_t total, std::int64_t n_rows);

// Number of edges of numpy's histogram_bin_edges(outcome, bins="auto"), without building a huge array.
std::int64_t auto_bin_edge_count(py::handle outcome);

// Pruning (sylo_dtree_utils_prune.cpp).
py::list prune(py::object dtree, py::object X, py::object y, py::object mode, py::object distribution,
               py::object nodes_leaves, py::object min_alpha_init, py::object debug, py::object local_g,
               py::object tree_num, py::object source);
py::list heuristics_prune(py::object dtree, py::object X, py::object y, py::object distribution,
                          py::object nodes_leaves, py::object min_alpha_init, py::object local_g);

// Drawing and traces (sylo_dtree_utils_draw.cpp).
void print_tree(py::object dtree, py::object columns, py::object scaler_path, py::object distribution,
                py::object graph_file);
py::str trace(py::object sample_id, py::object paths, py::object leaves, py::object feature,
              py::object combined_near_points, py::object threshold, py::object columns, py::object cat_cols,
              py::object scaler);
py::str print_trace(py::object paths, py::object leaves, py::object feature, py::object combined_near_points,
                    py::object combined_near_points_outcome, py::object threshold, py::object columns,
                    py::object cat_cols, py::object scaler);

}  // namespace qx::dtree
