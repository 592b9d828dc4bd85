"""Decision paths of a record, condition merging, completion from nearby leaves and the explanation text."""
import copy
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

from quarvo_xai import global_var
from quarvo_xai import lumo_utils_explain as lue

SEP = "___&___"


def defaults(**overrides):
    """The request snapshot of the configuration defaults, with overrides."""
    cfg = {k: v for k, v in vars(global_var).items()
           if not k.startswith("__") and type(v) in (bool, int, str, bytes, float)}
    cfg.update(overrides)
    return cfg


@pytest.fixture
def holder():
    """Sets the module's configuration holder for the test and restores it afterwards."""
    before = lue.g

    def set_holder(**overrides):
        lue.g = lue.DotDict(defaults(**overrides))

    set_holder()
    yield set_holder
    lue.g = before


def hand_tree(kind, structure):
    """A fitted tree whose node arrays are overwritten with `structure`: a list of nodes
    (feature, threshold, left, right, leaf value) where a leaf has feature -2 and children -1."""
    n_leaves = (len(structure) + 1) // 2
    depth = {0: 0}
    for i, (_, _, left, right, _) in enumerate(structure):
        if left != -1:
            depth[left] = depth[right] = depth[i] + 1
    # decision_path sizes its buffer by the fitted depth: fit until the tree is at least as deep
    for seed in range(100):
        rng = np.random.RandomState(seed)
        X = rng.normal(size=(300, 4))
        if kind == "classification":
            est = DecisionTreeClassifier(max_leaf_nodes=n_leaves, random_state=0).fit(X, rng.randint(0, 2, 300))
        else:
            est = DecisionTreeRegressor(max_leaf_nodes=n_leaves, random_state=0).fit(X, rng.normal(size=300))
        if est.tree_.max_depth >= max(depth.values()):
            break
    assert est.tree_.max_depth >= max(depth.values())
    t = est.tree_
    assert t.node_count == len(structure)
    for i, (feature, threshold, left, right, value) in enumerate(structure):
        t.feature[i], t.threshold[i], t.children_left[i], t.children_right[i] = feature, threshold, left, right
        if kind == "classification":
            t.value[i, 0, :] = [1.0, 0.0] if value == 0 else [0.0, 1.0]
        else:
            t.value[i, 0, 0] = value
    return est


def steps(path_dict, path_list):
    """A path as (column, operator, threshold) triples, checking that dict and list agree."""
    assert list(path_dict) == list(range(len(path_list)))
    out = []
    for i, col in enumerate(path_list):
        (key, record), = path_dict[i].items()
        assert key == col
        out.append((col, record["operator"], record["threshold"]))
    return out


# --- the record's path -----------------------------------------------------------------------------

# root: a <= 0.25 ; right: b <= 0.125 ; node 4: a <= 0.375 (a column split on twice)
TWO_LEVEL = [(0, 0.25, 1, 2, 0), (-2, -2.0, -1, -1, 0), (1, 0.125, 3, 4, 0), (-2, -2.0, -1, -1, 1),
             (0, 0.375, 5, 6, 0), (-2, -2.0, -1, -1, 1), (-2, -2.0, -1, -1, 0)]
SCALER = SimpleNamespace(scale_=np.array([10.0, 2.0, 1.0, 1.0]), mean_=np.array([5.0, 1.0, 0.0, 0.0]))


def test_record_path_with_scaler_reads_in_the_records_units(holder):
    tree = hand_tree("classification", TWO_LEVEL)
    scaled = np.array([[0.5, 0.0, 0.0, 0.0]])
    raw = pd.Series({"a": 10.0, "b": 1.0, "c": 0.0, "d": 0.0})
    names = ["a", "b", "c", "d"]
    path_dict, path_list, node_index = lue.get_decision_information(scaled, tree, names, {}, SCALER)
    assert [int(n) for n in node_index] == [0, 2, 3]
    # 0.25 * 10 + 5 and 0.125 * 2 + 1
    assert steps(path_dict, path_list) == [("a", ">", 7.5), ("b", "<=", 1.25)]
    assert path_dict[0]["a"] == {"operator": ">", "threshold": 7.5, "type": "numerical"}
    assert list(path_dict[0]["a"]) == ["operator", "threshold", "type"]

    merged = lue.modify_decision_information(path_list, path_dict, None)
    text = lue.get_explanation_string(raw, path_list, merged, {"g": defaults()}, names, None, None,
                                      [10.0, 1.0, 0.0, 0.0])
    assert text == (" ___&___ a is 10.0 (that is more than 7.5)"
                    " ___&___ b is 1.0 (that is less than or equal to 1.25)")


