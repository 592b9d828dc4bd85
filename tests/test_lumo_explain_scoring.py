"""Explanation scoring: weighted error, leaf accuracy and coverage, histogram confidence, and the
confidence text and prediction of the rule-explanation driver."""
import math

import numpy as np
import pytest
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

from quarvo_xai import lumo_explain as lex
from quarvo_xai import lumo_utils_explain as lue
from quarvo_xai import sylo_data_insights as sdi
from snapshot_support import snapshot

@pytest.fixture
def holder(monkeypatch):
    """Installs a configuration view in the module's holder, as the driver does for each call."""
    def install(**overrides):
        monkeypatch.setattr(lex, "g", lue.DotDict(snapshot(**overrides)))
    install()
    return install


# --- error_score ------------------------------------------------------------------------------------

TST = np.array([1.0, 2.0, 0.5])
# two positive multiples of the test point (distance 0, weight 1) and its opposite (distance 4)
CD = np.array([2 * TST, -TST, 3 * TST])
E4 = math.exp(-4)


@pytest.mark.parametrize("overrides, mp, tp, expected, detail", [
    # all agree: no loss, no weights in the detail
    ({}, [b"a", b"b", b"a"], np.array([b"a", b"b", b"a"]), 0.0, []),
    # the tree gives a label the model never gives: each disagreeing point scores 2
    ({}, [b"a", b"a", b"a"], np.array([b"a", b"z", b"a"]), 2 * E4 / (1 + 1e-8), [E4]),
    ({}, [b"x", b"a", b"y"], np.array([b"a", b"a", b"a"]), 4 / (1 + 1e-8), [1.0, 1.0]),
    # text against bytes of the same words: every point disagrees
    ({}, ["a", "b", "a"], np.array([b"a", b"b", b"a"]), 2 * (2 + E4) / (1 + 1e-8), [1.0, E4, 1.0]),
    # summed square-root distances 0 + 2 + 0; both switches on: the Euclidean one applies
    ({"USE_EUC_PENALTY": True}, [b"a", b"b", b"a"], np.array([b"b", b"b", b"a"]), 2 / (2 + 1e-8), [1.0]),
    ({"USE_EUC_PENALTY": True, "USE_EXP_PENALTY": True}, [b"a", b"b", b"a"], np.array([b"b", b"b", b"a"]),
     2 / (2 + 1e-8), [1.0]),
    ({"USE_EXP_PENALTY": True}, [b"a", b"b", b"a"], np.array([b"b", b"b", b"a"]), 2 / (2 + E4 + 1e-8), [1.0]),
])
def test_error_score_classification(holder, overrides, mp, tp, expected, detail):
    holder(**overrides)
    error, weights = lex.error_score("classification", mp, tp, TST, CD, None, debug=True)
    assert error == pytest.approx(expected, rel=1e-12)
    assert weights == pytest.approx(detail, rel=1e-12)
    assert lex.error_score("classification", mp, tp, TST, CD, None)[1] == [None]


def test_error_score_regression_and_zero_distances(holder):
    error, weights = lex.error_score("regression", [1.0, 2.5, 3.0], np.array([1.5, 2.5, 2.0]), TST, CD, None,
                                     debug=True)
    assert error == pytest.approx((0.25 + 1.0) / (1 + 1e-8), rel=1e-12)
    assert weights == pytest.approx([1.0, 1.0])
    # every point along the test point: the Euclidean penalty is 0 and only eps divides
    holder(USE_EUC_PENALTY=True)
    error, _ = lex.error_score("regression", [1.0, 0.0], [0.0, 0.0], np.array([3.0, 4.0]),
                               np.array([[6.0, 8.0], [0.3, 0.4]]), None)
    assert error == pytest.approx(1e8, rel=1e-12)


