"""Model loading and the predictions of the pickled model."""
import os
import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.datasets import load_diabetes, load_iris
from sklearn.ensemble import RandomForestClassifier
from sklearn.preprocessing import StandardScaler
from sklearn.tree import DecisionTreeRegressor

from quarvo_xai import lumo_utils_explain as lue


def dump(path, obj):
    with open(path, "wb") as f:
        pickle.dump(obj, f)
    return str(path)


def rng_state():
    state = np.random.get_state()
    return state[1].tobytes(), state[2]


def seed42_state():
    saved = np.random.get_state()
    np.random.seed(42)
    state = rng_state()
    np.random.set_state(saved)
    return state


@pytest.fixture(scope="module")
def iris():
    X, y = load_iris(return_X_y=True, as_frame=True)
    scaler = StandardScaler().fit(X)
    model = RandomForestClassifier(n_estimators=5, random_state=0, n_jobs=1)
    model.fit(pd.DataFrame(scaler.transform(X), columns=X.columns), y)
    points = X.iloc[::10].reset_index(drop=True)
    return model, scaler, points


@pytest.fixture(scope="module")
def diabetes():
    X, y = load_diabetes(return_X_y=True, as_frame=True)
    model = DecisionTreeRegressor(max_depth=4, random_state=0).fit(X, y)
    return model, X.iloc[:15].reset_index(drop=True)


def request(tmp_path, model, scaler=None):
    """The model_data and extra_info of a request, as the request API builds them."""
    model_data = {"scaler": None if scaler is None else dump(tmp_path / "scaler.pkl", scaler)}
    extra_info = {"g": {"MODEL_PATH": "model_path"}, "model_path": dump(tmp_path / "model.pkl", model)}
    return model_data, extra_info