def test_record_path_without_scaler_rounds_halves_to_even_and_repeats_columns():
    tree = hand_tree("classification", TWO_LEVEL)
    path_dict, path_list, node_index = lue.get_decision_information(np.array([[0.3, 0.5, 0, 0]]), tree)
    assert [int(n) for n in node_index] == [0, 2, 4, 5]
    # unnamed features are numbered from 1; 0.125 reads 0.12 and 0.375 reads 0.38
    assert steps(path_dict, path_list) == [(1, ">", 0.25), (2, ">", 0.12), (1, "<=", 0.38)]


def test_single_leaf_and_pruned_node_paths():
    leaf = DecisionTreeClassifier().fit(np.zeros((4, 2)), [1, 1, 1, 1])
    assert lue.get_decision_information(np.zeros((1, 2)), leaf)[:2] == ({}, [])
    assert [int(n) for n in lue.get_decision_information(np.zeros((1, 2)), leaf)[2]] == [0]

    tree = hand_tree("classification", TWO_LEVEL)
    tree.tree_.children_left[2] = tree.tree_.children_right[2] = -1  # node 2 pruned to a leaf
    path_dict, path_list, node_index = lue.get_decision_information(np.array([[0.3, 0.5, 0, 0]]), tree)
    assert [int(n) for n in node_index] == [0, 2]
    assert steps(path_dict, path_list) == [(1, ">", 0.25)]


@pytest.mark.parametrize("array, node, value", [
    ("children_left", 2, 0),  # a cycle
    ("children_right", 0, 99),  # a child outside the tree
    ("feature", 0, 7),  # a feature the record does not have
    ("feature", 2, -3),
])
def test_hand_edited_trees_are_refused_before_they_are_walked(array, node, value):
    tree = hand_tree("classification", TWO_LEVEL)
    getattr(tree.tree_, array)[node] = value
    record = np.array([[0.3, 0.5, 0, 0]])
    with pytest.raises(ValueError):
        lue.get_decision_information(record, tree)
    with pytest.raises(ValueError):
        lue.get_all_tree_paths(tree, record)


def test_local_paths_round_before_unscaling():
    tree = hand_tree("classification", TWO_LEVEL)
    ten = SimpleNamespace(scale_=np.array([10.0, 10.0, 1, 1]), mean_=np.zeros(4))
    nodes = [0, 2, 4, 5]
    record_path = lue.get_decision_information(np.array([[0.3, 0.5, 0, 0]]), tree, list("abcd"), None, ten)
    assert steps(*record_path[:2]) == [("a", ">", 2.5), ("b", ">", 1.25), ("a", "<=", 3.75)]
    info = {"b": {"type": "numerical"}}
    local = lue.get_local_paths(tree, nodes, [1], list("abcd"), ten.scale_, ten.mean_, global_info_dict=info)
    assert steps(*local) == [("b", ">", 1.2)]  # 0.125 rounds to 0.12 first
    local = lue.get_local_paths(tree, nodes, [0], list("abcd"), ten.scale_, ten.mean_)
    assert steps(*local) == [("a", ">", 2.5), ("a", "<=", 3.8)]
    assert lue.get_local_paths(tree, nodes, [3], list("abcd"), ten.scale_, ten.mean_) == ({}, [])
    with pytest.raises(IndexError):
        lue.get_local_paths(tree, [0, 7], [0], list("abcd"), ten.scale_, ten.mean_)


def test_all_tree_paths_index_leaves_by_first_reach():
    tree = hand_tree("classification", TWO_LEVEL)
    X = np.array([[0.3, 0.5, 0, 0], [0.0, 0, 0, 0], [0.3, 0.6, 0, 0], [0.5, 0.0, 0, 0], [0.9, 0.9, 0, 0]])
    all_paths, rows = lue.get_all_tree_paths(tree, X)
    assert {k: [int(n) for n in v] for k, v in all_paths.items()} == {5: [0, 2, 4, 5], 1: [0, 1], 3: [0, 2, 3],
                                                                     6: [0, 2, 4, 6]}
    assert list(all_paths) == [5, 1, 3, 6]
    assert dict(rows) == {5: [0, 2], 1: [1], 3: [3], 6: [4]}
    assert rows[99] == [] and 99 in rows  # a leaf no row reaches reads as an empty list
    empty_paths, empty_rows = lue.get_all_tree_paths(tree, np.zeros((0, 4)))
    assert empty_paths == {} and dict(empty_rows) == {}


