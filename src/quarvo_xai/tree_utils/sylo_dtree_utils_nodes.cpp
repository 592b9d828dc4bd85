// Node analysis: leaf test, collapse of duplicate leaves, equal-frequency binning, the per-node outcome
// records of sampled points, node error rates and node depths.
#include "common/tree_walk.h"
#include "common/gc_pause.h"
#include "common/index.h"
#include "common/numeric.h"
#include "common/pyops.h"
#include "common/tree.h"
#include "tree_utils/sylo_dtree_utils.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>

namespace qx::dtree {

namespace {

bool leaf_at(const TreeArrays& t, std::int64_t node) {
    std::int64_t i = wrap_index(node, t.node_count);
    return t.left()(i) == TREE_LEAF && t.right()(i) == TREE_LEAF;
}

// Python's `a == b` taken for its truth value (no identity shortcut: nan == nan is false).
bool py_equal(py::handle a, py::handle b) {
    py::object r = py::reinterpret_steal<py::object>(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ));
    if (!r) throw py::error_already_set();
    int truth = PyObject_IsTrue(r.ptr());
    if (truth < 0) throw py::error_already_set();
    return truth == 1;
}

// Bottom-up collapse below `index`: children first (left subtree, then right), then the node itself when
// both its children are leaves that decide as it does. The walk keeps its own stack: a hand-edited tree may
// be deep or hold a cycle, which ends in RecursionError once a path is longer than the tree has nodes.
void prune_index_at(TreeArrays& t, py::handle decisions, std::int64_t index) {
    struct Frame {
        std::int64_t index;  // the id as it was reached (a negative id counts from the end)
        std::int64_t node;   // its position
        int step;            // 0: left child next, 1: right child next, 2: the node itself
    };
    auto left = t.left_mut();
    auto right = t.right_mut();
    std::vector<Frame> stack{{index, wrap_index(index, t.node_count), 0}};
    while (!stack.empty()) {
        if (static_cast<std::int64_t>(stack.size()) > t.node_count + 1)
            raise(PyExc_RecursionError, "maximum recursion depth exceeded");
        Frame& f = stack.back();
        const std::int64_t i = f.node;
        if (f.step < 2) {
            const std::int64_t child = f.step == 0 ? left(i) : right(i);
            ++f.step;
            if (!leaf_at(t, child)) stack.push_back({child, wrap_index(child, t.node_count), 0});
            continue;
        }
        const std::int64_t l = left(i), r = right(i);
        if (leaf_at(t, l) && leaf_at(t, r)) {
            py::object own = decisions[py::int_(f.index)];
            if (py_equal(own, decisions[py::int_(l)]) && py_equal(own, decisions[py::int_(r)])) {
                left(i) = TREE_LEAF;
                right(i) = TREE_LEAF;
            }
        }
        stack.pop_back();
    }
}

// Slot numbers by node id: a table indexed by id for the ids a tree has, a hash map for any id past it
// (a node id is whatever the decision path holds, up to 2**63 - 1).
class NodeSlots {
public:
    explicit NodeSlots(std::int64_t n_positions) : dense_limit_(std::max<std::int64_t>(4 * n_positions, 1 << 16)) {}

    // The slot of `node` (>= 0), -1 when it has none yet; assignable.
    std::int64_t& at(std::int64_t node) {
        if (node < dense_limit_) {
            if (node >= static_cast<std::int64_t>(dense_.size())) dense_.resize(node + 1, -1);
            return dense_[node];
        }
        return sparse_.emplace(node, -1).first->second;
    }

    // The slot of `node`, -1 when it has none; adds nothing.
    std::int64_t find(std::int64_t node) const {
        if (node < 0) return -1;
        if (node < static_cast<std::int64_t>(dense_.size())) return dense_[node];
        auto it = sparse_.find(node);
        return it == sparse_.end() ? -1 : it->second;
    }

private:
    std::int64_t dense_limit_;
    std::vector<std::int64_t> dense_;
    std::unordered_map<std::int64_t, std::int64_t> sparse_;
};

}  // namespace

py::object is_leaf(py::object inner_tree, py::object index) {
    // the result is numpy's bool, as the comparison of array entries gives it
    py::object np_bool = py::module_::import("numpy").attr("bool_");
    i64_view left = array_1d<std::int64_t>(inner_tree.attr("children_left"));
    if (left.at(np_index(index, left.size())) != TREE_LEAF) return np_bool(false);
    i64_view right = array_1d<std::int64_t>(inner_tree.attr("children_right"));
    return np_bool(right.at(np_index(index, right.size())) == TREE_LEAF);
}

