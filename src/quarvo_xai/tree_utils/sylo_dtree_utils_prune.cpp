// Cost-complexity pruning (prune) and heuristic depth-weighted pruning (heuristics_prune) over the node
// records of get_distribution. The records are mirrored natively once; every edit of a cut is made in
// the caller's dictionaries and in the mirror alike.
#include "common/index.h"
#include "common/numeric.h"
#include "common/tree.h"
#include "tree_utils/sylo_dtree_utils.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace qx::dtree {

namespace {

[[noreturn]] void raise_max_of_empty() {
    py::module_::import("builtins").attr("max")(py::list());  // the interpreter's own ValueError
    throw py::value_error("max() arg is an empty sequence");
}

// The number of the most frequent item and the number of items of a node's outcomes. Items are told apart
// as collections.Counter tells them (hash and ==, the same object always alike); ids of the items seen are
// kept across nodes. Outcomes made by get_distribution share one object per point, and text labels are
// compared by their content, so that numpy scalars' slow == is rarely reached.
class OutcomeCounter {
public:
    std::pair<std::int64_t, std::int64_t> largest_and_total(py::handle outcomes) {
        std::int64_t total = 0;
        touched_.clear();
        // The item is held while it is counted: its __hash__ or __eq__ may change the list and drop it.
        auto count = [&](py::handle item) {
            const std::int64_t id = id_of(item.ptr());
            if (counts_[id]++ == 0) touched_.push_back(id);
            ++total;
        };
        if (PyList_CheckExact(outcomes.ptr())) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(outcomes.ptr()); ++i)
                count(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(outcomes.ptr(), i)));
        } else {
            for (py::handle item : outcomes) count(item);
        }
        std::int64_t largest = 0;
        for (std::int64_t id : touched_) {
            largest = std::max(largest, counts_[id]);
            counts_[id] = 0;
        }
        if (total == 0) raise_max_of_empty();
        return {largest, total};
    }

private:
    std::int64_t id_of(PyObject* item) {
        auto seen = by_object_.find(item);
        if (seen != by_object_.end()) return seen->second;
        std::int64_t id;
        std::string text;
        if (text_key(item, text)) {
            auto [at, added] = by_text_.emplace(std::move(text), static_cast<std::int64_t>(counts_.size()));
            if (added) counts_.push_back(0);
            id = at->second;
        } else {
            PyObject* known = PyDict_GetItemWithError(ids_.ptr(), item);
            if (known) {
                id = PyLong_AsLongLong(known);
            } else {
                if (PyErr_Occurred()) throw py::error_already_set();
                id = static_cast<std::int64_t>(counts_.size());
                if (PyDict_SetItem(ids_.ptr(), item, py::int_(id).ptr()) < 0) throw py::error_already_set();
                counts_.push_back(0);
            }
        }
        by_object_.emplace(item, id);
        held_.append(item);  // keeps the object, and so its address, alive while it is a key
        return id;
    }

    // bytes and str (numpy's scalars included) equal one another exactly when their content is equal
    static bool text_key(PyObject* item, std::string& key) {
        if (PyBytes_Check(item)) {
            key.assign(1, 'b').append(PyBytes_AS_STRING(item), static_cast<std::size_t>(PyBytes_GET_SIZE(item)));
            return true;
        }
#if PY_VERSION_HEX < 0x030C0000
        if (PyUnicode_Check(item) && PyUnicode_READY(item) < 0) throw py::error_already_set();
#endif
        if (PyUnicode_Check(item)) {
            const auto kind = static_cast<char>(PyUnicode_KIND(item));
            key.assign(1, kind).append(static_cast<const char*>(PyUnicode_DATA(item)),
                                       static_cast<std::size_t>(PyUnicode_GET_LENGTH(item)) * PyUnicode_KIND(item));
            return true;
        }
        return false;
    }

    py::dict ids_;
    py::list held_;
    std::unordered_map<PyObject*, std::int64_t> by_object_;
    std::unordered_map<std::string, std::int64_t> by_text_;
    std::vector<std::int64_t> counts_;
    std::vector<std::int64_t> touched_;
};