# --- condition merging ------------------------------------------------------------------------------

def path_of(*conds):
    pdict = {i: {c: {"operator": op, "threshold": t, "type": "numerical"}} for i, (c, op, t) in enumerate(conds)}
    return [c for c, _, _ in conds], pdict


DUMMIES = {"color_red": {"type": "categorical", "col_name": "color", "category": "red"},
           "color_blue": {"type": "categorical", "col_name": "color", "category": "blue"},
           "color_green": {"type": "categorical", "col_name": "color", "category": "green"}}


@pytest.mark.parametrize("conds, expected", [
    ([("x", ">", 2.0), ("x", "<=", 10.0)], {"x": ("in range", "2.0, 10.0")}),
    ([("x", "<=", 10), ("x", ">", 2.5)], {"x": ("in range", "2.5, 10.0")}),
    ([("x", ">", 2.0), ("x", "<=", 2.0)], {"x": (">", 2.0)}),
    ([("x", ">", 2.0), ("x", ">", 5.0)], {"x": (">", 5.0)}),
    ([("x", "<=", 10.0), ("x", "<=", 4.0)], {"x": ("<=", 4.0)}),
    ([("x", ">", 5.0), ("x", ">", 2.0)], {"x": (">", 5.0)}),
    ([("x", ">", 2.0), ("x", "<=", 10.0), ("x", "<=", 5.0)], {"x": ("in range", "2.0, 10.0")}),
    ([("x", ">", 2.5), ("x", "<=", 10.0), ("x", ">", 1.25), ("x", "<=", 12.0)], {"x": ("in range", "1.25, 12.0")}),
    ([("x", ">", 0.1), ("y", "<=", -0.0), ("x", "<=", 0.30000000000000004)],
     {"x": ("in range", "0.1, 0.30000000000000004"), "y": ("<=", -0.0)}),
    ([("color_red", ">", 0.5)], {"color": ("==", "red")}),
    ([("color_red", "<=", 0.5)], {"color": ("!=", "red")}),
    ([("color_red", "<=", 1.0)], {"color": ("==", "red")}),
    # later dummies of one column: an equality replaces inequalities, inequalities join into a set
    ([("color_red", "<=", 0.5), ("color_blue", ">", 0.5)], {"color": ("==", "blue")}),
    ([("color_red", "<=", 0.5), ("color_blue", "<=", 0.5), ("color_green", "<=", 0.5), ("color_blue", "<=", 0.5)],
     {"color": ("!=", "{'red', 'blue', 'green'}")}),
    ([("color_red", ">", 0.5), ("color_blue", "<=", 0.5)], {"color": ("==", "red")}),
    ([], {}),
])
def test_merge_table(conds, expected):
    plist, pdict = path_of(*conds)
    info = copy.deepcopy(DUMMIES)
    merged = lue.modify_decision_information(plist, pdict, info)
    assert list(merged) == list(expected)
    assert {k: (v["operator"], v["threshold"]) for k, v in merged.items()} == expected
    for key, cond in merged.items():
        if key in plist:  # a numeric column's merged condition is its first record itself
            assert cond is pdict[plist.index(key)][key]
            assert cond["type"] == "numerical"
        else:
            assert set(cond) == {"operator", "threshold"}
    assert set(info) == set(DUMMIES) | {c for c in plist if c not in DUMMIES}
    assert all(info[c] == {"type": "numerical"} for c in plist if c not in DUMMIES)