void prune_index(py::object inner_tree, py::object decisions, py::object index) {
    TreeArrays t = tree_arrays(inner_tree);
    prune_index_at(t, decisions, np_index(index, t.node_count));
}

void prune_duplicate_leaves(py::object dtree) {
    TreeArrays t = tree_arrays(dtree.attr("tree_"));
    // per node and output, the position of the largest value (the first one on a tie; nan wins)
    auto v = t.val();
    py::list decisions;
    for (std::int64_t n = 0; n < t.node_count; ++n)
        for (std::int64_t o = 0; o < t.n_outputs; ++o) {
            std::int64_t best = 0;
            for (std::int64_t c = 1; c < t.n_classes && !std::isnan(v(n, o, best)); ++c)
                if (v(n, o, c) > v(n, o, best) || std::isnan(v(n, o, c))) best = c;
            decisions.append(py::int_(best));
        }
    prune_index_at(t, decisions, 0);
}

py::array equal_bin(py::object N, py::object m) {
    py::module_ np = py::module_::import("numpy");
    const std::int64_t n = static_cast<std::int64_t>(py::len(N));
    // the boundaries (n / m) * [1 .. m], made by the interpreter and numpy as written, with their errors
    py::object width = py::reinterpret_steal<py::object>(PyNumber_TrueDivide(py::int_(n).ptr(), m.ptr()));
    if (!width) throw py::error_already_set();
    py::object boundaries = width * np.attr("arange")(1, m + py::int_(1));
    py::array ranks_of = py::array::ensure(N);
    if (ranks_of && ranks_of.ndim() > 1) {
        // Outcomes held as one-row-per-point columns (n x 1): numpy ranks each row on its own, as written
        // (idx[argsort(argsort(N))] with the ranks taken along the last axis), so every point gets the bin
        // of rank 0.
        py::object idx = boundaries.attr("searchsorted")(np.attr("arange")(n));
        return idx[np.attr("argsort")(np.attr("argsort")(N))];
    }
    f64_view sep = array_1d<double>(boundaries);
    i64_view order = array_1d<std::int64_t>(np.attr("argsort")(N));
    if (order.size() != n) throw py::value_error("N must be one-dimensional");

    // bin of rank r: the number of boundaries strictly below r (the boundaries ascend)
    auto j = sep.unchecked<1>();
    std::vector<std::int64_t> bin_of_rank(n);
    std::int64_t below = 0;
    for (std::int64_t r = 0; r < n; ++r) {
        while (below < j.shape(0) && j(below) < static_cast<double>(r)) ++below;
        bin_of_rank[r] = below;
    }
    py::array_t<std::int64_t> out(n);
    auto o = out.mutable_unchecked<1>();
    auto ord = order.unchecked<1>();
    for (std::int64_t rank = 0; rank < n; ++rank) o(wrap_index(ord(rank), n)) = bin_of_rank[rank];
    return std::move(out);
}

