"""Leaves and predictions of the library's explanation and inflation trees agree with scikit-learn's
own apply and predict: values at and next to a float32 threshold, float32 input, NaN rows, a pruned
tree and a tree of a single node."""
import copy
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

from quarvo_xai import lumo_explain as lex
from quarvo_xai import lumo_utils_explain as lue
from quarvo_xai import sylo_data_insights as sdi
from sdi_support import Config
from snapshot_support import snapshot


@pytest.fixture(autouse=True)
def holder(monkeypatch):
    monkeypatch.setattr(lex, "g", lue.DotDict(snapshot()))
    monkeypatch.setattr(sdi, "g", Config())


def fitted(classifier, single_node=False, named=False):
    rng = np.random.RandomState(3)
    X = rng.uniform(-2, 2, size=(60, 3))
    if classifier:
        y = np.where(X[:, 0] + 0.5 * X[:, 1] > 0.1, "yes", "no")
        tree = DecisionTreeClassifier(max_depth=4, random_state=0)
    else:
        y = X[:, 0] * 3 + X[:, 2]
        tree = DecisionTreeRegressor(max_depth=4, random_state=0)
    if single_node:
        y = y[:1].repeat(len(y))
    return tree.fit(pd.DataFrame(X, columns=["a", "b", "c"]) if named else X, y)


def pruned(tree):
    # the library's pruning: an inner node's children set to -1 in place
    tree = copy.deepcopy(tree)
    node = int(np.flatnonzero(tree.tree_.children_left != -1)[1])
    tree.tree_.children_left[node] = -1
    tree.tree_.children_right[node] = -1
    return tree


def edge_points(tree):
    """Rows whose split value sits at each threshold, at its float32 neighbours and at float64 values that
    round to the threshold in float32."""
    rows = []
    base = np.zeros(tree.n_features_in_)
    for f, t in zip(tree.tree_.feature, tree.tree_.threshold):
        if f < 0:
            continue
        t32 = np.float32(t)
        for v in (t, float(t32), float(np.nextafter(t32, np.float32(np.inf))),
                  float(np.nextafter(t32, np.float32(-np.inf))), np.nextafter(t, np.inf), np.nextafter(t, -np.inf),
                  float(t32) + 0.4 * float(np.spacing(t32)), float(t32) - 0.4 * float(np.spacing(t32))):
            for other in (-1.0, 1.0):
                row = base + other
                row[f] = v
                rows.append(row)
    rows.append(base + 0.25)
    return np.array(rows)


def sklearn_result(call):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            return call()
        except ValueError:
            return ValueError


TREES = [
    pytest.param(True, False, False, False, id="classifier"),
    pytest.param(False, False, False, False, id="regressor"),
    pytest.param(True, True, False, False, id="classifier-pruned"),
    pytest.param(False, True, False, False, id="regressor-pruned"),
    pytest.param(True, False, True, False, id="classifier-single-node"),
    pytest.param(False, False, True, False, id="regressor-single-node"),
    # fitted on a frame: the points reach it as a frame of the same names
    pytest.param(True, False, False, True, id="classifier-named"),
    pytest.param(False, True, False, True, id="regressor-pruned-named"),
]
INPUTS = [
    pytest.param(lambda p: p, id="float64"),
    pytest.param(lambda p: p.astype(np.float32), id="float32"),
    pytest.param(lambda p: np.vstack([p, [[np.nan] * p.shape[1]], [[p[0, 0], np.nan, 0.0]]]), id="nan-rows"),
    pytest.param(lambda p: np.asfortranarray(p), id="fortran-order"),
    # rows drawn one array each, as the sample sets hold them
    pytest.param(lambda p: list(p), id="list-of-rows"),
    pytest.param(lambda p: list(np.vstack([p, [[np.nan] * p.shape[1]]])), id="list-of-rows-with-nan"),
    pytest.param(lambda p: list(p.astype(np.float32)), id="list-of-float32-rows"),
    # beyond float32's range (scikit-learn refuses it), and just below the value that rounds to infinity
    pytest.param(lambda p: np.vstack([p, [[0.0, float.fromhex("0x1.ffffffp127"), 0.0]]]), id="float32-overflow"),
    pytest.param(lambda p: np.vstack([p, [[np.nextafter(float.fromhex("0x1.ffffffp127"), 0), -1.0, 0.0]]]),
                 id="float32-largest"),
]


@pytest.mark.parametrize("classifier, prune, single_node, named", TREES)
@pytest.mark.parametrize("make_input", INPUTS)
def test_leaves_and_predictions_match_scikit_learn(classifier, prune, single_node, named, make_input):
    tree = fitted(classifier, single_node, named)
    if prune and not single_node:
        tree = pruned(tree)
    points = make_input(edge_points(tree))
    leaves = sklearn_result(lambda: tree.apply(points))
    predictions = sklearn_result(lambda: tree.predict(points))
    mode = "classification" if classifier else "regression"
    extra = {"_RULE_LIME_": {"columns": ["a", "b", "c"]}}
    if leaves is ValueError:
        with pytest.raises(ValueError):
            lex.acc_cov_calculation(mode, points, predictions, 0, [0], tree, extra["_RULE_LIME_"], None)
        return

    # every leaf holds exactly the points that scikit-learn sends there, each predicted as scikit-learn does
    outcomes = predictions.astype("S") if classifier else predictions
    for leaf in np.unique(np.concatenate([leaves, np.flatnonzero(tree.tree_.children_left == -1)])):
        result = lex.acc_cov_calculation(mode, points, outcomes, predictions[0], [leaf], tree,
                                         extra["_RULE_LIME_"], None)
        assert result[1] == np.count_nonzero(leaves == leaf)
        if classifier:
            assert result[0] == result[1]
    # the weighted error of the tree against its own scikit-learn predictions (rows without NaN: their
    # distance weights are NaN)
    matrix = np.asarray(points)
    finite = ~np.isnan(matrix).any(axis=1)
    error, _ = lex.exponential_error(mode, None, matrix[finite], outcomes[finite], None, extra, tree, matrix[:1])
    assert error == 0


def test_inflation_predictions_match_scikit_learn():
    imputed = np.linspace(0.0, 1.0, 40) ** 2
    _, tree = sdi.inflate_coverage(imputed, imputed, "LE")
    t = tree.tree_.threshold[tree.tree_.feature >= 0]
    t32 = t.astype(np.float32)
    coverage = np.concatenate([t, t32.astype(float), np.nextafter(t32, np.float32(np.inf)).astype(float),
                               np.nextafter(t, np.inf), np.nextafter(t, -np.inf), [0.0, 1.0]])
    inflated, tree = sdi.inflate_coverage(coverage, imputed, "LE")
    np.testing.assert_array_equal(inflated, tree.predict(coverage.reshape(-1, 1)))