def test_merge_without_column_information_and_its_errors():
    plist, pdict = path_of(("x", ">", 2.0), ("x", "<=", 10.0))
    merged = lue.modify_decision_information(plist, pdict)
    assert merged == {"x": {"operator": "in range", "threshold": "2.0, 10.0", "type": "numerical"}}
    assert pdict[0]["x"]["operator"] == "in range" and pdict[1]["x"]["operator"] == "<="

    plist, pdict = path_of(("x", "in range", "1.0; 2.0"), ("x", ">", 3.0))
    with pytest.raises(ValueError):
        lue.modify_decision_information(plist, pdict)
    with pytest.raises(KeyError):
        lue.modify_decision_information(["x"], {0: {"y": {"operator": ">", "threshold": 1.0, "type": "numerical"}}})
    with pytest.raises(KeyError):
        lue.modify_decision_information(["c"], path_of(("c", ">", 0.5))[1], {"c": {"type": "categorical"}})


# --- consistency of local paths with the record -----------------------------------------------------

@pytest.mark.parametrize("conds, raw, kept", [
    ([("x", ">", 2.0), ("x", "<=", 10.0)], {"x": 5}, 2),
    ([("x", ">", 2.0), ("x", "<=", 10.0)], {"x": 12}, 0),
    ([("x", ">", 2.0), ("x", "<=", 10.0)], {"x": 2}, 2),  # a range includes its ends
    ([("x", ">", 2.0)], {"x": 2}, 0),
    ([("x", "<=", 2.0), ("y", ">", 1.0)], {"x": "1.5", "y": 0.0}, 1),
    ([("x", ">", 2.0)], {"other": 5}, 0),  # a column the record lacks is dropped
    ([("color_red", "<=", 0.5)], {"color": "blue"}, 1),
    ([("color_red", "<=", 0.5)], {"color": "red"}, 0),
    ([("color_red", ">", 0.5)], {"color": "red"}, 1),
])
def test_consistency_with_raw_record(conds, raw, kept):
    plist, pdict = path_of(*conds)
    keep_dict, keep_list = lue.get_consistent_local_path_dict(pd.Series(raw, dtype=object), plist, pdict,
                                                              global_info_dict=copy.deepcopy(DUMMIES))
    assert len(keep_list) == kept and list(keep_dict) == list(range(kept))
    # kept steps are the local path's own one-entry dictionaries, in path order
    positions = [next(j for j in pdict if pdict[j] is keep_dict[i]) for i in range(kept)]
    assert positions == sorted(positions) and [plist[j] for j in positions] == keep_list


def test_consistency_uses_labels_not_positions_and_catches_only_key_errors():
    plist, pdict = path_of((1, ">", 2.0))
    # label 1 is absent from a record labelled by names: skipped, never read by position
    assert lue.get_consistent_local_path_dict(pd.Series({"a": 5.0, "b": 9.0}), plist, pdict, {}) == ({}, [])
    assert lue.get_consistent_local_path_dict(pd.Series([0.0, 9.0], index=[0, 1]), plist, pdict, {})[1] == [1]
    # without column information nothing is kept
    plist, pdict = path_of(("x", ">", 2.0))
    assert lue.get_consistent_local_path_dict({"x": 5.0}, plist, pdict) == ({}, [])
    with pytest.raises(ValueError):
        lue.get_consistent_local_path_dict({"x": "high"}, plist, pdict, {})
    with pytest.raises(TypeError):
        lue.get_consistent_local_path_dict([5.0], plist, pdict, {})


# --- completion of missing important features -------------------------------------------------------

def completion_tree(kind, labels):
    """root a <= 0 -> leaf 1 ; node 2: b <= 0 -> leaf 3 ; node 4: b <= 2 -> leaf 5, leaf 6.
    labels: the values of leaves 1, 3, 5 and 6."""
    l1, l3, l5, l6 = labels
    return hand_tree(kind, [(0, 0.0, 1, 2, 0), (-2, -2.0, -1, -1, l1), (1, 0.0, 3, 4, 0), (-2, -2.0, -1, -1, l3),
                            (1, 2.0, 5, 6, 0), (-2, -2.0, -1, -1, l5), (-2, -2.0, -1, -1, l6)])


# rows per leaf: 1 at (-1, 1); 3 at (1, -1), nearest; 5 at (2, 1); 6 at (6, 3), farthest
NEAR = np.array([[-1.0, 1, 0, 0], [1, -1, 0, 0], [2, 1, 0, 0], [6, 3, 0, 0], [-1, 1, 0, 0]])
IMPORTANT_AB = np.array([0.5, 0.5, 0.0, 0.0])