std::int64_t auto_bin_edge_count(py::handle outcome) {
    py::module_ np = py::module_::import("numpy");
    auto numpy_count = [&] {
        return static_cast<std::int64_t>(py::len(np.attr("histogram_bin_edges")(outcome, py::arg("bins") = "auto")));
    };
    py::object a = np.attr("asarray")(outcome);
    if (a.attr("dtype").attr("kind").cast<std::string>() == "b") a = a.attr("astype")(np.attr("uint8"));
    a = a.attr("ravel")();
    const std::string kind = a.attr("dtype").attr("kind").cast<std::string>();
    const bool integer = kind == "i" || kind == "u";
    const std::int64_t size = a.attr("size").cast<std::int64_t>();
    // empty, constant, non-finite (numpy raises) or non-numeric data: numpy's own answer is small or an error
    if (size == 0 || !(integer || kind == "f")) return numpy_count();
    f64_view values = array_1d<double>(a);
    auto x = values.unchecked<1>();
    double lo = x(0), hi = x(0);
    bool finite = true;
    for (py::ssize_t i = 0; i < x.shape(0); ++i) {
        finite = finite && std::isfinite(x(i));
        lo = std::min(lo, x(i));
        hi = std::max(hi, x(i));
    }
    if (!finite || lo == hi) return numpy_count();

    // numpy's "auto" width: the smaller of the Freedman-Diaconis and Sturges widths (Sturges alone when the
    // interquartile range is 0); from numpy 2.3 the Freedman-Diaconis width is at least half the square-root
    // width; from 2.1 integer data gets a width of at least 1.
    py::object version = np.attr("lib").attr("NumpyVersion")(np.attr("__version__"));
    f64_view quartiles = array_1d<double>(np.attr("percentile")(a, py::make_tuple(75, 25)));
    const double iqr = quartiles.at(0) - quartiles.at(1);
    const double ptp = hi - lo;
    const double fd = 2.0 * iqr * std::pow(static_cast<double>(size), -1.0 / 3.0);
    const double sturges = ptp / (std::log2(static_cast<double>(size)) + 1.0);
    double width;
    if (version >= py::str("2.3.0")) {
        const double sqrt_width = ptp / std::sqrt(static_cast<double>(size));
        width = std::min(std::max(fd, sqrt_width / 2), sturges);
    } else {
        width = fd != 0.0 ? std::min(fd, sturges) : sturges;
    }
    double bins = 1;
    if (width != 0.0) {
        if (integer && width < 1 && version >= py::str("2.1.0")) width = 1;
        bins = std::ceil(ptp / width);
    }
    constexpr double kMaxEdgesBuilt = 1e7;
    if (bins + 1 <= kMaxEdgesBuilt) return numpy_count();
    if (!std::isfinite(bins)) raise(PyExc_OverflowError, "cannot convert float infinity to integer");
    // numpy cannot build that many edges either
    if (bins >= 0x1p62) throw py::value_error("Maximum allowed size exceeded");
    return static_cast<std::int64_t>(bins) + 1;
}

