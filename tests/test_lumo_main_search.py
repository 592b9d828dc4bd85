"""The proportion search and the per-record driver, with the scans replaced by a scripted scorer."""
import math

import numpy as np
import pytest

from quarvo_xai import lumo_explain as lex
from quarvo_xai import lumo_main as lm
from snapshot_support import snapshot

GRID = [round(0.1 + 0.01 * i, 2) for i in range(21)]


class Scorer:
    """Stands in for get_rule_explanations: a scan answers from `table` (proportion -> (error, confidence)),
    or raises for the proportions in `failing`; the final call answers a fixed explanation."""

    def __init__(self, table=None, failing=(), fail_times=None):
        self.table = table or {}
        self.failing = set(failing)
        self.fail_times = fail_times  # None: every time
        self.scans, self.draws, self.final = [], [], None

    def tree(self, p):
        return ("tree", p)

    def __call__(self, test_sample, random_train_data, mode, model_data, extra_info, predict_fn=None,
                 raw_test_point=None, tunable_params_dict=None, bbox_test_pt_prediction=None,
                 scan_optimal_params=False, debug=False, **sets):
        p = tunable_params_dict["training_data_propotion"]
        if not scan_optimal_params:
            self.final = {"proportion": p, "tree": extra_info.get("min_err_dtree"), "sets": sorted(sets),
                          "subset": random_train_data}
            return ({"f": 1.0}, "text", b"yes", "50%", None, None, None, None, "final tree")
        self.scans.append(p)
        model_data["random_train_data"] = ("subset", round(float(p), 2))  # the step's own copy
        self.draws.append(np.random.randint(2 ** 31))
        key = round(float(p), 2)
        if key in self.failing and (self.fail_times is None or self.fail_times > 0):
            if self.fail_times is not None:
                self.fail_times -= 1
            raise RuntimeError("scan failed at %s" % key)
        error, confidence = self.table.get(key, (1.0, 0.5))
        if not sets:  # the plain scan shape
            return (error,) + (None,) * 7
        return (error, confidence, "m1e", "m1L", "n1e", "n1L", {}, "exp", self.tree(key))


def context(**overrides):
    return {"g": snapshot(**overrides), "model_data": {"scaler": None, "random_train_data": "request subset"},
            "N1_data": "N1", "N2_data": "N2", "N1_outcome": "N1o", "N2_outcome": "N2o", "cov_of_train": "cov",
            "test_pt_pred": b"yes", "_RULE_LIME_": {"columns": ["a"]}}


@pytest.fixture
def scorer(monkeypatch):
    def install(**kwargs):
        s = Scorer(**kwargs)
        monkeypatch.setattr(lex, "get_rule_explanations", s)
        monkeypatch.setattr(lm, "get_all_perturbed_points", lambda *args: None, raising=False)
        return s
    return install


def explain(extra):
    return lm.get_lumo_explanations(None, "y", "classification", np.array([[1.0, 2.0]]), None, extra)


def test_grid_seeds_and_composite_winner(scorer):
    s = scorer(table={0.17: (1.0, 0.9)})
    extra = context()
    result = explain(extra)
    assert result == ({"f": 1.0}, "text", b"yes", "50%")
    assert [round(float(p), 2) for p in s.scans] == GRID
    # each proportion seeds int(100 * p): 0.29 seeds 28, like 0.28
    seeds = [int(p * 100) for p in GRID]
    assert seeds[18:] == [28, 28, 30]
    assert s.draws == [np.random.RandomState(seed).randint(2 ** 31) for seed in seeds]
    assert s.final["proportion"] == 0.17 and s.final["tree"] == ("tree", 0.17)
    assert extra["min_err_dtree"] == ("tree", 0.17)
    assert s.final["sets"] == ["N1_outcome", "N1_points", "N2_outcome", "N2_points", "cov_of_train"]
    assert extra["model_data"]["outcome"] == "y"


@pytest.mark.parametrize("table, winner", [
    ({0.12: (0.0, 0.3)}, 0.12),                                     # error 0: composite +inf
    ({p: (0.0, 0.5) for p in GRID}, 0.1),                           # every error 0: all NaN, the first wins
    ({p: (1.0, -math.inf) for p in GRID}, 0.1),                     # every composite -inf
    ({0.15: (1.0, 0.5001), 0.2: (1.0, 0.5004), **{p: (1.0, 0.4) for p in GRID if p not in (0.15, 0.2)}}, 0.15),
    ({0.15: (1.0, 0.9), 0.25: (math.nan, 0.1)}, 0.1),               # the largest error is NaN: all NaN
    ({0.3: (0.5, 0.6)}, 0.3),
])
def test_composite_rules(scorer, table, winner):
    s = scorer(table=table)
    explain(context())
    assert s.final["proportion"] == winner