@pytest.mark.parametrize("mode, mp, cd, error", [
    ("classification", [b"a", b"b"], CD, "ValueError"),         # fewer labels than points
    ("classification", [[1], [2], [3]], CD, "TypeError"),       # labels that cannot be one-hot encoded
    ("classification", [b"a", b"b", b"a"], CD[:2], "ValueError"),  # fewer points than labels
    ("regression", ["1", "2", "3"], CD, "TypeError"),           # labels that cannot be subtracted
])
def test_error_score_failure_is_infinite(holder, capfd, mode, mp, cd, error):
    assert lex.error_score(mode, mp, [b"a", b"b", b"a"], TST, cd, None) == (math.inf, [math.inf])
    assert error in capfd.readouterr().err


def test_error_score_without_configuration_is_infinite(monkeypatch, capfd):
    monkeypatch.setattr(lex, "g", None)
    assert lex.error_score("classification", [b"a"], [b"a"], TST, CD[:1], None) == (math.inf, [math.inf])
    assert "AttributeError" in capfd.readouterr().err


def test_error_score_debug_dump(holder, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    lex.error_score("classification", [b"a", b"b", b"a"], np.array([b"a", b"a", b"a"]), TST, CD, None,
                    debug_suffix=7)
    import pickle
    with open(tmp_path / "debug.7.pkl", "rb") as f:
        dump = pickle.load(f)
    assert len(dump) == 8
    assert list(dump[4]) == [0, 2, 0]
    np.testing.assert_allclose(dump[6], CD / np.linalg.norm(CD, axis=1, keepdims=True))
    np.testing.assert_allclose(dump[7], [1.0, E4, 1.0])


def test_error_score_debug_dump_whose_close_fails(holder, tmp_path, monkeypatch, capfd, losing_files):
    monkeypatch.chdir(tmp_path)
    assert lex.error_score("classification", [b"a", b"b", b"a"], np.array([b"a", b"a", b"a"]), TST, CD, None,
                           debug_suffix=7) == (math.inf, [math.inf])
    assert "OSError: [Errno 28] No space left on device" in capfd.readouterr().err
    assert losing_files.opened[0].file.closed


def test_exponential_error_brings_labels_to_bytes(holder):
    tree = DecisionTreeClassifier(random_state=0).fit([[0.0], [1.0]], ["no", "yes"])
    points = np.array([[-1.0], [1.0], [1.0]])
    extra = {"_RULE_LIME_": {"columns": ["x"]}}
    # text outcomes of the same words as the tree's labels agree
    error, _ = lex.exponential_error("classification", None, points, ["no", "yes", "yes"], None, extra, tree,
                                     np.array([[1.0]]))
    assert error == 0
    error, _ = lex.exponential_error("classification", None, points, np.array([b"no", b"no", b"yes"]), None, extra,
                                     tree, np.array([[1.0]]))
    assert error == pytest.approx(2 / (1 + 1e-8))



@pytest.mark.parametrize("outcomes", [
    np.array(["no", "yes", "yes"]),
    np.array(["a\x00b", "", "yes!"]),                # embedded NUL, empty text
    np.array(["no", "x", "yes", "x", "yes", "x"])[::2],  # strided view
    np.array(["no", "yes", "yes"], dtype=">U3"),      # other byte order
    np.array(["n\u00e9", "yes", "yes"]),              # not ASCII: UTF-8, where numpy's cast fails
])
def test_exponential_error_text_labels_as_numpy_casts_them(holder, monkeypatch, outcomes):
    tree = DecisionTreeClassifier(random_state=0).fit([[0.0], [1.0]], ["no", "yes"])
    seen = []
    monkeypatch.setattr(lex, "error_score", lambda mode, mp, tp, *rest, **kw: seen.append(mp) or (0.0, []))
    call = lambda: lex.exponential_error("classification", None, np.array([[-1.0], [1.0], [1.0]]), outcomes, None,
                                         {"_RULE_LIME_": {"columns": ["x"]}}, tree, np.array([[1.0]]))
    try:
        expected = outcomes.astype("S")
    except UnicodeEncodeError:  # each text's UTF-8 bytes, as wide as the longest
        expected = np.array([text.encode("utf-8") for text in outcomes])
    call()
    assert seen[0].dtype == expected.dtype and seen[0].tobytes() == expected.tobytes()

# --- acc_cov_calculation -------------------------------------------------------------------------------

def stump(classifier):
    """One split at x = 0.5: leaf 1 on the left, leaf 2 on the right."""
    if classifier:
        return DecisionTreeClassifier(random_state=0).fit([[0.0], [1.0]], ["no", "yes"])
    return DecisionTreeRegressor(random_state=0).fit([[0.0], [1.0]], [0.0, 1.0])


def leaf_points(n_leaf, n_total):
    return np.array([[1.0]] * n_leaf + [[0.0]] * (n_total - n_leaf))


RULE_LIME = {"columns": ["x"]}


@pytest.mark.parametrize("outcomes", [
    np.array([b"yes"] * 6 + [b"no"] * 2 + [b"no"] * 92),  # numpy bytes, decoded before comparing
    ["yes"] * 6 + ["no"] * 94,                              # text as it is
])
def test_acc_cov_classification_leaf(holder, outcomes):
    result = lex.acc_cov_calculation("classification", leaf_points(8, 100), outcomes, b"yes", [2], stump(True),
                                     RULE_LIME, None)
    assert result == (6, 8, 0.08, 0.75)
    assert [type(v) for v in result] == [int, int, float, float]


def test_acc_cov_non_ascii_labels(holder):
    tree = DecisionTreeClassifier(random_state=0).fit([[0.0], [1.0]], ["nein", "né"])
    outcomes = np.array(["né".encode(), "nein".encode(), "né".encode()])
    result = lex.acc_cov_calculation("classification", leaf_points(3, 3), outcomes, b"x", [2], tree, RULE_LIME, None)
    assert result == (2, 3, 1.0, 2 / 3)


@pytest.mark.parametrize("mode", ["classification", "regression"])
def test_acc_cov_empty_leaf(holder, mode):
    tree = stump(mode == "classification")
    outcomes = np.array([b"no"] * 5) if mode == "classification" else np.zeros(5)
    result = lex.acc_cov_calculation(mode, leaf_points(0, 5), outcomes, 1.0, [2], tree, RULE_LIME, None)
    assert result == (0, 0, 0, 0)
    assert all(type(v) is int for v in result)


@pytest.mark.parametrize("leaf_outcomes, prediction, power, rmse, accuracy", [
    # rounded differences 0, 0, 1: mse 1/3
    ([9.6, 10.4, 11.0], 10, 1.0, math.sqrt(1 / 3), 10 / (10 + math.sqrt(1 / 3))),
    ([9.6, 10.4, 11.0], 10, 2.0, math.sqrt(1 / 3), 10 / (10 + 1 / 3)),
    # halves go to the even neighbour: 2.5 -> 2, 3.5 -> 4
    ([2.5], 3.5, 1.0, 2.0, 3.5 / 5.5),
    ([2.4], 2.6, 1.0, 1.0, 2.6 / 3.6),
    # prediction 0 and outcomes that round to 0: 0 / 0
    ([0.2, -0.3], 0.0, 1.0, 0.0, math.nan),
    # squared differences summed exactly beyond 64 bits, and values far beyond
    ([2.1e9] * 5, -2.1e9, 1.0, 4.2e9, 1 / 3),
    ([1e20, 3.0], 3.0, 1.0, 1e20 / math.sqrt(2), 3 / (3 + 1e20 / math.sqrt(2))),
])
def test_acc_cov_regression_leaf(holder, leaf_outcomes, prediction, power, rmse, accuracy):
    holder(RMSE_POWER_N=power)
    n = len(leaf_outcomes)
    outcomes = np.array(leaf_outcomes + [100.0] * 7)
    with np.errstate(invalid="ignore"):
        result = lex.acc_cov_calculation("regression", leaf_points(n, n + 7), outcomes, prediction, [2],
                                         stump(False), RULE_LIME, None)
    assert result[1:3] == (n, n / (n + 7))
    assert result[0] == pytest.approx(rmse, rel=1e-12)
    assert result[3] == pytest.approx(accuracy, rel=1e-12, nan_ok=True)


def test_acc_cov_failures(holder, monkeypatch):
    with pytest.raises(ValueError):
        lex.acc_cov_calculation("regression", leaf_points(1, 2), np.array([np.nan, 1.0]), 1.0, [2], stump(False),
                                RULE_LIME, None)
    monkeypatch.setattr(lex, "g", None)
    with pytest.raises(AttributeError):
        lex.acc_cov_calculation("regression", leaf_points(1, 2), np.array([1.0, 1.0]), 1.0, [2], stump(False),
                                RULE_LIME, None)
    # classification reads no configuration; only numpy's bytes are decoded, plain bytes never match
    for outcomes, matching in ((np.array([b"yes", b"no"]), 1), ([b"yes", b"no"], 0)):
        assert lex.acc_cov_calculation("classification", leaf_points(1, 2), outcomes, b"yes", [2], stump(True),
                                       RULE_LIME, None) == (matching, 1, 0.5, float(matching))


# --- confidence from the histogram-sampled points ----------------------------------------------------------

@pytest.fixture(scope="module")
def scored_tree():
    rng = np.random.RandomState(3)
    X = rng.normal(size=(400, 2))
    y = np.where(X[:, 0] > 0, "yes", "no")
    tree = DecisionTreeClassifier(max_depth=3, random_state=0).fit(X, y)
    return X, y, tree


def confidence(scored_tree, scan, bbox, wbox, n2_points=None):
    X, y, tree = scored_tree
    cfg = lue.DotDict(snapshot())
    scores = sdi.get_classification_score(tree, local_g=cfg)
    lex.g = cfg
    n2 = X if n2_points is None else n2_points
    n2_out = np.array([v.encode() for v in tree.predict(n2)])
    return lex.get_explanations_with_multinomial_histograms(
        "classification", {}, np.array([1.0, 0.0]), None, {"columns": ["a", "b"]}, X, y, None, tree, None, None,
        scan, False, None, None, n2, n2_out, None, None, scores[3], scores[6], scores[7], scores[8], None, bbox, wbox,
        {"_RULE_LIME_": {"columns": ["a", "b"]}, "g": snapshot()})


def test_confidence_shapes(scored_tree):
    agreeing = confidence(scored_tree, True, np.bytes_(b"yes"), np.bytes_(b"yes"))
    assert agreeing[0] == 0 and 0 < agreeing[1] <= 0.98 and agreeing[2:] == (None,) * 6
    assert confidence(scored_tree, True, np.bytes_(b"no"), np.bytes_(b"yes")) == (1, -math.inf) + (None,) * 6
    final = confidence(scored_tree, False, np.bytes_(b"no"), np.bytes_(b"yes"))
    assert final[0] is None and final[1] == agreeing[1]


def test_confidence_without_n2_points_in_the_leaf(scored_tree):
    far = np.array([[-5.0, 0.0]] * 20)
    assert confidence(scored_tree, False, np.bytes_(b"yes"), np.bytes_(b"yes"), far)[1] == 0


# --- the driver's confidence text and prediction --------------------------------------------------------

class Stand:
    """Stand-ins for the sampling, path and confidence steps around the driver."""

    def __init__(self, conf_score=0.5, node_scores=None):
        rng = np.random.RandomState(4)
        self.points = rng.normal(size=(300, 2))
        self.labels = np.where(self.points[:, 0] > 0, b"yes", b"no")
        self.conf_score = conf_score
        self.node_scores = node_scores

    def perturbed(self, test_sample, random_train_data, model_data, extra_info, tunable_params_dict, predict_fn,
                  debug, mode="classification", cov_of_train=None):
        return self.points[:100], self.labels[:100]

    def histogram_confidence(self, *args):
        assert len(args) == 27
        return (None, self.conf_score) + (None,) * 6

    def metrics(self, *args):
        assert len(args) == 12
        return "___&___ x is large", {"x": 1.0}, [0, 1, 2]


@pytest.fixture
def stand(monkeypatch):
    def make(conf_score=0.5, node_scores=None):
        s = Stand(conf_score, node_scores)
        monkeypatch.setattr(lex, "get_perturbed_points", s.perturbed)
        monkeypatch.setattr(lex, "get_explanations_with_multinomial_histograms", s.histogram_confidence)
        monkeypatch.setattr(lex, "get_exp_metrics", s.metrics)
        if node_scores is not None:
            scorer = type("Scorer", (), {"get_classification_score": staticmethod(
                lambda dtree, local_g=None: (np.array(node_scores),) + (None,) * 13)})
            monkeypatch.setattr(lex, "sylo_di", scorer)
        return s
    return make


def final_call(s, bbox=np.bytes_(b"yes"), predict_fn=len, **overrides):
    return lex.get_rule_explanations(
        np.array([0.5, 0.5]), None, "classification", {"scaler": None}, {"g": snapshot(**overrides),
                                                                         "_RULE_LIME_": {"columns": ["a", "b"]}},
        predict_fn=predict_fn, bbox_test_pt_prediction=bbox, N1_points=s.points[100:], N1_outcome=s.labels[100:],
        N2_points=s.points, N2_outcome=s.labels)


@pytest.mark.parametrize("conf_score, text", [
    (0.29, "28%"), (0.57, "56%"), (0.8, "80%"), (0.1, "25%"), (-math.inf, "25%"), (math.nan, "25%"),
    (np.float64(0.815), "81%"),
])
def test_histogram_confidence_text(stand, conf_score, text):
    result = final_call(stand(conf_score))
    assert len(result) == 9 and result[4:8] == (None,) * 4
    assert result[3] == text
    assert result[1] == "x is large" and result[0] == {"x": 1.0}


@pytest.mark.parametrize("node_scores, text", [
    ([0.42, 0.61, 0.876], "88%"), ([0.42, 0.815, 0.7], "81%"), ([0.1, 0.996, 0.2], "99%"), ([1.0, 0.5, 0.5], "99%"),
])
def test_path_confidence_text(stand, node_scores, text):
    result = final_call(stand(node_scores=node_scores), predict_fn=None, MULTINOMIAL_HISTOGRAM=False)
    assert result[3] == text and result[2] is None


@pytest.mark.parametrize("bbox, switches_on, shown, shown_type", [
    (np.str_("approved"), False, "approved", str),
    (np.float64(12.3456), False, 12.35, np.float64),
    (np.int64(3), False, 3, np.int64),
    (np.str_("approved"), True, b"approved", np.bytes_),
    ("approved", True, b"approved", np.bytes_),
    (np.int64(1), True, b"1", np.bytes_),
    # text beyond ASCII: shown as it is, or as its UTF-8 bytes
    (np.str_("apprové"), False, "apprové", str),
    ("apprové", True, "apprové".encode("utf-8"), np.bytes_),
])
def test_prediction_shown(stand, bbox, switches_on, shown, shown_type):
    result = final_call(stand(node_scores=[0.5, 0.5, 0.5]), bbox=bbox, MULTINOMIAL_HISTOGRAM=switches_on)
    assert result[2] == shown and type(result[2]) is shown_type


def test_one_row_matrix_is_refused(stand):
    stand()
    with pytest.raises(AssertionError, match="Only one test data can be explained at a time"):
        lex.get_rule_explanations(np.array([[0.5, 0.5]]), None, "classification", {"scaler": None},
                                  {"g": snapshot(), "_RULE_LIME_": {"columns": ["a", "b"]}})


def test_histogram_scan_shape_and_holder(stand):
    s = stand(0.6)
    extra = {"g": snapshot(EXP_SEP="|"), "_RULE_LIME_": {"columns": ["a", "b"]}}
    result = lex.get_rule_explanations(np.array([0.5, 0.5]), None, "classification", {"scaler": None}, extra,
                                       predict_fn=len, bbox_test_pt_prediction=b"yes", scan_optimal_params=True,
                                       N1_points=s.points[100:], N1_outcome=s.labels[100:], N2_points=s.points,
                                       N2_outcome=s.labels)
    assert len(result) == 9 and result[1] == 0.6 and isinstance(result[8], DecisionTreeClassifier)
    # the tree was fitted on the outcomes decoded to text
    assert list(result[8].classes_) == ["no", "yes"]
    assert lex.g.EXP_SEP == "|"
