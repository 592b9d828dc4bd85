"""The records of one request spread over a process pool with the worker entries, against the sequential run.

For breast cancer (100-tree random-forest classifier) and diabetes (100-tree random-forest regressor), as written
by bench_engine, one request explains the records in the calling process through qv_explain; the arguments that
the engine hands to the per-record driver are kept on the way (the request-wide work, random subset and sample
sets, is done once by the request). The same per-record argument tuples then go to a process pool of 2 and of 4
workers through lumo.ParallelWrapper (one call per record, the tuple travelling by pickle). The pooled answers
must equal the sequential request's answers; the script prints the times and the speed-up.

Run by hand: PYTHONPATH=build-dev python bench/parallel.py [records]
"""
import os

# one thread per process for numpy's and scikit-learn's native pools, here and in the workers (who inherit
# the environment), so that the workers do not compete for cores with each other's threads
for _name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

import concurrent.futures  # noqa: E402
import functools  # noqa: E402
import multiprocessing  # noqa: E402
import pickle  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402
import warnings  # noqa: E402


sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_engine  # noqa: E402

import quarvo_xai  # noqa: E402
from quarvo_xai import lumo  # noqa: E402

WORKERS = (2, 4)


def sequential(paths, mode, records):
    """The request run in this process: its wall time, each record's packed driver arguments and the driver's
    answers."""
    items, answers, driver, spent = [], [], lumo.get_lumo_explanations, [0.0]

    @functools.wraps(driver)
    def keep(*args):
        items.append(pickle.dumps(args, pickle.HIGHEST_PROTOCOL))  # the driver writes into extra_info
        t = time.perf_counter()
        answers.append(driver(*args))
        spent[0] += time.perf_counter() - t
        return answers[-1]

    lumo.get_lumo_explanations = keep
    start = time.perf_counter()
    try:
        reply = quarvo_xai.qv_explain(None, mode, bench_engine.OUT, paths["train.csv"], paths["test.csv"],
                                      paths["model.pkl"], {"record_number": "1-%d" % records,
                                                           "scaler": paths["scaler.pkl"]})
    finally:
        lumo.get_lumo_explanations = driver
    seconds = time.perf_counter() - start
    if not reply["success"]:
        sys.exit("the request failed: %s" % reply["message"])
    if len(reply["explanations"]) != records or len(answers) != records:
        sys.exit("the request did not explain every record")
    return seconds, spent[0], [pickle.loads(item) for item in items], answers


def warm_up(_):
    """Imports the package in a worker."""
    import quarvo_xai.lumo  # noqa: F401
    time.sleep(0.2)  # long enough for every worker to take one
    return os.getpid()


def pooled(items, workers):
    context = multiprocessing.get_context("spawn")
    start = time.perf_counter()
    with concurrent.futures.ProcessPoolExecutor(max_workers=workers, mp_context=context) as pool:
        # every worker imports the package once before the clock of the work starts
        list(pool.map(warm_up, range(workers)))
        ready = time.perf_counter()
        results = list(pool.map(lumo.ParallelWrapper(), items))
        done = time.perf_counter()
    return results, ready - start, done - ready


def compare(run, what, records):
    """For each data set, the sequential request and then run(items, workers) for each count of WORKERS, which
    returns (answers, start-up seconds, work seconds); prints the times and the speed-up of `what` ("2 workers",
    "pool") and exits with an error when any answers differ from the sequential ones."""
    warnings.filterwarnings("ignore")
    failed = False
    for key, _, paths, mode in bench_engine.data_set_files():
        seconds, records_seconds, items, expected = sequential(paths, mode, records)
        print("%s, %d records: sequential request %.2f s, of which the records %.2f s"
              % (key, records, seconds, records_seconds), flush=True)
        for workers in WORKERS:
            results, start_up, work = run(items, workers)
            same = results == expected
            failed |= not same
            print("  %s: records %.2f s (start-up %.2f s more), speed-up %.2fx, answers %s"
                  % (what % workers, work, start_up, records_seconds / work, "equal" if same else "DIFFER"),
                  flush=True)
    if failed:
        sys.exit("the answers of %s differ from the sequential ones" % (what % "N"))


def main():
    if not hasattr(lumo, "ParallelWrapper"):
        sys.exit("this build has no lumo.ParallelWrapper")
    compare(pooled, "a pool of %s workers", int(sys.argv[1]) if len(sys.argv) > 1 else 8)


if __name__ == "__main__":
    main()
