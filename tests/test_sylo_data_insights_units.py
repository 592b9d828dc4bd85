"""Insight module: sigmoid calibration, penalties, coverage imputation and inflation, outliers."""
import math

import numpy as np
import pandas as pd
import pytest

import quarvo_xai.sylo_data_insights as sdi
from sdi_support import Config, draws_after_inflation_fits


@pytest.fixture
def holder(monkeypatch):
    """Installs a configuration view with the defaults (and overrides) as the module's holder."""

    def install(**overrides):
        cfg = Config(**overrides)
        monkeypatch.setattr(sdi, "g", cfg)
        return cfg

    install()
    return install


@pytest.fixture
def no_holder(monkeypatch):
    monkeypatch.setattr(sdi, "g", None)


FIVE_ACC = np.array([0.5, 0.6, 0.7, 0.8, 0.9])
FIVE_COV = np.array([0.1, 0.2, 0.3, 0.4, 0.5])


# ---------------------------------------------------------------------------------------- sigmoid


@pytest.mark.parametrize("alpha, beta, x, expected", [
    (0.3, 17, 0.3, 0.5),
    (0.7, 2.5, 0.7, 0.5),
    (0.5, 10, 0.6, 1 / (1 + math.exp(-1))),
    (0.5, 10, 0.4, 1 / (1 + math.exp(1))),
])
def test_calculate_sigmoid_numbers(alpha, beta, x, expected):
    assert sdi.calculate_sigmoid(alpha, beta, x) == pytest.approx(expected, abs=1e-15)


def test_calculate_sigmoid_keeps_shape_and_index():
    col = pd.Series([0.5, 0.6], index=["a", "b"])
    out = sdi.calculate_sigmoid(alpha=0.5, beta=10, ip_val=col)
    assert list(out.index) == ["a", "b"]
    assert out["a"] == 0.5
    assert sdi.calculate_sigmoid(0.5, 10, np.array([[0.5]])).shape == (1, 1)


@pytest.mark.parametrize("mode, params, confidences", [
    ("LE", (0.55, 10, 0.22, 40), [0.003082, 0.192978, 0.785554, 0.923452, 0.970674]),
    ("DI", (0.59, 12, 0.22, 30), [0.006742, 0.187789, 0.723543, 0.921371, 0.976120]),
])
def test_sigmoid_worked_example(holder, mode, params, confidences):
    conf, used, s_cov, s_acc = sdi.scoring_model_sigmoid(mode, FIVE_ACC, FIVE_COV)
    assert used == pytest.approx(params, abs=1e-12)
    # slopes held at a bound are that bound as an integer
    assert type(used[1]) is int and type(used[3]) is int
    assert np.round(conf, 6).tolist() == confidences
    assert np.array_equal(s_cov, sdi.calculate_sigmoid(used[2], used[3], FIVE_COV))
    assert np.array_equal(s_acc, sdi.calculate_sigmoid(used[0], used[1], FIVE_ACC))


@pytest.mark.parametrize("accuracy, coverage, params, confidence", [
    # one node below the cap: its own values are the midpoints, every slope entry 0
    (0.5, 0.2, (0.5, 8, 0.2, 40), 0.25),
    # above the cap: 3 x (12.7 / 18) / (0.8 - 0.55), within 8..10
    (0.8, 0.2, (0.55, 3 * (12.7 / 18) / 0.25, 0.2, 40), None),
    # exactly the cap: every entry 0
    (0.55, 0.2, (0.55, 8, 0.2, 40), None),
])
def test_sigmoid_single_node(holder, accuracy, coverage, params, confidence):
    conf, used, _, _ = sdi.scoring_model_sigmoid("LE", np.array([accuracy]), np.array([coverage]))
    assert used == pytest.approx(params, abs=1e-12)
    if confidence is not None:
        assert conf.tolist() == [confidence]


