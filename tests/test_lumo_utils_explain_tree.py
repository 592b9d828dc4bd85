"""The explanation tree: hyper-parameter defaults, fitting, pruning and its two measures."""
import copy
import math
from types import SimpleNamespace

import numpy as np
import pytest
from sklearn.datasets import load_breast_cancer, load_diabetes
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

from quarvo_xai import lumo_utils_explain as lue

SWITCHES = {"MULTINOMIAL_HISTOGRAM": True, "LE_CLASS_BALANCE": True, "ENABLE_LE_PRUNING": True}


@pytest.fixture(scope="module")
def cancer():
    X, y = load_breast_cancer(return_X_y=True)
    return X[:300], y[:300].astype(str)


@pytest.fixture(scope="module")
def diabetes():
    X, y = load_diabetes(return_X_y=True)
    return X[:200], y[:200]


@pytest.fixture(scope="module")
def deep_tree():
    """A depth-4 tree whose leftmost path has four splits."""
    rng = np.random.RandomState(1)
    X = rng.normal(size=(400, 5))
    return DecisionTreeRegressor(max_depth=4, random_state=0).fit(X, rng.normal(size=400))


def tree_state(dtree):
    t = dtree.tree_
    return [a.copy() for a in (t.children_left, t.children_right, t.feature, t.threshold, t.value)]


def assert_same_tree(a, b):
    for x, y in zip(tree_state(a), tree_state(b)):
        np.testing.assert_array_equal(x, y)


# --- handle_empty_params_dict --------------------------------------------------------------------


def test_defaults_for_none_in_order():
    params = lue.handle_empty_params_dict(None)
    assert list(params.items()) == [
        ("training_data_propotion", 0.2),
        ("method_of_perturb", "normal_binomial"),
        ("perturb_method_params", {"categorical_change_chance": 0.15, "numerical_perturb_range": 0.13}),
        ("decision_tree_params", {"max_depth": 16, "random_state": 42}),
        ("pruning_alpha", math.inf),
        ("min_number_of_explanation_after_prune", 3),
    ]
    assert type(params["pruning_alpha"]) is float and type(params["min_number_of_explanation_after_prune"]) is int


def test_completes_the_callers_dict_per_top_level_key():
    nested = {}
    params = {"decision_tree_params": nested, "training_data_propotion": 0.3, "method_of_perturb": None}
    assert lue.handle_empty_params_dict(params) is params
    assert params["decision_tree_params"] is nested and nested == {}
    assert params["training_data_propotion"] == 0.3
    assert params["method_of_perturb"] is None
    assert len(params) == 6


def test_nested_defaults_are_new_on_every_call():
    a, b = lue.handle_empty_params_dict(None), lue.handle_empty_params_dict(None)
    assert a["decision_tree_params"] is not b["decision_tree_params"]
    assert a["perturb_method_params"] is not b["perturb_method_params"]


# --- prune_index ----------------------------------------------------------------------------------


def test_prune_index_cuts_in_place(deep_tree):
    tree = copy.deepcopy(deep_tree)
    t = tree.tree_
    node = t.children_left[0]
    assert lue.prune_index(t, node) is None
    assert t.children_left[node] == t.children_right[node] == lue.TREE_LEAF == -1
    assert tree.apply(np.full((1, 5), -1e9))[0] == node  # the cut node is now where the point stops
    before = tree_state(tree)
    lue.prune_index(t, node)  # already a leaf: nothing changes
    for x, y in zip(before, tree_state(tree)):
        np.testing.assert_array_equal(x, y)


def test_prune_index_follows_numpy_index_rules(deep_tree):
    tree = copy.deepcopy(deep_tree)
    t = tree.tree_
    last = t.node_count - 1
    lue.prune_index(t, -1)
    assert t.children_left[last] == t.children_right[last] == -1
    with pytest.raises(IndexError):
        lue.prune_index(t, t.node_count)


# --- build_explanation_tree ----------------------------------------------------------------------


