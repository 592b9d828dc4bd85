"""One record through the real pipeline: a scan, a final explanation and the proportion search on a small
fixture (pickled scaler and model, histogram-like sample sets labelled by the model)."""
import copy
import pickle
import re

import numpy as np
import pandas as pd
import pytest
from sklearn.datasets import load_breast_cancer, load_diabetes
from sklearn.ensemble import RandomForestClassifier, RandomForestRegressor
from sklearn.preprocessing import StandardScaler
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

from quarvo_xai import lumo_explain as lex
from quarvo_xai import lumo_main as lm
from quarvo_xai import lumo_utils_explain as lue
from snapshot_support import snapshot

def build(tmp_path_factory, key, data, model_class, mode):
    tmp = tmp_path_factory.mktemp(key)
    names = [n.replace(" ", "_") for n in data.feature_names][:8]
    raw = pd.DataFrame(data.data[:, :8], columns=names)
    scaler = StandardScaler().fit(raw)
    X = scaler.transform(raw)
    model = model_class(n_estimators=10, max_depth=4, random_state=0, n_jobs=1).fit(
        pd.DataFrame(X, columns=names), data.target)
    paths = {}
    for name, obj in (("scaler", scaler), ("model", model)):
        paths[name] = str(tmp / (name + ".pkl"))
        with open(paths[name], "wb") as f:
            pickle.dump(obj, f)
    rs = np.random.RandomState(1)

    def sample(n):
        P = X[rs.randint(0, len(X), n)] + rs.normal(0, 0.3, (n, X.shape[1]))
        labels = model.predict(pd.DataFrame(P, columns=names))
        return P, (labels.astype(str).astype(np.bytes_) if mode == "classification" else labels.astype(float))

    d = {"mode": mode, "names": names, "raw": raw, "X": X, "paths": paths}
    d["N1"], d["N1_out"] = sample(400)
    d["N2"], d["N2_out"] = sample(1200)
    d["cov"] = np.cov(raw.to_numpy().T)
    idx = rs.choice(len(X), 200, replace=False)
    d["rtd"] = [raw.values[idx], data.target[idx]]
    d["test_point"] = raw.to_numpy()[:3]
    d["bbox"] = model.predict(pd.DataFrame(X[:3], columns=names))
    return d


@pytest.fixture(scope="module")
def cancer(tmp_path_factory):
    return build(tmp_path_factory, "cancer", load_breast_cancer(), RandomForestClassifier, "classification")


@pytest.fixture(scope="module")
def diabetes(tmp_path_factory):
    return build(tmp_path_factory, "diabetes", load_diabetes(), RandomForestRegressor, "regression")


def engine_context(d, row, **overrides):
    cols = list(d["names"])
    return {"rec": [row + 1], "_RULE_LIME_": {"columns": cols}, "features_selected": cols,
            "scaler": d["paths"]["scaler"], "model_path": d["paths"]["model"], "pred_proba": True,
            "g": snapshot(**overrides), "model_data": {"scaler": d["paths"]["scaler"], "random_train_data": d["rtd"]},
            "N1_data": d["N1"], "N2_data": d["N2"], "N1_outcome": d["N1_out"], "N2_outcome": d["N2_out"],
            "cov_of_train": d["cov"], "test_pt_pred": d["bbox"][row]}


def rule_call(d, row, scan, p=0.2, cached=None, histogram=True, **overrides):
    extra = engine_context(d, row, **overrides)
    if cached is not None:
        extra["min_err_dtree"] = cached
    kwargs = dict(predict_fn=lue.predict_results_from_service, raw_test_point=pd.Series(d["test_point"][row],
                                                                                         index=d["names"]),
                  tunable_params_dict={"training_data_propotion": p}, bbox_test_pt_prediction=d["bbox"][row],
                  scan_optimal_params=scan)
    if histogram:
        kwargs.update(N1_points=d["N1"], N2_points=d["N2"], N1_outcome=d["N1_out"], N2_outcome=d["N2_out"],
                      cov_of_train=d["cov"])
    model_data = dict(extra["model_data"], outcome="target")
    return lex.get_rule_explanations(d["test_point"][row], d["rtd"], d["mode"], model_data, extra, **kwargs)