def complete(kind, labels, raw_b, info=None, importances=IMPORTANT_AB):
    tree = completion_tree(kind, labels)
    record = np.array([[-1.0, raw_b, 0, 0]])
    names = ["a", "b", "c", "d"]
    path_dict, path_list, _ = lue.get_decision_information(record, tree, names, None, None)
    raw = pd.Series({"a": -1.0, "b": raw_b, "c": 0.0, "d": 0.0})
    out = lue.handle_missing_explainers(path_dict, path_list, raw, record, NEAR, tree, names,
                                        {} if info is None else info, None, importances, kind)
    assert out[0] is path_dict and out[1] is path_list
    return steps(path_dict, path_list)


A_LE_0 = ("a", "<=", 0.0)


@pytest.mark.parametrize("kind, labels, raw_b, expected", [
    # the nearest leaf of the record's class supplies b
    ("classification", (0, 0, 1, 0), -1.0, [A_LE_0, ("b", "<=", 0.0)]),
    # the nearer leaf contradicts b = 1, the leaf of the other class is never a candidate, the farthest contradicts
    ("classification", (0, 0, 1, 0), 1.0, [A_LE_0]),
    # a leaf of the record's class supplies both its steps on b, merged into a range in place
    ("classification", (0, 0, 0, 0), 1.0, [A_LE_0, ("b", "in range", "0.0, 2.0"), ("b", "<=", 2.0)]),
    # the two nearer candidates contradict b = 3; the farthest supplies it
    ("classification", (0, 0, 0, 0), 3.0, [A_LE_0, ("b", ">", 2.0), ("b", ">", 2.0)]),
    # regression: leaves within one population standard deviation of the record's leaf are candidates
    ("regression", (0.0, 0.5, -3.0, 3.0), -1.0, [A_LE_0, ("b", "<=", 0.0)]),
    # labels 0, 2.5, -3, 3: the deviation is 2.38..., so the leaf at 2.5 is out (n - 1 would give 2.75)
    ("regression", (0.0, 2.5, -3.0, 3.0), -1.0, [A_LE_0]),
    # a label on the window's edge is inside: all leaves equal, deviation 0
    ("regression", (0.5, 0.5, 0.5, 0.5), -1.0, [A_LE_0, ("b", "<=", 0.0)]),
])
def test_completion_borrows_from_the_nearest_consistent_leaf(holder, kind, labels, raw_b, expected):
    assert complete(kind, labels, raw_b) == expected


def test_completion_without_column_information_keeps_nothing(holder):
    tree = completion_tree("classification", (0, 0, 0, 0))
    record = np.array([[-1.0, -1.0, 0, 0]])
    path_dict, path_list, _ = lue.get_decision_information(record, tree, list("abcd"))
    lue.handle_missing_explainers(path_dict, path_list, {"b": -1.0}, record, NEAR, tree, list("abcd"), None, None,
                                  IMPORTANT_AB)
    assert path_list == ["a"]


def chain_tree():
    """root a <= 0 -> leaf 1 (class 0); then b <= 0, c <= 0, d <= 0 down to leaf 5 (class 0); the other
    leaves class 1. The record's own path tests a only; leaf 5 offers b, c and d."""
    return hand_tree("classification", [
        (0, 0.0, 1, 2, 0), (-2, -2.0, -1, -1, 0), (1, 0.0, 3, 8, 0), (2, 0.0, 4, 7, 0), (3, 0.0, 5, 6, 0),
        (-2, -2.0, -1, -1, 0), (-2, -2.0, -1, -1, 1), (-2, -2.0, -1, -1, 1), (-2, -2.0, -1, -1, 1)])