@pytest.mark.parametrize("histogram, balance, expected", [
    (True, True, {"class_weight": "balanced"}),
    (True, False, {}),
    (False, True, {}),
])
def test_classification_estimator_arguments(cancer, histogram, balance, expected):
    X, y = cancer
    g = dict(SWITCHES, MULTINOMIAL_HISTOGRAM=histogram, LE_CLASS_BALANCE=balance, ENABLE_LE_PRUNING=False)
    params = {}
    tree = lue.build_explanation_tree("classification", X, y, {"g": g}, params)
    wanted = dict({"max_depth": 16, "random_state": 42, "criterion": "entropy"}, **expected)
    assert params["decision_tree_params"] == wanted
    assert isinstance(tree, DecisionTreeClassifier)
    assert {k: tree.get_params()[k] for k in wanted} == wanted
    assert tree.get_params()["class_weight"] == expected.get("class_weight")
    assert_same_tree(tree, DecisionTreeClassifier(**wanted).fit(X, y))


@pytest.mark.parametrize("histogram, min_leaf", [(True, 5), (False, 1)])
def test_regression_uses_squared_error(diabetes, histogram, min_leaf):
    X, y = diabetes
    g = dict(SWITCHES, MULTINOMIAL_HISTOGRAM=histogram, ENABLE_LE_PRUNING=False)
    params = {"decision_tree_params": {"max_depth": 6}}  # no random_state: the fit draws from numpy's generator
    np.random.seed(7)
    tree = lue.build_explanation_tree("regression", X, y, {"g": g}, params)
    np.random.seed(7)
    assert isinstance(tree, DecisionTreeRegressor)
    assert tree.criterion == "squared_error" and tree.min_samples_leaf == min_leaf
    assert params["decision_tree_params"]["criterion"] == "squared_error"
    assert ("min_samples_leaf" in params["decision_tree_params"]) is histogram
    assert_same_tree(tree, DecisionTreeRegressor(max_depth=6, min_samples_leaf=min_leaf).fit(X, y))


def test_weights_reach_the_fit(cancer):
    X, y = cancer
    weights = np.linspace(0.1, 3.0, len(y))
    g = dict(SWITCHES, ENABLE_LE_PRUNING=False)
    tree = lue.build_explanation_tree("classification", X, y, {"g": g}, None, weights)
    expected = DecisionTreeClassifier(max_depth=16, random_state=42, criterion="entropy", class_weight="balanced")
    assert_same_tree(tree, expected.fit(X, y, sample_weight=weights))


def test_holder_is_replaced_on_every_call(cancer, deep_tree):
    X, y = cancer
    lue.build_explanation_tree("classification", X, y, {"g": dict(SWITCHES, ENABLE_LE_PRUNING=False, TAG=1)})
    first = lue.g
    assert isinstance(first, lue.DotDict) and first.TAG == 1
    lue.build_explanation_tree("classification", X, y, {"g": {"TAG": 2}, "min_err_dtree": deep_tree})
    assert lue.g is not first and lue.g.TAG == 2


def test_cached_tree_is_returned_unchanged(cancer, deep_tree):
    X, y = cancer
    params = {"training_data_propotion": 0.5}
    out = lue.build_explanation_tree("classification", X, y, {"g": SWITCHES, "min_err_dtree": deep_tree}, params)
    assert out is deep_tree
    assert params == {"training_data_propotion": 0.5}


def test_cached_none_is_ignored(cancer):
    X, y = cancer
    g = dict(SWITCHES, ENABLE_LE_PRUNING=False)
    tree = lue.build_explanation_tree("classification", X, y, {"g": g, "min_err_dtree": None})
    assert isinstance(tree, DecisionTreeClassifier) and tree.tree_.node_count > 1


@pytest.mark.parametrize("extra_info, params, error", [
    ({}, None, KeyError),
    ({"g": {}}, {"decision_tree_params": None}, TypeError),
    ({"g": {}}, {"decision_tree_params": {"no_such": 1}}, TypeError),
])
def test_failures(cancer, extra_info, params, error):
    X, y = cancer
    with pytest.raises(error):
        lue.build_explanation_tree("classification", X, y, extra_info, params)


class Utilities:
    """Stand-ins for the decision-tree utilities that record how they are called."""

    def __init__(self, pruned):
        self.calls = []
        self.pruned = pruned

    def get_distribution(self, dtree, X, y):
        self.calls.append(("get_distribution", dtree))
        return "distribution", "nodes_leaves"

    def print_tree(self, dtree, columns, scaler, distribution=None, graph_file=None):
        self.calls.append(("print_tree", dtree, columns, scaler, distribution, graph_file))

    def prune(self, dtree, X, y, mode, distribution, nodes_leaves, debug=False, local_g=None):
        self.calls.append(("prune", dtree, mode, distribution, nodes_leaves, debug, local_g))
        return list(self.pruned)