def test_sigmoid_given_tuple_is_used_as_is(holder):
    # a tuple of zeros is truthy: both curves are flat at 0.5
    conf, used, _, _ = sdi.scoring_model_sigmoid("LE", FIVE_ACC, FIVE_COV, (0, 0, 0, 0))
    assert used == (0, 0, 0, 0)
    assert conf.tolist() == [0.25] * 5
    for empty in (None, ()):
        assert sdi.scoring_model_sigmoid("LE", FIVE_ACC, FIVE_COV, empty)[1] == pytest.approx((0.55, 10, 0.22, 40))


@pytest.mark.parametrize("params, message", [
    ((1, 2, 3), "not enough values to unpack (expected 4, got 3)"),
    ((1, 2, 3, 4, 5), "too many values to unpack (expected 4)"),
])
def test_sigmoid_bad_tuple(holder, params, message):
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        sdi.scoring_model_sigmoid("LE", FIVE_ACC, FIVE_COV, params)


@pytest.mark.parametrize("overrides, mode, expected", [
    ({"SYLO_USER_SCORE": True}, "DI", (0.59, 12, 0.045, 33.9)),
    ({"SYLO_USER_SCORE": True, "SYLO_BETA_COV": 0}, "DI", (0.59, 12, 0.045, 30)),
    ({"SYLO_USER_SCORE": True, "SYLO_ALPHA_ACC": None}, "DI", (0.59, 12, 0.045, 33.9)),
    ({"SYLO_USER_SCORE": 1}, "DI", (0.59, 12, 0.22, 30)),
    ({"SYLO_USER_SCORE": True, "SYLO_ALPHA_ACC": 0.7}, "LE", (0.55, 10, 0.22, 40)),
])
def test_sigmoid_user_override(holder, overrides, mode, expected):
    holder(**overrides)
    assert sdi.scoring_model_sigmoid(mode, FIVE_ACC, FIVE_COV)[1] == pytest.approx(expected)


def test_sigmoid_without_accuracy_inflation_caps_the_plain_product(holder):
    holder(SYLO_INFLATE_ACCURACY_SCORE=False)
    acc = np.array([0.98, 0.99, np.nan, 0.5])
    # a steep coverage curve far above its midpoint is 1.0
    conf, _, s_cov, s_acc = sdi.scoring_model_sigmoid("LE", acc, np.ones(4), (0, 1, 0, 1000))
    assert s_acc is acc
    assert s_cov.tolist() == [1.0] * 4
    assert np.array_equal(conf, [0.98, 0.98, np.nan, 0.5], equal_nan=True)


def test_sigmoid_calibrates_on_the_paired_prefix(holder):
    # lengths 5 and 1 broadcast; 5 and 3 cannot
    conf, used, _, _ = sdi.scoring_model_sigmoid("LE", FIVE_ACC, np.array([0.2]))
    assert used == pytest.approx(sdi.scoring_model_sigmoid("LE", FIVE_ACC[:1], np.array([0.2]))[1])
    assert conf.shape == (5,)
    with pytest.raises(ValueError):
        sdi.scoring_model_sigmoid("LE", FIVE_ACC, np.array([0.2, 0.3, 0.4]))


@pytest.mark.parametrize("call, error", [
    (lambda: sdi.scoring_model_sigmoid("LE", np.array([]), np.array([])), ValueError),
    (lambda: sdi.scoring_model_sigmoid("LE", 0.5, 0.2), TypeError),
    (lambda: sdi.alpha_beta_cal("LE", pd.DataFrame({"Accuracy": [0.5]})), KeyError),
])
def test_sigmoid_failures(holder, call, error):
    with pytest.raises(error):
        call()


def test_sigmoid_needs_a_holder(no_holder):
    with pytest.raises(AttributeError):
        sdi.scoring_model_sigmoid("LE", FIVE_ACC, FIVE_COV, (0.5, 8, 0.2, 40))


@pytest.mark.parametrize("mode, expected", [("LE", (0.55, 10, 0.22, 40)), ("DI", (0.59, 12, 0.22, 30)),
                                            ("other", (0.59, 12, 0.22, 30))])
