"""Requests explain the model, not the training file: the sample sets carry the model's labels whatever the
training outcome holds, and a model with one answer is refused."""
import numpy as np
import pandas as pd
import pytest
from sklearn.dummy import DummyClassifier, DummyRegressor
from sklearn.tree import DecisionTreeClassifier

from quarvo_xai import qv_explain
from snapshot_support import dump
from clause_support import false_clauses

NAMES = ["x0", "x1", "x2", "x3"]
FAILED = {"success": False, "message": "Explanation of the prediction point cannot be fetched."}


def features():
    # independent features: only the one the model reads can carry its decision
    return pd.DataFrame(np.random.RandomState(0).uniform(0, 10, (3000, 4)), columns=NAMES)


def stump(X, y):
    return DecisionTreeClassifier(max_depth=1, random_state=0).fit(X, y)


def with_odd_row(y, row=7):
    y = np.array(y)
    y[row] = 2  # one training row of a class the model never gives
    return y


def case_extra_class(X):
    # row 1 of the training rows has a class of its own in the file only: sets labelled with the recorded
    # outcomes would hold it, and trees that tell that one row apart would split on x3 and give it a large
    # importance; the model's labels hold two classes, split on x0 alone
    rule = (X.x0 > 5).astype(int).to_numpy()
    return with_odd_row(rule, row=1), stump(X, rule)


def case_another_rule(X):
    return with_odd_row((X.x2 > 5).astype(int)), stump(X, (X.x0 > 5).astype(int))


def case_two_of_three(X):
    thirds = np.digitize(X.x0, [10 / 3, 20 / 3])
    return thirds, stump(X, thirds)


def case_control(X):
    model = stump(X, (X.x0 > 5).astype(int))
    return model.predict(X), model


def case_constant_classifier(X):
    y = (X.x0 > 5).astype(int)
    return y, DummyClassifier(strategy="most_frequent").fit(X, y)


def case_constant_regressor(X):
    return X.x0.to_numpy(), DummyRegressor(strategy="constant", constant=4.5).fit(X, X.x0)


def request(tmp_path, make, mode="classification"):
    X = features()
    y, model = make(X)
    X.assign(label=y).to_csv(tmp_path / "train.csv", index=False)
    test = X.iloc[:3].assign(label=model.predict(X.iloc[:3]))
    test.to_csv(tmp_path / "test.csv", index=False)
    reply = qv_explain(None, mode, "label", str(tmp_path / "train.csv"), str(tmp_path / "test.csv"),
                       dump(tmp_path / "model.pkl", model), {"record_number": "1-3"})
    return test, reply


@pytest.mark.parametrize("make", [case_extra_class, case_another_rule, case_two_of_three, case_control],
                         ids=lambda f: f.__name__[5:])
def test_the_explanation_reads_only_what_the_model_reads(tmp_path, narrow, make):
    test, reply = request(tmp_path, make)
    assert reply["success"] is True, reply
    for answer, (_, record), label in zip(reply["explanations"], test.iterrows(), test["label"]):
        importance = answer["local_importance"]
        assert next(iter(importance)) == "x0", importance
        assert all(importance[name] <= 1e-4 for name in NAMES[1:]), importance
        assert false_clauses(answer["explanation"], record) == [], answer["explanation"]
        assert answer["prediction"] == str(label).encode()


@pytest.mark.parametrize("make, mode, cause", [
    (case_constant_classifier, "classification",
     "ValueError: The model gives every training row and every sampled point the class 0 (outcome column "
     "'label'): there is no decision to explain."),
    (case_constant_regressor, "regression",
     "ValueError: The model predicts one value (4.5) for every training row and every sampled point: there is "
     "no decision to explain."),
], ids=["classifier", "regressor"])
def test_a_model_of_one_answer_is_refused(tmp_path, narrow, capfd, make, mode, cause):
    _, reply = request(tmp_path, make, mode)
    assert reply == FAILED
    assert cause in capfd.readouterr().err
