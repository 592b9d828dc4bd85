"""Hostile inputs end as Python exceptions with Python's texts, never as a crash or a read outside a buffer.

Several of these cases were memory errors or undefined behaviour that a regular build passes over silently;
the sanitized CI run (.ci/sanitize) is what turns a regression there into a failure.
"""
import copy
import types

import numpy as np
import pandas as pd
import pytest
from sklearn.base import BaseEstimator, ClassifierMixin
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

from quarvo_xai import globals as gbl
from quarvo_xai import lumo_utils_explain as lue
from quarvo_xai import sylo_data_insights as sdi
from quarvo_xai import sylo_dtree_utils as dtu
from sdi_support import Config as ScoringConfig
from tree_support import edited

LIBRARY_TEXTS = ("Unable to cast", "vector::", "std::", "bad_alloc", "not writeable", "incorrect number of dim")

X12 = np.arange(12, dtype=float).reshape(-1, 1)
Y12 = np.array([0, 0, 0, 1, 0, 0, 1, 1, 1, 0, 1, 1])
R12 = np.array([1.0, 1.2, 0.8, 3.0, 3.3, 2.9, 7.0, 7.5, 6.5, 9.0, 9.9, 8.8])


def assert_python_text(excinfo):
    text = str(excinfo.value)
    assert not any(t in text for t in LIBRARY_TEXTS), text


def hand_tree(left, right, n_classes=2):
    """A bare tree of the given child arrays, every node deciding for class 0."""
    n = len(left)
    value = np.zeros((n, 1, n_classes))
    value[:, 0, 0] = 1.0
    return types.SimpleNamespace(
        node_count=n, n_outputs=1, max_n_classes=n_classes,
        children_left=np.array(left, dtype=np.intp), children_right=np.array(right, dtype=np.intp),
        feature=np.where(np.array(left) == -1, -2, 0).astype(np.intp), threshold=np.zeros(n),
        value=value, n_node_samples=np.ones(n, dtype=np.intp), weighted_n_node_samples=np.ones(n))


def read_only(array):
    array = array.copy()
    array.flags.writeable = False
    return array


@pytest.fixture(scope="module")
def _classifier():
    return DecisionTreeClassifier(random_state=0).fit(X12, Y12)


@pytest.fixture
def classifier(_classifier):
    return copy.deepcopy(_classifier)


@pytest.fixture(scope="module")
def _regressor():
    return DecisionTreeRegressor(random_state=0, max_depth=2).fit(X12, R12)


@pytest.fixture
def regressor(_regressor):
    return copy.deepcopy(_regressor)


PRUNE_CONFIG = types.SimpleNamespace(
    LE_MIN_ALPHA_THRESHOLD=0.007, LE_FAST_PRUNING_DISTANCE=4, LE_MIN_PRUNING_COVERAGE_PERCENTAGE=0.03,
    LE_MIN_PRUNING_COVERAGE=8, SYLO_MIN_ALPHA_THRESHOLD=0.007, FAST_PRUNING_DISTANCE=0, FAST_PRUNING_THRESHOLD=1.0)


@pytest.fixture
def scoring_g(monkeypatch):
    """Sets the insight module's configuration holder for one test."""
    def use(**overrides):
        monkeypatch.setattr(sdi, "g", ScoringConfig(**overrides))
    return use


# --- native recursion ------------------------------------------------------------------------------


def nested_list(depth):
    value = "\u00e9"
    for _ in range(depth):
        value = [value]
    return value


def self_list():
    a = ["\u00e9"]
    a.append(a)
    return a


def self_dict():
    d = {"k": "\u00e9"}
    d["self"] = d
    return d


@pytest.mark.parametrize("make", [self_list, self_dict, lambda: nested_list(50000)],
                         ids=["list holding itself", "dict holding itself", "50000 levels"])
def test_apply_unidecoding_too_deep_is_a_caught_recursion_error(make, capfd):
    value = make()
    assert gbl.apply_unidecoding(value) is value
    assert "RecursionError: maximum recursion depth exceeded" in capfd.readouterr().err
    # the levels above the failing one are converted as usual
    first = value["k"] if isinstance(value, dict) else value[0]
    assert first == "e" or isinstance(first, list)


def cyclic_root():
    return hand_tree([0, -1], [1, -1])  # the root is its own left child