def test_alpha_beta_cal_ignores_other_columns(mode, expected):
    frame = pd.DataFrame({"Other": ["x"] * 5, "Accuracy": FIVE_ACC, "Coverage": FIVE_COV})
    assert sdi.alpha_beta_cal(mode=mode, data_df=frame) == pytest.approx(expected)


def test_alpha_beta_cal_nan_quantiles_take_cap_and_upper_bounds():
    frame = pd.DataFrame({"Accuracy": [np.nan, np.nan], "Coverage": [0.3, 0.3]})
    acc_alpha, acc_beta, cov_alpha, cov_beta = sdi.alpha_beta_cal("DI", frame)
    assert (acc_alpha, acc_beta, cov_alpha, cov_beta) == (0.59, 12, 0.3, 30)


# ---------------------------------------------------------------------------------------- penalties

# (root count, p_hat) pairs whose penalty b / p_hat is exactly a band bound
EXACT_BOUND = {0.1: (100.0, 0.8433191276009024), 0.5: (100.0, 0.17715519511296013)}


@pytest.mark.parametrize("root, p_hat, factor", [
    (*EXACT_BOUND[0.1], 0.99),   # a bound belongs to the band above it
    (*EXACT_BOUND[0.5], 0.88),
    (100.0, 1.0, 1),             # b = 0, penalty 0
    (100.0, 0.0, 0.88),          # penalty NaN
    (100.0, 1.5, 0.88),          # square root of a negative number
    (0.0, 0.5, 0.88),            # root count 0: b infinite
])
def test_penalty_bands(holder, root, p_hat, factor):
    scores = np.array([0.5])
    out, b, penalty, factors = sdi.penalizing_scores(np.array([p_hat]), np.array([root]), scores)
    assert factors == [factor] and type(factors[0]) is type(factor)
    assert scores[0] == 0.5 * factor
    if p_hat in (EXACT_BOUND[0.1][1], EXACT_BOUND[0.5][1]):
        assert penalty[0] in (0.1, 0.5)


def test_penalty_le_numbers_worked_example(holder):
    scores, b, penalty, factors = sdi.penalizing_scores(0.25, [100], 0.8, "LE")
    assert isinstance(scores, np.ndarray) and scores.tolist() == pytest.approx([0.72])
    assert b == pytest.approx(0.100459, abs=1e-6)
    assert isinstance(penalty, np.ndarray) and penalty.tolist() == pytest.approx([0.401836], abs=1e-6)
    assert factors == [0.9]


def test_penalty_di_scales_the_callers_array(holder):
    scores = np.array([0.9])
    result = sdi.penalizing_scores(p_hat=np.array([0.5]), tot_count=[50], scores=scores)
    assert result[0] is scores
    assert scores.tolist() == pytest.approx([0.828])
    assert result[1].tolist() == pytest.approx([0.164049], abs=1e-6)
    assert result[2].tolist() == pytest.approx([0.328098], abs=1e-6)
    assert result[3] == [0.92]


def test_penalty_only_the_root_count_is_used(holder):
    p_hat = np.array([0.3, 0.05, 0.6])
    a = sdi.penalizing_scores(p_hat, np.array([80.0, 1.0, 2.0]), np.ones(3))
    b = sdi.penalizing_scores(p_hat, [80.0], np.ones(3))
    assert np.array_equal(a[1], b[1]) and a[3] == b[3]


@pytest.mark.parametrize("overrides, mode, band6", [
    ({"SYLO_PHAT_USER_PENALTY": True, "SYLO_B_PHAT_BPS_05_PLUS": 0.5}, "DI", 0.5),
    ({"SYLO_PHAT_USER_PENALTY": 1, "SYLO_B_PHAT_BPS_05_PLUS": 0.5}, "DI", 0.88),
    ({"SYLO_PHAT_USER_PENALTY": True, "SYLO_B_PHAT_BPS_05_PLUS": 0.5}, "LE", 0.88),
])
def test_penalty_configured_factors(holder, overrides, mode, band6):
    holder(**overrides)
    scores = np.array([0.8, 0.8])
    _, _, _, factors = sdi.penalizing_scores(np.array([0.0, 1.0]), [100], scores, mode)
    assert factors[0] == band6 and scores[0] == 0.8 * band6
    assert scores[1] == 0.8


