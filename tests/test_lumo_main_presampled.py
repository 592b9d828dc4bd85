"""Explanation from point sets the caller sampled beforehand (lumo_main.get_explanations_pdf_api)."""
import numpy as np
import pandas as pd
import pytest

from quarvo_xai import lumo_main

OUT = "label"
FEATURES = ["age", "income", "color_red", "color_blue"]
SNAPSHOT = {"EXP_SEP": "#&#", "RANDOM_TRAIN_DATA": "random_train_data", "SCALER": "scaler",
            "TEST_PT_PRED": "test_pt_pred", "RULE_LIME": "_RULE_LIME_", "STAT": "statistics"}


class Driver:
    """Stands in for the per-record driver; records what it is handed and what extra_info holds then."""

    def __init__(self):
        self.calls = []

    def __call__(self, *args):
        extra = args[5]
        self.calls.append((args, list(extra), extra.get("min_err_dtree", "absent")))
        extra["min_err_dtree"] = "tree of this call"
        return {"age": 0.6}, "#&# age > 30#&# income <= 2", b"1", "text:80%"


@pytest.fixture
def driver(monkeypatch):
    d = Driver()
    monkeypatch.setattr(lumo_main, "get_lumo_explanations", d, raising=False)
    monkeypatch.setattr(lumo_main, "get_random_train_data", lambda n1, outcome, extra: ("rtd", len(n1)),
                        raising=False)
    return d


def points(n, seed):
    rs = np.random.RandomState(seed)
    frame = pd.DataFrame(rs.normal(size=(n, 4)), columns=FEATURES)
    return frame.assign(**{OUT: rs.randint(0, 2, n)})


@pytest.fixture
def sets():
    return points(12, 1), points(20, 2), points(8, 3)


@pytest.fixture
def test_frame():
    return pd.DataFrame({"age": [31.0, 45.0, 52.0], "income": [1.5, 2.5, 0.5],
                         "color": ["red", "green", "blue"], "extra": [1.0, 2.0, 3.0], OUT: [1, 0, 1]})


def call(sets, test_frame, record, extra, scaler=(True, "scaler.pkl"), mode="classification"):
    N1, N2, M1 = sets
    return lumo_main.get_explanations_pdf_api("uid", mode, OUT, N1, N2, M1, test_frame, record, scaler, extra)


def test_reply_and_context(driver, sets, test_frame):
    extra = {"g": dict(SNAPSHOT), "model_path": "model.pkl"}
    reply = call(sets, test_frame, 2, extra)
    assert reply == {"explanation": ", age > 30, income <= 2", "confidence": "80%", "record_number": 2,
                     "prediction": 0, "feature_imp_dict": {"age": 0.6}}
    assert list(reply) == ["explanation", "confidence", "record_number", "prediction", "feature_imp_dict"]

    (args, keys_at_call, _), = driver.calls
    train_data, outcome, mode, test_point, raw_test_point, handed = args
    assert (train_data, outcome, mode) == (None, OUT, "classification") and handed is extra
    # the encoded record aligned to N1's features (a green record has no colour indicator set)
    assert test_point.dtype == np.float64 and test_point.tolist() == [[45.0, 2.5, 0.0, 0.0]]
    # the raw row itself, without the outcome
    assert isinstance(raw_test_point, pd.Series) and raw_test_point.tolist() == [45.0, 2.5, "green", 2.0]

    assert keys_at_call == ["g", "model_path", "pred_proba", "model_data", "N1_data", "N2_data", "N1_outcome",
                            "N2_outcome", "M1_points", "M1_outcome", "test_pt_pred", "cov_of_train",
                            "_RULE_LIME_", "statistics", "scaler", "PDF_API"]
    N1, N2, M1 = sets
    assert extra["pred_proba"] is True and extra["PDF_API"] is True
    assert extra["cov_of_train"] is None and extra["statistics"] is None
    assert extra["model_data"] == {"random_train_data": ("rtd", 12), "scaler": "scaler.pkl"}
    assert extra["scaler"] == "scaler.pkl" and extra["test_pt_pred"] == 0
    assert extra["_RULE_LIME_"] == {"columns": FEATURES}
    np.testing.assert_array_equal(extra["N1_data"], N1[FEATURES].to_numpy())
    np.testing.assert_array_equal(extra["M1_points"], M1[FEATURES].to_numpy())
    assert [extra[k].shape for k in ("N1_outcome", "N2_outcome", "M1_outcome")] == [(12, 1), (20, 1), (8, 1)]
    # the arrays are the engine's own, not views of the caller's frames
    assert not np.shares_memory(extra["N1_data"], N1.to_numpy())
    assert lumo_main.g.EXP_SEP == "#&#"


def test_reused_context_drops_the_earlier_tree(driver, sets, test_frame):
    extra = {"g": dict(SNAPSHOT)}
    call(sets, test_frame, 1, extra)
    call(sets, test_frame, 3, extra)
    assert [tree for _, _, tree in driver.calls] == ["absent", "absent"]
    assert extra["min_err_dtree"] == "tree of this call"


