"""Insight module: its frame, the holder rules, and the whole-tree scorers of classifiers and regressors."""
import copy
import inspect
import os
import pickle
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest
from sklearn.datasets import load_breast_cancer, load_diabetes, load_iris
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

import quarvo_xai.sylo_data_insights as sdi
from sdi_support import Config, draws_after_inflation_fits

# numpy.exceptions came with numpy 1.25; numpy 2 has AxisError only there
AxisError = np.exceptions.AxisError if hasattr(np, "exceptions") else np.AxisError


@pytest.fixture(scope="module")
def fitted():
    iris_X, iris_y = load_iris(return_X_y=True)
    cancer_X, cancer_y = load_breast_cancer(return_X_y=True)
    diab_X, diab_y = load_diabetes(return_X_y=True)
    weights = np.where(cancer_y == 1, 2.5, 1.0)
    return {
        "classifier": DecisionTreeClassifier(max_depth=4, random_state=0).fit(iris_X, iris_y),
        "weighted": DecisionTreeClassifier(max_depth=4, random_state=0, class_weight={0: 3.0, 1: 1.0})
        .fit(cancer_X, cancer_y, sample_weight=weights),
        "regressor": DecisionTreeRegressor(min_samples_leaf=20, random_state=0).fit(diab_X, diab_y),
    }


@pytest.fixture
def tree(fitted):
    """A fresh copy of a fitted tree by name."""
    return lambda name: copy.deepcopy(fitted[name])


@pytest.fixture(autouse=True)
def _restore_holder():
    saved = sdi.g
    yield
    sdi.g = saved


# ---------------------------------------------------------------------------------------- frame