py::tuple get_distribution(py::object dtree, py::object combined_near_points, py::object combined_near_points_outcome,
                           py::object /*debug*/) {
    py::object leaf_ids, path_nodes;
    if (!tree_decision_paths(dtree, combined_near_points, leaf_ids, path_nodes)) {
        leaf_ids = dtree.attr("apply")(combined_near_points);
        path_nodes = dtree.attr("decision_path")(combined_near_points).attr("indices");
    }
    i64_view leaves = array_1d<std::int64_t>(leaf_ids);
    const bool classifier = py::bool_(module_attr("is_classifier")(dtree));
    py::object digitized;  // the regressor's bin numbers; each point's item is its numpy integer
    i64_view bins;
    bool rows_of_bins = false;  // n x 1 outcomes: each point's item is its row of bins
    if (!classifier) {
        std::int64_t num_edges = auto_bin_edge_count(combined_near_points_outcome);
        auto m = static_cast<std::int64_t>(std::sqrt(static_cast<double>(num_edges)));
        digitized = equal_bin(combined_near_points_outcome, py::int_(m));
        rows_of_bins = py::array(digitized).ndim() != 1;
        if (!rows_of_bins) bins = array_1d<std::int64_t>(digitized);
    }
    i64_view indices = array_1d<std::int64_t>(path_nodes);
    auto path = indices.unchecked<1>();
    auto leaf = leaves.unchecked<1>();
    const std::int64_t n_positions = path.shape(0);
    const std::int64_t n_leaves = leaf.shape(0);

    // One walk over the concatenated paths: where each point's path starts, every node's slot in first-met
    // order with its number of points, and the internal nodes in the order they are first passed.
    std::vector<std::int64_t> start;                   // path start of every point, then the end
    NodeSlots slot_of(n_positions);                    // node id -> slot, -1 before first met
    std::vector<std::int64_t> node_of_slot, size_of_slot, internal_order;
    std::vector<char> internal;                        // per slot: passed on the way to a leaf
    std::int64_t reached = -1;
    for (std::int64_t pos = 0; pos < n_positions; ++pos) {
        const std::int64_t node = path(pos);
        if (node < 0) throw py::value_error("decision path holds a negative node id");
        if (node == 0) {
            start.push_back(pos);
            reached = leaf(wrap_index(static_cast<std::int64_t>(start.size()) - 1, n_leaves));
        }
        if (start.empty()) throw py::value_error("decision path does not start at the root");
        std::int64_t& slot = slot_of.at(node);
        if (slot < 0) {
            slot = static_cast<std::int64_t>(node_of_slot.size());
            node_of_slot.push_back(node);
            size_of_slot.push_back(0);
            internal.push_back(0);
        }
        const std::int64_t s = slot;
        ++size_of_slot[s];
        if (node != reached && !internal[s]) {
            internal[s] = 1;
            internal_order.push_back(s);
        }
    }
    const auto n_paths = static_cast<std::int64_t>(start.size());
    start.push_back(n_positions);

    GcPause pause;  // thousands of lists and sets, none of which can hold a cycle

    // distribution: every point adds its item to each node on its path; the item is taken once per point
    std::vector<py::list> lists;
    lists.reserve(node_of_slot.size());
    for (std::int64_t size : size_of_slot) lists.emplace_back(size);
    std::vector<std::int64_t> filled(node_of_slot.size(), 0);
    std::vector<py::object> bin_items;  // one numpy integer per bin number, shared by the points in that bin
    // labels of a text or bytes array: one numpy scalar per distinct label, shared by the points that carry it
    std::unordered_map<std::string, py::object> label_items;
    py::array labels;
    if (classifier) {
        const char kind = array_kind(combined_near_points_outcome);
        if ((kind == 'U' || kind == 'S') && py::reinterpret_borrow<py::array>(combined_near_points_outcome).ndim() == 1)
            labels = py::reinterpret_borrow<py::array>(combined_near_points_outcome);
    }
    for (std::int64_t p = 0; p < n_paths; ++p) {
        py::object item;
        if (classifier && labels && p < labels.shape(0)) {
            const char* raw = static_cast<const char*>(labels.data()) + p * labels.strides(0);
            py::object& shared = label_items[std::string(raw, static_cast<std::size_t>(labels.itemsize()))];
            if (!shared) shared = combined_near_points_outcome[py::int_(p)];
            item = shared;
        } else if (classifier) {
            item = combined_near_points_outcome[py::int_(p)];
        } else if (rows_of_bins) {
            item = digitized[py::int_(p)];
        } else {
            const std::int64_t b = bins.at(wrap_index(p, bins.size()));  // 0 <= b < number of bins
            if (b >= static_cast<std::int64_t>(bin_items.size())) bin_items.resize(b + 1);
            if (!bin_items[b]) bin_items[b] = digitized[py::int_(p)];
            item = bin_items[b];
        }
        for (std::int64_t pos = start[p]; pos < start[p + 1]; ++pos) {
            const std::int64_t s = slot_of.at(path(pos));
            PyList_SET_ITEM(lists[s].ptr(), filled[s]++, item.inc_ref().ptr());
        }
    }
    py::dict distribution;
    for (std::size_t s = 0; s < node_of_slot.size(); ++s) distribution[py::int_(node_of_slot[s])] = lists[s];

    // nodes_leaves: all points that reach a leaf share its path, so the first such point's path names
    // every node whose set holds that leaf
    std::vector<py::object> sets(node_of_slot.size());  // made for the internal slots only
    for (std::int64_t s : internal_order) sets[s] = py::set();
    std::vector<char> leaf_done(node_of_slot.size(), 0);  // per slot of a leaf id
    for (std::int64_t p = 0; p < n_paths; ++p) {
        const std::int64_t lf = leaf(wrap_index(p, n_leaves));
        const std::int64_t leaf_slot = slot_of.find(lf);
        if (leaf_slot >= 0) {
            if (leaf_done[leaf_slot]) continue;
            leaf_done[leaf_slot] = 1;
        }
        py::int_ id(lf);
        for (std::int64_t pos = start[p]; pos < start[p + 1]; ++pos)
            if (path(pos) != lf && PySet_Add(sets[slot_of.at(path(pos))].ptr(), id.ptr()) < 0)
                throw py::error_already_set();
    }
    py::dict nodes_leaves;
    for (std::int64_t s : internal_order) nodes_leaves[py::int_(node_of_slot[s])] = sets[s];
    return py::make_tuple(distribution, nodes_leaves);
}

py::object node_outcomes(py::handle distribution, py::handle k) {
    py::object outcomes = distribution[k];
    py::object first = outcomes[py::int_(0)];
    if (py::isinstance<py::array>(first)) {
        distribution[k] = first;
        return first;
    }
    return outcomes;
}

std::pair<double, double> rate_and_share(std::int64_t largest, std::int64_t total, std::int64_t n_rows) {
    if (total == 0) raise(PyExc_ZeroDivisionError, "float division by zero");
    const double r_t = py_round(1.0 - (1.0 * static_cast<double>(largest)) / static_cast<double>(total), 4);
    if (n_rows == 0) raise(PyExc_ZeroDivisionError, "float division by zero");
    const double p_t = py_round((1.0 * static_cast<double>(total)) / static_cast<double>(n_rows), 4);
    return {r_t, p_t};
}