@pytest.mark.parametrize("record, flag, scaler", [
    ("3", (True, "s.pkl"), "s.pkl"),
    (3, (False, "s.pkl"), None),
    (3.0, (1, "s.pkl"), None),       # only the value True counts
    (3, (np.True_, "s.pkl"), None),
])
def test_record_number_and_scaler_flag(driver, sets, test_frame, record, flag, scaler):
    extra = {"g": dict(SNAPSHOT)}
    reply = call(sets, test_frame, record, extra, scaler=flag)
    assert type(reply["record_number"]) is int and reply["record_number"] == 3
    assert extra["model_data"]["scaler"] == scaler and extra["scaler"] == scaler


@pytest.mark.parametrize("dtype", [object, "string", None])
def test_text_columns_are_encoded(driver, sets, test_frame, dtype):
    # a text column named like a feature is encoded too, whatever its text dtype (pandas 3 makes text columns
    # `str` by default): the feature itself is then missing from the encoded record
    frame = test_frame.assign(income=pd.Series(["low", "high", "low"], dtype=dtype))
    call(sets, frame, 1, {"g": dict(SNAPSHOT)})
    test_point = driver.calls[0][0][3]
    assert np.isnan(test_point[0, 1]) and test_point[0].tolist()[::2] == [31.0, 1.0]


def test_missing_indicator_column_is_nan(driver, sets, test_frame):
    no_blue = test_frame.iloc[:2]
    call(sets, no_blue, 1, {"g": dict(SNAPSHOT)})
    test_point = driver.calls[0][0][3]
    assert test_point[0, :3].tolist() == [31.0, 1.5, 1.0] and np.isnan(test_point[0, 3])


def test_regression_has_no_probabilities(driver, sets, test_frame):
    extra = {"g": dict(SNAPSHOT)}
    call(sets, test_frame, 1, extra, mode="regression")
    assert extra["pred_proba"] is False


@pytest.mark.parametrize("change, error", [
    (lambda N1, test: (N1.drop(columns=OUT), test), KeyError),
    (lambda N1, test: (N1, test.drop(columns=OUT)), KeyError),
    (lambda N1, test: (N1, test.iloc[:1]), IndexError),
])
def test_failures(driver, sets, test_frame, change, error):
    N1, test = change(sets[0], test_frame)
    with pytest.raises(error):
        call((N1,) + sets[1:], test, 2, {"g": dict(SNAPSHOT)})
    assert driver.calls == []


# --- with the engine -------------------------------------------------------------------------------------
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor  # noqa: E402

from side_engine_support import OUT as E_OUT, data_set, snapshot  # noqa: E402


@pytest.fixture(scope="module")
def engine_sets(tmp_path_factory):
    folder = str(tmp_path_factory.mktemp("presampled"))
    return {mode: data_set(mode, folder) for mode in ("classification", "regression")}


def engine_call(d, record, M1, extra):
    return lumo_main.get_explanations_pdf_api(None, d.mode, E_OUT, d.N1, d.N2, M1, d.test, record,
                                              (True, d.scaler_path), extra)


def tree_arrays(tree):
    t = tree.tree_
    return [t.children_left.tolist(), t.children_right.tolist(), t.feature.tolist(), t.threshold.tolist()]


@pytest.mark.parametrize("mode, tree_class", [("classification", DecisionTreeClassifier),
                                              ("regression", DecisionTreeRegressor)])
def test_engine_reply(engine_sets, mode, tree_class):
    # regression runs on numpy 2 too: the n x 1 outcome rows turn into their elements
    d = engine_sets[mode]
    extra = {"g": snapshot(EXP_SEP="#&#"), "model_path": d.model_path, "features_selected": list(d.names)}
    reply = engine_call(d, 2, d.M1[1], extra)
    assert list(reply) == ["explanation", "confidence", "record_number", "prediction", "feature_imp_dict"]
    assert isinstance(reply["explanation"], str) and reply["explanation"] and "#&#" not in reply["explanation"]
    assert reply["confidence"].endswith("%") and 25 <= int(reply["confidence"][:-1]) <= 98
    assert reply["record_number"] == 2 and reply["prediction"] == d.test[E_OUT].iloc[1]
    assert 0 < len(reply["feature_imp_dict"]) <= 5 and set(reply["feature_imp_dict"]) <= set(d.names)
    assert isinstance(extra["min_err_dtree"], tree_class)


def test_engine_reused_context_answers_as_a_fresh_one(engine_sets):
    d = engine_sets["classification"]

    def fresh():
        return {"g": snapshot(), "model_path": d.model_path, "features_selected": list(d.names)}

    reused = fresh()
    engine_call(d, 1, d.M1[0], reused)
    first_tree = tree_arrays(reused["min_err_dtree"])
    np.random.seed(0)
    second = engine_call(d, 3, d.M1[2], reused)
    np.random.seed(0)
    new = fresh()
    expected = engine_call(d, 3, d.M1[2], new)
    assert second == expected
    assert tree_arrays(reused["min_err_dtree"]) == tree_arrays(new["min_err_dtree"]) != first_tree