def test_module_top_level_in_a_fresh_interpreter():
    code = ("import quarvo_xai.sylo_data_insights as m, numpy, pandas, collections, datetime, re;"
            "from sklearn.tree import DecisionTreeRegressor as R; from sklearn.ensemble import IsolationForest as F;"
            "print(m.g is None, type(m.OUTLIER_SENSITIVITY).__name__, m.OUTLIER_SENSITIVITY,"
            " m.np is numpy, m.pd is pandas, m.OrderedDict is collections.OrderedDict, m.datetime is datetime,"
            " m.re is re, m.DecisionTreeRegressor is R, m.IsolationForest is F)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)), check=True)
    assert out.stdout.split() == ["True", "int", "1"] + ["True"] * 7
    assert "significant rules" in sdi.__doc__


@pytest.mark.parametrize("name, signature", [
    ("find_outliers", "(data)"),
    ("penalizing_scores", "(p_hat, tot_count, scores, mode='DI')"),
    ("calculate_sigmoid", "(alpha, beta, ip_val)"),
    ("alpha_beta_cal", "(mode, data_df)"),
    ("scoring_model_sigmoid", "(mode, accuracy, coverage, sig_th_tuple=None)"),
    ("compute_a", "(b, q)"),
    ("compute_a_b", "(node_counts)"),
    ("bridge_scheme_imputation", "(node_counts, a1, a2)"),
    ("inflate_coverage", "(actual_cov, imputed_cov, mode=None)"),
    ("compute_node_scores", "(tot_count, accuracy, mode=None, pruned_nodes=None, dtree_inflate=None)"),
    ("apply_user_perception", "(scores)"),
    ("get_classification_score", "(clf, mode='LE', local_g=None)"),
    ("get_regression_score", "(dtc, mode='LE', local_g=None)"),
    ("get_regression_node_score", "(prevnode, value, dtc, sig_th_tuple, dtree_inflate)"),
])
def test_signatures(name, signature):
    assert str(inspect.signature(getattr(sdi, name))) == signature


@pytest.mark.parametrize("call, message", [
    (lambda: sdi.get_classification_score(), "get_classification_score() missing 1 required positional argument: 'clf'"),
    (lambda: sdi.get_regression_score(1, 2, 3, 4), "get_regression_score() takes from 1 to 3 positional arguments but 4 were given"),
    (lambda: sdi.compute_a(1, b=2), "compute_a() got multiple values for argument 'b'"),
])
def test_bad_calls(call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == message


# ---------------------------------------------------------------------------------------- holder


class Falsy:
    """A configuration view that is false in a truth test."""

    def __bool__(self):
        return False


@pytest.mark.parametrize("scorer, tree_name", [(sdi.get_classification_score, "classifier"),
                                               (sdi.get_regression_score, "regressor")])
@pytest.mark.parametrize("view, classification_adopts, regression_adopts", [
    (Config(), True, True),
    (None, False, False),
    ({}, True, False),
    (Falsy(), True, False),
])
def test_holder_rules(tree, scorer, tree_name, view, classification_adopts, regression_adopts):
    previous = Config()
    sdi.g = previous
    adopts = classification_adopts if scorer is sdi.get_classification_score else regression_adopts
    try:
        scorer(tree(tree_name), "LE", view)
    except AttributeError:
        # a view without the settings was adopted and read
        assert adopts and not isinstance(view, Config)
    assert sdi.g is (view if adopts else previous)


@pytest.mark.parametrize("scorer, tree_name", [(sdi.get_classification_score, "classifier"),
                                               (sdi.get_regression_score, "regressor")])
def test_scorers_need_a_configuration(tree, scorer, tree_name):
    sdi.g = None
    with pytest.raises(AttributeError):
        scorer(tree(tree_name))


def test_later_reads_see_the_adopted_view(tree):
    view = Config(SYLO_PERCEPTION=0.5)
    sdi.get_classification_score(tree("classifier"), local_g=view)
    assert sdi.apply_user_perception(np.array([0.4, 0.8])).tolist() == [0.2, 0.4]


# ---------------------------------------------------------------------------------------- classifiers


def test_classification_items(tree):
    clf = tree("classifier")
    t = clf.tree_
    res = sdi.get_classification_score(clf, local_g=Config())
    assert isinstance(res, tuple) and len(res) == 14
    (penalized, maj_class, maj_count, tot, confidence, coverage, sig, p_hat, inflation, inflated, before, b,
     penalty, factor) = res
    n = t.node_count
    assert all(len(x) == n for x in (penalized, maj_class, maj_count, tot, confidence, coverage, p_hat, inflated,
                                     before, b, penalty, factor))
    assert np.array_equal(tot, t.n_node_samples)
    assert maj_class.dtype.kind == "i"
    assert np.array_equal(maj_class, np.argmax(t.value[:, 0, :], axis=1))
    assert np.allclose(confidence, maj_count / tot) and np.allclose(coverage, tot / tot[0])
    assert np.allclose(p_hat, confidence * coverage)
    assert sig is None and isinstance(inflation, DecisionTreeRegressor)
    assert np.array_equal(inflated, inflation.predict(coverage.reshape(-1, 1)))
    assert np.array_equal(before, np.minimum(inflated * confidence, 0.98))
    assert np.allclose(penalty, b / p_hat)
    for scores in (penalized, before):
        assert np.all((scores >= 0) & (scores <= 0.98))
    assert set(factor) <= {1, 0.99, 0.97, 0.92, 0.9, 0.88}


def test_classification_weighted_counts(tree):
    clf = tree("weighted")
    res = sdi.get_classification_score(clf, local_g=Config())
    assert np.allclose(res[3], clf.tree_.weighted_n_node_samples, rtol=0, atol=1e-9)
    assert not np.allclose(res[3], clf.tree_.n_node_samples)
    assert np.all((res[0] >= 0) & (res[0] <= 0.98))


def test_classification_ties_take_the_lower_class():
    clf = DecisionTreeClassifier(max_depth=1).fit([[0], [1], [2], [3]], [0, 1, 1, 0])
    res = sdi.get_classification_score(clf, local_g=Config(SYLO_SIGMOID_SCORING=True))
    assert res[1][0] == 0 and res[4][0] == 0.5


def test_classification_sigmoid_scoring(tree):
    res = sdi.get_classification_score(tree("classifier"), "LE", Config(SYLO_SIGMOID_SCORING=True))
    assert len(res[6]) == 4 and res[8] is None
    assert np.array_equal(res[9], sdi.calculate_sigmoid(res[6][2], res[6][3], res[5]))
    assert np.all((res[0] >= 0) & (res[0] <= 0.98))


def test_classification_di_mode_reads_pruned_nodes(tree):
    clf = tree("classifier")
    with pytest.raises(AttributeError, match="pruned_nodes"):
        sdi.get_classification_score(clf, "DI", Config())
    clf.pruned_nodes = [1]
    assert len(sdi.get_classification_score(clf, "DI", Config())) == 14
    # with sigmoid scoring the attribute is not read
    assert len(sdi.get_classification_score(tree("classifier"), "DI", Config(SYLO_SIGMOID_SCORING=True))) == 14


@pytest.mark.parametrize("X, y, ndim", [
    ([[0], [1]], [0, 0], 0),            # root alone, one class
    ([[0], [0], [0]], [0, 1, 1], 1),    # root alone, two classes: X cannot be split
])
def test_classification_axis_error(X, y, ndim):
    clf = DecisionTreeClassifier().fit(X, y)
    with pytest.raises(AxisError, match="dimension %d" % ndim):
        sdi.get_classification_score(clf, local_g=Config())


def test_classification_leaves_the_tree_unchanged(tree):
    clf = tree("classifier")
    before = pickle.dumps(clf.tree_.__getstate__())
    sdi.get_classification_score(clf, local_g=Config())
    assert pickle.dumps(clf.tree_.__getstate__()) == before


# ---------------------------------------------------------------------------------------- regressors


def test_regression_items(tree):
    dtc = tree("regressor")
    t = dtc.tree_
    res = sdi.get_regression_score(dtc, local_g=Config())
    assert isinstance(res, tuple) and len(res) == 13
    penalized, rmse, tot, confidence, coverage, sig, p_hat, inflation, inflated, before, b, penalty, factor = res
    assert np.array_equal(tot, t.n_node_samples) and tot.dtype == float
    assert np.array_equal(rmse, np.sqrt(np.round(t.impurity, 4)))
    pred = t.value[:, 0, 0]
    assert np.allclose(confidence, np.abs(pred) / (np.abs(pred) + rmse))
    assert coverage[0] == 1 and np.allclose(p_hat, confidence * coverage)
    assert sig is None and isinstance(inflation, DecisionTreeRegressor)
    for scores in (penalized, before):
        assert np.all((scores >= 0) & (scores <= 0.98))
    assert len(factor) == t.node_count


@pytest.mark.parametrize("power", [1.0, 2.0, 1.7])
def test_regression_confidence_power(tree, power):
    res = sdi.get_regression_score(tree("regressor"), local_g=Config(RMSE_POWER_N=power))
    pred = tree("regressor").tree_.value[:, 0, 0]
    assert np.allclose(res[3], np.abs(pred) / (np.abs(pred) + res[1] ** power), rtol=1e-15)


def test_regression_zero_prediction_nodes():
    # left leaf: prediction 0, impurity 0 -> confidence 1; right leaf: prediction 0, impurity 1 -> 0
    dtc = DecisionTreeRegressor(max_depth=1).fit([[0], [0], [1], [1]], [0.0, 0.0, -1.0, 1.0])
    res = sdi.get_regression_score(dtc, local_g=Config(SYLO_SIGMOID_SCORING=True))
    assert res[3].tolist() == [0.0, 1.0, 0.0]
    assert res[5] is not None and res[7] is None


def test_regression_di_mode_reads_pruned_nodes(tree):
    dtc = tree("regressor")
    with pytest.raises(AttributeError, match="pruned_nodes"):
        sdi.get_regression_score(dtc, "DI", Config())
    dtc.pruned_nodes = [1, 2]
    assert len(sdi.get_regression_score(dtc, "DI", Config(SYLO_SCORE_OVERFITTING=False))) == 13


@pytest.mark.parametrize("sigmoid", [False, True])
def test_regression_node_score(tree, sigmoid):
    dtc = tree("regressor")
    res = sdi.get_regression_score(dtc, local_g=Config(SYLO_SIGMOID_SCORING=sigmoid))
    for node in (0, 3, dtc.tree_.node_count - 1):
        records = sdi.get_regression_node_score(node, dtc.tree_.value[node], dtc, res[5], res[7])
        assert isinstance(records, list) and len(records) == 1
        score, count, confidence, coverage, node_id = records[0]
        assert node_id == node and type(count) is int and count == dtc.tree_.n_node_samples[node]
        assert confidence == round(res[3][node], 2) and coverage == round(res[4][node], 2)
        for number in (score, confidence, coverage):
            assert np.all(np.round(number, 2) == number)
        if not sigmoid:
            assert np.array_equal(score, [round(min(res[8][node] * res[3][node], 0.98), 2)])


def test_regression_node_score_failures():
    dtc = DecisionTreeRegressor(max_depth=1).fit([[0], [0], [1], [1]], [0.0, 0.0, -1.0, 1.0])
    sdi.g = Config()
    with np.errstate(invalid="ignore"):
        assert np.isnan(sdi.get_regression_node_score(1, None, dtc, None, DecisionTreeRegressor().fit([[0]], [1]))[0][2])
    with pytest.raises(AttributeError):
        sdi.get_regression_node_score(1, None, dtc, None, None)
    with pytest.raises(IndexError):
        sdi.get_regression_node_score(7, None, dtc, None, DecisionTreeRegressor().fit([[0]], [1]))


# ---------------------------------------------------------------------------------------- generator, debug


@pytest.mark.parametrize("scorer, tree_name, overrides, fits", [
    (sdi.get_classification_score, "classifier", {}, 1),
    (sdi.get_classification_score, "weighted", {"SYLO_SIGMOID_SCORING": True}, 0),
    (sdi.get_regression_score, "regressor", {}, 1),
    (sdi.get_regression_score, "regressor", {"SYLO_SIGMOID_SCORING": True}, 0),
])
def test_generator_draws(tree, scorer, tree_name, overrides, fits):
    est = tree(tree_name)
    np.random.seed(0)
    scorer(est, "LE", Config(**overrides))
    assert np.random.random() == draws_after_inflation_fits(fits)


@pytest.mark.parametrize("scorer, tree_name, pickle_name, columns", [
    (sdi.get_classification_score, "classifier", "decision_tree_classifier.pkl",
     ["Leaves_Flag", "Maj_Class", "Accuracy", "Coverage", "Inflated_Coverage", "Score_Before", "Maj_Count",
      "Tot_Count", "Penalized_Scores", "B_value", "P_Hat", "B/P_Hat"]),
    (sdi.get_regression_score, "regressor", "decision_tree_regression.pkl",
     ["leaves_flag", "Prediction", "Accuracy", "Coverage", "Inflated_Coverage", "Score_before", "RMSE",
      "Tot_count", "penalized_scores", "b", "p_hat", "b/p_hat"]),
])
def test_debug_files(tree, tmp_path, monkeypatch, scorer, tree_name, pickle_name, columns):
    monkeypatch.chdir(tmp_path)
    est = tree(tree_name)
    res = scorer(est, "LE", Config(DI_DEBUG_MODE=True))
    table = pd.read_csv("scores_df.csv")
    assert list(table.columns) == ["Unnamed: 0"] + columns
    assert len(table) == est.tree_.node_count
    assert np.allclose(table[columns[8]], res[0])
    assert table[columns[0]].tolist() == (est.tree_.children_left == -1).tolist()
    with open(pickle_name, "rb") as f:
        again = pickle.load(f)
    assert np.array_equal(again.tree_.threshold, est.tree_.threshold)


@pytest.mark.parametrize("scorer, tree_name", [
    (sdi.get_classification_score, "classifier"),
    (sdi.get_regression_score, "regressor"),
])
@pytest.mark.parametrize("writes_fail, error", [
    (False, "No space left on device"),  # the close's error reaches the caller
    (True, "the write failed"),          # the first error stays the one the caller sees
])
def test_debug_pickle_whose_close_fails(tree, tmp_path, monkeypatch, losing_files, scorer, tree_name, writes_fail,
                                        error):
    monkeypatch.chdir(tmp_path)
    losing_files.writes_fail = writes_fail
    with pytest.raises(OSError, match=error):
        scorer(tree(tree_name), "LE", Config(DI_DEBUG_MODE=True))
    assert len(losing_files.opened) == 1 and losing_files.opened[0].file.closed


def test_no_debug_files_by_default(tree, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    sdi.get_classification_score(tree("classifier"), local_g=Config())
    sdi.get_regression_score(tree("regressor"), local_g=Config())
    assert os.listdir(tmp_path) == []


# ---------------------------------------------------------------------------------------- call-time lookups


def test_scorers_use_the_modules_functions(tree, monkeypatch):
    seen = []
    original = sdi.find_outliers

    def recording(data):
        seen.append(data.shape)
        return original(data)

    monkeypatch.setattr(sdi, "find_outliers", recording)
    clf = tree("classifier")
    sdi.get_classification_score(clf, local_g=Config())
    assert seen == [(clf.tree_.node_count - 1, 1)]

    monkeypatch.setattr(sdi, "apply_user_perception", lambda scores: "rescaled")
    assert sdi.get_regression_score(tree("regressor"), local_g=Config())[0] == "rescaled"
