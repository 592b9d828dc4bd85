"""Sampling around a test record and the perturbed neighbourhood (module lumo_utils_explain)."""
import os

import numpy as np
import pandas as pd
import pytest
from sklearn.preprocessing import StandardScaler

from quarvo_xai import lumo_utils_explain as lue
from snapshot_support import dump, rng_state, snapshot


def set_holder(**overrides):
    lue.g = lue.DotDict(snapshot(**overrides))


@pytest.fixture(scope="module")
def training():
    rs = np.random.RandomState(3)
    X = rs.normal(loc=[1.0, -2.0, 5.0], scale=[1.0, 3.0, 0.5], size=(60, 3))
    y = (X[:, 0] > 1).astype(int)
    return X, y


@pytest.fixture()
def holder():
    saved = lue.g
    yield
    lue.g = saved


# --- generate_samples_around_test ----------------------------------------------------------------


def test_histogram_mode_draws_the_covariance_diagonal(training, holder):
    X, _ = training
    set_holder()
    record, cov = X[0], np.cov(X.T)
    np.random.seed(1)
    points = lue.generate_samples_around_test("classification", record, 50, None, 0.13, X.std(axis=0), X, cov)
    np.random.seed(99)
    again = lue.generate_samples_around_test("classification", record, 50, None, 0.13, X.std(axis=0), X, cov)
    np.random.seed(42)
    expected = np.random.multivariate_normal(record, cov * 0.11 * np.eye(3), 50)
    np.testing.assert_array_equal(points, np.vstack([expected, record]))
    np.testing.assert_array_equal(again, points)


def test_histogram_mode_with_a_scaler(training, tmp_path, holder):
    X, _ = training
    set_holder()
    scaler = StandardScaler().fit(X)
    path = dump(tmp_path / "scaler.pkl", scaler)
    points = lue.generate_samples_around_test("regression", X[2], 10, path, cov_of_train=np.cov(X.T))
    assert points.shape == (11, 3)
    np.testing.assert_allclose(points[-1], scaler.transform(X[2:3])[0], rtol=0, atol=1e-12)


def test_one_feature_spread_is_range_times_variance(holder):
    set_holder()
    variance = np.cov(np.array([1.0, 2.0, 4.0]))
    points = lue.generate_samples_around_test("regression", np.array([3.0]), 20, std_dev=np.array([1.0]),
                                              cov_of_train=variance)
    np.random.seed(42)
    expected = np.random.normal(3.0, 0.11 * variance, 20)
    assert points.shape == (21, 1)
    np.testing.assert_array_equal(points[:, 0], np.append(expected, 3.0))


def test_no_spread_gives_none_without_drawing(training, holder):
    X, _ = training
    set_holder()
    state = rng_state()
    assert lue.generate_samples_around_test("classification", X[0], 10, cov_of_train=np.cov(X.T)) is None
    assert rng_state() == state


@pytest.mark.parametrize("overrides, rows", [
    ({"MULTINOMIAL_HISTOGRAM": False}, 31),
    ({"MULTINOMIAL_HISTOGRAM": False, "ONLY_PERTURBED_POINTS": True, "PERTURBATION_NUM_SAMPLES": 40}, 41),
])
def test_column_by_column(training, holder, overrides, rows):
    X, _ = training
    set_holder(**overrides)
    std = X.std(axis=0)
    points = lue.generate_samples_around_test("classification", X[1], 30, None, 0.2, std, X, None)
    width = 2.8 if overrides.get("ONLY_PERTURBED_POINTS") else 0.2
    np.random.seed(42)
    columns = [np.random.normal(X[1][i], width * std[i], rows - 1) for i in range(3)]
    np.testing.assert_array_equal(points, np.vstack([np.column_stack(columns), X[1]]))


def test_distribution_aware_sampling(training, holder):
    X, _ = training
    set_holder(MULTINOMIAL_HISTOGRAM=False, DISTRIBUTION_AWARE_SAMPLING=True, PERTURBATION_NUM_SAMPLES=25)
    points = lue.generate_samples_around_test("classification", X[0], 5, None, 0.5, X.std(axis=0), X, None)
    assert points.shape == (26, 3)
    edges = np.histogram_bin_edges(X[:, 1], bins="auto")
    midpoints = edges[:-1] + np.diff(edges) / 2
    assert set(points[:-1, 1]) <= set(midpoints)
    # a constant feature: every draw is its value
    np.testing.assert_array_equal(lue.distribution_aware_local_sampling(2.0, np.full(30, 7.0), 6), np.full(6, 7.0))


@pytest.mark.parametrize("alpha", [0.0, 1.0])
def test_distribution_aware_mixture_ends(alpha):
    distribution = np.r_[np.zeros(50), np.full(50, 10.0)]
    values = lue.distribution_aware_local_sampling(0.0, distribution, 400, std_dev=0.01, act_std=1.0, alpha=alpha)
    if alpha == 0.0:  # the training histogram only: both ends drawn
        assert values.min() < 1 and values.max() > 9
    else:  # the local normal around 0 only
        assert values.max() < 1