@pytest.mark.parametrize("importances, overrides, borrowed", [
    ([0.5, 0.25, 0.125, 0.125], {}, ["b"]),
    ([0.5, 0.25, 0.125, 0.125], {"MAX_LOCAL_FEATURE_IMPORTANCE_MARGIN": 0.8}, ["b", "c", "d"]),
    ([0.6, 0.2, 0.2, 0.0], {}, []),
    ([0.4, 0.2, 0.15, 0.25], {"PICK_TOP_FEATURES": None}, ["b", "d"]),
    ([4.0, 2.0, 1.0, 1.0], {"PICK_TOP_FEATURES": 2}, ["b"]),  # normalised over the kept two: 2/3, 1/3
    ([0.0, 0.0, 0.0, 0.0], {}, []),  # undefined normalisation: only the first of the ranking
    ([0.0, 0.0, 0.0, 0.0], {"PICK_TOP_FEATURES": None}, ["b", "c", "d"]),
])
def test_selection_of_features_that_must_appear(holder, importances, overrides, borrowed):
    holder(**overrides)
    tree = chain_tree()
    record = np.array([[-1.0, -1, -1, -1]])
    near = np.array([[-1.0, -1, -1, -1], [1, -1, -1, -1]])
    path_dict, path_list, _ = lue.get_decision_information(record, tree, list("abcd"))
    raw = pd.Series(dict(zip("abcd", record[0])))
    with np.errstate(invalid="ignore", divide="ignore"):
        lue.handle_missing_explainers(path_dict, path_list, raw, record, near, tree, list("abcd"), {}, None,
                                      np.array(importances))
    assert path_list == ["a"] + borrowed


def test_completion_errors(holder):
    tree = chain_tree()
    record = np.array([[-1.0, -1, -1, -1]])
    args = dict(path_dict={}, path_list=[], raw_test_sample={}, test_sample=record, dtree=tree,
                feature_importance_before_pruning=np.array([0.5, 0.25, 0.125, 0.125]))
    with pytest.raises(KeyError):  # the record's leaf is not among the leaves the neighbourhood reaches
        lue.handle_missing_explainers(combined_near_points=np.array([[1.0, -1, -1, -1]]), **args)
    near = np.array([[-1.0, -1, -1, -1], [1, -1, -1, -1]])
    with pytest.raises(KeyError):
        lue.handle_missing_explainers(combined_near_points=near, mode="Classification", **args)
    holder(PICK_TOP_FEATURES=0)
    with pytest.raises(ValueError):
        lue.handle_missing_explainers(combined_near_points=near, **args)
    lue.g = None
    with pytest.raises(AttributeError):
        lue.handle_missing_explainers(combined_near_points=near, **args)


# --- explanation text -------------------------------------------------------------------------------

NUM = {"type": "numerical"}


def numeric_case(path, conds, raw, sample):
    names = list(raw)
    return dict(raw_test_point=pd.Series(raw, dtype=object), path_list=path, modified_path_dict=conds,
                column_names=names, global_info_dict=dict(copy.deepcopy(DUMMIES), **{n: dict(NUM) for n in names}),
                test_sample=sample)


@pytest.mark.parametrize("path, conds, value, expected", [
    (["x"], {"x": {"operator": ">", "threshold": 30.5}}, 30.498, " ___&___ x is 30.5 (that is more than or equal to 30.5)"),
    (["x"], {"x": {"operator": ">", "threshold": 30.5}}, 30.6, " ___&___ x is 30.6 (that is more than 30.5)"),
    (["x"], {"x": {"operator": "<=", "threshold": 30.5}}, 30.5, " ___&___ x is 30.5 (that is less than or equal to 30.5)"),
    (["x"], {"x": {"operator": "in range", "threshold": "2.5, 10.0"}}, 4, " ___&___ x is 4.0 (that is in range 2.5, 10.0)"),
    (["x"], {"x": {"operator": ">", "threshold": np.float64(0.125)}}, 2.675, " ___&___ x is 2.68 (that is more than 0.125)"),
    (["x", "x"], {"x": {"operator": "<=", "threshold": 35}}, 35, " ___&___ x is 35.0 (that is less than or equal to 35)"),
])
def test_numeric_clause_text(path, conds, value, expected):
    case = numeric_case(path, conds, {"x": value}, [value])
    assert lue.get_explanation_string(extra_info={"g": defaults()}, **case) == expected


