"""Models whose `predict` answers with a column, shape (n, 1), as some boosting libraries' models do: the column
is taken as n labels or values wherever the engine reads the model, so a request answers as for the same model
giving a flat array. A model with several outputs per row is still refused."""
import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.datasets import load_diabetes, load_iris
from sklearn.ensemble import RandomForestClassifier, RandomForestRegressor

from quarvo_xai import lumo_utils_explain as lue
from quarvo_xai import qv_explain

OUT = "target"


class Columns:
    """A fitted model whose predict gives its labels as `width` equal columns of `dtype` (module level, so that
    it pickles)."""

    def __init__(self, model, dtype, width=1):
        self.model, self.dtype, self.width = model, dtype, width

    def predict(self, X):
        column = np.asarray(self.model.predict(X), dtype=self.dtype).reshape(-1, 1)
        return np.repeat(column, self.width, axis=1)

    def predict_proba(self, X):
        return self.model.predict_proba(X)


def fitted(kind):
    """A small fitted model, its training frame and the frame of test records with its predictions."""
    if kind == "regression":
        data = load_diabetes()
        model_class, target = RandomForestRegressor, data.target
    else:
        data = load_iris()
        model_class = RandomForestClassifier
        target = data.target if kind == "integer labels" else np.asarray(data.target_names)[data.target]
    names = [n.replace(" ", "_") for n in data.feature_names]
    X = pd.DataFrame(data.data, columns=names)
    model = model_class(n_estimators=8, random_state=0, n_jobs=1).fit(X, target)
    train = X.assign(**{OUT: target})
    test = X.iloc[[0, 60, 120]].assign(**{OUT: model.predict(X.iloc[[0, 60, 120]])})
    return model, train, test


CASES = {  # kind: dtype of the column the wrapper gives
    "text labels": object,
    "integer labels": object,
    "regression": float,
}


@pytest.fixture(scope="module")
def models():
    return {kind: fitted(kind) for kind in CASES}


def request(tmp_path, kind, train, test, model):
    paths = {name: str(tmp_path / name) for name in ("train.csv", "test.csv", "model.pkl")}
    train.to_csv(paths["train.csv"], index=False)
    test.to_csv(paths["test.csv"], index=False)
    with open(paths["model.pkl"], "wb") as fh:
        pickle.dump(model, fh)
    mode = "regression" if kind == "regression" else "classification"
    return qv_explain(None, mode, OUT, paths["train.csv"], paths["test.csv"], paths["model.pkl"],
                      {"record_number": "1,2,3"})


@pytest.mark.parametrize("kind", list(CASES))
def test_column_prediction_answers_as_the_flat_model(models, narrow, tmp_path, capfd, kind):
    model, train, test = models[kind]
    np.random.seed(0)
    column = request(tmp_path, kind, train, test, Columns(model, CASES[kind]))
    assert "Traceback" not in capfd.readouterr().err
    np.random.seed(0)
    flat = request(tmp_path, kind, train, test, model)
    assert flat["success"] is True, flat
    assert column == flat


@pytest.mark.parametrize("kind", list(CASES))
def test_several_outputs_fail_the_request(models, narrow, tmp_path, capfd, kind):
    model, train, test = models[kind]
    reply = request(tmp_path, kind, train, test, Columns(model, CASES[kind], width=2))
    assert reply == {"success": False, "message": "Explanation of the prediction point cannot be fetched."}
    assert "models with several outputs are not supported" in capfd.readouterr().err


# Every branch of the prediction call, on a column answer: labels alone, labels with probabilities (and the
# re-scoring that labels points drawn around each row), and the regression values.
BRANCHES = {
    "labels": dict(),
    "probabilities": dict(proba=True),
    "re-scored probabilities": dict(proba=True, std_dev=0.0, cat_types={}),
    "values": dict(is_classification=False),
}


BRANCH_CASES = [(kind, branch) for kind in ("text labels", "integer labels") for branch in list(BRANCHES)[:3]]
BRANCH_CASES.append(("regression", "values"))


@pytest.mark.parametrize("kind, branch", BRANCH_CASES)
def test_every_branch_reads_a_column_as_one_value_per_row(models, kind, branch):
    model, train, test = models[kind]
    options = dict(BRANCHES[branch])
    if "std_dev" in options:
        features = train.drop(columns=OUT)
        options["stat_df"] = pd.DataFrame({0: features.min(), 1: features.max()})
    predicted, prob = lue.predict_sklearn(test, Columns(model, CASES[kind]), OUT, None, **options)
    flat_predicted, flat_prob = lue.predict_sklearn(test, model, OUT, None, **options)
    if branch == "values":
        assert predicted == flat_predicted and all(type(v) is float for v in predicted)
    else:
        assert np.shape(predicted) == (len(test),)
        assert list(predicted) == list(flat_predicted)
    np.testing.assert_array_equal(prob, flat_prob)
