"""Calls from several threads at once, from forked children and under Ctrl-C: every reply is the reply of
the same call made alone."""
import multiprocessing
import os
import pickle
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import thread_support
from quarvo_xai import lumo, lumo_utils_explain, quarvo, qv_explain, sylo_data_insights
from side_engine_support import OUT, data_set, record_items, request_context, snapshot
from snapshot_support import NARROW, Narrowed, dump

TESTS = os.path.dirname(os.path.abspath(__file__))
LIMIT = 120  # seconds a thread or child may take before the test calls it stuck


class Request:
    """The files of one qv_explain request, and the call."""

    def __init__(self, folder, mode, records):
        self.d = data_set(mode, folder)
        self.mode, self.records = mode, records
        self.train = os.path.join(folder, mode + "_train.csv")
        self.test = os.path.join(folder, mode + "_test.csv")
        self.d.train.to_csv(self.train, index=False)
        self.d.test.to_csv(self.test, index=False)
        self.model = self.d.model_path

    def __call__(self, model=None):
        return qv_explain(None, self.mode, OUT, self.train, self.test, model or self.model,
                          {"record_number": self.records, "scaler": self.d.scaler_path})


@pytest.fixture(scope="module")
def requests(tmp_path_factory):
    folder = str(tmp_path_factory.mktemp("threads"))
    return {"classification": Request(folder, "classification", "1"),
            "regression": Request(folder, "regression", "2")}


@pytest.fixture(scope="module")
def alone(requests):
    """The reply of each request made alone, with the narrowed configuration."""
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(quarvo, "g", Narrowed(quarvo.g, NARROW))
        replies = {name: request() for name, request in requests.items()}
    assert all(reply["success"] for reply in replies.values()), replies
    return replies


@pytest.fixture
def gated_model(requests, tmp_path):
    """The classifier of the classification request, stopping inside its first prediction."""
    thread_support.reset()
    with open(requests["classification"].model, "rb") as f:
        inner = pickle.load(f)
    yield dump(tmp_path / "gated.pkl", thread_support.GatedModel(inner))
    thread_support.RELEASE.set()