// What the pruning knows of one node id.
struct NodeRecord {
    bool in_distribution = false;   // a key of distribution
    bool in_leaf_sets = false;      // a key of nodes_leaves
    bool rated = false;             // r_t and p_t computed (rt_pt called once)
    double r_t = 0, p_t = 0;
    bool summed = false;            // leaf_sum holds the sum over the current leaf set
    double leaf_sum = 0;
    std::vector<std::int64_t> leaves;  // nodes_leaves[node], ascending
    py::object leaf_set;               // the caller's set nodes_leaves[node]
};

// set.remove(leaf) then set.add(node), through the C API for a plain set
void swap_in_set(py::handle set, std::int64_t leaf, std::int64_t node) {
    py::int_ old_id(leaf), new_id(node);
    if (Py_TYPE(set.ptr()) != &PySet_Type) {
        set.attr("remove")(old_id);
        set.attr("add")(new_id);
        return;
    }
    const int found = PySet_Discard(set.ptr(), old_id.ptr());
    if (found < 0) throw py::error_already_set();
    if (found == 0) throw py::key_error(py::str(old_id));
    if (PySet_Add(set.ptr(), new_id.ptr()) < 0) throw py::error_already_set();
}

std::int64_t node_id(py::handle key) {
    if (PyLong_CheckExact(key.ptr())) {
        const long long id = PyLong_AsLongLong(key.ptr());
        if (id == -1 && PyErr_Occurred()) throw py::error_already_set();
        return id;
    }
    Py_ssize_t id = PyNumber_AsSsize_t(key.ptr(), PyExc_OverflowError);
    if (id == -1 && PyErr_Occurred()) throw py::error_already_set();
    return id;
}

// The caller's distribution and nodes_leaves with their native mirror, indexed by node id.
class NodeRecords {
public:
    NodeRecords(py::object distribution, py::object nodes_leaves, py::handle X, std::int64_t node_count)
        : distribution_(std::move(distribution)), nodes_leaves_(std::move(nodes_leaves)),
          n_rows_(static_cast<std::int64_t>(py::len(X))), nodes_(node_count), holders_(node_count) {
        for (py::handle key : distribution_) {
            const std::int64_t k = tree_node(key);
            keys_.push_back(k);
            nodes_[k].in_distribution = true;
        }
        for (py::handle key : nodes_leaves_) {
            const std::int64_t k = tree_node(key);
            NodeRecord& rec = nodes_[k];
            rec.in_leaf_sets = true;
            rec.leaf_set = nodes_leaves_[key];
            // a tuple of its own: reading a member's id may run Python code that changes the set or list
            auto members = py::reinterpret_steal<py::object>(PySequence_Tuple(rec.leaf_set.ptr()));
            if (!members) throw py::error_already_set();
            const Py_ssize_t n = PyTuple_GET_SIZE(members.ptr());
            rec.leaves.reserve(static_cast<std::size_t>(n));
            for (Py_ssize_t i = 0; i < n; ++i) rec.leaves.push_back(tree_node(PyTuple_GET_ITEM(members.ptr(), i)));
            std::sort(rec.leaves.begin(), rec.leaves.end());
            for (std::int64_t leaf : rec.leaves) holders_[leaf].push_back(k);
        }
    }

    // distribution's keys in its order (check in_distribution: cut leaves are deleted)
    const std::vector<std::int64_t>& keys() const { return keys_; }

    // The record of a node id, nullptr outside the tree.
    NodeRecord* find(std::int64_t node) {
        return node >= 0 && node < static_cast<std::int64_t>(nodes_.size()) ? &nodes_[node] : nullptr;
    }