def test_collapse_of_a_deep_tree_walks_without_native_recursion():
    # 100000 internal nodes in a chain, each with a leaf on its right: all decide alike, so all collapse
    n = 100000
    left = list(range(1, n + 1)) + [-1] * (n + 1)
    right = list(range(n + 1, 2 * n + 1)) + [-1] * (n + 1)
    tree = hand_tree(left, right)
    dtu.prune_index(tree, [0] * (2 * n + 1))
    assert tree.children_left[0] == -1 and tree.children_right[0] == -1


@pytest.mark.parametrize("call", [
    lambda t: dtu.prune_index(t, [0, 0]),
    lambda t: dtu.prune_duplicate_leaves(types.SimpleNamespace(tree_=t)),
    lambda t: dtu.get_node_depths(t),
], ids=["prune_index", "prune_duplicate_leaves", "get_node_depths"])
def test_a_tree_whose_root_is_its_own_child_raises_recursion_error(call):
    with pytest.raises(RecursionError, match="maximum recursion depth exceeded"):
        call(cyclic_root())


# --- objects held across calls into Python -----------------------------------------------------------


class ListClearing:
    """An outcome whose hash empties the list that holds it (and so drops the last reference to it)."""

    def __init__(self, owner):
        self.owner = owner

    def __hash__(self):
        self.owner.clear()
        return 0

    def __eq__(self, other):
        return self is other


@pytest.mark.sanitizer
@pytest.mark.parametrize("prune", [
    lambda tree, d, nl: dtu.prune(tree, X12, Y12, "classification", d, nl, local_g=PRUNE_CONFIG),
    lambda tree, d, nl: dtu.heuristics_prune(tree, X12, Y12, d, nl, local_g=PRUNE_CONFIG),
], ids=["prune", "heuristics_prune"])
def test_pruning_holds_outcomes_whose_hash_empties_their_list(classifier, prune):
    paths, leaves = classifier.decision_path(X12), classifier.apply(X12)
    distribution, nodes_leaves = {}, {}
    for row in range(len(X12)):
        for node in paths.indices[paths.indptr[row]:paths.indptr[row + 1]]:
            outcomes = distribution.setdefault(int(node), [])
            outcomes.append(ListClearing(outcomes))  # only the list refers to the outcome
            if node != leaves[row]:
                nodes_leaves.setdefault(int(node), set()).add(int(leaves[row]))
    result = prune(classifier, distribution, nodes_leaves)
    assert isinstance(result, list)


# --- lengths against counts ------------------------------------------------------------------------


# Calls that gather a tree's arrays: (kind of tree, name, call).
TREE_CALLS = [
    (kind, name, call)
    for kind in ("classifier", "regressor")
    for name, call in [
        ("prune_duplicate_leaves", lambda est: dtu.prune_duplicate_leaves(est)),
        ("prune_index", lambda est: dtu.prune_index(est.tree_, [0] * 100)),
        ("print_tree", lambda est: dtu.print_tree(est, ["x"], None)),
        ("heuristics_prune", lambda est: dtu.heuristics_prune(est, X12, Y12, {}, {}, local_g=PRUNE_CONFIG)),
        ("get_explanation_depth", lambda est: lue.get_explanation_depth(np.array([3.0]), est)),
    ] + ([
        ("get_classification_score", lambda est: sdi.get_classification_score(est, "LE", ScoringConfig())),
        ("prune", lambda est: dtu.prune(est, X12, Y12, "classification", {}, {}, local_g=PRUNE_CONFIG)),
    ] if kind == "classifier" else [
        ("get_regression_score", lambda est: sdi.get_regression_score(est, "LE", ScoringConfig())),
    ])
]


def shortened(tree, name, axis=0):
    return np.delete(getattr(tree, name), -1, axis=axis)


