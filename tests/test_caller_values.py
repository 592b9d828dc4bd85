"""Counts and thresholds that a caller hands in and that are no plain numbers: each fails with the
interpreter's (or numpy's) own exception and wording, as the Python code reaching them would, and leaves
numpy's global generator where that code would leave it."""
import types

import numpy as np
import pytest
from sklearn.tree import DecisionTreeClassifier

from quarvo_xai import lumo_utils_explain as lue
from snapshot_support import rng_state, snapshot
from tree_support import edited

FLOAT_NO_INT = (TypeError, "'float' object cannot be interpreted as an integer")


@pytest.fixture(scope="module")
def fitted():
    X = np.array([[0.0, 1.0], [1.0, 0.0], [2.0, 1.0], [3.0, 0.0]])
    return X, DecisionTreeClassifier(random_state=0).fit(X, [0, 0, 1, 1])


@pytest.mark.parametrize("attribute, value, error", [
    ("max_depth", 2.0, FLOAT_NO_INT),
    ("max_depth", "2", (TypeError, "'str' object cannot be interpreted as an integer")),
    ("n_features", 2.5, FLOAT_NO_INT),
    ("max_depth", 10 ** 30, (OverflowError, "int too big to convert")),
])
def test_tree_counts_that_are_no_integers(fitted, attribute, value, error):
    X, tree = fitted
    est = edited(tree, **{attribute: value})
    with pytest.raises(error[0], match=error[1]):
        lue.get_all_tree_paths(est, X)


@pytest.mark.parametrize("width, error", [
    (2.0, FLOAT_NO_INT),
    ("2", (TypeError, r'can only concatenate str \(not "int"\) to str')),
    (None, (TypeError, r"unsupported operand type\(s\) for \+: 'NoneType' and 'int'")),
])
def test_explanation_text_with_a_record_width_that_is_no_integer(width, error):
    record = types.SimpleNamespace(shape=(1, width))
    with pytest.raises(error[0], match=error[1]):
        lue.get_explanation_string(record, [], {}, {"g": snapshot()})


@pytest.mark.parametrize("threshold", [10 ** 400, -10 ** 400], ids=["above", "below"])
def test_split_sampling_with_a_threshold_past_float_range(threshold):
    # numpy refuses the comparison with the first drawn number: one draw is spent, then OverflowError
    np.random.seed(5)
    np.random.random_sample(size=[1])
    after_one_draw = rng_state()
    np.random.seed(5)
    with pytest.raises(OverflowError, match="int too large to convert to float"):
        lue.generate_samples_around_test_split(np.array([0.2, 0.5]), 2, threshold)
    assert rng_state() == after_one_draw