    // rt_pt(distribution, node, X): error rate and share, computed once per node (a node's outcomes do not
    // change while pruning).
    std::pair<double, double> rate(std::int64_t node) {
        NodeRecord* rec = find(node);
        if (!rec || !rec->in_distribution) {
            py::object outcomes = distribution_[py::int_(node)];  // raises KeyError
            throw py::key_error(py::str(py::int_(node)));
        }
        if (!rec->rated) {
            auto [largest, total] = counter_.largest_and_total(node_outcomes(distribution_, py::int_(node)));
            std::tie(rec->r_t, rec->p_t) = rate_and_share(largest, total, n_rows_);
            rec->rated = true;
        }
        return {rec->r_t, rec->p_t};
    }

    // The error of the subtree below node: the sum of r_l * p_l over its leaf set, ascending leaf ids; kept
    // until the set changes.
    double leaf_error_sum(NodeRecord& rec) {
        if (!rec.summed) {
            double sum = 0;
            for (std::int64_t leaf : rec.leaves) {
                auto [r, p] = rate(leaf);
                sum += r * p;
            }
            rec.leaf_sum = sum;
            rec.summed = true;
        }
        return rec.leaf_sum;
    }

    void drop_leaf_set(std::int64_t node) {
        if (PyObject_DelItem(nodes_leaves_.ptr(), py::int_(node).ptr()) < 0) throw py::error_already_set();
        NodeRecord* rec = find(node);
        rec->in_leaf_sets = false;
        rec->summed = false;
        rec->leaves.clear();
        rec->leaf_set = py::object();
    }

    void drop_outcomes(std::int64_t node) {
        if (PyObject_DelItem(distribution_.ptr(), py::int_(node).ptr()) < 0) throw py::error_already_set();
        if (NodeRecord* rec = find(node)) rec->in_distribution = false;
    }

    // In every leaf set that holds `leaf`: `leaf` replaced by `node`.
    void replace_leaf(std::int64_t leaf, std::int64_t node) {
        const std::vector<std::int64_t> ids = std::move(holders_[leaf]);
        holders_[leaf].clear();
        for (std::int64_t id : ids) {
            NodeRecord* rec = find(id);
            if (!rec || !rec->in_leaf_sets) continue;
            auto at = std::lower_bound(rec->leaves.begin(), rec->leaves.end(), leaf);
            if (at == rec->leaves.end() || *at != leaf) continue;
            rec->leaves.erase(at);
            rec->summed = false;
            at = std::lower_bound(rec->leaves.begin(), rec->leaves.end(), node);
            if (at == rec->leaves.end() || *at != node) {
                rec->leaves.insert(at, node);
                holders_[node].push_back(id);
            }
            swap_in_set(rec->leaf_set, leaf, node);
        }
    }

private:
    // A node id of the records as an index of the tree's arrays.
    std::int64_t tree_node(py::handle id) const {
        const std::int64_t node = node_id(id);
        if (node < 0 || node >= static_cast<std::int64_t>(nodes_.size()))
            throw py::index_error("node " + std::to_string(node) + " of the node records is not a node of the tree (" +
                                  std::to_string(nodes_.size()) + " nodes)");
        return node;
    }

    py::object distribution_, nodes_leaves_;
    std::int64_t n_rows_;
    std::vector<std::int64_t> keys_;
    std::vector<NodeRecord> nodes_;
    std::vector<std::vector<std::int64_t>> holders_;  // leaf id -> nodes whose set holds it
    OutcomeCounter counter_;
};

void make_leaf(TreeArrays& t, std::int64_t node) {
    std::int64_t i = wrap_index(node, t.node_count);
    t.left_mut()(i) = TREE_LEAF;
    t.right_mut()(i) = TREE_LEAF;
}

std::int64_t depth_of(const std::vector<std::int64_t>& depths, std::int64_t node) {
    return depths[wrap_index(node, static_cast<std::int64_t>(depths.size()))];
}

struct Candidate {
    std::int64_t node;
    double alpha;
};

