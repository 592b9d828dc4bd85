// The explanation tree: hyper-parameter defaults, fitting and pruning, and two read-only measures of it.
#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

#include "common/index.h"
#include "common/numeric.h"
#include "common/pyops.h"
#include "common/tree.h"
#include "local/lue.h"

namespace qx::lue {

using namespace pybind11::literals;

namespace {

// Puts `value` under `key` unless the dictionary has the key (a key test: a present None stays).
void set_default(py::handle params, const char* key, py::handle value) {
    py::str k(key);
    if (!contains(params, k)) params[k] = value;
}

}  // namespace

py::object handle_empty_params_dict(py::object tunable_params_dict) {
    py::object params = tunable_params_dict.is_none() ? py::dict() : tunable_params_dict;
    set_default(params, "training_data_propotion", py::float_(0.2));
    set_default(params, "method_of_perturb", py::str("normal_binomial"));
    if (!contains(params, py::str("perturb_method_params")))
        params["perturb_method_params"] = py::dict("categorical_change_chance"_a = 0.15, "numerical_perturb_range"_a = 0.13);
    if (!contains(params, py::str("decision_tree_params")))
        params["decision_tree_params"] = py::dict("max_depth"_a = 16, "random_state"_a = 42);
    set_default(params, "pruning_alpha", py::float_(std::numeric_limits<double>::infinity()));
    set_default(params, "min_number_of_explanation_after_prune", py::int_(3));
    return params;
}

void prune_index(py::object inner_tree, py::object index) {
    // Item assignment on the tree's own child arrays: numpy's index rules, and the write reaches the tree.
    py::object leaf = module().attr("TREE_LEAF");
    inner_tree.attr("children_left")[index] = leaf;
    inner_tree.attr("children_right")[index] = leaf;
}

py::object build_explanation_tree(py::object mode, py::object X, py::object y, py::object extra_info,
                                  py::object tunable_params_dict, py::object weights, py::object columns,
                                  py::object debug, py::object scaler) {
    py::object g = set_holder(extra_info);
    py::str cached_key("min_err_dtree");
    if (contains(extra_info, cached_key)) {
        py::object cached = extra_info[cached_key];
        if (!cached.is_none()) return cached;
    }

    py::module_ m = module();
    py::object params = handle_empty_params_dict(tunable_params_dict)["decision_tree_params"];
    py::object estimator;
    if (equals(mode, "classification")) {
        params["criterion"] = "entropy";
        if (truth(g.attr("MULTINOMIAL_HISTOGRAM")) && truth(g.attr("LE_CLASS_BALANCE"))) params["class_weight"] = "balanced";
        estimator = m.attr("DecisionTreeClassifier")(**py::dict(params));
    } else {
        params["criterion"] = "squared_error";  // the criterion once named "mse"
        if (truth(g.attr("MULTINOMIAL_HISTOGRAM"))) params["min_samples_leaf"] = 5;
        estimator = m.attr("DecisionTreeRegressor")(**py::dict(params));
    }
    estimator.attr("fit")(X, y, "sample_weight"_a = weights);
    py::object dtree = m.attr("deepcopy")(estimator);

    if (truth(g.attr("ENABLE_LE_PRUNING"))) {
        const bool drawing = truth(debug);
        // the decision-tree utilities, as this module imported them
        std::vector<py::object> dist = unpack(m.attr("get_distribution")(dtree, X, y), 2);
        const py::object &distribution = dist[0], &nodes_leaves = dist[1];
        m.attr("print_tree")(dtree, columns, scaler, distribution,
                             "graph_file"_a = drawing ? py::object(py::str("original_dtree.dot")) : py::none());
        py::object pruned_nodes = m.attr("prune")(dtree, X, y, mode, distribution, nodes_leaves, "debug"_a = debug,
                                                  "local_g"_a = g);
        // prune_index for every pruned node, with the child arrays and the leaf marker fetched once
        py::object inner_tree = dtree.attr("tree_");
        py::object leaf = m.attr("TREE_LEAF");
        py::object lefts = inner_tree.attr("children_left"), rights = inner_tree.attr("children_right");
        for (py::handle node : pruned_nodes) {
            lefts[node] = leaf;
            rights[node] = leaf;
        }
        m.attr("print_tree")(dtree, columns, scaler, distribution,
                             "graph_file"_a = drawing ? py::object(py::str("pruned_dtree.dot")) : py::none());
    }
    return dtree;
}

py::dict get_feature_importance(py::object dtree, py::object rule_lime_dict) {
    py::module_ np = py::module_::import("numpy");
    py::object importances = dtree.attr("feature_importances_");
    py::array_t<double, py::array::forcecast> imp(importances);
    if (imp.ndim() != 1) throw py::value_error("feature importances must be one-dimensional");
    auto v = imp.unchecked<1>();

    // descending importance, a NaN last as numpy sorts it; equal importances in ascending column position
    std::vector<py::ssize_t> order(v.shape(0));
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](py::ssize_t a, py::ssize_t b) {
        if (std::isnan(v(b))) return !std::isnan(v(a));
        return v(a) > v(b);
    });
    order.resize(std::min<std::size_t>(order.size(), 5));

    py::object names;
    if (rule_lime_dict.is_none()) {
        py::list numbers;
        // list(range(1, n_features + 1)), with range's errors for a count that is no integer or too large
        py::object stop = py::object(dtree.attr("tree_").attr("n_features")) + py::int_(1);
        py::object range = py::module_::import("builtins").attr("range")(1, stop);
        const py::ssize_t n = py::len(range) + 1;
        for (py::ssize_t i = 1; i < n; ++i) numbers.append(py::int_(i));
        names = numbers;
    } else {
        names = rule_lime_dict["columns"];
    }
    // Names and importances as one table share one type: text names turn importances into their text
    // (read back without loss), numeric names become floats.
    py::list rows;
    rows.append(names);
    rows.append(importances);
    py::object table = np.attr("array")(rows);
    py::object name_row = table[py::int_(0)], importance_row = table[py::int_(1)];

    py::dict feature_imp_dict;
    for (py::ssize_t position : order) {
        py::int_ p(position);
        const double importance = py::float_(py::object(importance_row[p]));  // float(text) or float(number)
        feature_imp_dict[py::object(name_row[p]).attr("item")()] = py::float_(py_round(importance, 4));
    }
    return feature_imp_dict;
}