@pytest.mark.parametrize("failing, fail_times, winner", [
    ({0.17}, 1, 0.1),            # the step that would have won fails once: the others decide
    ({0.25}, 1, 0.17),           # the largest error is taken over the steps that succeeded, not the +inf
    (set(GRID) - {0.22}, None, 0.22),  # only one step succeeds
])
def test_failed_steps_cannot_win(scorer, capfd, failing, fail_times, winner):
    table = {p: (1.0, 0.5) for p in GRID}
    table[0.17] = (1.0, 0.9)
    table[0.22] = (2.0, 0.5)
    s = scorer(table=table, failing=failing, fail_times=fail_times)
    extra = context()
    explain(extra)
    assert s.final["proportion"] == winner
    assert extra["min_err_dtree"] == ("tree", winner)
    assert "scan failed at" in capfd.readouterr().err


def test_record_fails_when_every_step_fails(scorer, capfd):
    s = scorer(failing=GRID)
    with pytest.raises(ValueError):
        explain(context())
    assert s.final is None and len(s.scans) == 21
    assert capfd.readouterr().err.count("RuntimeError: scan failed at") == 21


def test_empty_grid_fails_the_record(scorer):
    s = scorer()
    with pytest.raises(ValueError):
        explain(context(MIN_R1_PDF_PROPORTION=0.5))
    assert s.scans == []


@pytest.mark.parametrize("table, winner, subset_changed", [
    ({0.7: (0.3, None), 0.75: (0.2, None), 0.8: (0.2, None)}, 0.75, True),  # equal smallest: the earlier
    ({0.68: (0.0, None), 0.69: (0.0, None)}, 0.68, True),                    # a zero error ends the walk
    ({p: (math.inf, None) for p in (0.67 + 0.01 * i for i in range(21))}, 0.67, False),
])
def test_minimum_error_walk(scorer, monkeypatch, table, winner, subset_changed):
    table = {round(p, 2): v for p, v in table.items()}
    base = {round(0.67 + 0.01 * i, 2): (1.0, None) for i in range(21)}
    base.update(table)
    s = scorer(table=base)
    extra = context(MULTINOMIAL_HISTOGRAM=False)
    explain(extra)
    assert [round(float(p), 2) for p in s.scans] == sorted(base)
    assert s.final["proportion"] == winner and s.final["sets"] == []
    subset = ("subset", winner) if subset_changed else "request subset"
    assert extra["model_data"]["random_train_data"] == subset and s.final["subset"] == subset


def test_find_min_error_step(scorer, capfd):
    s = scorer(table={0.29: (0.25, 0.7)}, failing={0.3})
    common = dict(train_data=None, outcome="y", test_point=np.array([[1.0, 2.0]]), mode="classification",
                  predict_results_from_service=len, raw_test_point=None, bbox_test_pt_prediction=b"yes",
                  N1_data="N1", N2_data="N2", N1_outcome="N1o", N2_outcome="N2o", cov_of_train="cov")
    extra = context(DEBUG=True)
    ok = lm.find_min_error(model_data={"random_train_data": "subset"}, extra_info=extra,
                           tunable_params_dict={"training_data_propotion": 0.29}, **common)
    assert ok == (0.25, ("subset", 0.29), 0.29, 0.7, ("tree", 0.29), ["m1e", "m1L", "n1e", "n1L", {}, "exp"])
    assert s.draws == [np.random.RandomState(28).randint(2 ** 31)]
    failed = lm.find_min_error(model_data={"random_train_data": "subset"}, extra_info=context(),
                               tunable_params_dict={"training_data_propotion": 0.3}, **common)
    assert failed == (math.inf, ("subset", 0.3), 0.3, None, None, None)
    assert "RuntimeError: scan failed at 0.3" in capfd.readouterr().err


def test_find_min_error_without_configuration_raises(scorer, capfd):
    scorer()
    with pytest.raises(NameError):
        lm.find_min_error(None, "y", np.array([[1.0]]), {}, "classification", {}, len, None, b"yes", None, None,
                          None, None, None, {"training_data_propotion": 0.2})
    assert "KeyError" in capfd.readouterr().err