namespace {

// The counts as C++ integers, when every one is a Python int and their sum fits 64 bits.
bool int64_counts(const py::list& counts, std::int64_t& largest, std::int64_t& total) {
    largest = total = 0;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(counts.ptr()); ++i) {
        PyObject* c = PyList_GET_ITEM(counts.ptr(), i);
        if (!PyLong_CheckExact(c)) return false;
        int overflow = 0;
        const long long n = PyLong_AsLongLongAndOverflow(c, &overflow);
        if (overflow || (n == -1 && PyErr_Occurred()) || __builtin_add_overflow(total, n, &total)) {
            PyErr_Clear();
            return false;
        }
        largest = i == 0 ? n : std::max<std::int64_t>(largest, n);
    }
    return true;
}

}  // namespace

py::tuple rt_pt(py::object distribution, py::object k, py::object combined_near_points) {
    py::object counts = module_attr("Counter")(node_outcomes(distribution, k));
    py::list values(counts.attr("values")());
    py::module_ builtins = py::module_::import("builtins");
    std::int64_t largest, total;
    if (int64_counts(values, largest, total)) {
        if (values.empty()) builtins.attr("max")(values);  // the interpreter's ValueError for no items
        auto [r_t, p_t] = rate_and_share(largest, total, static_cast<std::int64_t>(py::len(combined_near_points)));
        return py::make_tuple(r_t, p_t, counts);
    }
    // counts of other types (a Counter made from a mapping holds its values): the arithmetic as written
    py::object sum = builtins.attr("sum")(values);
    py::object most = builtins.attr("max")(values);
    py::object one(py::float_(1.0));
    py::object r_t = builtins.attr("round")(one - (one * most) / sum, 4);
    py::object rows = py::int_(py::len(combined_near_points));
    py::object p_t = builtins.attr("round")((one * sum) / rows, 4);
    return py::make_tuple(r_t, p_t, counts);
}

py::object RTt_pt(py::object distribution, py::object nodes_leaves, py::object k, py::object combined_near_points) {
    py::list leaves = py::module_::import("builtins").attr("sorted")(nodes_leaves[k]);
    if (leaves.empty()) return py::int_(0);
    double R_Tt = 0;
    bool float_terms = false;  // R_Tt holds at least one term (the sum is a float from then on)
    py::object total;          // the sum as a Python object, once a term is no float
    for (py::handle l : leaves) {
        py::tuple rt = rt_pt(distribution, py::reinterpret_borrow<py::object>(l), combined_near_points);
        py::object r = rt[0], p = rt[1];
        if (!total && PyFloat_CheckExact(r.ptr()) && PyFloat_CheckExact(p.ptr())) {
            R_Tt += PyFloat_AS_DOUBLE(r.ptr()) * PyFloat_AS_DOUBLE(p.ptr());
            float_terms = true;
            continue;
        }
        if (!total) total = float_terms ? py::object(py::float_(R_Tt)) : py::object(py::int_(0));
        total = total + r * p;
    }
    if (!total) return py::float_(py_round(R_Tt, 4));
    return py::module_::import("builtins").attr("round")(total, 4);
}

std::vector<std::int64_t> node_depths(py::handle tree) {
    i64_view left_arr = array_1d<std::int64_t>(tree.attr("children_left"));
    i64_view right_arr = array_1d<std::int64_t>(tree.attr("children_right"));
    auto L = left_arr.unchecked<1>();
    auto R = right_arr.unchecked<1>();
    std::vector<std::int64_t> depths;
    std::vector<std::pair<std::int64_t, std::int64_t>> stack{{0, 0}};  // (node, depth), left child on top
    while (!stack.empty()) {
        auto [node, depth] = stack.back();
        stack.pop_back();
        if (depth > L.shape(0)) raise(PyExc_RecursionError, "maximum recursion depth exceeded");
        depths.push_back(depth);
        const std::int64_t l = L(wrap_index(node, L.shape(0)));
        if (l == -1) continue;
        const std::int64_t r = R(wrap_index(node, R.shape(0)));
        if (r == -1) continue;
        stack.emplace_back(r, depth + 1);
        stack.emplace_back(l, depth + 1);
    }
    return depths;
}

py::array get_node_depths(py::object tree) {
    std::vector<std::int64_t> depths = node_depths(tree);
    py::array_t<std::int64_t> out(static_cast<py::ssize_t>(depths.size()));
    std::copy(depths.begin(), depths.end(), out.mutable_data());
    return std::move(out);
}

}  // namespace qx::dtree