class Recorder:
    """A model that records every table it is asked to predict, and labels by a fixed rule."""

    def __init__(self, labels=None, proba=None, agree_counts=None, population=40):
        self.seen = []
        self.labels = labels
        self.proba = proba
        self.agree_counts = agree_counts  # per row: how many generated points get the row's label
        self.population = population

    def predict_proba(self, X):
        self.seen.append(X)
        return np.array(self.proba, dtype=float)

    def predict(self, X):
        self.seen.append(X)
        if len(X) == len(self.labels):
            return np.array(self.labels)
        # generated points: blocks of `population` per row, in row order
        out = []
        for i in range(len(X) // self.population):
            k = self.agree_counts[i]
            out += [self.labels[i]] * k + ["other"] * (self.population - k)
        return np.array(out)


# --- get_model_dictionary ----------------------------------------------------------------------


def test_get_model_dictionary_loads_anew_on_every_call(tmp_path):
    path = dump(tmp_path / "obj.pkl", {"a": [1, 2]})
    first, second = lue.get_model_dictionary(path), lue.get_model_dictionary(model_path=path)
    assert first == second == {"a": [1, 2]}
    assert first is not second


def test_get_model_dictionary_errors(tmp_path):
    missing = tmp_path / "missing.pkl"
    with pytest.raises(FileNotFoundError):
        lue.get_model_dictionary(str(missing))
    assert not missing.exists()
    bad = tmp_path / "bad.pkl"
    bad.write_bytes(b"not a pickle")
    with pytest.raises(pickle.UnpicklingError):
        lue.get_model_dictionary(str(bad))
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'model_path'"):
        lue.get_model_dictionary()


# --- predict_results_from_service ----------------------------------------------------------------


@pytest.mark.parametrize("with_scaler", [False, True])
@pytest.mark.parametrize("with_outcome", [False, True])
def test_service_labels_classifier(tmp_path, iris, with_scaler, with_outcome):
    model, scaler, points = iris
    model_data, extra_info = request(tmp_path, model, scaler if with_scaler else None)
    table = points.assign(target=7) if with_outcome else points
    before = table.copy()
    state = rng_state()
    labels = lue.predict_results_from_service(table, "target", model_data, extra_info)
    model_input = scaler.transform(points) if with_scaler else points.to_numpy()
    expected = model.predict(pd.DataFrame(model_input, columns=points.columns))
    assert isinstance(labels, np.ndarray)
    np.testing.assert_array_equal(labels, expected)
    assert rng_state() == state
    pd.testing.assert_frame_equal(table, before)
    assert model_data["scaler"] is None or os.path.exists(model_data["scaler"])


def test_service_regressor_returns_its_own_predictions(tmp_path, diabetes):
    model, points = diabetes
    model_data, extra_info = request(tmp_path, model)
    out = lue.predict_results_from_service(points, "target", model_data, extra_info)
    assert out.dtype == np.float64
    np.testing.assert_array_equal(out, model.predict(points))


def test_service_probabilities_reseed(tmp_path, iris):
    model, scaler, points = iris
    model_data, extra_info = request(tmp_path, model, scaler)
    out = lue.predict_results_from_service(points, "target", model_data, extra_info, proba=True)
    np.testing.assert_array_equal(out, model.predict_proba(pd.DataFrame(scaler.transform(points),
                                                                         columns=points.columns)))
    assert rng_state() == seed42_state()


@pytest.mark.parametrize("broken", ["no g", "no model path", "no scaler key"])
def test_service_missing_keys(tmp_path, iris, broken):
    model, _, points = iris
    model_data, extra_info = request(tmp_path, model)
    if broken == "no g":
        del extra_info["g"]
    elif broken == "no model path":
        extra_info["g"] = {}
    else:
        del model_data["scaler"]
    with pytest.raises(KeyError):
        lue.predict_results_from_service(points, "target", model_data, extra_info)


@pytest.mark.parametrize("entry", ["model", "scaler"])
@pytest.mark.parametrize("content, error", [(None, FileNotFoundError), (b"garbage", pickle.UnpicklingError)])
def test_service_unreadable_model_or_scaler(tmp_path, iris, entry, content, error):
    model, scaler, points = iris
    model_data, extra_info = request(tmp_path, model, scaler)
    broken = tmp_path / "broken.pkl"
    if content is not None:
        broken.write_bytes(content)
    if entry == "model":
        extra_info["model_path"] = str(broken)
    else:
        model_data["scaler"] = str(broken)
    with pytest.raises(error):
        lue.predict_results_from_service(points, "target", model_data, extra_info)


# --- predict_sklearn ----------------------------------------------------------------------------


@pytest.mark.parametrize("with_scaler", [False, True])
def test_model_sees_scaled_table_without_outcome(tmp_path, iris, with_scaler):
    _, scaler, points = iris
    model = Recorder(labels=list(range(len(points))))
    scaler_path = dump(tmp_path / "s.pkl", scaler) if with_scaler else None
    predicted, prob = lue.predict_sklearn(points.assign(target=1), model, "target", scaler_path)
    assert prob is None
    np.testing.assert_array_equal(predicted, np.arange(len(points)))
    (seen,) = model.seen
    assert list(seen.columns) == list(points.columns)
    np.testing.assert_array_equal(seen.to_numpy(), scaler.transform(points) if with_scaler else points.to_numpy())


def test_regression_branch_gives_python_floats(diabetes):
    model, points = diabetes
    predicted, prob = lue.predict_sklearn(points, model, "target", None, is_classification=False)
    assert prob is None
    assert isinstance(predicted, list) and all(type(v) is float for v in predicted)
    assert predicted == model.predict(points).tolist()


@pytest.mark.parametrize("std_dev, threshold", [(None, 0.07), (0.08, 0.07)])
def test_probabilities_gate_closed(iris, std_dev, threshold):
    model, _, points = iris
    predicted, prob = lue.predict_sklearn(points, model, "target", None, proba=True, std_dev=std_dev,
                                          deviation_threshold=threshold)
    np.testing.assert_array_equal(prob, model.predict_proba(points))
    np.testing.assert_array_equal(predicted, model.predict(points))
    assert rng_state() == seed42_state()


def one_feature_rows(values):
    return pd.DataFrame({"x": values}), pd.DataFrame({0: {"x": 0.0}, 1: {"x": 10.0}})


def test_rescoring_scores_by_agreeing_share():
    agree = [40, 30, 20, 10, 0, 35, 25]
    table, stat_df = one_feature_rows([5.0] * len(agree))
    model = Recorder(labels=["a"] * len(agree), proba=[[0.9, 0.1]] * len(agree), agree_counts=agree)
    predicted, prob = lue.predict_sklearn(table, model, "target", None, proba=True, std_dev=0.07,
                                          stat_df=stat_df, cat_types={})
    scores = [1.0, 0.75, 0.5, 0.75, 1.0, 0.88, 0.62]
    np.testing.assert_array_equal(prob, [[s, 1 - s] for s in scores])


def test_rescoring_three_classes_and_ties_go_to_the_first_class():
    table, stat_df = one_feature_rows([5.0, 5.0])
    model = Recorder(labels=["a", "b"], proba=[[0.2, 0.4, 0.4], [0.3, 0.3, 0.3]], agree_counts=[35, 40])
    _, prob = lue.predict_sklearn(table, model, "target", None, proba=True, std_dev=0.0, stat_df=stat_df,
                                  cat_types={})
    rest = (1 - 0.88) / 2
    np.testing.assert_array_equal(prob, [[rest, 0.88, rest], [1.0, 0.0, 0.0]])


def test_rescoring_draws_within_clipped_intervals():
    table, stat_df = one_feature_rows([5.0, 0.5, 9.9])
    model = Recorder(labels=["a"] * 3, proba=[[1.0, 0.0]] * 3, agree_counts=[40] * 3)
    lue.predict_sklearn(table, model, "target", None, proba=True, std_dev=0.01, stat_df=stat_df, cat_types={})
    after_call = rng_state()
    generated = model.seen[-1]["x"].to_numpy().reshape(3, 40)
    r = 0.17 * 10.0
    np.random.seed(42)
    expected = [np.random.uniform(lo, hi, 40) for lo, hi in [(5 - r, 5 + r), (0.0, 0.5 + r), (9.9 - r, 10.0)]]
    np.testing.assert_array_equal(generated, expected)
    assert rng_state() == after_call


def test_rescoring_key_column_uses_own_bounds_and_rounds_away_from_its_value(tmp_path):
    columns = ["k", "k_1", "k_2", "k_3", "x"]
    table = pd.DataFrame([[2.0, 0.0, 1.0, 0.0, 5.0]], columns=columns)
    stat_df = pd.DataFrame({0: dict.fromkeys(columns, 0.0), 1: {"k": 4.0, "k_1": 1.0, "k_2": 1.0, "k_3": 1.0, "x": 10.0}})
    model = Recorder(labels=["a"], proba=[[1.0, 0.0]], agree_counts=[40])
    lue.predict_sklearn(table, model, "target", None, proba=True, std_dev=0.01, stat_df=stat_df,
                        cat_types={"k": ["1", "2", "3"]})
    generated = model.seen[-1]
    assert list(generated.columns) == columns
    np.random.seed(42)
    drawn_k = np.random.uniform(2 - 0.17 * 4.0, 2 + 0.17 * 4.0, 40)
    drawn_x = np.random.uniform(5 - 0.17 * 10.0, 5 + 0.17 * 10.0, 40)
    whole = np.where(drawn_k < 2, np.floor(drawn_k), np.ceil(drawn_k))
    for value in (1, 2, 3):
        np.testing.assert_array_equal(generated["k_%d" % value].astype(int), (whole == value).astype(int))
    # the key column itself was expanded into one-hot columns, so the model sees it as 0
    assert (generated["k"] == 0).all()
    np.testing.assert_array_equal(generated["x"], drawn_x)


def test_rescoring_with_scaler_generates_in_original_units(tmp_path, iris):
    _, scaler, points = iris
    table = points.iloc[:2]
    stat_df = pd.DataFrame({0: points.min(), 1: points.max()})
    model = Recorder(labels=["a", "b"], proba=[[1.0, 0.0]] * 2, agree_counts=[40, 40])
    scaled = pd.DataFrame(scaler.transform(table), columns=table.columns)
    lue.predict_sklearn(table, model, "target", dump(tmp_path / "s.pkl", scaler), proba=True, std_dev=0.0,
                        stat_df=stat_df, cat_types={})
    np.testing.assert_array_equal(model.seen[0], scaled)
    original = scaler.inverse_transform(model.seen[-1])
    lo, hi = stat_df[0].to_numpy(), stat_df[1].to_numpy()
    assert ((original >= lo - 1e-9) & (original <= hi + 1e-9)).all()


@pytest.mark.parametrize("case, error", [("missing bound", KeyError), ("one class", ZeroDivisionError),
                                         ("no cat_types", AttributeError), ("short probabilities", IndexError)])
def test_rescoring_failures(case, error):
    rows = 2 if case == "short probabilities" else 1
    table, stat_df = one_feature_rows([5.0] * rows)
    proba = [[1.0]] if case == "one class" else [[0.5, 0.5]]  # one probability row for every table
    if case == "missing bound":
        stat_df = stat_df.rename(index={"x": "y"})
    cat_types = None if case == "no cat_types" else {}
    model = Recorder(labels=["a"] * rows, proba=proba, agree_counts=[40] * rows)
    with pytest.raises(error):
        lue.predict_sklearn(table, model, "target", None, proba=True, std_dev=0.0, stat_df=stat_df,
                            cat_types=cat_types)


@pytest.mark.parametrize("population, error, message", [
    (40.0, TypeError, "expected a sequence of integers or a single integer, got '40.0'"),
    (True, TypeError, "expected a sequence of integers or a single integer, got 'True'"),
    ("40", TypeError, "'str' object cannot be interpreted as an integer"),
    (None, TypeError, "'NoneType' object cannot be interpreted as an integer"),
    (0, ZeroDivisionError, "division by zero"),
])
def test_rescoring_needs_a_whole_positive_population(population, error, message):
    table, stat_df = one_feature_rows([5.0])
    model = Recorder(labels=["a"], proba=[[0.5, 0.5]], agree_counts=[0])
    with pytest.raises(error, match=message):
        lue.predict_sklearn(table, model, "target", None, proba=True, std_dev=0.0, stat_df=stat_df,
                            cat_types={}, sampled_population=population)


@pytest.mark.parametrize("low, high", [(None, 10.0), ("0", "10"), (0.0, "10")])
def test_rescoring_bounds_that_are_no_numbers_fail_as_their_span_does(low, high):
    table, _ = one_feature_rows([5.0])
    stat_df = pd.DataFrame({0: pd.Series({"x": low}, dtype=object), 1: pd.Series({"x": high}, dtype=object)})
    model = Recorder(labels=["a"], proba=[[0.5, 0.5]], agree_counts=[40])
    with pytest.raises(TypeError, match="unsupported operand type"):
        lue.predict_sklearn(table, model, "target", None, proba=True, std_dev=0.0, stat_df=stat_df, cat_types={})


def test_rescoring_repeats():
    table, stat_df = one_feature_rows([2.0, 8.0])
    results = []
    for _ in range(2):
        model = Recorder(labels=["a", "a"], proba=[[0.6, 0.4]] * 2, agree_counts=[12, 33])
        results.append(lue.predict_sklearn(table, model, "target", None, proba=True, std_dev=0.0,
                                           stat_df=stat_df, cat_types={})[1])
        results.append(model.seen[-1].to_numpy())
    np.testing.assert_array_equal(results[0], results[2])
    np.testing.assert_array_equal(results[1], results[3])
