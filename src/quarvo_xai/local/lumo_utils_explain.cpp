// Module `lumo_utils_explain`: the local work of the explanation engine for one test record.
#include "common/bind.h"
#include "common/named_function.h"
#include "frame/module.h"
#include "local/lue.h"

namespace py = pybind11;

// Sets the module's attributes when the module loads. The functions bound here look up their
// collaborators, such as DecisionTreeClassifier, deepcopy, prune, print_tree, get_distribution and
// TREE_LEAF, as attributes of this module each time they run, so replacing one of these attributes
// changes what they call.
QX_MODULE(lumo_utils_explain, m) {
    using namespace qx::lue;
    m.attr("pickle") = py::module_::import("pickle");
    m.attr("np") = py::module_::import("numpy");
    // The name random holds numpy.random, not the standard library's random module.
    m.attr("random") = py::module_::import("numpy.random");
    m.attr("pd") = py::module_::import("pandas");
    py::module_ tree = py::module_::import("sklearn.tree");
    m.attr("DecisionTreeClassifier") = tree.attr("DecisionTreeClassifier");
    m.attr("DecisionTreeRegressor") = tree.attr("DecisionTreeRegressor");
    // build_explanation_tree prunes a deep copy of the fitted estimator, so the estimator that was
    // fitted keeps its full set of children.
    m.attr("deepcopy") = py::module_::import("copy").attr("deepcopy");
    // build_explanation_tree calls these through this module's names at call time
    py::module_ dtree_utils = py::module_::import("quarvo_xai.sylo_dtree_utils");
    // Each name is copied from sylo_dtree_utils once, at load time, so rebinding a name on
    // sylo_dtree_utils later does not reach this module.
    for (const char* name : {"prune", "print_tree", "get_distribution", "is_leaf"})
        m.attr(name) = dtree_utils.attr(name);
    m.attr("defaultdict") = py::module_::import("collections").attr("defaultdict");

    m.attr("g") = py::none();
    m.attr("DotDict") = make_dotdict_class(m);
    qx::def(m, "get_model_dictionary", get_model_dictionary, py::arg("model_path"));

    qx::def(m, "handle_empty_params_dict", handle_empty_params_dict, py::arg("tunable_params_dict"));
    // prune_index and build_explanation_tree both write this marker into a node's two child
    // arrays, which turns that node into a leaf.
    m.attr("TREE_LEAF") = py::module_::import("sklearn.tree._tree").attr("TREE_LEAF");
    qx::def(m, "prune_index", prune_index, py::arg("inner_tree"), py::arg("index"));
    // With tunable_params_dict left as None, handle_empty_params_dict supplies the defaults,
    // including max_depth 16 and random_state 42. With debug False, print_tree gets None as its
    // graph file.
    qx::def(m, "build_explanation_tree", build_explanation_tree, qx::serialised,
            py::arg("mode"), py::arg("X"), py::arg("y"),
            py::arg("extra_info"), py::arg("tunable_params_dict") = py::none(), py::arg("weights") = py::none(),
            py::arg("columns") = py::none(), py::arg("debug") = false, py::arg("scaler") = py::none());
    // With rule_lime_dict None, features are named 1 to n_features. The result holds at most five
    // features, in descending order of importance, each rounded to four places.
    qx::def(m, "get_feature_importance", get_feature_importance, py::arg("dtree"), py::arg("rule_lime_dict") = py::none());
    // Counts the distinct split features on the first record's path, leaving out the leaf. For
    // example, a path that splits on features 2, 0 and 2 before its leaf gives 2.
    qx::def(m, "get_explanation_depth", get_explanation_depth, py::arg("test_point"), py::arg("dtree"),
            py::arg("rule_lime_dict") = py::none());
    bind_paths(m);

    qx::def(m, "predict_results_from_service", predict_results_from_service, qx::serialised, py::arg("test_data"),
            py::arg("outcome"), py::arg("model_data"), py::arg("extra_info"), py::arg("proba") = false);
    // handed inside the packed arguments of a pool worker, so it must pickle by name
    qx::pickle_by_name(m, "predict_results_from_service");
    qx::def(m, "predict_sklearn", predict_sklearn, qx::serialised,
            py::arg("test_data"), py::arg("model"), py::arg("outcome"),
            py::arg("scaler_path"), py::arg("is_classification") = true, py::arg("proba") = false,
            py::arg("std_dev") = py::none(), py::arg("stat_df") = py::none(), py::arg("cat_types") = py::none(),
            py::arg("radius_threshold") = 0.3, py::arg("sampled_population") = 40,
            py::arg("deviation_threshold") = 0.07);
    bind_sampling(m);
}
