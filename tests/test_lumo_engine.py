"""The engine entry: test matrix, request context, once-per-request work, record fan-out and failure values.

The sampling and the per-record driver are replaced on the module by recorders, so that these tests see
exactly what the entry hands them.
"""
import numpy as np
import pandas as pd
import pytest

from quarvo_xai import lumo, quarvo


def snapshot():
    g = quarvo.g
    return {k: getattr(g, k) for k in dir(g)
            if not k.startswith("__") and type(getattr(g, k)) in (bool, int, str, bytes, float)}


TRAIN = pd.DataFrame({"f1": [0.5, 1.5, 2.5, 3.5], "y": [0, 1, 0, 1], "f2": [1.0, 2.0, 3.0, 4.0]})
TEST = pd.DataFrame({"f2": [10.0, 20.0, 30.0], "f1": [0.1, 0.2, 0.3], "y": [1, 0, 2], "note": ["a", "b", "c"]})


def request(records, test=TEST, **changes):
    body = {"train_data": TRAIN, "test_data": test, "outcome": "y", "criterion": "classification",
            "scaler": None, "model": "model.pkl", "record_numbers": records, "g": snapshot()}
    body.update(changes)
    return body


class Recorder:
    def __init__(self, fail_on=None, error=ValueError("no tree fits")):
        self.calls, self.random_train, self.pdf = [], [], []
        self.fail_on, self.error = fail_on, error

    def get_random_train_data(self, train_data, outcome, extra_info):
        self.random_train.append(np.random.get_state()[1][:3].tolist())
        return ("rows", "outcomes")

    def get_pdf_data(self, g, mode, train_data, outcome, tunable_params_dict, model_data, extra_info):
        self.pdf.append(dict(tunable_params_dict))
        extra_info.update(N1_data="N1", N2_data="N2", N1_outcome="o1", N2_outcome="o2", cov_of_train="cov")

    def get_lumo_explanations(self, t_data, outcome, mode, test_point, raw_test_point, extra_info):
        n = len(self.calls)
        self.calls.append(dict(t_data=t_data, test_point=test_point, raw=raw_test_point, extra=extra_info,
                               keys=list(extra_info), pred=extra_info["test_pt_pred"]))
        extra_info["min_err_dtree"] = "tree %d" % n
        if n == self.fail_on:
            raise self.error
        return ({"f1": 0.5}, "explanation %d" % n, b"pred", "%d%%" % n)


@pytest.fixture
def engine(monkeypatch):
    rec = Recorder()
    for name in ("get_random_train_data", "get_pdf_data", "get_lumo_explanations"):
        monkeypatch.setattr(lumo, name, getattr(rec, name), raising=False)
    return rec


def test_records_in_request_order_with_their_own_rows(engine):
    answer = lumo.get_explainable_ai(request([3, 1, 3]))
    assert [a["record_number"] for a in answer] == [3, 1, 3]
    assert [list(a) for a in answer] == [
        ["record_number", "prediction", "explanation", "explainability_score", "local_importance"]] * 3
    assert answer[1] == {"record_number": 1, "prediction": b"pred", "explanation": "explanation 1",
                         "explainability_score": "1%", "local_importance": {"f1": 0.5}}
    points = [c["test_point"] for c in engine.calls]
    # features in training order (f1, f2), whatever the test file's order
    assert [p.tolist() for p in points] == [[[0.3, 30.0]], [[0.1, 10.0]], [[0.3, 30.0]]]
    assert all(p.dtype == np.float64 for p in points)
    assert [c["raw"]["note"] for c in engine.calls] == ["c", "a", "c"]
    assert [c["t_data"] is TRAIN for c in engine.calls] == [True] * 3


def test_request_wide_work_once_and_a_fresh_copy_per_record(engine):
    lumo.get_explainable_ai(request([1, 2, 2]))
    np.random.seed(42)
    assert engine.random_train == [np.random.get_state()[1][:3].tolist()]
    assert engine.pdf == [{"training_data_propotion": 0.67}]
    first, second, third = (c["extra"] for c in engine.calls)
    assert first is not second and "min_err_dtree" not in engine.calls[1]["keys"]
    assert first["model_data"] is second["model_data"] is third["model_data"]
    assert first["_RULE_LIME_"] is second["_RULE_LIME_"]
    assert first["N1_data"] == "N1"
    assert engine.calls[0]["keys"] == ["rec", "_RULE_LIME_", "features_selected", "model_path", "pred_proba", "g",
                                       "scaler", "model_data", "N1_data", "N2_data", "N1_outcome", "N2_outcome",
                                       "cov_of_train", "test_pt_pred"]
    assert first["_RULE_LIME_"] == {"columns": ["f1", "f2"]}
    assert first["features_selected"] is first["_RULE_LIME_"]["columns"]
    assert first["model_data"] == {"scaler": None, "random_train_data": ("rows", "outcomes")}
    assert first["pred_proba"] is True and first["model_path"] == "model.pkl"