@pytest.mark.parametrize("data, tree_class", [("cancer", DecisionTreeClassifier), ("diabetes", DecisionTreeRegressor)])
def test_histogram_scan(request, data, tree_class):
    d = request.getfixturevalue(data)
    result = rule_call(d, 0, scan=True)
    assert len(result) == 9
    error, conf_score = result[0], result[1]
    assert error >= 0 and (conf_score == -np.inf or 0 <= conf_score <= 1)
    assert result[2:8] == (None,) * 6
    assert isinstance(result[8], tree_class)
    # the same call again gives the same answer
    again = rule_call(d, 0, scan=True)
    assert again[:2] == result[:2]


def test_plain_scan(cancer):
    result = rule_call(cancer, 1, scan=True, p=0.67, histogram=False, MULTINOMIAL_HISTOGRAM=False)
    assert len(result) == 8 and result[1:] == (None,) * 7
    assert result[0] >= 0


@pytest.mark.parametrize("data", ["cancer", "diabetes"])
def test_final_explanation_with_the_cached_tree(request, data):
    d = request.getfixturevalue(data)
    cached = rule_call(d, 2, scan=True)[8]
    result = rule_call(d, 2, scan=False, cached=cached)
    assert len(result) == 9 and result[4:8] == (None,) * 4 and result[8] is cached
    importances, text, prediction, confidence = result[:4]
    assert 0 < len(importances) <= 5 and set(importances) <= set(d["names"])
    assert list(importances.values()) == sorted(importances.values(), reverse=True)
    assert all(round(v, 4) == v for v in importances.values())
    assert isinstance(text, str) and text and not text.startswith("_")
    assert re.fullmatch(r"\d+%", confidence) and 25 <= int(confidence[:-1]) <= 98
    if d["mode"] == "classification":
        assert prediction == str(d["bbox"][2]).encode() and type(prediction) is np.bytes_
    else:
        assert prediction == round(float(d["bbox"][2]), 2)


def driver(d, row, **overrides):
    extra = engine_context(d, row, MAX_R1_PDF_PROPORTION=0.12, **overrides)
    result = lm.get_lumo_explanations(None, "target", d["mode"], d["test_point"][row].reshape(1, -1),
                                      pd.Series(d["test_point"][row], index=d["names"]), extra)
    return result, extra


def test_driver_repeats_its_answer(cancer):
    first, extra = driver(cancer, 1)
    second, _ = driver(cancer, 1)
    assert len(first) == 4 and first == second
    assert isinstance(extra["min_err_dtree"], DecisionTreeClassifier)


def test_a_step_that_fails_once_no_longer_fails_the_record(cancer, monkeypatch, capfd):
    real = lex.get_rule_explanations
    calls = []

    def fails_once(*args, **kwargs):
        calls.append(kwargs["scan_optimal_params"])
        if len(calls) == 1:
            raise RuntimeError("scorer down")
        return real(*args, **kwargs)

    monkeypatch.setattr(lex, "get_rule_explanations", fails_once)
    result, _ = driver(cancer, 1)
    assert calls == [True, True, True, False]
    assert len(result) == 4 and re.fullmatch(r"\d+%", result[3])
    assert "RuntimeError: scorer down" in capfd.readouterr().err


def test_every_step_failing_fails_the_record(cancer, monkeypatch, capfd):
    real = lex.get_rule_explanations

    def scans_fail(*args, **kwargs):
        if kwargs["scan_optimal_params"]:
            raise RuntimeError("scorer down")
        return real(*args, **kwargs)

    monkeypatch.setattr(lex, "get_rule_explanations", scans_fail)
    with pytest.raises(ValueError):
        driver(cancer, 1)
    assert capfd.readouterr().err.count("RuntimeError: scorer down") == 3


def test_single_class_neighbourhood_is_a_failed_scan(cancer, capfd):
    """Every sample labelled with one class: the classification scorer cannot score the tree."""
    one = dict(cancer)
    label = str(cancer["bbox"][0]).encode()  # the model's class of the record, which joins the set too
    one["N1_out"] = np.full(len(cancer["N1_out"]), label)
    step = lm.find_min_error(None, "target", one["test_point"][:1], dict(engine_context(one, 0)["model_data"],
                                                                         outcome="target"),
                             "classification", engine_context(one, 0, ONLY_PERTURBED_POINTS=True),
                             lue.predict_results_from_service, None, one["bbox"][0], one["N1"], one["N2"],
                             one["N1_out"], one["N2_out"], one["cov"], {"training_data_propotion": 0.0})
    assert step[0] == np.inf and step[3] is None and step[4] is None
    assert "Traceback" in capfd.readouterr().err
