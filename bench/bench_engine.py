"""Time one request of 20 records per data set and the share of it spent in the work other libraries do.

Breast cancer with a 100-tree random-forest classifier and diabetes with a 100-tree random-forest regressor,
each once scaled with a StandardScaler and once without a scaler (the model fitted on the raw columns); the
test file holds the first 20 rows with the model's predictions.
The floor is the work that the algorithm asks of other libraries: loading the model (and scaler), that is
opening their files and unpickling them; the model's predictions; and scikit-learn's fits (explanation trees,
inflation trees, isolation forests). It is measured by wrapping those calls (outermost call only, so nested
calls are not counted twice).

Run by hand: PYTHONPATH=build-dev python bench/bench_engine.py
"""
import builtins
import collections
import functools
import os
import pickle
import sys
import tempfile
import time

import numpy as np
import pandas as pd
from sklearn.datasets import load_breast_cancer, load_diabetes
from sklearn.ensemble import IsolationForest, RandomForestClassifier, RandomForestRegressor
from sklearn.preprocessing import StandardScaler
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

import quarvo_xai
from quarvo_xai import lumo

RECORDS = 20
OUT = "target"

floor = collections.Counter()  # seconds per floor category
beside = collections.Counter()  # seconds of scikit-learn calls outside the floor, per kind
depth = [0]


def timed(category, fn, sink=floor):
    @functools.wraps(fn)
    def wrapper(*args, **kwargs):
        if depth[0]:
            return fn(*args, **kwargs)
        depth[0] += 1
        start = time.perf_counter()
        try:
            return fn(*args, **kwargs)
        finally:
            sink[category] += time.perf_counter() - start
            depth[0] -= 1
    return wrapper


def install_wrappers():
    pickle.load = timed("loading model and scaler: unpickling", pickle.load)
    # loading the caller's pickles includes opening their files (the library opens them on every load)
    real_open = builtins.open

    @functools.wraps(real_open)
    def open_for_loading(file, mode="r", *args, **kwargs):
        if mode == "rb" and str(file).endswith(".pkl"):
            return timed("loading model and scaler: opening their files", real_open)(file, mode, *args, **kwargs)
        return real_open(file, mode, *args, **kwargs)
    builtins.open = open_for_loading
    for cls in (RandomForestClassifier, RandomForestRegressor):
        for name in ("predict", "predict_proba"):
            if hasattr(cls, name):
                setattr(cls, name, timed("model predictions", getattr(cls, name)))
    for cls in (DecisionTreeClassifier, DecisionTreeRegressor):
        cls.fit = timed("tree fits (explanation and inflation trees)", cls.fit)
    for name in ("fit", "predict", "decision_function", "score_samples"):
        setattr(IsolationForest, name, timed("isolation forests", getattr(IsolationForest, name)))
    # not in the floor, measured to say where the rest goes
    for name in ("transform", "inverse_transform"):
        setattr(StandardScaler, name, timed("scaler transforms", getattr(StandardScaler, name), beside))
    for cls in (DecisionTreeClassifier, DecisionTreeRegressor):
        for name in ("predict", "apply", "decision_path"):
            setattr(cls, name, timed("explanation and inflation tree predict/apply/decision_path",
                                     getattr(cls, name), beside))


def write_files(folder, key, ds, model_class, scaled):
    names = list(ds.feature_names)
    raw = pd.DataFrame(ds.data, columns=names)
    scaler = StandardScaler().fit(raw)
    X = pd.DataFrame(scaler.transform(raw), columns=names) if scaled else raw
    model = model_class(n_estimators=100, random_state=0).fit(X, ds.target)
    paths = {k: os.path.join(folder, key + "_" + k) for k in ("train.csv", "test.csv", "model.pkl", "scaler.pkl")}
    raw.assign(**{OUT: ds.target}).to_csv(paths["train.csv"], index=False)
    raw.iloc[:RECORDS].assign(**{OUT: model.predict(X.iloc[:RECORDS])}).to_csv(paths["test.csv"], index=False)
    for k, obj in (("model.pkl", model), ("scaler.pkl", scaler)):
        with open(paths[k], "wb") as fh:
            pickle.dump(obj, fh)
    if not scaled:
        del paths["scaler.pkl"]
    return paths