// One weakest-link pass: every node of nodes_leaves with its alpha, in distribution's order.
std::vector<Candidate> alphas(NodeRecords& records) {
    std::vector<Candidate> candidates;
    for (std::int64_t k : records.keys()) {
        NodeRecord* rec = records.find(k);
        if (!rec->in_distribution) continue;
        auto [r_t, p_t] = records.rate(k);
        if (!rec->in_leaf_sets) continue;
        const double R_t = py_round(r_t * p_t, 4);
        const double R_Tt = py_round(records.leaf_error_sum(*rec), 4);
        const auto n = static_cast<std::int64_t>(rec->leaves.size());
        if (n == 1) raise(PyExc_ZeroDivisionError, "float division by zero");
        candidates.push_back({k, py_round(1.0 * (R_t - R_Tt) / static_cast<double>(n - 1), 3)});
    }
    return candidates;
}

}  // namespace

py::list prune(py::object dtree, py::object X, py::object /*y*/, py::object mode, py::object distribution,
               py::object nodes_leaves, py::object min_alpha_init, py::object /*debug*/, py::object local_g,
               py::object /*tree_num*/, py::object source) {
    py::setattr(module(), "g", local_g);
    const bool di = source.equal(py::str("DI"));
    py::object min_alpha_threshold = local_g.attr(di ? "SYLO_MIN_ALPHA_THRESHOLD" : "LE_MIN_ALPHA_THRESHOLD");
    py::object fast_pruning_distance = local_g.attr(di ? "SYLO_FAST_PRUNING_DISTANCE" : "LE_FAST_PRUNING_DISTANCE");
    py::object pruning_coverage_percentage =
        local_g.attr(di ? "SYLO_MIN_PRUNING_COVERAGE_PERCENTAGE" : "LE_MIN_PRUNING_COVERAGE_PERCENTAGE");
    py::object pruning_coverage = local_g.attr(di ? "SYLO_MIN_PRUNING_COVERAGE" : "LE_MIN_PRUNING_COVERAGE");
    const bool list_own = source.equal(py::str("LE"));

    TreeArrays t = tree_arrays(dtree.attr("tree_"));
    const std::vector<std::int64_t> depths = node_depths(t.tree);
    NodeRecords records(distribution, nodes_leaves, X, t.node_count);
    std::vector<std::int64_t> listed;

    for (int pass = 0; pass < 10; ++pass) {
        std::vector<Candidate> candidates = alphas(records);
        // the first node of the scan with the smallest alpha strictly below min_alpha_init
        const Candidate* smallest = nullptr;
        for (const Candidate& c : candidates)
            if (smallest ? c.alpha < smallest->alpha : py::float_(c.alpha) < min_alpha_init) smallest = &c;
        py::object min_alpha = smallest ? py::float_(smallest->alpha) : min_alpha_init;
        if (min_alpha > min_alpha_threshold) break;
        if (!smallest || smallest->node == 0) break;

        std::vector<std::int64_t> to_cut;
        for (const Candidate& c : candidates)
            if (c.alpha == smallest->alpha && py::int_(depth_of(depths, c.node)) >= fast_pruning_distance)
                to_cut.push_back(c.node);
        if (to_cut.empty()) break;

        for (std::int64_t k : to_cut) {
            NodeRecord* rec = records.find(k);
            if (!rec->in_leaf_sets) continue;  // below a node cut earlier in this pass
            if (rec->leaves.empty()) raise_max_of_empty();
            const std::int64_t top = rec->leaves.back();
            for (std::int64_t j = k + 1; j <= top; ++j) {
                listed.push_back(j);
                NodeRecord* below = records.find(j);
                if (below && below->in_leaf_sets) records.drop_leaf_set(j);
            }
            if (list_own) listed.push_back(k);
            const std::vector<std::int64_t> leaves_of_k = rec->leaves;
            records.drop_leaf_set(k);
            for (std::int64_t e : leaves_of_k) {
                records.drop_outcomes(e);
                records.replace_leaf(e, k);
            }
            make_leaf(t, k);
        }
    }

    // Coverage cut: every node with fewer samples than the bound becomes a leaf.
    py::module_ np = py::module_::import("numpy");
    py::object tot_count;
    if (mode.equal(py::str("classification")))
        tot_count = np.attr("squeeze")(class_counts_array(t)).attr("sum")(py::arg("axis") = 1);
    else
        tot_count = t.n_node_samples.attr("astype")(py::module_::import("builtins").attr("float"));
    py::object share = py::object(tot_count[py::int_(0)]) * pruning_coverage_percentage;
    const double bound = py::float_(share > pruning_coverage ? share : pruning_coverage);
    auto counts = py::array_t<double, py::array::forcecast>::ensure(tot_count);
    if (!counts || counts.ndim() != 1) throw py::value_error("node counts must be one-dimensional");
    auto c = counts.unchecked<1>();
    for (py::ssize_t i = 0; i < c.shape(0); ++i)
        if (c(i) < bound) {
            make_leaf(t, i);
            listed.push_back(i);
        }

    py::list result;
    std::unordered_set<std::int64_t> seen;
    for (std::int64_t id : listed)
        if (seen.insert(id).second) result.append(py::int_(id));
    return result;
}