def test_text_order_dummies_and_repeats():
    raw = {"age": 35, "income": 4.0, "color": "red"}
    case = dict(raw_test_point=pd.Series(raw, dtype=object),
                path_list=["age", "color_red", "income", "age", "color_blue"],
                modified_path_dict={"age": {"operator": ">", "threshold": 30.5},
                                    "color": {"operator": "==", "threshold": "red"},
                                    "income": {"operator": "<=", "threshold": 5.0}},
                column_names=["age", "income", "color_red", "color_blue"],
                global_info_dict=dict(copy.deepcopy(DUMMIES), age=dict(NUM), income=dict(NUM)),
                test_sample=[35.0, 4.0, 1.0, 0.0])
    text = lue.get_explanation_string(extra_info={"g": defaults()}, **case)
    assert text == (" ___&___ age is 35.0 (that is more than 30.5) ___&___ color is red "
                    " ___&___ income is 4.0 (that is less than or equal to 5.0)")
    assert text[len(SEP) + 1:].startswith(" age is")  # what the caller shows

    custom = lue.get_explanation_string(extra_info={"g": defaults(EXP_SEP=" | ")}, **case)
    assert custom.split(" | ")[1:] == [" age is 35.0 (that is more than 30.5) ", " color is red  ",
                                       " income is 4.0 (that is less than or equal to 5.0)"]


@pytest.mark.parametrize("threshold, expected", [
    ("red", "___&___ color (not red) "),
    ("{'blue', 'green'}", "___&___ color (not equal to any of  {'blue', 'green'}) "),
])
def test_category_not_equal_text(threshold, expected):
    case = dict(raw_test_point=pd.Series({"color": "blue"}), path_list=["color_red"],
                modified_path_dict={"color": {"operator": "!=", "threshold": threshold}},
                column_names=["color_red", "color_blue"], global_info_dict=copy.deepcopy(DUMMIES),
                test_sample=[0.0, 1.0])
    text = lue.get_explanation_string(extra_info={"g": defaults()}, **case)
    assert text == expected
    assert text[len(SEP) + 1:].startswith("color")


def test_defaults_read_the_record_as_a_one_row_table():
    raw = pd.DataFrame([[1.234, 7.0]], columns=["p", "q"])
    text = lue.get_explanation_string(raw, [2, 1], {1: {"operator": "<=", "threshold": 2.0},
                                                    2: {"operator": ">", "threshold": 5.0}}, {"g": defaults()})
    assert text == " ___&___ 2 is 7.0 (that is more than 5.0) ___&___ 1 is 1.23 (that is less than or equal to 2.0)"
    assert lue.get_explanation_string(raw, [], {}, {"g": defaults()}) == ""


def test_text_errors_and_holder():
    case = numeric_case(["x"], {"x": {"operator": ">", "threshold": 1.0}}, {"x": 2.0}, [2.0])
    lue.get_explanation_string(extra_info={"g": defaults(TAG=7)}, **case)
    assert lue.g.TAG == 7  # the holder keeps the configuration of the latest call
    with pytest.raises(ValueError):
        lue.get_explanation_string(extra_info={"g": defaults()}, **dict(case, path_list=["y"],
                                                                         global_info_dict={"y": dict(NUM)}))
    with pytest.raises(KeyError):
        lue.get_explanation_string(extra_info={"g": defaults()}, **dict(case, global_info_dict={}))
    with pytest.raises(KeyError):
        lue.get_explanation_string(extra_info={"g": defaults()}, **dict(case, modified_path_dict={}))


TEXT_INFO = {"review": {"type": "text", "col_name": "review"}}


def derived_case(cols, raw, conds, sample, fid=None):
    info = dict(copy.deepcopy(TEXT_INFO), **{c: dict(NUM) for c in cols})
    return dict(raw_test_point=pd.Series(raw, dtype=object), path_list=cols,
                modified_path_dict={c: {"operator": op, "threshold": t} for c, (op, t) in conds.items()},
                column_names=cols, global_info_dict=info, test_sample=sample,
                feature_imp_dict=fid if fid is not None else {c: 0.5 for c in cols})