def test_penalty_generic_sequences(holder):
    # a list is scaled in place like an array
    scores = [0.5, 0.5]
    out = sdi.penalizing_scores(np.array([1.0, 0.0]), [10], scores)
    assert out[0] is scores and scores == [0.5, 0.44]


def test_penalty_empty_and_without_holder(no_holder):
    assert sdi.penalizing_scores(np.array([]), [10], np.array([]), "LE")[3] == []
    # mode "LE" reads no configuration
    assert sdi.penalizing_scores(0.25, [100], 0.8, "LE")[3] == [0.9]
    with pytest.raises(AttributeError):
        sdi.penalizing_scores(np.array([0.5]), [10], np.array([0.5]))


@pytest.mark.parametrize("p_hat, tot_count, scores, mode, error", [
    (np.array([0.5]), [10], np.array([0.5, 0.5]), "LE", IndexError),
    (0.5, [10], np.array([0.5]), "XX", IndexError),
    (np.array([0.5]), 10, np.array([0.5]), "LE", TypeError),
])
def test_penalty_failures(holder, p_hat, tot_count, scores, mode, error):
    with pytest.raises(error):
        sdi.penalizing_scores(p_hat, tot_count, scores, mode)


@pytest.mark.parametrize("scores, perception, expected", [
    ([0.5, 2.0], 1.0, [0.25, 1.0]),
    ([0.2, 0.8], 1.0, [0.2, 0.8]),
    ([0.2, 0.8], 2.0, [0.25, 1.0]),
    ([0.2, 0.8], 0.5, [0.1, 0.4]),
    ([np.nan, 0.8], 0.5, [np.nan, 0.4]),
])
def test_apply_user_perception(holder, scores, perception, expected):
    holder(SYLO_PERCEPTION=perception)
    arr = np.array(scores)
    out = sdi.apply_user_perception(arr)
    assert out is not arr
    assert np.allclose(out, expected, rtol=0, atol=1e-15, equal_nan=True)
    assert np.array_equal(arr, scores, equal_nan=True)


def test_apply_user_perception_zeros_and_empty(no_holder):
    zeros = np.zeros(3)
    assert sdi.apply_user_perception(zeros) is zeros
    with pytest.raises(ValueError):
        sdi.apply_user_perception(np.array([]))


# ---------------------------------------------------------------------------------------- imputation


@pytest.mark.parametrize("b, q, expected", [
    (1.0, 0.995, 3.0), (1.0, 0.999995, 6.0),
    (0.5, 0.995, 5.0), (0.5, 0.999995, 12.0),
    (0.4, 0.995, 7.0), (0.4, 0.999995, 15.0),
    # the constants 0.88623 and 1.772453851 put these just above a half
    (1.0596654540312556, 0.995, 3.0), (0.9389313445693411, 0.999995, 7.0),
    (0.0, 0.995, math.inf),
])
def test_compute_a(b, q, expected):
    with np.errstate(divide="ignore"):
        a = sdi.compute_a(b, q)
    assert a == expected and isinstance(a, np.floating)


@pytest.mark.parametrize("counts, expected", [
    ([1, 2, 3, 4], (3.0, 6.0)),
    ([2, 2, 3, 10], (7.0, 15.0)),    # 4..9 fill the gap: density 4 / 10
    ([], (math.inf, math.inf)),
    ([1.0, 2.0, 3.0], (3.0, 6.0)),  # no gap: floats are fine
])
def test_compute_a_b(counts, expected):
    with np.errstate(divide="ignore"):
        assert sdi.compute_a_b(np.array(counts)) == expected


