"""Resident size over 1,000 small requests in one process.

The requests cycle through a classification and a regression request that succeed, a request whose model
pickle is truncated (the engine's failure value) and one refused by the record-number check, so that the
success and the failure roads are both repeated. The data is tiny (40 rows, 3 features, 5-tree forests) and the
proportion grid is cut to three steps. The resident size is printed after every 100 requests; after the first
100 it should stay within 5% of its size then.

Run by hand: PYTHONPATH=build-dev python bench/memory.py [requests]
"""
import gc
import os
import pickle
import sys
import tempfile
import time
import warnings

import numpy as np
import pandas as pd
from sklearn.ensemble import RandomForestClassifier, RandomForestRegressor
from sklearn.preprocessing import StandardScaler

from quarvo_xai import quarvo, qv_explain

OUT = "target"
FEATURES = ["alpha", "beta", "gamma"]


class Narrowed:
    """The configuration object with the proportion grid cut to three steps."""

    def __init__(self, base):
        self._base = base

    def __getattr__(self, name):
        return 0.12 if name == "MAX_R1_PDF_PROPORTION" else getattr(self._base, name)

    def __dir__(self):
        return dir(self._base)


def resident_mib():
    with open("/proc/self/statm") as fh:
        pages = int(fh.read().split()[1])
    return pages * os.sysconf("SC_PAGE_SIZE") / 2.0 ** 20


def write_files(folder):
    rng = np.random.RandomState(3)
    raw = pd.DataFrame(rng.normal(size=(40, 3)) * [1.0, 5.0, 0.5] + [0.0, 10.0, -2.0], columns=FEATURES)
    label = (raw["alpha"] + raw["gamma"] > -2.0).astype(int)
    value = raw["alpha"] * 3.0 - raw["beta"]
    scaler = StandardScaler().fit(raw)
    scaled = pd.DataFrame(scaler.transform(raw), columns=FEATURES)
    clf = RandomForestClassifier(n_estimators=5, random_state=0).fit(scaled, label)
    reg = RandomForestRegressor(n_estimators=5, random_state=0).fit(scaled, value)
    p = {k: os.path.join(folder, k) for k in ("train.csv", "test.csv", "train_reg.csv", "test_reg.csv", "clf.pkl",
                                              "reg.pkl", "scaler.pkl", "truncated.pkl")}
    raw.assign(**{OUT: label}).to_csv(p["train.csv"], index=False)
    raw.iloc[:5].assign(**{OUT: clf.predict(scaled.iloc[:5])}).to_csv(p["test.csv"], index=False)
    raw.assign(**{OUT: value}).to_csv(p["train_reg.csv"], index=False)
    raw.iloc[:5].assign(**{OUT: reg.predict(scaled.iloc[:5])}).to_csv(p["test_reg.csv"], index=False)
    for key, obj in (("clf.pkl", clf), ("reg.pkl", reg), ("scaler.pkl", scaler)):
        with open(p[key], "wb") as fh:
            pickle.dump(obj, fh)
    with open(p["truncated.pkl"], "wb") as fh:
        fh.write(pickle.dumps(clf)[:500])
    return p


def requests(p):
    """The cycle of requests: (arguments, expected success)."""
    return [
        (("classification", OUT, p["train.csv"], p["test.csv"], p["clf.pkl"],
          {"record_number": "2", "scaler": p["scaler.pkl"]}), True),
        (("regression", OUT, p["train_reg.csv"], p["test_reg.csv"], p["reg.pkl"],
          {"record_number": 3, "scaler": p["scaler.pkl"]}), True),
        (("classification", OUT, p["train.csv"], p["test.csv"], p["truncated.pkl"],
          {"record_number": "1", "scaler": p["scaler.pkl"]}), False),
        (("classification", OUT, p["train.csv"], p["test.csv"], p["clf.pkl"],
          {"record_number": "1 2", "scaler": p["scaler.pkl"]}), False),
    ]


def main():
    total = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    warnings.filterwarnings("ignore")
    quarvo.g = Narrowed(quarvo.g)
    devnull = open(os.devnull, "w")
    with tempfile.TemporaryDirectory() as folder:
        cycle = requests(write_files(folder))
        sizes = []
        start = time.perf_counter()
        print("requests  resident MiB  change since 100  seconds", flush=True)
        for i in range(1, total + 1):
            args, ok = cycle[i % len(cycle)]
            saved = sys.stdout, sys.stderr
            sys.stdout = sys.stderr = devnull  # the failure roads print their messages and stack traces
            try:
                reply = qv_explain(None, *args)
            finally:
                sys.stdout, sys.stderr = saved
            if reply["success"] is not ok:
                sys.exit("request %d: unexpected reply %r" % (i, reply))
            if i % 100 == 0:
                gc.collect()
                sizes.append(resident_mib())
                change = 100.0 * (sizes[-1] - sizes[0]) / sizes[0]
                print("%8d  %12.1f  %15.1f%%  %7.1f" % (i, sizes[-1], change, time.perf_counter() - start),
                      flush=True)
    growth = 100.0 * (max(sizes) - sizes[0]) / sizes[0]
    print("largest growth after the first 100 requests: %.1f%% (%s)"
          % (growth, "within 5%" if growth <= 5.0 else "ABOVE 5%"))


if __name__ == "__main__":
    main()