TREE_EDITS = [
    ("node_count past the arrays", lambda t: dict(node_count=t.node_count + 3),
     IndexError, "index {n} is out of bounds for axis 0 with size {n}"),
    ("short children_right", lambda t: dict(children_right=shortened(t, "children_right")),
     IndexError, "index {m} is out of bounds for axis 0 with size {m}"),
    ("short value", lambda t: dict(value=shortened(t, "value")),
     IndexError, "index {m} is out of bounds for axis 0 with size {m}"),
    ("n_outputs past value", lambda t: dict(n_outputs=2),
     IndexError, "index 1 is out of bounds for axis 1 with size 1"),
    ("max_n_classes past value", lambda t: dict(max_n_classes=t.value.shape[2] + 1),
     IndexError, "out of bounds for axis 2"),
    ("node_count of 2**64", lambda t: dict(node_count=2 ** 64), OverflowError, "too (large|big) to convert"),
    ("node_count not an integer", lambda t: dict(node_count=11.0), TypeError, "cannot be interpreted as an integer"),
    ("negative node_count", lambda t: dict(node_count=-1), ValueError, "node_count"),
    ("two-dimensional feature", lambda t: dict(feature=t.feature.reshape(1, -1)), ValueError, "dimension"),
]


@pytest.mark.parametrize("edit, overrides, error, message", TREE_EDITS, ids=[e[0] for e in TREE_EDITS])
@pytest.mark.parametrize("kind, name, call", TREE_CALLS, ids=["%s-%s" % c[:2] for c in TREE_CALLS])
def test_tree_arrays_are_checked_against_the_counts(classifier, regressor, kind, name, call, edit, overrides,
                                                    error, message):
    estimator = classifier if kind == "classifier" else regressor
    tree = estimator.tree_
    with pytest.raises(error, match=message.format(n=tree.node_count, m=tree.node_count - 1)) as excinfo:
        call(edited(estimator, **overrides(tree)))
    assert_python_text(excinfo)


@pytest.mark.parametrize("call", [
    lambda est: dtu.prune_index(est.tree_, [0] * 100),
    lambda est: dtu.prune_duplicate_leaves(est),
    lambda est: dtu.prune(est, X12, Y12, "classification", {}, {}, local_g=PRUNE_CONFIG),
], ids=["prune_index", "prune_duplicate_leaves", "prune"])
def test_read_only_child_arrays_fail_as_numpy_assignment_does(classifier, call):
    tree = classifier.tree_
    est = edited(classifier, children_left=read_only(tree.children_left),
                 children_right=read_only(tree.children_right))
    with pytest.raises(ValueError, match="^assignment destination is read-only$"):
        call(est)


def test_print_tree_with_read_only_thresholds_fails_as_numpy_assignment_does(classifier, tmp_path):
    import pickle
    scaler = types.SimpleNamespace(scale_=np.array([2.0]), mean_=np.array([1.0]))
    path = tmp_path / "scaler.pkl"
    path.write_bytes(pickle.dumps(scaler))
    est = edited(classifier, threshold=read_only(classifier.tree_.threshold))
    with pytest.raises(ValueError, match="^assignment destination is read-only$"):
        dtu.print_tree(est, ["x"], str(path))


@pytest.mark.parametrize("indptr, indices, expected", [
    ([0], [0, 1], (IndexError, "index 1 is out of bounds for axis 0 with size 1")),
    ([], [0, 1], (IndexError, "index 0 is out of bounds for axis 0 with size 0")),
    ([0, 3], [0, 99, 1], (IndexError, "index 99 is out of bounds for axis 0 with size 11")),
    ([0, 3], [0, -12, 1], (IndexError, "index -12 is out of bounds for axis 0 with size 11")),
    ([0, 50], [0, 1, 3], 2),      # the slice stops at the end, as numpy slices
    ([-2, 3], [0, 1, 3], 1),      # a negative start counts from the end
    ([2, 1], [0, 1, 3], 0),
    ([0, 4], [0, 1, 2, 3], 3),
], ids=["one bound", "no bounds", "node past the tree", "node before the tree", "stop past the end",
        "negative start", "empty path", "whole path"])
def test_explanation_depth_reads_the_path_as_numpy_does(classifier, indptr, indices, expected):
    # a fitted tree, one feature per node, whose decision_path answers a hand-made path
    tree = edited(classifier, feature=np.arange(classifier.tree_.node_count, dtype=np.intp))
    path = types.SimpleNamespace(indptr=np.array(indptr, dtype=np.intp), indices=np.array(indices, dtype=np.intp))
    tree.decision_path = lambda X: path
    if isinstance(expected, tuple):
        with pytest.raises(expected[0], match=expected[1]):
            lue.get_explanation_depth(np.array([3.0]), tree)
    else:
        assert lue.get_explanation_depth(np.array([3.0]), tree) == expected