@pytest.mark.parametrize("cols, raw, conds, sample, expected", [
    (["review_derived_decorum", "review_derived_resolution"],
     {"review": "bad", "review_derived_decorum": 0, "review_derived_resolution": 1},
     {"review_derived_decorum": (">", 0.5), "review_derived_resolution": (">", 0.5)}, [0.0, 1.0],
     "___&___ review has negative sentiments"),
    (["review_derived_glove_3", "review_derived_customer_experience"],
     {"review": "fine", "review_derived_customer_experience": 1.0},
     {"review_derived_glove_3": ("<=", 0.1), "review_derived_customer_experience": (">", 0.5)}, [0.0, 1.0],
     "___&___ review suggests an overall good experience"),
    (["review_derived_sentiment_score"], {"review": "ok"}, {"review_derived_sentiment_score": (">", 0.6)}, [0.75],
     "___&___ review average sentiment is positive (0.75: that is more than  0.6)"),
    (["review_derived_hashed"], {"review": "great product"}, {"review_derived_hashed": ("<=", 5.0)}, [3.0],
     "___&___ review is great product"),
    (["review_derived_concept_good_service"], {"review": "Good service here"},
     {"review_derived_concept_good_service": (">", 0.5)}, [1.0], "___&___ review includes the phrase good service"),
    (["review_derived_concept_late_delivery"], {"review": "Good service here"},
     {"review_derived_concept_late_delivery": (">", 0.5)}, [1.0],
     "___&___ review excludes the phrase late delivery"),
    (["review_derived_sentiment_score_extra"], {"review": "x"},
     {"review_derived_sentiment_score_extra": ("<=", 0.4)}, [0.3],
     "___&___ The review does not have sentiment score extra sentiments (0.3: that is less than or equal to 0.4)"),
    (["review_derived_sentiment_score_extra"], {"review": "x"},
     {"review_derived_sentiment_score_extra": (">", 0.4)}, [0.5],
     "___&___ The review has sentiment score extra sentiments (0.5: that is more than or equal to 0.4)"),
])
def test_derived_text_phrases(cols, raw, conds, sample, expected):
    case = derived_case(cols, raw, conds, sample)
    assert lue.get_explanation_string(extra_info={"g": defaults(DEBUG_ENABLED=False)}, **case) == expected


def test_derived_columns_are_numeric_clauses_while_debug_is_enabled():
    case = derived_case(["review_derived_decorum"], {"review": "bad", "review_derived_decorum": 1},
                        {"review_derived_decorum": (">", 0.5)}, [1.0])
    assert (lue.get_explanation_string(extra_info={"g": defaults()}, **case)
            == " ___&___ review_derived_decorum is 1.0 (that is more than 0.5)")


def test_topic_phrases():
    cols = ["review_derived_topic_customer_service"]
    fid = {"review_derived_topic_customer_service": 0.4, "review_derived_topic_late_delivery": 0.3,
           "review_derived_topic_price": 0.2, 7: 0.1}
    case = derived_case(cols, {"review": "Service was slow, PRICE fair"}, {cols[0]: (">", 0.5)}, [1.0], fid)
    text = lue.get_explanation_string(extra_info={"g": defaults(DEBUG_ENABLED=False)}, **case)
    assert text == "___&___ review includes [ service, price ]___&___ review excludes [ delivery ]"
    case = derived_case(cols, {"review": 3.5}, {cols[0]: (">", 0.5)}, [1.0], fid)
    with pytest.raises(AttributeError):
        lue.get_explanation_string(extra_info={"g": defaults(DEBUG_ENABLED=False)}, **case)


@pytest.mark.parametrize("value, band", [
    (0.5, "neutral"), (0.7, "positive"), (0.69, "slightly positive"), (0.49, "slightly negative"),
    (0.35, "slightly negative"), (0.34, "negative"), (0.15, "negative"), (0.14, "very negative"),
    (0.85, "very positive"), (float("nan"), "very negative"),
    # the band is that of the value rounded to two places
    (0.501, "neutral"), (0.149, "negative"),
])
def test_sentiment_bands(value, band):
    col = "review_derived_sentiment_score"
    case = derived_case([col], {"review": "x"}, {col: ("<=", 0.9)}, [value])
    text = lue.get_explanation_string(extra_info={"g": defaults(DEBUG_ENABLED=False)}, **case)
    assert text.startswith("___&___ review average sentiment is %s (" % band)


@pytest.mark.parametrize("col, text_columns, expected", [
    ("review_derived_topic_price", [], (True, "review")),
    ("notes_derived_concept_fast_reply", ["notes"], (True, "notes")),
    ("review_derived_topic_price", ["rev"], (True, "rev")),  # the first listed name that occurs wins
    ("review_derived_topic_price", ["other", "review"], (True, "review")),  # the scan stops after the first
    ("review_derived_decorum", ["other", "review"], (True, "review")),
    ("age", ["review"], (False, None)),
])
def test_find_if_text_column(holder, col, text_columns, expected):
    assert lue.find_if_text_column(col, text_columns) == expected