def test_integer_runs_need_integer_counts():
    with pytest.raises(TypeError):
        sdi.compute_a_b(np.array([1.0, 5.0]))
    with pytest.raises(TypeError):
        sdi.bridge_scheme_imputation(np.array([10.0, 30.0]), 3.0, 6.0)


@pytest.mark.parametrize("counts, a1, a2, expected, kind", [
    ([10, 15], 3, 6, [10, 12.0, 15], "f"),             # 4 missing: one midpoint
    ([10, 14], 3, 6, [10, 14], "i"),                   # 3 missing: nothing
    ([10, 30], 3, 6, [10, 14, 18, 22, 26, 30], "i"),   # wide gap: 4 values 4 apart
    ([10, 17], 3, 6, [10, 13.0, 16, 17], "f"),         # difference 7: midpoint and spaced value
    ([10, 16], 3, 6, [10, 12.5, 16], "f"),
    ([10, 16], math.inf, math.inf, [10, 16], "i"),
])
def test_bridge_scheme_imputation(counts, a1, a2, expected, kind):
    out = sdi.bridge_scheme_imputation(np.array(counts), np.float64(a1), np.float64(a2))
    assert out.tolist() == expected and out.dtype.kind == kind


# ---------------------------------------------------------------------------------------- inflation


@pytest.mark.parametrize("overrides, mode, level", [
    ({}, None, 0.65),
    ({"SYLO_SCORE_OVERFITTING": False, "LE_SCORE_OVERFITTING": False}, None, 0.65),
    ({}, "LE", 0.65),
    ({}, "DI", 0.65),
    ({"SYLO_SCORE_OVERFITTING": False}, "DI", 0.875),
    ({"SYLO_SCORE_OVERFITTING": False}, "LE", 0.65),
    ({"LE_SCORE_OVERFITTING": False}, "LE", 0.875),
])
def test_inflate_coverage_scales(holder, overrides, mode, level):
    holder(**overrides)
    inflated, tree = sdi.inflate_coverage(np.array([1.0, 0.5, 0.5]), np.array([0.5, 0.5]), mode=mode)
    assert inflated == pytest.approx([level] * 3)
    assert tree.get_params()["criterion"] == "squared_error" and tree.get_params()["random_state"] is None


def test_inflate_coverage_reads_only_its_own_modes_switch(no_holder):
    inflated, _ = sdi.inflate_coverage(np.array([0.2]), np.array([0.1, 0.3]))
    assert inflated.shape == (1,)
    with pytest.raises(AttributeError):
        sdi.inflate_coverage(np.array([0.2]), np.array([0.1, 0.3]), "LE")


def test_inflate_coverage_is_monotone_within_the_scale(holder):
    rs = np.random.RandomState(3)
    imputed = np.sort(rs.uniform(0, 1, 60))
    actual = np.linspace(-0.1, 1.1, 200)
    inflated, _ = sdi.inflate_coverage(actual, imputed, "LE")
    assert np.all(np.diff(inflated) >= 0)
    assert inflated.min() >= 0.3 and inflated.max() <= 1.0


def test_inflation_fit_draws_once_from_the_global_generator(holder):
    np.random.seed(0)
    sdi.inflate_coverage(np.array([0.2]), np.array([0.1, 0.3]), "LE")
    assert np.random.random() == draws_after_inflation_fits(1)


# ---------------------------------------------------------------------------------------- node scores


class FixedInflation:
    """An inflation tree stand-in that predicts given values."""

    def __init__(self, values):
        self.values = np.asarray(values, dtype=float)

    def predict(self, x):
        return self.values[: len(x)]


def test_node_scores_two_equal_leaves(holder):
    inflated, scores, tree = sdi.compute_node_scores(np.array([10.0, 5.0, 5.0]), np.array([0.6, 1.0, 0.8]), "LE")
    assert inflated == pytest.approx([0.65] * 3)
    assert scores.tolist() == [0.39, 0.65, 0.52]
    assert tree.predict([[0.4]]) == pytest.approx([0.65])