@pytest.mark.parametrize("power, message", [
    (np.array([]), r"operands could not be broadcast together with shapes \(7,\) \(0,\)"),
    (np.ones((7, 7)), r"shapes \(7,\) \(7,7\)"),
], ids=["empty", "square"])
def test_regression_score_with_a_power_of_another_shape(regressor, power, message):
    assert regressor.tree_.node_count == 7
    with pytest.raises(ValueError, match=message):
        sdi.get_regression_score(regressor, "LE", ScoringConfig(RMSE_POWER_N=power))


def test_regression_score_with_a_short_impurity(regressor):
    est = edited(regressor, impurity=regressor.tree_.impurity[:3])
    with pytest.raises(ValueError, match=r"shapes \(7,\) \(3,\)"):
        sdi.get_regression_score(est, "LE", ScoringConfig())


class QuantileFrame:
    """A frame stand-in whose quantiles have `rows` rows."""

    def __init__(self, rows):
        self.rows = rows

    def __getitem__(self, columns):
        return self

    def quantile(self, levels):
        return pd.DataFrame({"Accuracy": np.linspace(0.1, 0.9, self.rows), "Coverage": np.linspace(0.1, 0.9, self.rows)})


@pytest.mark.parametrize("rows, message", [
    (0, "index 5 is out of bounds for axis 0 with size 0"),
    (5, "index 5 is out of bounds for axis 0 with size 5"),
    (17, "index 17 is out of bounds for axis 0 with size 17"),
])
def test_alpha_beta_cal_with_fewer_quantiles_than_levels(rows, message):
    with pytest.raises(IndexError, match=message):
        sdi.alpha_beta_cal("LE", QuantileFrame(rows))


# --- shapes from the array numpy makes ---------------------------------------------------------------


class ProbabilityModel:
    """Three rows, two classes; probabilities as an array or a frame; generated points agree by a rule."""

    def __init__(self, as_frame):
        self.as_frame = as_frame

    def predict_proba(self, X):
        proba = np.array([[0.9, 0.1], [0.2, 0.8], [0.6, 0.4]])
        return pd.DataFrame(proba, columns=["a", "b"]) if self.as_frame else proba

    def predict(self, X):
        return np.where(X["x"].to_numpy() < 5, "a", "b")


def test_rescoring_takes_the_class_count_from_a_probability_frame():
    table = pd.DataFrame({"x": [2.0, 8.0, 4.9]})
    stat_df = pd.DataFrame({0: {"x": 0.0}, 1: {"x": 10.0}})
    results = []
    for as_frame in (False, True):
        np.random.seed(0)
        results.append(lue.predict_sklearn(table, ProbabilityModel(as_frame), "target", None, proba=True,
                                           std_dev=0.0, stat_df=stat_df, cat_types={})[1])
    assert results[1].shape == (3, 2)
    np.testing.assert_array_equal(results[1], results[0])
    assert 0 < results[0][2, 0] < 1  # the third row is rescored, not left at zero


@pytest.mark.parametrize("proba, error, message", [
    (np.zeros((0, 2)), IndexError, "index 0 is out of bounds for axis 0 with size 0"),
    (np.zeros((1, 0)), ValueError, "attempt to get argmax of an empty sequence"),
])
def test_rescoring_with_an_empty_probability_table(proba, error, message):
    model = types.SimpleNamespace(predict_proba=lambda X: proba, predict=lambda X: np.array(["a"]))
    with pytest.raises(error, match=message):
        lue.predict_sklearn(pd.DataFrame({"x": [1.0]}), model, "target", None, proba=True, std_dev=0.0,
                            stat_df=pd.DataFrame({0: {"x": 0.0}, 1: {"x": 2.0}}), cat_types={})


# --- numbers that do not fit a C++ type -----------------------------------------------------------------


@pytest.fixture(scope="module")
def outlier_rows():
    rng = np.random.RandomState(0)
    return np.vstack([rng.normal(0, 1, (60, 1)), [[40.0]]])


@pytest.mark.sanitizer
@pytest.mark.parametrize("sensitivity, found", [
    (1, True), (2 ** 63 - 1, False), (2 ** 63, False), (10 ** 30, False), (-(10 ** 30), False), (-1, False)])
