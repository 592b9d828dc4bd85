"""Time the building of the sample sets N1 (2,000 points) and N2 (10,000 points) against their labelling.

A 30-feature, 10,000-row training set (continuous features, two classes). Building: the multinomial
histogram of the training features and the two samplings inside its cells. Labelling: a 100-tree random
forest's predict of the same 12,000 points. Also the whole get_N1_N2 call (histogram, class-dense test,
sampling, both predictions through the pickled model).
Run by hand: PYTHONPATH=build-dev python bench/bench_sample_sets.py
"""
import os
import pickle
import tempfile
import time

import numpy as np
import pandas as pd
from sklearn.ensemble import RandomForestClassifier

from quarvo_xai import lumo_main, lumo_utils_explain

ROWS, FEATURES, N1, N2 = 10000, 30, 2000, 10000


def best_of(fn, repeats=5):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    rs = np.random.RandomState(0)
    columns = ["f%d" % i for i in range(FEATURES)]
    X = pd.DataFrame(rs.normal(size=(ROWS, FEATURES)), columns=columns)
    y = (X.iloc[:, :5].sum(axis=1) + rs.normal(size=ROWS) > 0).astype(int)
    model = RandomForestClassifier(n_estimators=100, random_state=0, n_jobs=1).fit(X, y)
    train = X.assign(target=y)

    def build():
        histogram, edges, _ = lumo_main.multinomial_histogram(X, 0)
        n1 = lumo_main.sampling_from_multinomial_histogram(histogram, N1, edges)
        n2 = lumo_main.sampling_from_multinomial_histogram(histogram, N2, edges)
        return n1, n2

    n1, n2 = build()
    points = pd.DataFrame(np.vstack(n1 + n2), columns=columns)
    t_build = best_of(build)
    t_label = best_of(lambda: model.predict(points))

    with tempfile.TemporaryDirectory() as tmp:
        model_path = os.path.join(tmp, "model.pkl")
        with open(model_path, "wb") as f:
            pickle.dump(model, f)
        snapshot = {"MODEL_PATH": "model_path", "RULE_LIME": "_RULE_LIME_", "SCALER": "scaler",
                    "N1_SAMPLES": N1, "N2_SAMPLES": N2, "TRAIN_SAMPLES_FOR_PDF": 10000, "LABEL_MIN_PERCENTAGE": 0.7}
        g = lumo_utils_explain.DotDict(snapshot)

        def whole():
            extra_info = {"g": snapshot, "model_path": model_path, "_RULE_LIME_": {"columns": list(columns)}}
            np.random.seed(42)
            return lumo_main.get_N1_N2(g, "classification", train, "target", {}, {"scaler": None}, False, extra_info)

        t_whole = best_of(whole, repeats=3)

    print("training set: %d rows x %d features; N1 %d + N2 %d points" % (ROWS, FEATURES, N1, N2))
    print("build N1 + N2 (histogram + sampling):      %8.1f ms" % (t_build * 1e3))
    print("label N1 + N2 (100-tree random forest):    %8.1f ms" % (t_label * 1e3))
    print("get_N1_N2 whole (with both predictions):   %8.1f ms" % (t_whole * 1e3))
    print("build / label: %.2f" % (t_build / t_label))


if __name__ == "__main__":
    main()
