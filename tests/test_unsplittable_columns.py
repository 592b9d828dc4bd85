"""Columns that the explanation trees cannot split: they see values as float32 and split only at gaps above
1e-7, so a large offset with a small spread (1e9 + N(0, 3), epoch seconds) or a tiny spread (N(0, 1e-8)) is
one value to them. A request whose model depends on such a column is refused with a cause that names the
column and what to do; a model that ignores it, and every ordinary column, is explained."""
import re

import numpy as np
import pandas as pd
import pytest
from sklearn.compose import ColumnTransformer
from sklearn.datasets import load_breast_cancer, load_diabetes, load_iris, load_wine
from sklearn.linear_model import LinearRegression, LogisticRegression
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

from clause_support import clause_names, false_clauses
from quarvo_xai import lumo_main, qv_explain
from snapshot_support import dump, snapshot

OUT = "target"
FAILURE = {"success": False, "message": "Explanation of the prediction point cannot be fetched."}
WHAT_TO_DO = ("which the explanation trees cannot split", "Name a StandardScaler fitted on the training features",
              "name its scaler as the scaler and its last step as the model",
              "A model fitted on the raw values would then be handed scaled ones: refit it on the features scaled by "
              "that StandardScaler.")

# Columns the trees cannot split, each drawn from a generator of its own for a table of `n` rows.
UNSPLITTABLE = {
    "big": lambda rs, n: 1e9 + rs.normal(0, 3, n),
    "tiny": lambda rs, n: rs.normal(0, 1e-8, n),
    "epoch": lambda rs, n: 1.7e9 + rs.randint(-50, 51, n).astype(float),  # whole seconds within 100 s
}


def table(*odd, n=300, seed=0):
    """The columns `odd` and an ordinary column "unit" = N(0, 1)."""
    rs = np.random.RandomState(seed)
    columns = {name: UNSPLITTABLE[name](rs, n) for name in odd}
    columns["unit"] = rs.normal(0, 1, n)
    return pd.DataFrame(columns)


def standardised(column):
    return (column - column.mean()) / column.std()


def outcome_of(frame, mode, columns):
    """An outcome led by `columns` (standardised), with a little of "unit" in it."""
    lead = sum(standardised(frame[c]) for c in columns)
    return (lead - 0.3 * frame["unit"] > 0).astype(int) if mode == "classification" else 3 * lead + frame["unit"]


def estimator(mode):
    return LogisticRegression() if mode == "classification" else LinearRegression()


def explain(folder, frame, y, model, mode, scaler=None, records="1-2"):
    """A request on the first records of `frame`, their predictions made by `model` (which gets the features
    scaled by `scaler` when one is given)."""
    features = frame if scaler is None else pd.DataFrame(scaler.transform(frame), columns=frame.columns)
    frame.assign(**{OUT: y}).to_csv(folder / "train.csv", index=False)
    test = frame.iloc[:2].assign(**{OUT: model.predict(features.iloc[:2])})
    test.to_csv(folder / "test.csv", index=False)
    options = {"record_number": records}
    if scaler is not None:
        options["scaler"] = dump(folder / "scaler.pkl", scaler)
    reply = qv_explain(None, mode, OUT, str(folder / "train.csv"), str(folder / "test.csv"),
                       dump(folder / "model.pkl", model), options)
    return test, reply


def assert_answers(reply, test):
    """Success, one answer per record, and every clause holds; returns the answers."""
    assert reply["success"] is True, reply
    answers = reply["explanations"]
    assert [a["record_number"] for a in answers] == [1, 2]
    for answer, (_, record) in zip(answers, test.iterrows()):
        assert false_clauses(answer["explanation"], record) == [], answer["explanation"]
    return answers


# --- a model that depends on an unsplittable column is refused ---------------------------------------------

REFUSED = [
    (("big",), "classification"),
    (("tiny",), "classification"),
    (("epoch",), "classification"),
    (("big",), "regression"),
    (("epoch",), "regression"),
    (("big", "tiny"), "classification"),
]


@pytest.mark.parametrize("odd, mode", REFUSED)
def test_model_that_depends_on_an_unsplittable_column_is_refused(tmp_path, narrow, capfd, odd, mode):
    frame = table(*odd)
    y = outcome_of(frame, mode, odd)
    model = make_pipeline(StandardScaler(), estimator(mode)).fit(frame, y)  # scales inside: no scaler named
    _, reply = explain(tmp_path, frame, y, model, mode)
    assert reply == FAILURE
    err = capfd.readouterr().err
    cause = re.search(r"ValueError: The model depends on the columns? (.*)", err)
    assert cause, err
    assert re.findall(r"'(\w+)' \(\d+ distinct sampled values, \d+ groups? the trees can tell apart\)",
                      cause[1]) == list(odd)
    for words in WHAT_TO_DO:
        assert words in cause[1]


@pytest.mark.parametrize("odd, mode", REFUSED)
def test_naming_the_pipelines_scaler_explains_the_column(tmp_path, narrow, odd, mode):
    """What the cause says to do: the pipeline's scaler named as the scaler, its last step as the model."""
    frame = table(*odd)
    y = outcome_of(frame, mode, odd)
    pipeline = make_pipeline(StandardScaler(), estimator(mode)).fit(frame, y)
    test, reply = explain(tmp_path, frame, y, pipeline[-1], mode, scaler=pipeline[0])
    for answer in assert_answers(reply, test):
        assert sum(answer["local_importance"].get(name, 0) for name in odd) > 0.5, answer