def test_outlier_sensitivity_is_worked_as_a_python_int(monkeypatch, outlier_rows, sensitivity, found):
    monkeypatch.setattr(sdi, "OUTLIER_SENSITIVITY", sensitivity)
    assert sdi.find_outliers(outlier_rows) == ([60] if found else [])


def test_outliers_are_named_by_the_rows_labels(monkeypatch, outlier_rows):
    # an array's rows are numbered from 0 (Python ints); a frame's rows keep their own labels
    monkeypatch.setattr(sdi, "OUTLIER_SENSITIVITY", 1)
    found = sdi.find_outliers(outlier_rows)
    assert found == [60] and type(found[0]) is int
    frame = pd.DataFrame(outlier_rows, index=["r%d" % i for i in range(len(outlier_rows))])
    assert sdi.find_outliers(frame) == ["r60"]


@pytest.mark.sanitizer
@pytest.mark.parametrize("bound", [1e300, 4e19])
def test_key_column_draws_past_the_int64_range_stay_python_ints(bound):
    seen = []

    def predict(X):
        seen.append(X)
        return np.array(["a"] * len(X))

    model = types.SimpleNamespace(predict_proba=lambda X: np.array([[0.5, 0.5]]), predict=predict)
    table = pd.DataFrame({"k": [bound / 2]})
    stat_df = pd.DataFrame({0: {"k": 0.0}, 1: {"k": bound}})
    _, prob = lue.predict_sklearn(table, model, "target", None, proba=True, std_dev=0.0, stat_df=stat_df,
                                  cat_types={"k": ["1"]}, sampled_population=3)
    np.testing.assert_array_equal(prob, [[1.0, 0.0]])
    assert seen[-1].shape == (3, 1)


@pytest.mark.sanitizer
def test_node_scores_with_counts_past_the_int64_range(scoring_g):
    scoring_g(SYLO_SCORE_OVERFITTING=True)
    tot = np.array([100.0, -1e30, 50.0, 30.0, 20.0, 10.0, 5.0, 1e3, 2e3])
    with np.errstate(invalid="ignore"):
        inflated, scores, _ = sdi.compute_node_scores(tot, np.full(len(tot), 0.5), mode="LE")
    assert scores.shape == tot.shape and np.isfinite(scores).all()


def test_bridge_gap_too_wide_for_a_list_is_a_memory_error():
    with pytest.raises(MemoryError) as excinfo:
        sdi.bridge_scheme_imputation(np.array([0, 2 ** 62]), 0, 2)
    assert_python_text(excinfo)


def test_bridge_gap_between_counts_past_float_precision_ends():
    # past 2**53 a float step can round to nothing; the fill still has the length of its range
    base = 2 ** 60
    out = sdi.bridge_scheme_imputation(np.array([base, base + 10 ** 4]), 0, 50)
    assert 100 < len(out) < 300 and (np.diff(out) >= 0).all()


# --- C++ library texts never reach a caller ----------------------------------------------------------


def numpy_error(operation):
    try:
        operation()
    except Exception as e:  # the error numpy itself gives for the same operation
        return type(e), str(e)
    raise AssertionError("numpy accepted the operation")


def test_equal_bin_with_an_array_count_fails_as_numpy_does():
    m = np.array([3, 4])
    error, text = numpy_error(lambda: np.arange(1, m + 1))
    with pytest.raises(error) as excinfo:
        dtu.equal_bin(np.arange(10.0), m)
    assert str(excinfo.value) == text


@pytest.mark.parametrize("counts, expected_r_t", [({0: 1.5, 1: 2.5}, 0.375), ({0: 2 ** 70, 1: 2 ** 70}, 0.5)],
                         ids=["float counts", "counts past 64 bits"])
def test_node_rates_work_counts_as_python_numbers(counts, expected_r_t):
    distribution = {0: counts, 1: counts}
    X = np.zeros((2, 1))
    r_t, p_t, counter = dtu.rt_pt(distribution, 0, X)
    total = sum(counts.values())
    assert (r_t, p_t) == (expected_r_t, round(1.0 * total / 2, 4))
    assert dtu.RTt_pt(distribution, {0: {0, 1}}, 0, X) == round(2 * r_t * p_t, 4)


