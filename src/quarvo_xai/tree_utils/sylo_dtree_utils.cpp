// Module sylo_dtree_utils: decision-tree utilities applied to the explanation tree.
#include "common/bind.h"
#include "common/pyops.h"
#include "frame/module.h"
#include "tree_utils/sylo_dtree_utils.h"

#include <limits>

namespace py = pybind11;

namespace qx::dtree {

// Returns the loaded module object, so module_attr sees values assigned to its attributes after
// import, such as a caller's replacement for g.
py::module_ module() { return loaded_module("quarvo_xai.sylo_dtree_utils"); }

py::object module_attr(const char* name) { return module().attr(name); }

}  // namespace qx::dtree

QX_MODULE(sylo_dtree_utils, m) {
    using namespace qx::dtree;
    // The C++ functions look these imported names up through module_attr at call time:
    // get_distribution calls is_classifier, and print_tree calls export_graphviz.
    m.attr("is_classifier") = py::module_::import("sklearn.base").attr("is_classifier");
    m.attr("export_graphviz") = py::module_::import("sklearn.tree").attr("export_graphviz");
    m.attr("pd") = py::module_::import("pandas");
    m.attr("np") = py::module_::import("numpy");
    m.attr("pickle") = py::module_::import("pickle");
    // rt_pt counts a node's outcomes with this Counter.
    m.attr("Counter") = py::module_::import("collections").attr("Counter");
    m.attr("TREE_LEAF") = py::module_::import("sklearn.tree._tree").attr("TREE_LEAF");
    // The holder starts as None; trace and print_trace read g.EXP_SEP on every call, so they raise
    // AttributeError until a caller assigns an object with that attribute.
    m.attr("g") = py::none();

    // This is the default min_alpha_init of prune and heuristics_prune.
    const py::float_ inf(std::numeric_limits<double>::infinity());
    qx::def(m, "is_leaf", is_leaf, py::arg("inner_tree"), py::arg("index"));
    // The index defaults to the root, so the collapse of leaves that decide alike covers the whole
    // tree.
    qx::def(m, "prune_index", prune_index, py::arg("inner_tree"), py::arg("decisions"), py::arg("index") = 0);
    qx::def(m, "prune_duplicate_leaves", prune_duplicate_leaves, py::arg("dtree"));
    qx::def(m, "equal_bin", equal_bin, py::arg("N"), py::arg("m"));
    // debug is accepted but not read.
    qx::def(m, "get_distribution", get_distribution, py::arg("dtree"), py::arg("combined_near_points"),
            py::arg("combined_near_points_outcome"), py::arg("debug") = false);
    qx::def(m, "rt_pt", rt_pt, py::arg("distribution"), py::arg("k"), py::arg("combined_near_points"));
    qx::def(m, "RTt_pt", RTt_pt, py::arg("distribution"), py::arg("nodes_leaves"), py::arg("k"),
            py::arg("combined_near_points"));
    // In the example, the root has depth 0 and its left child is a leaf; the right child splits
    // into two leaves at depth 2, giving the pre-order [0, 1, 1, 2, 2].
    qx::def(m, "get_node_depths", get_node_depths, py::arg("tree"),
            py::doc("Get the node depths of the decision tree\n\n"
                    ">>> d = DecisionTreeClassifier()\n"
                    ">>> d.fit([[1,2,3],[4,5,6],[7,8,9]], [1,2,3])\n"
                    ">>> get_node_depths(d.tree_)\n"
                    "array([0, 1, 1, 2, 2])"));
    qx::def(m, "prune", prune, qx::serialised,
            py::arg("dtree"), py::arg("X"), py::arg("y"), py::arg("mode"), py::arg("distribution"),
            py::arg("nodes_leaves"), py::arg("min_alpha_init") = inf, py::arg("debug") = false,
            py::arg("local_g") = py::none(), py::arg("tree_num") = 0, py::arg("source") = "LE");
    qx::def(m, "heuristics_prune", heuristics_prune, qx::serialised, py::arg("dtree"), py::arg("X"), py::arg("y"),
            py::arg("distribution"), py::arg("nodes_leaves"), py::arg("min_alpha_init") = inf,
            py::arg("local_g") = py::none());
    qx::def(m, "trace", trace, qx::serialised,
            py::arg("sample_id"), py::arg("paths"), py::arg("leaves"), py::arg("feature"),
            py::arg("combined_near_points"), py::arg("threshold"), py::arg("columns"), py::arg("cat_cols"),
            py::arg("scaler"));
    qx::def(m, "print_trace", print_trace, qx::serialised, py::arg("paths"), py::arg("leaves"), py::arg("feature"),
            py::arg("combined_near_points"), py::arg("combined_near_points_outcome"), py::arg("threshold"),
            py::arg("columns") = py::none(), py::arg("cat_cols") = py::none(), py::arg("scaler") = py::none());
    // distribution is accepted but not read; a falsy graph_file means nothing is exported, though
    // thresholds are still unscaled and then restored.
    qx::def(m, "print_tree", print_tree, py::arg("dtree"), py::arg("columns"), py::arg("scaler_path"),
            py::arg("distribution") = py::none(), py::arg("graph_file") = py::none());
}