py::int_ get_explanation_depth(py::object test_point, py::object dtree, py::object /*rule_lime_dict: not used*/) {
    py::module_ np = py::module_::import("numpy");
    py::object point = test_point;
    if (py::cast<int>(np.attr("ndim")(point)) == 1) point = np.attr("reshape")(point, py::make_tuple(1, -1));
    py::object path = dtree.attr("decision_path")(point);
    py::array_t<std::int64_t, py::array::forcecast> indptr(path.attr("indptr")), indices(path.attr("indices"));
    if (indptr.ndim() != 1 || indices.ndim() != 1)
        throw py::value_error("a decision path's indptr and indices must be one-dimensional");
    auto bounds = indptr.unchecked<1>();
    // indices[indptr[0]:indptr[1]][:-1]: the first record's path without its leaf, as numpy slices it
    const std::int64_t first = bounds(wrap_index(0, bounds.shape(0)));
    const std::int64_t last = bounds(wrap_index(1, bounds.shape(0)));
    Py_ssize_t start = static_cast<Py_ssize_t>(first), stop = static_cast<Py_ssize_t>(last);
    const Py_ssize_t length = PySlice_AdjustIndices(indices.shape(0), &start, &stop, 1);
    auto nodes = indices.unchecked<1>();

    TreeArrays t = tree_arrays(dtree);
    auto feature = t.feat();
    std::vector<std::int64_t> seen;  // distinct split features along the path, leaf excluded
    for (Py_ssize_t k = start; k + 1 < start + length; ++k) {
        const std::int64_t f = feature(wrap_index(nodes(k), t.feature.shape(0)));
        if (std::find(seen.begin(), seen.end(), f) == seen.end()) seen.push_back(f);
    }
    return py::int_(seen.size());
}

}  // namespace qx::lue
