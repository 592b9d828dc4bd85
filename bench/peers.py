"""qv_explain beside LIME, Anchors and KernelSHAP: the same model, the same 20 test records, one run.

Breast cancer with a 100-tree random-forest classifier and diabetes with a 100-tree random-forest regressor,
built and written by bench_engine (features scaled with a StandardScaler; the model sees scaled features). Every
explainer works on the raw features through the same prediction function, scaler then model, as qv_explain does.
Anchors explains classifications only.

Per explainer and data set the table gives the time of the first record (with the explainer's one-time set-up:
for qv_explain the whole request less records 2 to 20, i.e. file loading and the request-wide sample sets), the
mean of the later records, and for qv_explain the share of its time inside the floor (loading the pickles, the model's
predictions, scikit-learn's fits; measured by bench_engine's wrappers).

Needs the bench extra (lime, anchor-exp, shap) beside numpy, pandas and scikit-learn:
    python -m venv build-bench-venv && build-bench-venv/bin/pip install numpy pandas scikit-learn \\
        werkzeug unidecode openpyxl xlrd pyarrow lime anchor-exp shap
    PYTHONPATH=build-dev build-bench-venv/bin/python bench/peers.py
"""
import os
import pickle
import sys
import time
import warnings

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_engine  # noqa: E402

RECORDS = bench_engine.RECORDS
SEED = 0


def load(paths, key):
    with open(paths[key], "rb") as fh:
        return pickle.load(fh)


def timed_records(setup, explain, rows):
    """(first, later mean): the first record's time includes the explainer's set-up."""
    start = time.perf_counter()
    explainer = setup()
    setup_time = time.perf_counter() - start
    times = []
    for row in rows:
        t = time.perf_counter()
        explain(explainer, row)
        times.append(time.perf_counter() - t)
    times[0] += setup_time
    return times[0], float(np.mean(times[1:]))


def peers(paths, ds, mode):
    model, scaler = load(paths, "model.pkl"), load(paths, "scaler.pkl")
    names = list(ds.feature_names)
    train = pd.read_csv(paths["train.csv"])[names].to_numpy()
    rows = pd.read_csv(paths["test.csv"])[names].to_numpy()
    classification = mode == "classification"

    def scaled(X):
        return pd.DataFrame(scaler.transform(pd.DataFrame(X, columns=names)), columns=names)

    def predict_proba(X):
        return model.predict_proba(scaled(X))

    def predict(X):
        return model.predict(scaled(X))

    out = {}

    import lime.lime_tabular
    out["LIME"] = timed_records(
        lambda: lime.lime_tabular.LimeTabularExplainer(
            train, mode=mode, feature_names=names, discretize_continuous=True, random_state=SEED,
            class_names=[str(c) for c in ds.target_names] if classification else None),
        lambda ex, row: ex.explain_instance(row, predict_proba if classification else predict, num_features=10),
        rows)

    if classification:
        from anchor import anchor_tabular

        def anchors(ex, row):
            np.random.seed(SEED)
            ex.explain_instance(row, predict, threshold=0.95)

        out["Anchors"] = timed_records(
            lambda: anchor_tabular.AnchorTabularExplainer([str(c) for c in ds.target_names], names, train),
            anchors, rows)

    import shap

    def kernel_shap():
        background = shap.kmeans(train, 10)
        return shap.KernelExplainer(predict_proba if classification else predict, background)

    out["KernelSHAP"] = timed_records(
        kernel_shap, lambda ex, row: ex.shap_values(row.reshape(1, -1), silent=True), rows)
    return out


def ours(paths, mode):
    result = bench_engine.measure(paths, mode)
    if not result["reply"]["success"]:
        sys.exit("qv_explain failed: %s" % result["reply"]["message"])
    later = [t for t, _ in result["per_record"][1:]]
    first = result["total"] - sum(later)
    return first, float(np.mean(later)), 100.0 * result["inside"] / result["total"], result["total"]


def main():
    warnings.filterwarnings("ignore")
    bench_engine.install_wrappers()
    table = []
    for key, ds, paths, mode in bench_engine.data_set_files():
        first, later, share, total = ours(paths, mode)
        table.append((key, "qv_explain", first, later, "%.1f%%" % share))
        print("%s: qv_explain done (%.1f s, %.1f%% inside the floor)" % (key, total, share), flush=True)
        for name, (first, later) in peers(paths, ds, mode).items():
            table.append((key, name, first, later, ""))
            print("%s: %s done" % (key, name), flush=True)

    print()
    print("%d records per data set, 100-tree random forests" % RECORDS)
    header = ("data set", "explainer", "first record s", "later records s", "inside the floor")
    print("| %-13s | %-10s | %14s | %15s | %16s |" % header)
    print("|%s|%s|%s|%s|%s|" % ("-" * 15, "-" * 12, "-" * 15 + ":", "-" * 16 + ":", "-" * 17 + ":"))
    for key, name, first, later, share in table:
        print("| %-13s | %-10s | %14.3f | %15.3f | %16s |" % (key, name, first, later, share))


if __name__ == "__main__":
    main()
