"""Time one request of 3 records on breast cancer with a 200-tree random-forest classifier and a StandardScaler,
the model and the scaler saved three ways: pickled, with joblib.dump plain, and with joblib.dump(compress=3). Prints
each way's median time and its ratio to the pickled one, and checks that the three replies are identical.

The request loads the model and the scaler from their files many times (each step of the engine loads them by path),
so a slow reader of a file shows many times over. The three ways run in one process, one request each as a warm-up
(the first request of a process also imports and builds what later ones reuse), then in alternating order, so that
the machine's load falls on each alike.

Run by hand: PYTHONPATH=build-dev python bench/bench_model_files.py [rounds]
"""
import os
import pickle
import statistics
import sys
import tempfile
import time

import joblib
import numpy as np
import pandas as pd
from sklearn.datasets import load_breast_cancer
from sklearn.ensemble import RandomForestClassifier
from sklearn.preprocessing import StandardScaler

from quarvo_xai import qv_explain

OUT = "target"
TREES = 200
RECORDS = 3


def pickled(obj, path):
    with open(path, "wb") as f:
        pickle.dump(obj, f)


WAYS = {
    "pickle": pickled,
    "joblib plain": lambda obj, path: joblib.dump(obj, path),
    "joblib compress=3": lambda obj, path: joblib.dump(obj, path, compress=3),
}


def write_files(folder):
    data = load_breast_cancer(as_frame=True)
    features = data.data
    scaler = StandardScaler().fit(features)
    scaled = pd.DataFrame(scaler.transform(features), columns=features.columns)
    model = RandomForestClassifier(n_estimators=TREES, random_state=0).fit(scaled, data.target)
    features.assign(**{OUT: data.target}).to_csv(os.path.join(folder, "train.csv"), index=False)
    test = features.iloc[:RECORDS]
    predicted = model.predict(pd.DataFrame(scaler.transform(test), columns=test.columns))
    test.assign(**{OUT: predicted}).to_csv(os.path.join(folder, "test.csv"), index=False)
    files = {}
    for i, (way, write) in enumerate(WAYS.items()):
        names = (os.path.join(folder, "model_%d" % i), os.path.join(folder, "scaler_%d" % i))
        write(model, names[0])
        write(scaler, names[1])
        files[way] = names
    return files


def request(folder, model, scaler):
    np.random.seed(0)
    return qv_explain(None, "classification", OUT, os.path.join(folder, "train.csv"),
                      os.path.join(folder, "test.csv"), model,
                      {"record_number": "1-%d" % RECORDS, "scaler": scaler})


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    with tempfile.TemporaryDirectory() as folder:
        files = write_files(folder)
        for way, (model, scaler) in files.items():
            print("%-18s model file %9d bytes, scaler file %6d bytes" % (
                way, os.path.getsize(model), os.path.getsize(scaler)))
        replies = {way: request(folder, *names) for way, names in files.items()}  # warm-up
        first = repr(replies["pickle"])
        assert replies["pickle"]["success"], replies["pickle"]
        for way, reply in replies.items():
            assert repr(reply) == first, "the reply with the %s files differs" % way
        times = {way: [] for way in files}
        ways = list(files)
        for r in range(rounds):
            for way in ways[r % len(ways):] + ways[:r % len(ways)]:
                start = time.perf_counter()
                reply = request(folder, *files[way])
                times[way].append(time.perf_counter() - start)
                assert repr(reply) == first, "the reply with the %s files differs" % way
        base = statistics.median(times["pickle"])
        print("%d rounds, %d records, %d trees; median seconds per request and ratio to pickle:" % (
            rounds, RECORDS, TREES))
        for way in ways:
            median = statistics.median(times[way])
            print("  %-18s %7.3f s  %5.3fx" % (way, median, median / base))


if __name__ == "__main__":
    main()