def test_prediction_and_confidence_keep_their_column_dtype(engine):
    test = TEST.assign(**{"Confidence Score": [0.25, 0.5, 0.75]})
    answer = lumo.get_explainable_ai(request([2, 3], test=test, scaler="s.pkl", criterion="regression"))
    preds = [c["pred"] for c in engine.calls]
    assert preds == [0, 2] and all(isinstance(p, (int, np.integer)) for p in preds)
    assert [list(a)[-1] for a in answer] == ["confidence_score"] * 2
    assert [a["confidence_score"] for a in answer] == [0.5, 0.75]
    extra = engine.calls[0]["extra"]
    assert extra["scaler"] == "s.pkl" and extra["model_data"]["scaler"] == "s.pkl"
    assert extra["pred_proba"] is False
    assert list(extra).index("scaler") == 3


@pytest.mark.parametrize("changes, fail_on, error, expected", [
    (dict(records=[0]), None, None, "Internal Server Error"),
    (dict(records=[-2]), None, None, "Internal Server Error"),
    (dict(records=[4]), None, None, "Internal Server Error"),
    (dict(records=["1"]), None, None, "Internal Server Error"),
    (dict(records=[1], test=TEST.assign(f1=["x", 0.2, 0.3])), None, None, "Internal Server Error"),
    (dict(records=[2], test=TEST.drop(columns="f2")), None, None, "Internal Server Error"),
    (dict(records=[1, 2]), 1, ValueError("no tree fits"), "no tree fits"),
    (dict(records=[1, 2]), 0, KeyError("k"), "Internal Server Error"),
    (dict(records=[1, 2]), 1, TypeError("t"), "Internal Server Error"),
])
def test_failure_values(engine, capfd, changes, fail_on, error, expected):
    engine.fail_on, engine.error = fail_on, error
    records = changes.pop("records")
    assert lumo.get_explainable_ai(request(records, **changes)) == expected
    assert "Error" in capfd.readouterr().err


def test_a_missing_snapshot_fails_before_any_work(engine, capfd):
    body = request([1])
    del body["g"]
    assert lumo.get_explainable_ai(body) == "Internal Server Error"
    assert engine.random_train == [] and engine.calls == []


def test_test_data_without_outcome_fails_at_the_first_record(engine):
    assert lumo.get_explainable_ai(request([1], test=TEST.drop(columns="y"))) == "Internal Server Error"
    assert engine.pdf and not engine.calls


def test_no_records_is_a_failed_request(engine):
    # an empty test matrix cannot take the shape (0, -1)
    assert lumo.get_explainable_ai(request([])) == "Internal Server Error"
    assert engine.random_train == []


def test_existing_sample_sets_are_kept(engine):
    extra = {"rec": [1], "g": snapshot(), "N1_data": "mine", "test_pt_pred": None}
    point = np.array([[0.1, 10.0]])
    answer = lumo.get_explanation_bulk(TRAIN, "y", "classification", point, TEST.iloc[[0]], TEST, extra)
    assert engine.pdf == [] and engine.calls[0]["extra"]["N1_data"] == "mine"
    assert answer[0]["record_number"] == 1
    assert extra["scaler"] is None


@pytest.mark.parametrize("overrides, t_data_is_train", [
    ({}, True),
    ({"ONLY_PERTURBED_POINTS": True}, False),
    ({"ONLY_PERTURBED_POINTS": True, "LIME_FOR_REGR": True}, True),
])
def test_training_data_for_the_driver(engine, overrides, t_data_is_train):
    body = request([1])
    body["g"].update(overrides)
    lumo.get_explainable_ai(body)
    assert (engine.calls[0]["t_data"] is TRAIN) is t_data_is_train


@pytest.mark.parametrize("overrides, mode, builds", [
    ({}, "classification", True),
    ({"MULTINOMIAL_HISTOGRAM": False, "LIME_FOR_CLASSIF": True}, "classification", False),
    ({"MULTINOMIAL_HISTOGRAM": False, "LIME_FOR_CLASSIF": True}, "regression", True),
    ({"MULTINOMIAL_HISTOGRAM": False, "LIME_FOR_CLASSIF": True, "LUMO_ENHANCE_PERFORMANCE": True},
     "classification", True),
])
def test_when_sample_sets_are_built(engine, overrides, mode, builds):
    body = request([1], criterion=mode)
    body["g"].update(overrides)
    lumo.get_explainable_ai(body)
    assert bool(engine.pdf) is builds