@pytest.mark.parametrize("threshold, factor", [(0.0, 0.5), (1.5, 0.1)])
def test_split_perturbation(threshold, factor):
    record = np.array([0.1, 0.95, 0.6])
    np.random.seed(5)
    points = lue.generate_samples_around_test_split(record, 4, threshold)
    state = rng_state()
    np.random.seed(5)
    draws = np.array([np.random.random_sample(size=[1])[0] for _ in range(12)]).reshape(4, 3)
    assert rng_state() == state
    up = record + factor * draws
    np.testing.assert_array_equal(points, np.where(up >= 1, record - factor * draws, up))


# --- get_perturbed_points ------------------------------------------------------------------------


class Model:
    """Labels a point by its first feature; records the frames it is asked about."""

    def __init__(self):
        self.frames = []

    def __call__(self, frame, outcome, model_data, extra_info):
        self.frames.append((frame, outcome))
        return np.where(frame.iloc[:, 0].to_numpy() > 1, 1, 0)


def neighbourhood_request(X, y, scaler_path=None, **overrides):
    extra_info = {"g": snapshot(**overrides),
                  "_RULE_LIME_": {"columns": ["a", "b", "c"], "ginfodict": {"a": 1}, "ccindx": [2]}}
    model_data = {"scaler": scaler_path, "outcome": "target"}
    return extra_info, model_data, [X[:20], y[:20]]


@pytest.mark.parametrize("overrides, proportion, rows, plain", [
    ({}, 0.1, 201, False),
    ({}, 0.3, 601, False),
    ({"MULTINOMIAL_HISTOGRAM": False}, 0.5, 41, True),
    ({"MULTINOMIAL_HISTOGRAM": False}, 1.0, 21, True),
])
def test_neighbourhood_composition(training, holder, overrides, proportion, rows, plain):
    X, y = training
    extra_info, model_data, subset = neighbourhood_request(X, y, **overrides)
    model = Model()
    np.random.seed(0)
    points, labels = lue.get_perturbed_points(X[30], subset, model_data, extra_info,
                                              {"training_data_propotion": proportion}, model, False,
                                              mode="classification", cov_of_train=np.cov(X.T))
    np.random.seed(123)
    again, _ = lue.get_perturbed_points(X[30], subset, model_data, extra_info,
                                        {"training_data_propotion": proportion}, model, False,
                                        mode="classification", cov_of_train=np.cov(X.T))
    assert points.shape == (rows, 3) and len(labels) == rows
    np.testing.assert_array_equal(points[-1], X[30])
    np.testing.assert_array_equal(again, points)
    assert extra_info["_RULE_LIME_"]["ginfodict"] == {} and extra_info["_RULE_LIME_"]["ccindx"] == []
    frame, outcome = model.frames[0]
    assert list(frame.columns) == ["a", "b", "c"] and outcome == "target"
    if plain:
        np.testing.assert_array_equal(points[:20], X[:20])
        assert labels.dtype.kind == "S"
        np.testing.assert_array_equal(labels[:20], y[:20].astype(np.bytes_))
    else:
        assert labels.dtype.kind == "i"
    assert lue.g.MULTINOMIAL_HISTOGRAM is overrides.get("MULTINOMIAL_HISTOGRAM", True)



def test_neighbourhood_frames_get_the_columns_of_the_current_list(training, holder):
    # each frame handed to the prediction has columns equal to the list as it is at that call, as pandas
    # makes them of it, and its own index object: a name set on one frame's columns stays there
    X, y = training
    extra_info, model_data, subset = neighbourhood_request(X, y)
    names = extra_info["_RULE_LIME_"]["columns"]
    seen = []

    def predict(frame, outcome, model_data, extra_info):
        seen.append((frame.columns, frame.columns.name))
        frame.columns.name = "renamed by the caller"
        return np.zeros(len(frame), dtype=int)
    for change in (None, None, lambda: names.__setitem__(1, "B"), lambda: names.append(None) or names.pop()):
        if change:
            change()
        lue.get_perturbed_points(X[30], subset, model_data, extra_info, {"training_data_propotion": 0.1}, predict,
                                 False, mode="classification", cov_of_train=np.cov(X.T))
        expected = pd.DataFrame(columns=list(names)).columns
        columns, name = seen[-1]
        assert columns.equals(expected) and columns.dtype == expected.dtype and name is None
    assert list(seen[0][0]) == ["a", "b", "c"] and list(seen[2][0]) == ["a", "B", "c"]
    assert len({id(c) for c, _ in seen}) == len(seen)