def measure(paths, mode):
    """One request of RECORDS records; the wall time, per-record (time, floor time) and the floor by category."""
    per_record, request_wide = [], []
    driver, random_train, pdf = lumo.get_lumo_explanations, lumo.get_random_train_data, lumo.get_pdf_data

    def measured(fn, sink):
        @functools.wraps(fn)
        def wrapper(*args, **kwargs):
            before = sum(floor.values())
            start = time.perf_counter()
            try:
                return fn(*args, **kwargs)
            finally:
                sink.append((time.perf_counter() - start, sum(floor.values()) - before))
        return wrapper

    lumo.get_lumo_explanations = measured(driver, per_record)
    lumo.get_random_train_data = measured(random_train, request_wide)
    lumo.get_pdf_data = measured(pdf, request_wide)
    floor.clear()
    beside.clear()
    start = time.perf_counter()
    options = {"record_number": "1-%d" % RECORDS}
    if "scaler.pkl" in paths:
        options["scaler"] = paths["scaler.pkl"]
    try:
        reply = quarvo_xai.qv_explain(None, mode, OUT, paths["train.csv"], paths["test.csv"], paths["model.pkl"],
                                      options)
    finally:
        lumo.get_lumo_explanations, lumo.get_random_train_data, lumo.get_pdf_data = driver, random_train, pdf
    total = time.perf_counter() - start
    return {"reply": reply, "total": total, "per_record": per_record, "request_wide": request_wide,
            "floor": dict(floor), "inside": sum(floor.values()), "beside": dict(beside)}


def data_set_files():
    """(name, data set, file paths, mode) of each benchmark data set: its files are written into a temporary
    folder, which is the working folder (debug files, if any, land there) until the last one is done."""
    with tempfile.TemporaryDirectory() as folder:
        cwd = os.getcwd()
        os.chdir(folder)
        try:
            for name, load, model_class, mode in (
                    ("breast cancer", load_breast_cancer, RandomForestClassifier, "classification"),
                    ("diabetes", load_diabetes, RandomForestRegressor, "regression")):
                ds = load()
                for scaled in (True, False):
                    key = "%s, %s" % (name, "scaled" if scaled else "no scaler")
                    yield key, ds, write_files(folder, key.replace(" ", "_").replace(",", ""), ds, model_class,
                                               scaled), mode
        finally:
            os.chdir(cwd)


def run(key, paths, mode):
    result = measure(paths, mode)
    reply, total, per_record, request_wide = (result[k] for k in ("reply", "total", "per_record", "request_wide"))
    if not reply["success"]:
        sys.exit("%s: the request failed: %s" % (key, reply["message"]))

    inside = result["inside"]
    print("=" * 78)
    print("%s (%s), %d records, 100 trees: total %.2f s" % (key, mode, RECORDS, total))
    rw_time = sum(t for t, _ in request_wide)
    rw_floor = sum(f for _, f in request_wide)
    print("  request-wide work (random subset, sample sets): %.3f s, %.0f%% inside the floor"
          % (rw_time, 100 * rw_floor / rw_time if rw_time else 0))
    for i, (t, f) in enumerate(per_record, 1):
        print("  record %2d: %.3f s, %.0f%% inside the floor" % (i, t, 100 * f / t))
    later = [t for t, _ in per_record[1:]]
    print("  first record %.3f s; later records mean %.3f s (min %.3f, max %.3f)"
          % (per_record[0][0], np.mean(later), min(later), max(later)))
    for category, seconds in sorted(result["floor"].items(), key=lambda kv: -kv[1]):
        print("  floor: %-45s %7.3f s  %5.1f%%" % (category, seconds, 100 * seconds / total))
    print("  inside the floor %.1f%%, outside %.1f%% (%.2f s)"
          % (100 * inside / total, 100 * (total - inside) / total, total - inside))
    for category, seconds in sorted(result["beside"].items(), key=lambda kv: -kv[1]):
        print("  outside, scikit-learn: %-45s %7.3f s  %5.1f%%" % (category, seconds, 100 * seconds / total))
    rest = total - inside - sum(result["beside"].values())
    print("  outside, the rest (numpy, pandas, the library's own work): %.2f s  %.1f%%" % (rest, 100 * rest / total))


def main():
    install_wrappers()
    for name, _, paths, mode in data_set_files():
        run(name, paths, mode)


if __name__ == "__main__":
    main()
