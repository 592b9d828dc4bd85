// Decision paths of a test record through the explanation tree: the record's own path, the leaves that
// the neighbourhood reaches, the merge of a path's conditions per column, the local paths of other
// leaves and their consistency with the record, and the completion of a path with important features
// that it misses.
#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/bind.h"
#include "common/index.h"
#include "common/numeric.h"
#include "common/pyops.h"
#include "common/scaling.h"
#include "common/tree.h"
#include "local/lue.h"

namespace qx::lue {

using namespace pybind11::literals;

namespace {

using f64_in = py::array_t<double, py::array::forcecast>;
using i64_in = py::array_t<std::int64_t, py::array::forcecast>;

// `obj` as a one-dimensional float64 array, read-only (a copy only when its dtype differs).
f64_in vector_of(py::handle obj) {
    f64_in a(py::reinterpret_borrow<py::object>(obj));
    // Callers read one factor per feature index from this array, so an array of any other rank is
    // refused here rather than read with the wrong shape.
    if (a.ndim() != 1) throw py::value_error("expected a one-dimensional array of per-feature factors");
    return a;
}

// `{"operator": op, "threshold": threshold, "type": type}`, in this key order.
py::dict condition(const char* op, double threshold, py::handle type) {
    py::dict record;
    record["operator"] = op;
    // The threshold is always stored as a Python float, whatever numeric type produced it.
    record["threshold"] = py::float_(threshold);
    record["type"] = type;
    return record;
}

// The text of the two bounds of a range, lower first: "2.5, 10.0".
py::str range_text(py::handle low, py::handle high) {
    // The ", " separator matters: satisfies splits a range on ", " and modify_decision_information
    // splits it on ",", so both bounds must stay in this form. Each bound goes through float
    // first, so a bound read back from earlier range text and a fresh float print the same way.
    return py::str(float_repr(py::cast<double>(to_float(low))) + ", " + float_repr(py::cast<double>(to_float(high))));
}

// The integers 1 to n, the feature names used when none are given.
py::list numbered_names(std::int64_t n) {
    py::list names;
    // Numbering starts at 1, so a split on feature index 0 is named 1.
    for (std::int64_t i = 1; i <= n; ++i) names.append(py::int_(i));
    return names;
}

// scikit-learn's path walk trusts the node arrays: it follows a split while its left child is set, reads
// the split feature of the row and sizes its output by the recorded max_depth. A hand-edited tree with a
// child or feature out of range, a cycle, or more depth than recorded would make it read or write out of
// bounds, so such a tree is refused before it is walked.
void check_walkable(const TreeArrays& t) {
    // The walk below starts at node 0, so a tree without nodes is refused first.
    if (t.node_count <= 0) throw py::value_error("the tree has no nodes");
    const std::int64_t max_depth = as_int64(t.tree.attr("max_depth"));
    const std::int64_t n_features = as_int64(t.tree.attr("n_features"));
    auto left = t.left();
    auto right = t.right();
    auto feature = t.feat();
    // This is a depth-first walk from the root, which has depth 0. Each entry pairs a node with
    // its depth.
    std::vector<std::pair<std::int64_t, std::int64_t>> stack{{0, 0}};  // node, depth
    std::int64_t visited = 0;
    while (!stack.empty()) {
        auto [node, depth] = stack.back();
        stack.pop_back();
        // In a real tree each node is reached exactly once. More visits than nodes means some node
        // was reached twice, through a cycle or through a child shared by two parents.
        if (++visited > t.node_count) throw py::value_error("the tree's child arrays form a cycle");
        // The root counts as depth 0, so a recorded max_depth of 2 allows nodes at depths 0, 1 and
        // 2.
        if (depth > max_depth) throw py::value_error("the tree is deeper than its recorded max_depth");
        const std::int64_t l = left(node), r = right(node);
        // A left child of -1 marks a leaf. The right child and the feature of a leaf are not
        // checked.
        if (l == -1) continue;
        // An internal node needs both children inside the node arrays and a split feature in [0,
        // n_features).
        if (l < 0 || l >= t.node_count || r < 0 || r >= t.node_count || feature(node) < 0 ||
            feature(node) >= n_features)
            throw py::value_error("the tree's node arrays do not describe a tree");
        stack.push_back({l, depth + 1});
        stack.push_back({r, depth + 1});
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Decision paths as CSR arrays

DecisionPaths decision_paths(const TreeArrays& t, py::handle X) {
    // The tree is checked before decision_path is called, because decision_path walks the node
    // arrays without checking them.
    check_walkable(t);
    // decision_path returns a sparse rows × nodes indicator in CSR form. Its indptr and indices
    // are copied out and checked below before anything trusts them.
    py::object indicator = t.estimator.attr("decision_path")(X);
    i64_in indptr(indicator.attr("indptr")), indices(indicator.attr("indices"));
    const auto rows = py::cast<std::int64_t>(indicator.attr("shape")[py::int_(0)]);
    // One offset per row plus a final one. For example, 3 rows need 4 offsets.
    if (rows < 0 || indptr.ndim() != 1 || indices.ndim() != 1 || indptr.shape(0) != rows + 1)
        throw py::value_error("decision path: indptr does not match the number of rows");
    auto ptr = indptr.unchecked<1>();
    auto idx = indices.unchecked<1>();
    DecisionPaths paths;
    paths.indptr.resize(rows + 1);
    std::int64_t previous = 0;
    for (std::int64_t r = 0; r <= rows; ++r) {
        const std::int64_t p = ptr(r);
        // The offsets must start at 0, never decrease and never pass the end of indices. These
        // rules make every slice [indptr[r], indptr[r + 1]) a valid range.
        if (p < previous || p > indices.shape(0) || (r == 0 && p != 0))
            throw py::value_error("decision path: indptr does not index the node ids");
        paths.indptr[r] = previous = p;
    }
    // Only the node ids up to the last offset belong to a row; any ids after it are dropped.
    paths.indices.resize(paths.indptr[rows]);
    for (std::int64_t k = 0; k < paths.indptr[rows]; ++k) {
        const std::int64_t node = idx(k);
        // Each node id must lie inside the tree, so later lookups in the node arrays stay in
        // bounds.
        if (node < 0 || node >= t.node_count) throw py::index_error("decision path: node id outside the tree");
        paths.indices[k] = node;
    }
    return paths;
}

namespace {

// The node ids of row r as a new integer array.
py::array_t<std::int64_t> row_nodes(const DecisionPaths& p, std::int64_t r) {
    const std::int64_t begin = p.indptr[r], end = p.indptr[r + 1];
    // The array is a new one, so the caller may change it without touching the gathered paths.
    py::array_t<std::int64_t> out(end - begin);
    std::copy(p.indices.begin() + begin, p.indices.begin() + end, out.mutable_data());
    return out;
}

// The last node id of row r; a row without nodes fails as indexing an empty path does.
std::int64_t row_leaf(const DecisionPaths& p, std::int64_t r) {
    // This raises the same IndexError text that indexing an empty path array with -1 gives.
    if (p.indptr[r + 1] == p.indptr[r]) throw py::index_error("index -1 is out of bounds for axis 0 with size 0");
    return p.indices[p.indptr[r + 1] - 1];
}

}  // namespace

LeafIndex leaf_index(const TreeArrays& t, py::handle combined_near_points) {
    LeafIndex out;
    // The array is only used to read the row count. decision_paths still receives the caller's
    // object unchanged.
    py::object points = py::module_::import("numpy").attr("asarray")(combined_near_points);
    const auto ndim = py::cast<std::int64_t>(points.attr("ndim"));
    // With zero rows the tree is not consulted at all. The result then holds no leaves and an
    // empty indptr.
    if (ndim >= 1 && py::cast<std::int64_t>(points.attr("shape")[py::int_(0)]) == 0) return out;
    out.paths = decision_paths(t, combined_near_points);
    const std::int64_t rows = static_cast<std::int64_t>(out.paths.indptr.size()) - 1;
    std::unordered_map<std::int64_t, std::size_t> position;
    for (std::int64_t r = 0; r < rows; ++r) {
        const std::int64_t leaf = row_leaf(out.paths, r);
        // emplace returns the existing position when the leaf was already seen. A new leaf is
        // appended to leaves, first_row and rows together, so the three stay aligned by k. For
        // example, rows reaching leaves 5, 3, 5 give leaves [5, 3], first_row [0, 1] and rows [[0,
        // 2], [1]].
        auto [it, fresh] = position.emplace(leaf, out.leaves.size());
        if (fresh) {
            out.leaves.push_back(leaf);
            out.first_row.push_back(r);
            out.rows.emplace_back();
        }
        out.rows[it->second].push_back(r);
    }
    return out;
}

std::vector<std::int64_t> LeafIndex::path(std::size_t k) const {
    // In a tree every row that ends in the same leaf follows the same path from the root, so the
    // first row's path stands for all of them.
    const std::int64_t r = first_row[k];
    return {paths.indices.begin() + paths.indptr[r], paths.indices.begin() + paths.indptr[r + 1]};
}

// ---------------------------------------------------------------------------------------------------
// The record's path and the leaves of the neighbourhood

py::tuple get_decision_information(py::object test_sample, py::object dtree, py::object column_names,
                                   py::object /*global_info_dict: not consulted*/, py::object scaler) {
    TreeArrays t = tree_arrays(dtree);
    DecisionPaths p = decision_paths(t, test_sample);
    // If the sample has no rows, this raises the IndexError that taking row 0 of an empty result
    // would give. Only row 0 is used after this.
    if (p.indptr.size() < 2) throw py::index_error("index 0 is out of bounds for axis 0 with size 0");
    py::array_t<std::int64_t> node_index = row_nodes(p, 0);
    const std::vector<std::int64_t> nodes(p.indices.begin() + p.indptr[0], p.indices.begin() + p.indptr[1]);

    const std::int64_t n_features = as_int64(t.tree.attr("n_features"));
    f64_in mul, add;
    // Without a scaler the factors are 1 and 0, so thresholds stay in the tree's own units.
    if (scaler.is_none()) {
        mul = f64_in(n_features);
        add = f64_in(n_features);
        std::fill(mul.mutable_data(), mul.mutable_data() + n_features, 1.0);
        std::fill(add.mutable_data(), add.mutable_data() + n_features, 0.0);
    } else {
        // Thresholds are mapped back as threshold × scale + mean, the inverse of standardisation.
        // For example, 0.5 with scale 2 and mean 10 becomes 11.0.
        const UnscaleFactors factors = unscale_factors(scaler);
        mul = vector_of(factors.scale);
        add = vector_of(factors.mean);
    }
    auto m = mul.unchecked<1>();
    auto a = add.unchecked<1>();
    // The names are indexed by split feature id, so they need an entry for every feature the tree
    // splits on.
    py::object names = column_names.is_none() ? py::object(numbered_names(n_features)) : column_names;

    auto feature = t.feat();
    auto thresh = t.thresh();
    auto left = t.left();
    py::dict path_dict;
    py::list path_list;
    py::str numerical("numerical");
    const auto count = static_cast<std::int64_t>(nodes.size());
    for (std::int64_t index = 0; index < count; ++index) {
        const std::int64_t node = nodes[index];
        // The leaf is the last node of a path and carries no condition.
        if (t.is_leaf(node)) continue;
        const std::int64_t col_idx = feature(node);
        py::object column_name = names[py::int_(col_idx)];
        // unscaled first, rounded once
        const double unscaled = np_round(thresh(node) * m(wrap_index(col_idx, m.shape(0))) +
                                             a(wrap_index(col_idx, a.shape(0))),
                                         2);
        // If the next node on the path is the left child, the record went "<="; otherwise it went
        // ">". For every internal node, the next node exists, because the leaf comes after it.
        const bool goes_left = left(node) == nodes[wrap_index(index + 1, count)];
        py::dict step;
        // The type is always "numerical" here. modify_decision_information reads the real type
        // from global_info_dict later.
        step[column_name] = condition(goes_left ? "<=" : ">", unscaled, numerical);
        // Only the final leaf is skipped, so the keys run 0, 1, … in step with the positions in
        // path_list. modify_decision_information depends on this when it looks up path_dict by
        // list position.
        path_dict[py::int_(index)] = step;
        path_list.append(column_name);
    }
    return py::make_tuple(path_dict, path_list, node_index);
}

py::tuple get_all_tree_paths(py::object dtree, py::object combined_near_points) {
    TreeArrays t = tree_arrays(dtree);
    LeafIndex li = leaf_index(t, combined_near_points);
    py::dict all_paths;
    // This is the module's defaultdict, with list as the factory, so a leaf that was not reached
    // reads as an empty list to the caller.
    py::object leaf_to_sample_index = module().attr("defaultdict")(py::type::of(py::list()));
    for (std::size_t k = 0; k < li.leaves.size(); ++k) {
        py::int_ leaf(li.leaves[k]);
        // Each leaf maps to the node path of the first row that reached it. With no points, both
        // results are empty.
        all_paths[leaf] = row_nodes(li.paths, li.first_row[k]);
        py::list rows;
        for (std::int64_t r : li.rows[k]) rows.append(py::int_(r));
        leaf_to_sample_index[leaf] = rows;
    }
    return py::make_tuple(all_paths, leaf_to_sample_index);
}

// ---------------------------------------------------------------------------------------------------
// Condition merging

namespace {

// Folds a later dummy condition of one original column into its merged condition. An equality says more
// than any inequality and replaces it; inequalities on further categories join into one condition on
// the set of categories, written "{'red', 'blue'}" in path order; anything else leaves the merged
// condition as it stands (an equality already excludes every other category).
void merge_dummy(py::dict merged, py::handle op, py::handle category) {
    py::object previous_op = merged["operator"];
    // An equality after an inequality replaces it, because an equality states the category
    // outright.
    if (equals(previous_op, "!=") && equals(op, "==")) {
        merged["operator"] = op;
        merged["threshold"] = category;
        return;
    }
    // Only a "!=" following a "!=" accumulates categories. Every other pairing keeps the merged
    // condition as it is.
    if (!(equals(previous_op, "!=") && equals(op, "!="))) return;
    py::object threshold = merged["threshold"];
    std::string text = py::str(threshold);
    // The kept threshold is read through str(), while the new category is written through repr().
    // So 'red' merged with 'blue' gives the text "{'red', 'blue'}".
    std::string item = py::repr(category);
    if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
        // already a set of categories: add this one unless it is listed
        std::string inner = text.substr(1, text.size() - 2);
        // Padding both ends with ", " makes the search match whole items only. For example, ",
        // 'red', 'blue', " contains ", 'red', " but not a partial match such as ", 're', ".
        std::string probe = ", " + inner + ", ";
        if (probe.find(", " + item + ", ") != std::string::npos) return;
        merged["threshold"] = py::str("{" + inner + ", " + item + "}");
        return;
    }
    // Repeating the same single category leaves the threshold as that one category.
    if (compare(threshold, category, Py_EQ)) return;
    merged["threshold"] = py::str("{" + std::string(py::repr(threshold)) + ", " + item + "}");
}

}  // namespace

py::dict modify_decision_information(py::object path_list, py::object path_dict, py::object global_info_dict) {
    py::dict merged;
    // A given global_info_dict is changed in place: columns it does not list are added with type
    // numerical. A None argument gets a fresh dict, so nothing leaks out in that case.
    py::object info = global_info_dict.is_none() ? py::object(py::dict()) : global_info_dict;
    py::str type_key("type"), op_key("operator"), threshold_key("threshold");
    py::ssize_t index = 0;
    for (py::handle col_handle : path_list) {
        py::object col_name = py::reinterpret_borrow<py::object>(col_handle);
        // The position counts path_list entries, so path_dict must be keyed 0, 1, … in the same
        // order.
        py::int_ position(index++);
        if (!contains(info, col_name)) info[col_name] = py::dict("type"_a = "numerical");
        py::object entry = info[col_name];
        py::object record = path_dict[position][col_name];
        // A categorical entry is a dummy column. Its condition is moved to the original column
        // named by col_name and tested against the dummy's category.
        if (equals(entry[type_key], "categorical")) {
            py::object actual_col_name = entry["col_name"];
            py::object op = record[op_key];
            // A ">" split means the dummy is set, so the value equals the category. A "<=" split
            // reads as equality only when its threshold is exactly 1.0. For example, "<=" 0.5
            // becomes "!=".
            const char* modified_operator =
                equals(op, ">") ? "==" : (compare(record[threshold_key], py::float_(1.0), Py_EQ) ? "==" : "!=");
            py::object category = entry["category"];
            // The first condition on an original column is created here with no "type" key.
            // satisfies therefore accepts only "==" and "!=" on it.
            if (!merged.contains(actual_col_name))
                merged[actual_col_name] = py::dict("operator"_a = modified_operator, "threshold"_a = category);
            else
                merge_dummy(merged[actual_col_name], py::str(modified_operator), category);
            continue;
        }
        if (!merged.contains(col_name)) {
            // This stores the record object itself, not a copy. Later changes to kept therefore
            // also change the caller's path_dict entry.
            merged[col_name] = record;
            continue;
        }
        py::object kept = merged[col_name];
        py::object previous_op = kept[op_key], previous_threshold = kept[threshold_key];
        py::object current_op = record[op_key], current_threshold = record[threshold_key];
        if (!equals(previous_op, "in range")) {
            // A lower bound followed by a higher upper bound becomes a range. For example, > 2.5
            // then <= 10 gives "in range" "2.5, 10.0". If the upper bound is not above the lower
            // one, the condition stays unchanged.
            if (equals(previous_op, ">") && equals(current_op, "<=")) {
                if (compare(current_threshold, previous_threshold, Py_GT)) {
                    kept[op_key] = "in range";
                    kept[threshold_key] = range_text(previous_threshold, current_threshold);
                }
            } else if (equals(previous_op, "<=") && equals(current_op, ">")) {
                if (compare(previous_threshold, current_threshold, Py_GT)) {
                    kept[op_key] = "in range";
                    kept[threshold_key] = range_text(current_threshold, previous_threshold);
                }
            } else if (equals(previous_op, ">") && equals(current_op, ">")) {
                // For two conditions in the same direction, the tighter one is kept: the higher of
                // two ">" thresholds and the lower of two "<=" thresholds.
                if (compare(current_threshold, previous_threshold, Py_GT)) kept[threshold_key] = current_threshold;
            } else if (equals(previous_op, "<=") && equals(current_op, "<=")) {
                if (compare(current_threshold, previous_threshold, Py_LT)) kept[threshold_key] = current_threshold;
            }
            continue;
        }
        // a range only widens to take in the new threshold
        std::vector<py::object> bounds = unpack(previous_threshold.attr("split")(","), 2);
        py::object min_thresh = to_float(bounds[0]), max_thresh = to_float(bounds[1]);
        // Once a condition is a range, any later threshold can only widen it, whatever its
        // operator. For example, "2.5, 10.0" with a new threshold of 12 becomes "2.5, 12.0".
        if (compare(current_threshold, min_thresh, Py_LT)) min_thresh = current_threshold;
        if (compare(current_threshold, max_thresh, Py_GT)) max_thresh = current_threshold;
        kept[threshold_key] = range_text(min_thresh, max_thresh);
    }
    return merged;
}

// ---------------------------------------------------------------------------------------------------
// Local paths of other leaves

namespace {

py::tuple local_paths(const TreeArrays& t, const std::vector<std::int64_t>& nodes, py::handle not_included_features,
                      py::handle column_names, const f64_in& mul, const f64_in& add, py::handle global_info_dict) {
    auto feature = t.feat();
    auto thresh = t.thresh();
    auto left = t.left();
    auto m = mul.unchecked<1>();
    auto a = add.unchecked<1>();
    py::dict local_path_dict;
    py::list local_path_list;
    const auto count = static_cast<std::int64_t>(nodes.size());
    for (std::int64_t index = 0; index < count; ++index) {
        // Node ids from the caller go through wrap_index against the node count before the node
        // arrays are read.
        const std::int64_t node = wrap_index(nodes[index], t.node_count);
        const std::int64_t col_idx = feature(node);
        // Only splits on features that are listed in not_included_features and that are not leaves
        // produce a condition.
        if (t.is_leaf(node) || !contains(not_included_features, py::int_(col_idx))) continue;
        py::object column_name = py::reinterpret_borrow<py::object>(column_names)[py::int_(col_idx)];
        py::object column_type = py::str("numerical");
        // The column's type comes from global_info_dict when the column is listed there, and is
        // "numerical" otherwise.
        if (!global_info_dict.is_none() && contains(global_info_dict, column_name))
            column_type = global_info_dict[column_name]["type"];
        // rounded in the tree's units, then unscaled and rounded again
        const double threshold = np_round(thresh(node), 2);
        const double unscaled =
            np_round(threshold * m(wrap_index(col_idx, m.shape(0))) + a(wrap_index(col_idx, a.shape(0))), 2);
        // The direction is chosen from the next node exactly as in get_decision_information.
        const bool goes_left = left(node) == nodes[wrap_index(index + 1, count)];
        py::dict step;
        step[column_name] = condition(goes_left ? "<=" : ">", unscaled, column_type);
        // Keys are positions in the output list, so they stay contiguous even when nodes are
        // skipped.
        local_path_dict[py::int_(py::len(local_path_list))] = step;
        local_path_list.append(column_name);
    }
    return py::make_tuple(local_path_dict, local_path_list);
}

// Whether the raw value `val` satisfies the merged condition `cond`.
bool satisfies(py::handle val, py::handle cond) {
    py::object op = cond["operator"];
    py::object threshold = cond["threshold"];
    // Inequalities hold only on conditions typed "numerical". Merged categorical conditions carry
    // no type key, so an inequality on them is false.
    auto numeric = [&] {
        py::str type_key("type");
        return contains(cond, type_key) && equals(cond[type_key], "numerical");
    };
    if (equals(op, ">")) return numeric() && compare(to_float(val), threshold, Py_GT);
    if (equals(op, ">=")) return numeric() && compare(to_float(val), threshold, Py_GE);
    if (equals(op, "<")) return numeric() && compare(to_float(val), threshold, Py_LT);
    if (equals(op, "<=")) return numeric() && compare(to_float(val), threshold, Py_LE);
    if (equals(op, "in range")) {
        // The range text is split on ", ". Reversed bounds are swapped, and both ends are
        // inclusive.
        std::vector<py::object> bounds = unpack(threshold.attr("split")(", "), 2);
        py::object low = to_float(bounds[0]), high = to_float(bounds[1]);
        if (compare(high, low, Py_LT)) std::swap(low, high);
        py::object v = to_float(val);
        return compare(low, v, Py_LE) && compare(v, high, Py_LE);
    }
    // Equality compares texts, so 1 matches "1", but 1.0 (text "1.0") does not match 1.
    if (equals(op, "==")) return py::str(val).equal(py::str(threshold));
    if (equals(op, "!=")) return !py::str(val).equal(py::str(threshold));
    // An operator not listed above is never satisfied.
    return false;
}

}  // namespace

py::tuple get_local_paths(py::object dtree, py::object node_index, py::object not_included_features,
                          py::object column_names, py::object mul_factor, py::object add_factor,
                          py::object global_info_dict) {
    TreeArrays t = tree_arrays(dtree);
    // The node ids are converted to int64. Anything that is not one-dimensional is refused.
    i64_in ids(node_index);
    if (ids.ndim() != 1) throw py::value_error("node_index must be one-dimensional");
    auto v = ids.unchecked<1>();
    std::vector<std::int64_t> nodes(v.shape(0));
    for (py::ssize_t i = 0; i < v.shape(0); ++i) nodes[i] = v(i);
    // Both factor arrays must be one-dimensional, one entry per feature.
    return local_paths(t, nodes, not_included_features, column_names, vector_of(mul_factor), vector_of(add_factor),
                       global_info_dict);
}

py::tuple get_consistent_local_path_dict(py::object raw_test_sample, py::object local_path_list,
                                         py::object local_path_dict, py::object global_info_dict) {
    // The merge is per original column. It also adds unlisted columns to a given global_info_dict,
    // which the lookup of each step's column below relies on.
    py::dict merged = modify_decision_information(local_path_list, local_path_dict, global_info_dict);
    py::dict consistent;
    for (auto item : merged) {
        py::object key = py::reinterpret_borrow<py::object>(item.first);
        py::object cond = py::reinterpret_borrow<py::object>(item.second);
        py::object val;
        try {
            val = label_value(raw_test_sample, key);
        } catch (py::error_already_set& e) {
            // A column missing from the raw record is left out and is not treated as an error. Any
            // other lookup failure propagates.
            if (e.matches(PyExc_KeyError)) continue;
            throw;
        }
        if (satisfies(val, cond)) consistent[key] = cond;
    }
    py::dict keep_dict;
    py::list keep_list;
    // If no merged condition holds for the record, the result is an empty pair.
    if (consistent.empty()) return py::make_tuple(keep_dict, keep_list);
    py::ssize_t index = 0;
    for (py::handle ld : local_path_list) {
        py::object step = local_path_dict[py::int_(index++)];
        py::iterator keys = py::iter(step);
        // A step with no key raises the IndexError that taking the first key of an empty list
        // would give.
        if (keys == py::iterator::sentinel()) throw py::index_error("list index out of range");
        py::object feat = py::reinterpret_borrow<py::object>(*keys);
        // Without global_info_dict the empty pair is returned at the first step, even when some
        // conditions held.
        if (global_info_dict.is_none()) return py::make_tuple(keep_dict, keep_list);
        // A dummy step is kept when its original column passed. Any other step is kept when its
        // own name passed.
        py::object original = global_info_dict[feat].attr("get")("col_name", feat);
        if (consistent.contains(original)) {
            // Kept steps are renumbered 0, 1, … in the order of the kept list.
            keep_dict[py::int_(py::len(keep_list))] = step;
            keep_list.append(ld);
        }
    }
    return py::make_tuple(keep_dict, keep_list);
}

// ---------------------------------------------------------------------------------------------------
// Completion of missing important features

namespace {

// The features that an explanation must mention, by the configured margins.
std::vector<std::int64_t> select_features(const std::vector<double>& importance, py::handle g) {
    py::object pick = g.attr("PICK_TOP_FEATURES");
    const double margin = py::cast<double>(to_float(g.attr("LOCAL_FEATURE_IMPORTANCE_MARGIN")));
    const auto n = static_cast<std::int64_t>(importance.size());
    std::vector<std::int64_t> selected;
    // Without PICK_TOP_FEATURES, every feature within the margin of the largest importance is
    // selected. For example, [0.5, 0.3, 0.2] with a margin of 0.5 gives a floor of 0.25 and
    // selects features 0 and 1.
    if (pick.is_none()) {
        if (n == 0) throw py::value_error("zero-size array to reduction operation maximum which has no identity");
        double largest = importance[0];
        for (double v : importance)
            if (v > largest || std::isnan(v)) largest = v;
        const double floor = largest * (1 - margin);
        for (std::int64_t f = 0; f < n; ++f)
            if (importance[f] >= floor) selected.push_back(f);
        return selected;
    }
    const double max_margin = py::cast<double>(to_float(g.attr("MAX_LOCAL_FEATURE_IMPORTANCE_MARGIN")));
    // ranking, largest first; equal importances in feature order
    std::vector<std::int64_t> order(n);
    for (std::int64_t f = 0; f < n; ++f) order[f] = f;
    // The sort is stable, with NaN importances placed after every number.
    std::stable_sort(order.begin(), order.end(), [&](std::int64_t x, std::int64_t y) {
        if (std::isnan(importance[y])) return !std::isnan(importance[x]);
        return importance[x] > importance[y];
    });
    // the first PICK_TOP_FEATURES of the ranking, as a slice takes them
    py::list ranked;
    for (std::int64_t f : order) ranked.append(py::int_(f));
    // The slice follows Python rules: a count larger than n keeps every feature, and a negative
    // count drops that many from the end.
    py::slice top(py::none(), pick, py::none());
    py::list kept(ranked[top]);
    std::vector<std::int64_t> features;
    std::vector<double> values;
    for (py::handle f : kept) {
        features.push_back(py::cast<std::int64_t>(f));
        values.push_back(importance[features.back()]);
    }
    // A count of 0 leaves nothing to rank, and that raises numpy's empty-maximum error.
    if (values.empty()) throw py::value_error("zero-size array to reduction operation maximum which has no identity");
    const double total = np_pairwise_sum(values.data(), static_cast<std::ptrdiff_t>(values.size()));
    double largest = -INFINITY;
    bool nan = false;
    for (double& v : values) {
        // Importances are divided by their pairwise sum, so the kept values add up to 1.
        v = v / total;
        if (std::isnan(v)) nan = true;
        largest = std::max(largest, v);
    }
    // Any NaN makes the floor NaN, so only the top feature passes.
    if (nan) largest = NAN;
    const double max_importance_to_include = largest * (1 - max_margin);
    // The top-ranked feature is always selected. Each later feature must reach both the margin of
    // the last one selected and the overall floor. Selection stops at the first feature that
    // fails. For example, [0.5, 0.3, 0.2] with margin 0.5 and max margin 0.7 gives a floor of 0.15
    // and selects all three.
    selected.push_back(features[0]);
    std::size_t previous = 0;
    for (std::size_t j = 1; j < values.size(); ++j) {
        if (!(values[j] >= values[previous] * (1 - margin) && values[j] >= max_importance_to_include)) break;
        selected.push_back(features[j]);
        previous = j;
    }
    return selected;
}

// KeyError(leaf), as a dictionary lookup of an absent leaf id raises it.
[[noreturn]] void missing_key(std::int64_t leaf) {
    // The KeyError carries the integer leaf id as its argument.
    PyErr_SetObject(PyExc_KeyError, py::int_(leaf).ptr());
    throw py::error_already_set();
}

// Column-wise mean of the given rows of `points` (C-contiguous, rows x cols), summed as numpy sums a
// gathered block along its first axis.
std::vector<double> mean_point(const py::array_t<double, py::array::c_style | py::array::forcecast>& points, const std::vector<std::int64_t>& rows) {
    auto x = points.unchecked<2>();
    const py::ssize_t cols = x.shape(1);
    std::vector<double> sum(cols, 0.0);
    // The summing order decides the last bits of the mean, and so the distances and ties between
    // candidate leaves. A single column is summed pairwise; wider matrices are summed row by row.
    if (cols == 1) {
        std::vector<double> column(rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) column[i] = x(rows[i], 0);
        sum[0] = np_pairwise_sum(column.data(), static_cast<std::ptrdiff_t>(column.size()));
    } else {
        for (std::size_t i = 0; i < rows.size(); ++i)
            for (py::ssize_t c = 0; c < cols; ++c) sum[c] = i == 0 ? x(rows[i], c) : sum[c] + x(rows[i], c);
    }
    // Every leaf from leaf_index has at least one row, so the division is never by zero.
    for (double& s : sum) s /= static_cast<double>(rows.size());
    return sum;
}

}  // namespace

py::tuple handle_missing_explainers(py::object path_dict, py::object path_list, py::object raw_test_sample,
                                    py::object test_sample, py::object combined_near_points, py::object dtree,
                                    py::object column_names, py::object global_info_dict, py::object scaler,
                                    py::object feature_importance_before_pruning, py::object mode) {
    TreeArrays t = tree_arrays(dtree);
    const std::int64_t n_features = as_int64(t.tree.attr("n_features"));
    py::module_ np = py::module_::import("numpy");
    // Without a scaler, the factors of ones and zeros keep thresholds in the tree's units.
    const UnscaleFactors factors = scaler.is_none()
                                       ? UnscaleFactors{np.attr("ones")(n_features), np.attr("zeros")(n_features)}
                                       : unscale_factors(scaler);
    const py::object& mul_factor = factors.scale;
    const py::object& add_factor = factors.mean;
    py::object names = column_names.is_none() ? py::object(numbered_names(n_features)) : column_names;
    py::dict column_name_to_index_map;
    {
        py::ssize_t i = 0;
        // This maps each name to its feature id so that kept columns can be turned back into ids
        // later. If a name appears twice, its later index wins.
        for (py::handle name : names) column_name_to_index_map[name] = py::int_(i++);
    }

    DecisionPaths own = decision_paths(t, test_sample);
    if (own.indptr.size() < 2) throw py::index_error("index 0 is out of bounds for axis 0 with size 0");
    // This is the leaf of the record's own path, from its first row.
    const std::int64_t decision_leaf = row_leaf(own, 0);

    LeafIndex li = leaf_index(t, combined_near_points);
    auto feature = t.feat();
    // per reached leaf: the split features of its path, the leaf excluded
    std::vector<std::vector<std::int64_t>> path_to_feature(li.leaves.size());
    std::ptrdiff_t decision_position = -1;
    for (std::size_t k = 0; k < li.leaves.size(); ++k) {
        std::vector<std::int64_t> nodes = li.path(k);
        // The last node of each path is its leaf and is left out of the feature lists.
        for (std::size_t i = 0; i + 1 < nodes.size(); ++i) path_to_feature[k].push_back(feature(nodes[i]));
        if (li.leaves[k] == decision_leaf) decision_position = static_cast<std::ptrdiff_t>(k);
    }

    // The importances before pruning are preferred; without them, the tree's own importances are
    // used.
    py::object importances = feature_importance_before_pruning.is_none() ? dtree.attr("feature_importances_")
                                                                         : feature_importance_before_pruning;
    f64_in imp = vector_of(importances);
    std::vector<double> importance(imp.data(), imp.data() + imp.shape(0));
    // A strided importance array is read again element by element, so the copy follows its real
    // layout.
    if (imp.strides(0) != static_cast<py::ssize_t>(sizeof(double))) {
        auto iv = imp.unchecked<1>();
        for (py::ssize_t i = 0; i < iv.shape(0); ++i) importance[i] = iv(i);
    }
    // The selection runs before the leaf lookup below, so its errors are raised first.
    std::vector<std::int64_t> selected = select_features(importance, module().attr("g"));

    // The record's leaf must be among the leaves of the neighbourhood; otherwise a KeyError of
    // that leaf is raised.
    if (decision_position < 0) missing_key(decision_leaf);
    const auto& own_features = path_to_feature[decision_position];
    std::vector<std::int64_t> features_to_include;
    for (std::int64_t f : selected)
        if (std::find(own_features.begin(), own_features.end(), f) == own_features.end()) features_to_include.push_back(f);
    // Sorting and removing duplicates makes the list ready for the binary_search below.
    std::sort(features_to_include.begin(), features_to_include.end());
    features_to_include.erase(std::unique(features_to_include.begin(), features_to_include.end()),
                              features_to_include.end());
    py::tuple unchanged = py::make_tuple(path_dict, path_list);
    // When the own path already covers every selected feature, the inputs are returned as they
    // came.
    if (features_to_include.empty()) return unchanged;

    // leaf labels: the majority class, or the predicted value
    const bool classification = equals(mode, "classification");
    // A mode other than classification or regression raises the KeyError of the record's leaf.
    if (!classification && !equals(mode, "regression")) missing_key(decision_leaf);
    auto value = t.val();
    std::vector<double> label(li.leaves.size());
    for (std::size_t k = 0; k < li.leaves.size(); ++k) {
        const std::int64_t leaf = li.leaves[k];
        if (classification) {
            std::int64_t best = 0;
            // This is an argmax over the class values: the first maximum wins, and a NaN wins at
            // once and ends the search.
            for (std::int64_t c = 1; c < t.n_classes && !std::isnan(value(leaf, 0, best)); ++c)
                if (value(leaf, 0, c) > value(leaf, 0, best) || std::isnan(value(leaf, 0, c))) best = c;
            label[k] = static_cast<double>(best);
        } else {
            label[k] = value(leaf, 0, 0);
        }
    }
    const double test_label = label[decision_position];
    double lower = 0, upper = 0;
    if (!classification) {
        py::array_t<double> labels(static_cast<py::ssize_t>(label.size()));
        std::copy(label.begin(), label.end(), labels.mutable_data());
        // This is numpy's population standard deviation over the reached leaves, each leaf counted
        // once. The band is the record's label ± that deviation, inclusive at both ends.
        const double std_dev = py::cast<double>(np.attr("std")(labels));
        lower = test_label - std_dev;
        upper = test_label + std_dev;
    }

    std::vector<std::size_t> required_leaf;
    for (std::size_t k = 0; k < li.leaves.size(); ++k) {
        if (li.leaves[k] == decision_leaf) continue;
        // A candidate leaf must have the record's class, or a label inside the band. It must also
        // split on at least one missing feature.
        const bool passes = classification ? label[k] == test_label : (lower <= label[k] && label[k] <= upper);
        if (!passes) continue;
        bool shares = false;
        for (std::int64_t f : path_to_feature[k])
            if (std::binary_search(features_to_include.begin(), features_to_include.end(), f)) shares = true;
        if (shares) required_leaf.push_back(k);
    }
    if (required_leaf.empty()) return unchanged;

    // nearest candidates first, by the distance between the mean points of the leaves' rows
    py::array_t<double, py::array::c_style | py::array::forcecast> points(combined_near_points);
    if (points.ndim() != 2) throw py::value_error("combined_near_points must be a two-dimensional matrix");
    // The point count must equal the rows whose paths were gathered, so each leaf's row numbers
    // index this matrix.
    if (points.shape(0) != static_cast<py::ssize_t>(li.paths.indptr.size()) - 1)
        throw py::value_error("combined_near_points changed its number of rows while it was read");
    const std::vector<double> own_mean = mean_point(points, li.rows[decision_position]);
    std::vector<double> leaf_dist(required_leaf.size());
    for (std::size_t c = 0; c < required_leaf.size(); ++c) {
        const std::vector<double> centre = mean_point(points, li.rows[required_leaf[c]]);
        double squares = 0;
        // The distance is Euclidean, between the mean points of the record's leaf and the
        // candidate leaf.
        for (std::size_t j = 0; j < centre.size(); ++j) squares += (own_mean[j] - centre[j]) * (own_mean[j] - centre[j]);
        leaf_dist[c] = std::sqrt(squares);
    }
    std::vector<std::size_t> visit(required_leaf.size());
    for (std::size_t c = 0; c < visit.size(); ++c) visit[c] = c;
    // Equal distances keep the candidates in order of first reach.
    std::stable_sort(visit.begin(), visit.end(), [&](std::size_t x, std::size_t y) { return leaf_dist[x] < leaf_dist[y]; });

    f64_in mul = vector_of(mul_factor), add = vector_of(add_factor);
    std::vector<std::int64_t> not_included = features_to_include;
    for (std::size_t c : visit) {
        py::list missing;
        for (std::int64_t f : not_included) missing.append(py::int_(f));
        // Only splits on features that are still missing are taken, and only those the raw record
        // satisfies are kept.
        py::tuple local = local_paths(t, li.path(required_leaf[c]), missing, names, mul, add, global_info_dict);
        py::tuple kept = get_consistent_local_path_dict(raw_test_sample, local[1], local[0], global_info_dict);
        py::object kept_dict = kept[0], kept_list = kept[1];
        for (py::handle col : kept_list) {
            const auto id = py::cast<std::int64_t>(column_name_to_index_map[col]);
            // Features covered by this candidate are removed, so later candidates add conditions
            // only on features still missing.
            not_included.erase(std::remove(not_included.begin(), not_included.end(), id), not_included.end());
        }
        py::ssize_t j = 0;
        for (py::handle col : kept_list) {
            // Kept steps are appended to the caller's path_dict and path_list in place, with keys
            // continuing from the current list length.
            path_dict[py::int_(py::len(path_list))] = kept_dict[py::int_(j++)];
            path_list.attr("append")(col);
        }
        if (not_included.empty()) break;
    }
    return py::make_tuple(path_dict, path_list);
}

// ---------------------------------------------------------------------------------------------------

void bind_paths(py::module_& m) {
    // The defaults here are what Python callers get: None for the optional tables and scaler,
    // "classification" as the mode of handle_missing_explainers, and False for from_pdf.
    qx::def(m, "get_decision_information", get_decision_information, py::arg("test_sample"), py::arg("dtree"),
            py::arg("column_names") = py::none(), py::arg("global_info_dict") = py::none(),
            py::arg("scaler") = py::none());
    qx::def(m, "get_all_tree_paths", get_all_tree_paths, py::arg("dtree"), py::arg("combined_near_points"));
    qx::def(m, "handle_missing_explainers", handle_missing_explainers, qx::serialised,
            py::arg("path_dict"), py::arg("path_list"),
            py::arg("raw_test_sample"), py::arg("test_sample"), py::arg("combined_near_points"), py::arg("dtree"),
            py::arg("column_names") = py::none(), py::arg("global_info_dict") = py::none(),
            py::arg("scaler") = py::none(), py::arg("feature_importance_before_pruning") = py::none(),
            py::arg("mode") = "classification");
    qx::def(m, "get_local_paths", get_local_paths, py::arg("dtree"), py::arg("node_index"),
            py::arg("not_included_features"), py::arg("column_names"), py::arg("mul_factor"), py::arg("add_factor"),
            py::arg("global_info_dict") = py::none());
    qx::def(m, "get_consistent_local_path_dict", get_consistent_local_path_dict, py::arg("raw_test_sample"),
            py::arg("local_path_list"), py::arg("local_path_dict"), py::arg("global_info_dict") = py::none());
    qx::def(m, "modify_decision_information", modify_decision_information, py::arg("path_list"),
            py::arg("path_dict"), py::arg("global_info_dict") = py::none());
    qx::def(m, "find_if_text_column", find_if_text_column, qx::serialised, py::arg("col"), py::arg("text_columns"));
    qx::def(m, "get_explanation_string", get_explanation_string, qx::serialised,
            py::arg("raw_test_point"), py::arg("path_list"),
            py::arg("modified_path_dict"), py::arg("extra_info"), py::arg("column_names") = py::none(),
            py::arg("feature_imp_dict") = py::none(), py::arg("global_info_dict") = py::none(),
            py::arg("test_sample") = py::none(), py::arg("from_pdf") = false);
}

}  // namespace qx::lue