@pytest.mark.parametrize("debug", [False, True])
def test_pruning_calls_the_utilities_in_order(cancer, monkeypatch, debug):
    X, y = cancer
    fitted = DecisionTreeClassifier(max_depth=16, random_state=42, criterion="entropy", class_weight="balanced").fit(X, y)
    pruned = [fitted.tree_.children_left[0], fitted.tree_.children_right[0]]
    utils = Utilities(pruned)
    for name in ("get_distribution", "print_tree", "prune"):
        monkeypatch.setattr(lue, name, getattr(utils, name), raising=False)
    tree = lue.build_explanation_tree("classification", X, y, {"g": SWITCHES}, None, None, ["c"], debug, "s.pkl")
    names = [call[0] for call in utils.calls]
    assert names == ["get_distribution", "print_tree", "prune", "print_tree"]
    assert all(call[1] is tree for call in utils.calls)
    files = ("original_dtree.dot", "pruned_dtree.dot") if debug else (None, None)
    assert utils.calls[1][2:] == (["c"], "s.pkl", "distribution", files[0])
    assert utils.calls[3][2:] == (["c"], "s.pkl", "distribution", files[1])
    assert utils.calls[2][2:6] == ("classification", "distribution", "nodes_leaves", debug)
    assert utils.calls[2][6] is lue.g
    for node in pruned:
        assert tree.tree_.children_left[node] == tree.tree_.children_right[node] == -1
    assert fitted.tree_.node_count == tree.tree_.node_count


def test_pruning_off_calls_no_utility(cancer, monkeypatch, tmp_path):
    X, y = cancer
    monkeypatch.chdir(tmp_path)
    for name in ("get_distribution", "print_tree", "prune"):
        monkeypatch.setattr(lue, name, None, raising=False)
    g = dict(SWITCHES, ENABLE_LE_PRUNING=False)
    lue.build_explanation_tree("classification", X, y, {"g": g}, debug=True)
    assert list(tmp_path.iterdir()) == []


# --- get_feature_importance ----------------------------------------------------------------------


def fake_tree(importances):
    importances = np.array(importances, dtype=float)
    return SimpleNamespace(feature_importances_=importances, tree_=SimpleNamespace(n_features=len(importances)))


@pytest.mark.parametrize("importances, names, expected", [
    ([0.5, 0.3, 0.2], ["a", "b", "c"], [("a", 0.5), ("b", 0.3), ("c", 0.2)]),
    ([0.05, 0.4, 0, 0.25, 0.1, 0.15, 0.05], list("abcdefg"),
     [("b", 0.4), ("d", 0.25), ("f", 0.15), ("e", 0.1), ("a", 0.05)]),
    ([0.123456, 0.33333333, 0.54320867], ["x", "y", "z"], [("z", 0.5432), ("y", 0.3333), ("x", 0.1235)]),
    ([0.0] * 6, list("abcdef"), [(c, 0.0) for c in "abcde"]),
    ([0.1, 0.2, 0.3, 0.4], None, [(4.0, 0.4), (3.0, 0.3), (2.0, 0.2), (1.0, 0.1)]),
    ([0.6, 0.4], ["a", "a"], [("a", 0.4)]),
    ([0.2, float("nan"), 0.3, 0.1], ["a", "b", "c", "d"], [("c", 0.3), ("a", 0.2), ("d", 0.1), ("b", float("nan"))]),
])
def test_feature_importance_table(importances, names, expected):
    rule_lime_dict = None if names is None else {"columns": names}
    out = lue.get_feature_importance(fake_tree(importances), rule_lime_dict)
    assert list(out) == [name for name, _ in expected]
    np.testing.assert_array_equal(list(out.values()), [value for _, value in expected])  # NaN equals NaN
    assert all(type(k) is type(expected[0][0]) and type(v) is float for k, v in out.items())


def test_feature_importance_of_a_fitted_tree(cancer):
    X, y = cancer
    tree = DecisionTreeClassifier(max_depth=5, random_state=0).fit(X, y)
    names = ["f%d" % i for i in range(X.shape[1])]
    out = lue.get_feature_importance(tree, {"columns": names})
    ranked = np.argsort(-tree.feature_importances_, kind="stable")[:5]
    assert list(out) == [names[i] for i in ranked]
    assert list(out.values()) == [round(float(tree.feature_importances_[i]), 4) for i in ranked]