@pytest.mark.parametrize("inflated, accuracy, score", [
    ([0.12345678], 1.0, 0.123457),
    ([0.99], 1.0, 0.98),
    ([1.0], 0.98, 0.98),
    ([np.nan], 1.0, np.nan),
])
def test_node_scores_with_a_given_tree(no_holder, inflated, accuracy, score):
    given = FixedInflation(inflated)
    out = sdi.compute_node_scores(0.3, accuracy, dtree_inflate=given)
    assert out[2] is given
    assert np.array_equal(out[1], [score], equal_nan=True)


class Spy:
    """Records the arguments of a module function and calls the original."""

    def __init__(self, monkeypatch, name, result=None):
        self.calls = []
        original = getattr(sdi, name)

        def spy(*args, **kwargs):
            self.calls.append(args)
            return original(*args, **kwargs) if result is None else result

        monkeypatch.setattr(sdi, name, spy)


@pytest.mark.parametrize("counts, seen", [
    ([2000.0, 1000.0, 1000.0], [1000, 1000]),   # largest rint count 1000: not scaled
    ([2002.0, 1001.0, 1001.0], [100, 100]),     # 1001: divided by 10
    ([60000.0, 25300.0, 34700.0], [253, 347]),  # 34.7 has two digits: divided by 100
])
def test_node_scores_scale_large_counts(holder, monkeypatch, counts, seen):
    spy = Spy(monkeypatch, "bridge_scheme_imputation")
    inflated, scores, _ = sdi.compute_node_scores(np.array(counts), np.ones(3), "LE")
    assert spy.calls[0][0].tolist() == seen
    assert len(inflated) == len(scores) == 3


@pytest.mark.parametrize("overfitting, seen", [(True, [1, 2, 3, 4]), (False, [2, 3])])
def test_node_scores_pruned_nodes(holder, monkeypatch, overfitting, seen):
    holder(SYLO_SCORE_OVERFITTING=overfitting)
    spy = Spy(monkeypatch, "compute_a_b")
    counts = np.array([10.0, 4.0, 3.0, 2.0, 1.0])
    inflated, scores, _ = sdi.compute_node_scores(counts, np.ones(5), "DI", pruned_nodes=[1, 4])
    assert sorted(spy.calls[0][0].tolist()) == seen
    assert len(inflated) == len(scores) == 5


def test_node_scores_outliers_at_position_zero_cut_everything(holder, monkeypatch):
    monkeypatch.setattr(sdi, "find_outliers", lambda data: [0])
    spy = Spy(monkeypatch, "compute_a_b")
    with np.errstate(divide="ignore"):
        inflated, _, _ = sdi.compute_node_scores(np.array([10.0, 4.0, 6.0]), np.ones(3), "LE")
    assert spy.calls[0][0].tolist() == []
    assert len(inflated) == 3


def test_node_scores_use_the_modules_regressor(holder, monkeypatch):
    fitted = []

    class Recording(sdi.DecisionTreeRegressor):
        def fit(self, X, y):
            fitted.append(len(X))
            return super().fit(X, y)

    monkeypatch.setattr(sdi, "DecisionTreeRegressor", Recording)
    _, _, tree = sdi.compute_node_scores(np.array([10.0, 4.0, 6.0]), np.ones(3), "LE")
    assert fitted == [101] and isinstance(tree, Recording)


@pytest.mark.parametrize("counts, error", [([10.0], IndexError), ([], IndexError)])
def test_node_scores_need_a_node_besides_the_root(holder, counts, error):
    with pytest.raises(error):
        sdi.compute_node_scores(np.array(counts), np.ones(len(counts)), "LE")