def test_node_rate_of_zero_counts_is_a_zero_division():
    with pytest.raises(ZeroDivisionError, match="float division by zero"):
        dtu.rt_pt({0: {0: 0, 1: 0}}, 0, np.zeros((2, 1)))


class PathClassifier(ClassifierMixin, BaseEstimator):
    """A classifier whose two points pass the root and a node of a large id."""

    def __init__(self, node=2 ** 62):
        self.node = node

    def apply(self, X):
        return np.array([self.node, self.node])

    def decision_path(self, X):
        return types.SimpleNamespace(indices=np.array([0, self.node, 0, self.node]))


def test_distribution_with_node_ids_of_any_size():
    distribution, nodes_leaves = dtu.get_distribution(PathClassifier(), np.zeros((2, 1)), ["p", "q"])
    assert distribution == {0: ["p", "q"], 2 ** 62: ["p", "q"]}
    assert nodes_leaves == {0: {2 ** 62}}


@pytest.mark.parametrize("call, g, error, message", [
    (lambda: sdi.penalizing_scores(np.array([0.5, 0.9]), np.array([10.0]), np.array([0.5, 0.5]), "DI"),
     dict(SYLO_PHAT_USER_PENALTY=True, SYLO_B_PHAT_BPS_05_PLUS=10 ** 400, SYLO_B_PHAT_BPS_03=10 ** 400),
     OverflowError, "int too large to convert to float"),
    (lambda: sdi.apply_user_perception(np.array([0.5, 0.25])), dict(SYLO_PERCEPTION=-(10 ** 400)),
     OverflowError, "int too large to convert to float"),
    (lambda: sdi.penalizing_scores(np.array([0.5]), np.array([10 ** 400]), np.array([0.5]), "DI"), {},
     OverflowError, "int too large to convert to float"),
], ids=["penalty factor", "perception", "root count"])
def test_numbers_past_a_float_fail_as_numpy_arithmetic_does(scoring_g, call, g, error, message):
    scoring_g(**g)
    with pytest.raises(error, match=message):
        call()


@pytest.mark.parametrize("population, error, message", [
    (10 ** 30, ValueError, "Maximum allowed dimension exceeded"),
    (-(10 ** 30), ValueError, "(negative dimensions|Maximum allowed dimension)"),
])
def test_rescoring_population_past_an_array_size_fails_as_numpy_does(population, error, message):
    model = types.SimpleNamespace(predict_proba=lambda X: np.array([[0.5, 0.5]]), predict=lambda X: np.array(["a"]))
    with pytest.raises(error, match=message) as excinfo:
        lue.predict_sklearn(pd.DataFrame({"x": [1.0]}), model, "target", None, proba=True, std_dev=0.0,
                            stat_df=pd.DataFrame({0: {"x": 0.0}, 1: {"x": 2.0}}), cat_types={},
                            sampled_population=population)
    assert_python_text(excinfo)


@pytest.mark.parametrize("n_features, error, message", [
    (3.0, TypeError, "'float' object cannot be interpreted as an integer"),
    (10 ** 30, OverflowError, "Python int too large to convert to C ssize_t"),
])
def test_feature_importance_with_a_feature_count_that_range_refuses(n_features, error, message):
    tree = types.SimpleNamespace(feature_importances_=np.array([0.5, 0.3, 0.2]),
                                 tree_=types.SimpleNamespace(n_features=n_features))
    with pytest.raises(error, match=message):
        lue.get_feature_importance(tree)


def test_print_trace_with_a_row_count_that_is_no_integer():
    paths = types.SimpleNamespace(shape=(2.0, 3))
    with pytest.raises(TypeError, match="'float' object cannot be interpreted as an integer"):
        dtu.print_trace(paths, None, None, None, None, None)


class FlatForest:
    """An isolation forest stand-in whose decision scores come as a column instead of a vector."""

    def __init__(self, **params):
        pass

    def fit(self, X):
        return self

    def decision_function(self, X):
        return np.zeros((len(X), 1))


def test_a_result_of_the_wrong_rank_gets_numpy_wording(monkeypatch):
    monkeypatch.setattr(sdi, "IsolationForest", FlatForest)
    with pytest.raises(ValueError, match="^object too deep for desired array$"):
        sdi.find_outliers(np.zeros((5, 1)))
