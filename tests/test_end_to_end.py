"""Whole requests through the public call and the engine entry, on models fitted on scikit-learn's data sets.

The proportion grid is narrowed to three steps (0.10 to 0.12) to keep each record near a second.
"""
import os
import pickle
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest
from sklearn.datasets import load_breast_cancer, load_diabetes, load_wine
from sklearn.ensemble import RandomForestClassifier, RandomForestRegressor
from sklearn.preprocessing import StandardScaler

from quarvo_xai import lumo, quarvo, qv_explain
from snapshot_support import NARROW, Narrowed

OUT = "target"
KEYS = ["record_number", "prediction", "explanation", "explainability_score", "local_importance"]


def write_case(folder, name, dataset, model_class, rows=6):
    names = list(dataset.feature_names)
    raw = pd.DataFrame(dataset.data, columns=names)
    scaler = StandardScaler().fit(raw)
    scaled = pd.DataFrame(scaler.transform(raw), columns=names)
    model = model_class(n_estimators=10, random_state=0, n_jobs=1).fit(scaled, dataset.target)
    paths = {k: os.path.join(folder, "%s_%s" % (name, k)) for k in ("train.csv", "test.csv", "model.pkl",
                                                                   "scaler.pkl")}
    raw.assign(**{OUT: dataset.target}).to_csv(paths["train.csv"], index=False)
    test = raw.iloc[:rows].assign(**{OUT: model.predict(scaled.iloc[:rows])})
    test.to_csv(paths["test.csv"], index=False)
    for key, obj in (("model.pkl", model), ("scaler.pkl", scaler)):
        with open(paths[key], "wb") as fh:
            pickle.dump(obj, fh)
    paths["test"] = test
    return paths


@pytest.fixture(scope="module")
def cases(tmp_path_factory):
    folder = str(tmp_path_factory.mktemp("requests"))
    return {
        "binary": (write_case(folder, "cancer", load_breast_cancer(), RandomForestClassifier), "classification"),
        "three classes": (write_case(folder, "wine", load_wine(), RandomForestClassifier), "classification"),
        "regression": (write_case(folder, "diabetes", load_diabetes(), RandomForestRegressor), "regression"),
    }


def explain(case, records):
    paths, mode = case
    return qv_explain(None, mode, OUT, paths["train.csv"], paths["test.csv"], paths["model.pkl"],
                      {"record_number": records, "scaler": paths["scaler.pkl"]})


@pytest.mark.parametrize("name", ["binary", "three classes", "regression"])
def test_request_end_to_end(cases, narrow, name):
    reply = explain(cases[name], "3,1,3")
    assert list(reply) == ["success", "message", "explanations"], reply
    answers = reply["explanations"]
    assert [a["record_number"] for a in answers] == [3, 1, 3]
    assert all(list(a) == KEYS for a in answers)
    assert answers[0] == answers[2]  # a repeated record is explained again, from the same seeds
    test = cases[name][0]["test"]
    for a in answers:
        expected = test[OUT].iloc[a["record_number"] - 1]
        if cases[name][1] == "classification":
            assert a["prediction"] == str(expected).encode()
        else:
            assert a["prediction"] == round(float(expected), 2)
        assert isinstance(a["explanation"], str) and a["explanation"]
        assert a["explainability_score"].endswith("%")
        assert 0 < len(a["local_importance"]) <= 5
    assert explain(cases[name], "3,1,3") == reply


def test_parquet_files_answer_as_text_files(cases, narrow, tmp_path):
    # reading parquet needs a pyarrow that imports with the installed numpy
    paths, mode = cases["binary"]
    train, test = str(tmp_path / "train.parquet"), str(tmp_path / "test.parquet")
    # the frames as the text files read, so that both requests see the same numbers
    pd.read_csv(paths["train.csv"]).to_parquet(train, index=False)
    pd.read_csv(paths["test.csv"]).to_parquet(test, index=False)
    reply = qv_explain(None, mode, OUT, train, test, paths["model.pkl"],
                       {"record_number": "2", "scaler": paths["scaler.pkl"]})
    assert reply["success"] is True, reply
    assert reply == explain(cases["binary"], "2")


def test_confidence_column_is_passed_back_last(cases):
    paths, mode = cases["regression"]
    test = paths["test"].assign(**{"Confidence Score": np.linspace(0.9, 0.4, 6)})
    g = Narrowed(quarvo.g, NARROW)
    snapshot = {k: getattr(g, k) for k in dir(g)
                if not k.startswith("__") and type(getattr(g, k)) in (bool, int, str, bytes, float)}
    body = {"train_data": pd.read_csv(paths["train.csv"]), "test_data": test, "outcome": OUT,
            "criterion": mode, "scaler": paths["scaler.pkl"], "model": paths["model.pkl"], "record_numbers": [5],
            "g": snapshot}
    (answer,) = lumo.get_explainable_ai(body)
    assert list(answer) == KEYS + ["confidence_score"]
    assert answer["confidence_score"] == test["Confidence Score"].iloc[4]


def test_same_reply_from_two_processes(cases, tmp_path):
    paths, mode = cases["binary"]
    script = textwrap.dedent("""
        import sys
        sys.path.insert(0, sys.argv.pop(1))
        from quarvo_xai import quarvo, qv_explain
        from snapshot_support import Narrowed
        quarvo.g = Narrowed(quarvo.g)
        a = sys.argv[1:]
        print(repr(qv_explain(None, a[0], "target", a[1], a[2], a[3], {"record_number": "2", "scaler": a[4]})))
        """)
    args = [sys.executable, "-c", script, os.path.dirname(os.path.abspath(__file__)), mode, paths["train.csv"], paths["test.csv"], paths["model.pkl"],
            paths["scaler.pkl"]]
    env = dict(os.environ, PYTHONHASHSEED="random")
    outs = [subprocess.run(args, capture_output=True, text=True, env=env, timeout=600) for _ in range(2)]
    assert outs[0].returncode == 0, outs[0].stderr
    assert "'success': True" in outs[0].stdout
    assert outs[0].stdout == outs[1].stdout