def test_node_scores_scale_counts_beyond_integer_range_like_smaller_ones(holder):
    # counts are scaled to 100..999 by their digits, so a common factor does not change the result
    counts = np.array([8e24, 4e24, 2e24, 2e24, 1e24, 1e24, 3e23])
    accuracy = np.linspace(0.9, 0.6, len(counts))
    huge = sdi.compute_node_scores(counts, accuracy, "LE")
    small = sdi.compute_node_scores(counts / 1e20, accuracy, "LE")
    np.testing.assert_allclose(huge[0], small[0])
    np.testing.assert_allclose(huge[1], small[1])


@pytest.mark.parametrize("counts, error, message", [
    ([100.0, 60.0, np.nan, 40.0], ValueError, "cannot convert float NaN to integer"),
    ([100.0, 60.0, np.inf, 40.0], OverflowError, "cannot convert float infinity to integer"),
    (["100", "60", "x"], ValueError, "could not convert string to float"),
])
def test_node_scores_need_numeric_finite_counts(holder, counts, error, message):
    with pytest.raises(error, match=message):
        sdi.compute_node_scores(np.array(counts), np.ones(len(counts)), "LE")


@pytest.mark.parametrize("call", [
    lambda: sdi.bridge_scheme_imputation(np.array(["10", "x"]), 3, 6),
    lambda: sdi.compute_a_b(["1", "x"]),
])
def test_text_counts_raise_the_conversion_error(call):
    with pytest.raises(ValueError, match="could not convert string to float"):
        call()


# ---------------------------------------------------------------------------------------- outliers


class FixedForest:
    """An isolation forest stand-in with given decision scores."""

    scores = None
    made_with = None

    def __init__(self, **params):
        FixedForest.made_with = params

    def fit(self, data):
        return self

    def decision_function(self, data):
        return np.asarray(self.scores, dtype=float)


TAIL_ONE_EMPTY_BIN = np.concatenate([[-0.08] * 2, np.linspace(0, 0.2, 48)])  # histogram 2 0 10 9 10 9 10


@pytest.mark.parametrize("scores, sensitivity, expected", [
    (np.linspace(-0.2, 0.2, 50), 1, []),                                    # no empty bin
    (np.concatenate([[-0.4, -0.39], np.linspace(0, 0.2, 48)]), 1, [0, 1]),  # 4 % below the gap
    (np.concatenate([[-0.4] * 6, np.linspace(0, 0.2, 44)]), 1, []),         # 12 % below the gap
    (TAIL_ONE_EMPTY_BIN, 1, [0, 1]),
    (TAIL_ONE_EMPTY_BIN, 2, []),                                            # one empty bin is not enough
])
def test_find_outliers_gap_rule(monkeypatch, scores, sensitivity, expected):
    FixedForest.scores = scores
    monkeypatch.setattr(sdi, "IsolationForest", FixedForest)
    monkeypatch.setattr(sdi, "OUTLIER_SENSITIVITY", sensitivity)
    assert sdi.find_outliers(np.zeros((len(scores), 1))) == expected
    assert FixedForest.made_with == {"n_estimators": 50, "max_samples": 256, "random_state": 42,
                                     "contamination": "auto"}


def test_find_outliers_sensitivity_must_be_an_integer(monkeypatch):
    FixedForest.scores = TAIL_ONE_EMPTY_BIN
    monkeypatch.setattr(sdi, "IsolationForest", FixedForest)
    monkeypatch.setattr(sdi, "OUTLIER_SENSITIVITY", 1.0)
    with pytest.raises(TypeError, match="'float' object cannot be interpreted as an integer"):
        sdi.find_outliers(np.zeros((len(TAIL_ONE_EMPTY_BIN), 1)))


def test_find_outliers_real_forest():
    tail = np.concatenate([[1, 1, 2], np.arange(200, 300)]).reshape(-1, 1)
    np.random.seed(5)
    state = np.random.get_state()[1].copy()
    # the first empty bin follows the single lowest score (row 2); the rows 0 and 1 lie beyond it
    assert sdi.find_outliers(tail) == [2]
    assert sdi.find_outliers(tail) == [2]
    assert np.array_equal(np.random.get_state()[1], state)  # random_state 42: no global draw