def test_a_named_scaler_that_leaves_the_column_unsplittable_is_named_in_the_cause(tmp_path, narrow, capfd):
    # a scaler that does not centre leaves 1e9 +- 3 at about 3e8 +- 1: the cause asks for one that centres
    from model_support import ThresholdModel

    frame = table("big")
    scaler = StandardScaler(with_mean=False).fit(frame)
    model = ThresholdModel(0, 1e9 / scaler.scale_[0])  # reads "big" alone, as the scaler hands it over
    y = model.predict(scaler.transform(frame))
    _, reply = explain(tmp_path, frame, y, model, "classification", scaler=scaler)
    assert reply == FAILURE
    err = capfd.readouterr().err
    assert "The scaler named leaves it so: name a StandardScaler that centres and scales" in err, err[-2000:]
    assert "as the scaler (options" not in err


def test_sample_sets_built_outside_a_request_are_refused_too(tmp_path):
    """get_pdf_data, as a caller who spreads records over processes builds the request context."""
    frame = table("big")
    y = outcome_of(frame, "classification", ["big"])
    model = make_pipeline(StandardScaler(), LogisticRegression()).fit(frame, y)
    features, g, train = list(frame.columns), snapshot(), frame.assign(**{OUT: y})
    extra_info = {"_RULE_LIME_": {"columns": list(features)}, "features_selected": features, "scaler": None,
                  "model_path": dump(tmp_path / "model.pkl", model), "g": g}
    np.random.seed(g["DEBUG_SEED_PERTURBATION"])
    model_data = {"scaler": None, "random_train_data": lumo_main.get_random_train_data(train, OUT, extra_info)}
    extra_info["model_data"] = model_data
    with pytest.raises(ValueError, match=r"column 'big' \(.*which the explanation trees cannot split"):
        lumo_main.get_pdf_data(lumo_main.DotDict(g), "classification", train, OUT,
                               {"training_data_propotion": 0.67}, model_data, extra_info)
    assert "N1_data" not in extra_info


# --- a model that ignores the unsplittable column is explained --------------------------------------------

MODELS_OF_UNIT = {
    "reads unit alone": lambda mode: make_pipeline(ColumnTransformer([("unit", StandardScaler(), ["unit"])]),
                                                   estimator(mode)),  # every other column dropped
    "weighs every column": lambda mode: make_pipeline(StandardScaler(), estimator(mode)),  # chance weights
}


@pytest.mark.parametrize("odd", [("big",), ("tiny",), ("epoch",), ("big", "tiny", "epoch")])
@pytest.mark.parametrize("mode", ["classification", "regression"])
@pytest.mark.parametrize("kind", list(MODELS_OF_UNIT))
def test_model_that_ignores_the_unsplittable_column_is_explained(tmp_path, narrow, capfd, odd, mode, kind):
    """An outcome made of "unit" alone: a model fitted to it reads the other columns not at all, or with the
    small weights that chance gives them."""
    frame = table(*odd)
    y = outcome_of(frame, mode, [])
    model = MODELS_OF_UNIT[kind](mode).fit(frame, y)
    test, reply = explain(tmp_path, frame, y, model, mode)
    for answer in assert_answers(reply, test):
        assert "unit" in clause_names(answer["explanation"])
    assert "Traceback" not in capfd.readouterr().err


# --- ordinary columns are never taken for unsplittable ones -----------------------------------------------

class Parity:
    """A model whose answer flips with every column: the parity of how many of a row's values lie above their
    column's median. Permuting any one column changes about half of its answers, so a column taken for an
    unsplittable one would fail the request."""

    def __init__(self, mode):
        self.mode = mode

    def fit(self, X):
        self.medians_ = np.median(np.asarray(X, dtype=float), axis=0)
        return self

    def predict(self, X):
        parity = (np.asarray(X, dtype=float) > self.medians_).sum(axis=1) % 2
        return parity if self.mode == "classification" else parity.astype(float)


def dataset(loader):
    data = loader()
    return pd.DataFrame(data.data, columns=["c%d" % i for i in range(data.data.shape[1])])


def hand_made(n=300, seed=3):
    rs = np.random.RandomState(seed)
    return pd.DataFrame({"colour": rs.randint(1, 6, n).astype(float),  # integer-coded categories
                         "flag": rs.randint(0, 2, n).astype(float),  # two-valued
                         "level": np.full(n, 5.0),  # constant
                         "huge": 1e12 + rs.normal(0, 1e9, n),  # about 1e12, varying by 1e9
                         "unit": rs.normal(0, 1, n)})


ORDINARY = {
    "breast cancer": (lambda: dataset(load_breast_cancer), "classification"),
    "wine": (lambda: dataset(load_wine), "classification"),
    "iris": (lambda: dataset(load_iris), "classification"),
    "diabetes": (lambda: dataset(load_diabetes), "regression"),
    "categories, two values, constant, 1e12": (hand_made, "classification"),
}


@pytest.mark.parametrize("scaled", [False, True], ids=["raw", "scaled"])
@pytest.mark.parametrize("case", list(ORDINARY))
def test_ordinary_columns_are_explained(tmp_path, narrow, case, scaled):
    make, mode = ORDINARY[case]
    frame = make()
    scaler = StandardScaler().fit(frame) if scaled else None
    seen = frame if scaler is None else pd.DataFrame(scaler.transform(frame), columns=frame.columns)
    model = Parity(mode).fit(seen)
    y = model.predict(seen)
    test, reply = explain(tmp_path, frame, y, model, mode, scaler=scaler)
    assert_answers(reply, test)