@pytest.mark.parametrize("rule_lime_dict, error", [({}, KeyError), ({"columns": ["a", "b"]}, ValueError)])
def test_feature_importance_failures(rule_lime_dict, error):
    with pytest.raises(error):
        lue.get_feature_importance(fake_tree([0.5, 0.3, 0.2]), rule_lime_dict)


# --- get_explanation_depth -----------------------------------------------------------------------


def leftmost_path(tree):
    nodes = [0]
    while tree.tree_.children_left[nodes[-1]] != -1:
        nodes.append(tree.tree_.children_left[nodes[-1]])
    return nodes


def test_depth_counts_distinct_features(deep_tree):
    tree = copy.deepcopy(deep_tree)
    path = leftmost_path(tree)
    assert len(path) == 5
    for node, feature in zip(path[:-1], [3, 1, 3, 2]):
        tree.tree_.feature[node] = feature
        tree.tree_.threshold[node] = 1e300  # every point goes left
    point = np.zeros(5)
    assert lue.get_explanation_depth(point, tree) == 3
    assert lue.get_explanation_depth(point.reshape(1, -1), tree, {"columns": list("abcde")}) == 3
    lue.prune_index(tree.tree_, path[2])
    assert lue.get_explanation_depth(point, tree) == 2


def test_depth_of_a_stump_is_zero():
    stump = DecisionTreeRegressor().fit(np.arange(6.0).reshape(-1, 1), np.ones(6))
    assert lue.get_explanation_depth(np.array([2.0]), stump) == 0


def test_depth_wrong_width_fails(deep_tree):
    with pytest.raises(ValueError):
        lue.get_explanation_depth(np.zeros(3), deep_tree)


# --- pruning with the decision-tree utilities ----------------------------------------------------

PRUNING = dict(SWITCHES, LE_MIN_ALPHA_THRESHOLD=0.007, LE_FAST_PRUNING_DISTANCE=4,
               LE_MIN_PRUNING_COVERAGE_PERCENTAGE=0.03, LE_MIN_PRUNING_COVERAGE=8)


def reachable(tree):
    """Nodes that some path from the root reaches."""
    t, stack, seen = tree.tree_, [0], []
    while stack:
        node = stack.pop()
        seen.append(node)
        if t.children_left[node] != -1:
            stack += [t.children_left[node], t.children_right[node]]
    return sorted(seen)


@pytest.mark.parametrize("mode", ["classification", "regression"])
def test_pruned_tree_keeps_its_nodes_and_cuts_some(cancer, diabetes, mode, monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    X, y = cancer if mode == "classification" else diabetes
    unpruned = lue.build_explanation_tree(mode, X, y, {"g": dict(PRUNING, ENABLE_LE_PRUNING=False)})
    tree = lue.build_explanation_tree(mode, X, y, {"g": PRUNING})
    assert tree.tree_.node_count == unpruned.tree_.node_count
    np.testing.assert_array_equal(tree.tree_.threshold, unpruned.tree_.threshold)
    assert len(reachable(tree)) < len(reachable(unpruned))
    # every point still reaches a leaf, and the leaves it reaches are reachable nodes
    leaves = tree.apply(X.astype(np.float32))
    assert set(leaves) <= set(reachable(tree))
    assert all(tree.tree_.children_left[n] == -1 for n in leaves)
    assert list(tmp_path.iterdir()) == []


def test_pruning_debug_writes_both_drawings(cancer, monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    X, y = cancer
    lue.build_explanation_tree("classification", X, y, {"g": PRUNING}, debug=True)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["original_dtree.dot", "pruned_dtree.dot"]


def test_pruning_with_an_unreadable_scaler_fails(cancer, tmp_path):
    X, y = cancer
    with pytest.raises(FileNotFoundError):
        lue.build_explanation_tree("classification", X, y, {"g": PRUNING}, scaler=str(tmp_path / "none.pkl"))


def test_pruning_hands_the_holder_to_the_utilities(cancer):
    from quarvo_xai import sylo_dtree_utils

    X, y = cancer
    lue.build_explanation_tree("classification", X, y, {"g": PRUNING})
    assert sylo_dtree_utils.g is lue.g
    assert lue.prune is sylo_dtree_utils.prune and lue.is_leaf is sylo_dtree_utils.is_leaf