def test_find_outliers_labels_of_a_frame():
    frame = pd.DataFrame({"x": [1] + list(range(250, 261))}, index=list("abcdefghijkl"))
    assert sdi.find_outliers(frame) == ["a"]



def test_find_outliers_fits_the_forest_once_for_the_same_array(monkeypatch):
    fits = counted_fits(monkeypatch)
    rows = np.concatenate([[3, 4, 977], np.arange(600, 700)]).reshape(-1, 1)  # asked of no other test
    first = sdi.find_outliers(rows)
    assert first == [0, 1, 2] and len(fits) == 1
    assert sdi.find_outliers(rows.copy()) == first and len(fits) == 1
    # the same values otherwise laid out or typed, and other values, are fitted anew, to the same answer
    assert sdi.find_outliers(np.hstack([rows, rows])[:, :1]) == first and len(fits) == 2
    assert sdi.find_outliers(rows.astype(float)) == first and len(fits) == 3
    rows[0, 0] = 5
    assert sdi.find_outliers(rows) == first and len(fits) == 4


def counted_fits(monkeypatch):
    """The fits of scikit-learn's isolation forest from now on, counted into the list returned."""
    from sklearn.ensemble import IsolationForest
    fits = []
    fit = IsolationForest.fit
    monkeypatch.setattr(IsolationForest, "fit", lambda self, *a, **k: fits.append(1) or fit(self, *a, **k))
    return fits


@pytest.mark.parametrize("method", ["decision_function", "score_samples"])
def test_find_outliers_answers_as_a_fresh_fit_while_a_method_is_replaced_and_once_restored(monkeypatch, method):
    from sklearn.ensemble import IsolationForest
    rows = np.concatenate([[1, 1, 2], np.arange(200, 300)]).reshape(-1, 1)

    def fresh():  # a strided view: its scores are never kept
        return sdi.find_outliers(np.hstack([rows, rows])[:, :1])

    assert sdi.find_outliers(rows) == fresh() == [2]
    original = getattr(IsolationForest, method)
    replaced = lambda self, X: np.roll(original(self, X), 1)  # each row takes the score of the row before it
    with monkeypatch.context() as patch:
        patch.setattr(IsolationForest, method, replaced)
        answer = fresh()
        assert answer != [2]
        assert sdi.find_outliers(rows) == sdi.find_outliers(rows) == answer
    assert sdi.find_outliers(rows) == fresh() == [2]


def test_find_outliers_keeps_scores_within_a_byte_bound_dropping_the_least_recently_used(monkeypatch):
    fits = counted_fits(monkeypatch)
    small = np.arange(5000, 5100).reshape(-1, 1)
    # 64 KiB of rows and 512 KiB of scores each: the eight pass the store's bound of 4 MiB
    big = [np.random.randint(-128, 128, size=(65536, 1)).astype(np.int8) for _ in range(8)]
    sdi.find_outliers(small)
    for rows in big:
        sdi.find_outliers(rows)
        sdi.find_outliers(small)  # the most recently used again
    assert len(fits) == 1 + len(big)
    sdi.find_outliers(small)
    sdi.find_outliers(big[-1])
    assert len(fits) == 1 + len(big)
    sdi.find_outliers(big[0])  # the least recently used was dropped
    assert len(fits) == 2 + len(big)


def test_find_outliers_asks_a_replaced_forest_every_time(monkeypatch):
    monkeypatch.setattr(sdi, "IsolationForest", FixedForest)
    rows = np.zeros((len(TAIL_ONE_EMPTY_BIN), 1))
    FixedForest.scores = TAIL_ONE_EMPTY_BIN
    assert sdi.find_outliers(rows) == [0, 1]
    FixedForest.scores = np.linspace(-0.2, 0.2, len(TAIL_ONE_EMPTY_BIN))
    assert sdi.find_outliers(rows) == []

def test_find_outliers_empty_table_fails():
    with pytest.raises(ValueError):
        sdi.find_outliers(np.empty((0, 1)))
