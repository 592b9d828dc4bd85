"""Outcomes held as n x 1 arrays (as point sets handed over as data frames give them) and the weighted error's
sum, which must match numpy's own arithmetic bit for bit."""
import numpy as np
import pandas as pd
import pytest

from quarvo_xai import lumo_explain, lumo_utils_explain, sylo_dtree_utils


def test_equal_bin_ranks_each_row_of_a_column_array():
    # numpy ranks every one-element row on its own, so every point lands in the bin of rank 0
    N = np.array([[3.0], [1.0], [2.0], [5.0]])
    bins = sylo_dtree_utils.equal_bin(N, 2)
    assert bins.shape == (4, 1) and bins.tolist() == [[0], [0], [0], [0]]
    assert sylo_dtree_utils.equal_bin(N[:, 0], 2).tolist() == [0, 0, 0, 1]


@pytest.mark.parametrize("outcome", [np.array([0.5, 2.0, 1.0]), np.array([[0.5], [2.0], [1.0]])])
def test_exponential_error_takes_the_element_of_one_element_rows(monkeypatch, outcome):
    class Tree:
        def predict(self, points):
            return np.array([0.5, 1.0, 1.0])

    monkeypatch.setattr(lumo_explain, "g", lumo_utils_explain.DotDict({"RULE_LIME": "rl"}))
    points = np.array([[1.0, 0.0], [0.0, 1.0], [1.0, 1.0]])
    error, _ = lumo_explain.exponential_error("regression", None, points, outcome, {}, {"rl": {}}, Tree(),
                                              np.array([[1.0, 0.0]]))
    # only the second point disagrees, by 1, at squared unit distance 2 from the record
    assert error == pytest.approx(np.exp(-2.0) / (1 + 1e-8), rel=1e-12)


def test_error_score_sum_is_numpys_dot(monkeypatch):
    monkeypatch.setattr(lumo_explain, "g", lumo_utils_explain.DotDict({}))
    rs = np.random.RandomState(3)
    cd, tst = rs.normal(size=(500, 6)), rs.normal(size=6)
    mp, tp = rs.normal(size=500), rs.normal(size=500)
    loss = (pd.Series(mp) - pd.Series(tp)) ** 2
    unit_cd = cd / np.linalg.norm(cd, axis=1, keepdims=True)
    weights = pd.Series(np.exp(-np.sum((unit_cd - tst / np.linalg.norm(tst)) ** 2, axis=1)))
    # a plain running sum misses this value in the last bit
    assert lumo_explain.error_score("regression", list(mp), tp, tst, cd, None)[0] == loss.dot(weights) / (1 + 1e-8)