py::list heuristics_prune(py::object dtree, py::object X, py::object /*y*/, py::object distribution,
                          py::object nodes_leaves, py::object /*min_alpha_init*/, py::object local_g) {
    py::setattr(module(), "g", local_g);
    TreeArrays t = tree_arrays(dtree.attr("tree_"));
    const std::int64_t number_of_nodes = t.node_count;
    const std::vector<std::int64_t> depths = node_depths(t.tree);
    py::list pruned;

    // the pass runs only with positive thresholds; otherwise nothing is cut
    if (!(py::int_(0) < local_g.attr("SYLO_MIN_ALPHA_THRESHOLD"))) return pruned;
    if (!(py::int_(0) < py::object(local_g.attr("FAST_PRUNING_THRESHOLD")) * py::int_(number_of_nodes))) return pruned;

    // depth-weighted alphas, unrounded; the node's own error rate is not weighted by its share here
    NodeRecords records(distribution, nodes_leaves, X, t.node_count);
    std::vector<Candidate> weighted;
    for (std::int64_t k : records.keys()) {
        NodeRecord* rec = records.find(k);
        auto [r_t, p_t] = records.rate(k);
        if (!rec->in_leaf_sets) continue;
        const double R_Tt = records.leaf_error_sum(*rec);
        const auto n = static_cast<std::int64_t>(rec->leaves.size());
        if (n == 1) raise(PyExc_ZeroDivisionError, "float division by zero");
        const double g_t = 1.0 * (r_t - R_Tt) / static_cast<double>(n - 1);
        weighted.push_back({k, g_t / static_cast<double>(depth_of(depths, k) + 1)});
    }
    std::stable_sort(weighted.begin(), weighted.end(),
                     [](const Candidate& a, const Candidate& b) { return a.alpha < b.alpha; });

    std::vector<std::int64_t> selected;
    if (!weighted.empty()) {
        py::object distance = local_g.attr("FAST_PRUNING_DISTANCE");
        py::object min_alpha_threshold = local_g.attr("SYLO_MIN_ALPHA_THRESHOLD");
        py::object most = py::int_(number_of_nodes) * py::object(local_g.attr("FAST_PRUNING_THRESHOLD"));
        for (const Candidate& c : weighted) {
            if (py::int_(depth_of(depths, c.node)) > distance && py::float_(c.alpha) < min_alpha_threshold)
                selected.push_back(c.node);
            if (py::int_(selected.size()) > most) break;
        }
    }

    for (std::int64_t k : selected) {
        NodeRecord* rec = records.find(k);
        if (!rec->in_leaf_sets) continue;  // below a node cut before
        if (rec->leaves.empty()) raise_max_of_empty();
        const std::int64_t top = rec->leaves.back();
        for (std::int64_t j = k; j <= top; ++j) {
            NodeRecord* below = records.find(j);
            if (!below || !below->in_leaf_sets) continue;
            pruned.append(py::int_(j));
            records.drop_leaf_set(j);
            make_leaf(t, j);
        }
    }
    return pruned;
}

}  // namespace qx::dtree