def test_neighbourhood_scaled_regression(training, tmp_path, holder):
    X, y = training
    scaler = StandardScaler().fit(X)
    extra_info, model_data, subset = neighbourhood_request(X, y, dump(tmp_path / "s.pkl", scaler),
                                                           MULTINOMIAL_HISTOGRAM=False)
    model = Model()
    points, labels = lue.get_perturbed_points(X[30], subset, model_data, extra_info,
                                              {"training_data_propotion": 0.5}, model, False, mode="regression",
                                              cov_of_train=None)
    np.testing.assert_allclose(points[:20], scaler.transform(X[:20]), rtol=0, atol=1e-12)
    np.testing.assert_allclose(points[-1], scaler.transform(X[30:31])[0], rtol=0, atol=1e-12)
    # the model sees the generated points in data units
    np.testing.assert_allclose(model.frames[0][0].to_numpy(), scaler.inverse_transform(points[20:]), atol=1e-9)
    assert labels.dtype == np.float64


def test_neighbourhood_without_prediction(training, holder):
    X, y = training
    extra_info, model_data, subset = neighbourhood_request(X, y)
    points, labels = lue.get_perturbed_points(X[3], subset, model_data, extra_info, None, None,
                                              cov_of_train=np.cov(X.T))
    assert labels is None and points.shape == (401, 3)  # the default proportion 0.2


@pytest.mark.parametrize("overrides, pdf_api, proportion, resampled", [
    ({"ENHANCE_PERTURBED_POINTS": True}, False, 0.1, 21),
    ({"ENHANCE_PERTURBED_POINTS": True}, False, 0.3, 61),
    ({}, True, 0.15, 31),
    ({}, False, 0.1, None),
])
def test_neighbourhood_from_the_kept_set(training, holder, overrides, pdf_api, proportion, resampled):
    X, y = training
    extra_info, model_data, subset = neighbourhood_request(X, y, **overrides)
    m1 = np.arange(61 * 3, dtype=float).reshape(61, 3)
    extra_info.update({"M1_points": m1, "M1_outcome": np.arange(61)})
    if pdf_api:
        extra_info["PDF_API"] = True
    np.random.seed(4)
    points, labels = lue.get_perturbed_points(X[0], subset, model_data, extra_info,
                                              {"training_data_propotion": proportion}, Model(), False,
                                              cov_of_train=np.cov(X.T))
    if resampled is None:  # the kept set is ignored: a fresh neighbourhood
        assert points.shape == (201, 3) and extra_info["_RULE_LIME_"]["ginfodict"] == {}
        return
    np.random.seed(4)
    idx = np.random.choice(61, resampled, replace=True)
    np.testing.assert_array_equal(points, m1[idx])
    np.testing.assert_array_equal(labels, idx)
    assert extra_info["_RULE_LIME_"]["ginfodict"] == {"a": 1}


@pytest.mark.parametrize("scaled", [False, True])
def test_neighbourhood_debug_files(training, tmp_path, monkeypatch, holder, scaled):
    X, y = training
    scaler_path = dump(tmp_path / "s.pkl", StandardScaler().fit(X)) if scaled else None
    extra_info, model_data, subset = neighbourhood_request(X, y, scaler_path, MULTINOMIAL_HISTOGRAM=False)
    monkeypatch.chdir(tmp_path)
    points, labels = lue.get_perturbed_points(X[0], subset, model_data, extra_info,
                                              {"training_data_propotion": 0.5}, Model(), True)
    names = ["test_sample.csv", "sampled_training_points.csv", "near_generated_points.csv",
             "unscaled_near_generated_points.csv", "combined_near_points.csv", "sampled_training_points_outcome.csv",
             "near_generated_points_prediction.csv", "combined_near_points_outcome.csv"]
    assert all(os.path.exists(n) for n in names)
    assert os.path.exists("scaled_sampled_train_points.csv") is scaled
    np.testing.assert_allclose(np.loadtxt("combined_near_points.csv", delimiter=","), points, rtol=1e-15)
    # numpy writes each byte-string label with "%s": b'1'
    assert [line.strip() for line in open("combined_near_points_outcome.csv")] == [str(v) for v in labels]


def test_split_method_through_the_neighbourhood(training, holder):
    X, y = training
    extra_info, model_data, subset = neighbourhood_request(X, y)
    params = {"training_data_propotion": 0.01, "method_of_perturb": "split",
              "perturb_method_params": {"threshold": 0.5}}
    points, labels = lue.get_perturbed_points(X[0] / 10, subset, model_data, extra_info, params, Model(), False)
    assert points.shape == (20, 3) and len(labels) == 20  # 2000 x 0.01 rows, no record row
    with pytest.raises(KeyError):
        lue.get_perturbed_points(X[0], subset, model_data, extra_info, {"method_of_perturb": "split"}, None, False)
