"""Time get_distribution + prune of an explanation-sized tree against the tree's fit.

5,000 points, 30 features, depth 16: a classifier (entropy) and a regressor with min_samples_leaf 5, as the
explanation tree is fitted, and a regressor grown to single-point leaves (the largest tree of that depth).
Run by hand: PYTHONPATH=build-dev python bench/bench_dtree_prune.py
"""
import copy
import time
import types

import numpy as np
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

from quarvo_xai import sylo_dtree_utils as dtu

REPEATS = 21  # one explanation tree per training-data proportion tried

config = types.SimpleNamespace(LE_MIN_ALPHA_THRESHOLD=0.007, LE_FAST_PRUNING_DISTANCE=4,
                               LE_MIN_PRUNING_COVERAGE_PERCENTAGE=0.03, LE_MIN_PRUNING_COVERAGE=8, EXP_SEP="___&___")


def best_of(fn, repeats=REPEATS):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    rs = np.random.RandomState(0)
    X = rs.normal(size=(5000, 30))
    score = X[:, :5].sum(axis=1) + rs.normal(scale=1.0, size=5000)
    cases = [
        ("classification", DecisionTreeClassifier(criterion="entropy", max_depth=16, random_state=0),
         np.where(score > 0, b"yes", b"no")),
        ("regression", DecisionTreeRegressor(max_depth=16, random_state=0, min_samples_leaf=5), score),
        ("regression", DecisionTreeRegressor(max_depth=16, random_state=0), score),
    ]
    for mode, estimator, y in cases:
        fit = best_of(lambda: copy.deepcopy(estimator).fit(X, y))
        tree = estimator.fit(X, y)

        def distribution_and_prune():
            t = copy.deepcopy(tree)
            distribution, nodes_leaves = dtu.get_distribution(t, X, y)
            dtu.prune(t, X, y, mode, distribution, nodes_leaves, local_g=config)

        copy_only = best_of(lambda: copy.deepcopy(tree))
        work = best_of(distribution_and_prune) - copy_only
        print(f"{mode:15s} nodes {tree.tree_.node_count:5d}  fit {fit * 1e3:7.2f} ms  "
              f"get_distribution+prune {work * 1e3:6.2f} ms  ratio {work / fit:.3f}")


if __name__ == "__main__":
    main()