def run_threads(calls):
    """Runs each call in a thread of its own, all released at once; returns their results in order."""
    start = threading.Barrier(len(calls))
    results = [None] * len(calls)

    def run(i, call):
        start.wait()
        results[i] = call()

    threads = [threading.Thread(target=run, args=(i, call)) for i, call in enumerate(calls)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(LIMIT)
    assert not any(t.is_alive() for t in threads)
    return results


@pytest.mark.parametrize("round_", range(3))
def test_overlapping_requests_answer_as_alone(requests, alone, narrow, round_):
    # a classification and a regression request, and the classification request twice, in shifting threads
    names = ["classification", "regression", "classification", "regression"]
    names = names[round_:] + names[:round_]
    replies = run_threads([requests[name] for name in names])
    for name, reply in zip(names, replies):
        assert reply == alone[name], name


def test_worker_entry_and_public_call_at_once(requests, alone, narrow, tmp_path):
    d = data_set("classification", str(tmp_path))
    (item,) = record_items(d, request_context(d, snapshot()), [1])
    serial = lumo.ParallelWrapper()(item)
    assert isinstance(serial, tuple)
    worker, public = run_threads([lambda: lumo.ParallelWrapper()(item), requests["regression"]])
    assert worker == serial
    assert public == alone["regression"]


def test_a_thread_looping_inflate_coverage_beside_requests(requests, alone, narrow, monkeypatch):
    # inflate_coverage reads the configuration and fits a tree that draws from numpy's global generator
    monkeypatch.setattr(sylo_data_insights, "g", lumo_utils_explain.DotDict(snapshot()))
    coverage = (np.linspace(0.01, 1.0, 20), np.linspace(0.005, 1.0, 40), "LE")
    inflated_alone = sylo_data_insights.inflate_coverage(*coverage)[0]
    done, inflated = threading.Event(), []

    def loop():
        while not done.is_set():
            inflated.append(sylo_data_insights.inflate_coverage(*coverage)[0])

    looping = threading.Thread(target=loop)
    looping.start()
    try:
        names = ["classification", "regression", "classification"]
        replies = run_threads([requests[name] for name in names])
    finally:
        done.set()
        looping.join(LIMIT)
    assert not looping.is_alive()
    for name, reply in zip(names, replies):
        assert reply == alone[name], name
    assert inflated and all(np.array_equal(x, inflated_alone) for x in inflated)


def joblib_threads(n_jobs):
    """The calling thread's joblib setting that spreads parallel work over `n_jobs` worker threads."""
    import joblib

    if hasattr(joblib, "parallel_config"):
        return joblib.parallel_config(backend="threading", n_jobs=n_jobs)
    return joblib.parallel_backend("threading", n_jobs=n_jobs)


@pytest.mark.parametrize("threads_from", ["model", "host setting"])
def test_a_model_working_in_threads_answers_as_one_working_in_order(requests, alone, narrow, tmp_path,
                                                                    threads_from):
    # A forest given n_jobs (or called under a host's joblib setting) adds its trees' answers in the order its
    # worker threads finish, which other threads and the machine's load decide. The parts model's workers
    # finish last to first: its answers must be those of the same parts added in order.
    request = requests["regression"]
    with open(request.model, "rb") as f:
        inner = pickle.load(f)
    in_order = request(dump(tmp_path / "in_order.pkl", thread_support.PartsModel(inner, n_jobs=1)))
    assert in_order["success"] and in_order != alone["regression"]  # the order of the parts shows
    if threads_from == "model":
        reply = request(dump(tmp_path / "threads.pkl", thread_support.PartsModel(inner, n_jobs=3)))
    else:
        with joblib_threads(3):
            reply = request(dump(tmp_path / "threads.pkl", thread_support.PartsModel(inner)))
            # the host's own setting holds again once the call is over: its threads add the parts last to first
            rows = request.d.test[request.d.names]
            assert np.array_equal(thread_support.PartsModel(inner).predict(rows), inner.predict(rows))
    assert reply == in_order


def test_a_thread_waits_for_the_call_inside(requests, alone, narrow, gated_model):
    # while one call is stopped inside the model, a second waits: it has the lock neither released nor taken
    inside = threading.Thread(target=lambda: results.append(requests["classification"](gated_model)))
    waiting = threading.Thread(target=lambda: results.append(requests["regression"]()))
    results = []
    inside.start()
    assert thread_support.ENTERED.wait(LIMIT)
    waiting.start()
    waiting.join(1)
    assert waiting.is_alive() and results == []
    thread_support.RELEASE.set()
    inside.join(LIMIT)
    waiting.join(LIMIT)
    assert results == [alone["classification"], alone["regression"]]


def child_request(request, out):
    reply = request()
    with open(out, "w") as f:
        f.write(repr(reply))


@pytest.mark.filterwarnings("ignore::DeprecationWarning")  # fork() of a process that runs threads
def test_forked_child_calls_while_a_parent_thread_is_inside(requests, alone, narrow, gated_model, tmp_path):
    inside = threading.Thread(target=lambda: results.append(requests["classification"](gated_model)))
    results = []
    inside.start()
    try:
        assert thread_support.ENTERED.wait(LIMIT)
        out = str(tmp_path / "child.txt")
        child = multiprocessing.get_context("fork").Process(target=child_request,
                                                            args=(requests["regression"], out))
        child.start()
        child.join(LIMIT)
        if child.is_alive():
            child.kill()
            child.join()
            pytest.fail("the forked child waited for a lock held by a thread it does not have")
        assert child.exitcode == 0
        with open(out) as f:
            assert f.read() == repr(alone["regression"])
    finally:
        thread_support.RELEASE.set()
        inside.join(LIMIT)
    assert results == [alone["classification"]]


CTRL_C = textwrap.dedent("""
    import os, signal, sys, threading
    # Ctrl-C as an interactive interpreter gets it, even when this test runs from a background job that
    # started with SIGINT ignored (an ignored SIGINT is inherited, and Python then installs no handler)
    signal.signal(signal.SIGINT, signal.default_int_handler)
    sys.path.insert(0, sys.argv[1])
    import thread_support
    from quarvo_xai import quarvo, qv_explain
    from snapshot_support import Narrowed
    quarvo.g = Narrowed(quarvo.g)
    train, test, model, gated, scaler = sys.argv[2:]

    def explain(path):
        return qv_explain(None, "classification", "target", train, test, path,
                          {"record_number": "1", "scaler": scaler})

    def interrupt_when_inside():
        thread_support.ENTERED.wait()
        threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()

    alone = explain(model)
    print("alone", alone["success"])

    # 1. the main thread works inside the lock: stopped in the model's prediction
    thread_support.reset()
    threading.Thread(target=interrupt_when_inside).start()
    try:
        explain(gated)
        print("inside: no interrupt")
    except KeyboardInterrupt:
        print("inside: KeyboardInterrupt")
    answers = []
    other = threading.Thread(target=lambda: answers.append(explain(model)))
    other.start()
    other.join(60)
    print("lock free", answers == [alone])

    # 2. the main thread waits for the lock that another thread holds inside a call
    thread_support.reset()
    answers = []
    other = threading.Thread(target=lambda: answers.append(explain(gated)))
    other.start()
    interrupt_when_inside()
    try:
        explain(model)
        print("waiting: no interrupt")
    except KeyboardInterrupt:
        print("waiting: KeyboardInterrupt")
    thread_support.RELEASE.set()
    other.join()
    print("other thread", answers == [alone])
    print("again", explain(model) == alone)
    """)


def test_ctrl_c_reaches_a_thread_inside_or_waiting(requests, gated_model):
    r = requests["classification"]
    args = [sys.executable, "-c", CTRL_C, TESTS, r.train, r.test, r.model, gated_model, r.d.scaler_path]
    done = subprocess.run(args, capture_output=True, text=True, timeout=LIMIT)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n") == [
        "alone True", "inside: KeyboardInterrupt", "lock free True", "waiting: KeyboardInterrupt",
        "other thread True", "again True", ""], done.stderr
