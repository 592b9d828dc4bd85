"""A model that stops inside its first prediction until the test lets it go, so that a test can hold a
thread inside a library call at a known point. It must be importable by name: the library unpickles it."""
import threading

ENTERED = threading.Event()  # set once a prediction has started
RELEASE = threading.Event()  # the stopped prediction goes on once this is set


def reset():
    ENTERED.clear()
    RELEASE.clear()


class GatedModel:
    """Wraps a fitted model; predict waits for RELEASE (at most `limit` seconds) before it answers."""

    def __init__(self, inner, limit=300):
        self.inner, self.limit = inner, limit

    def predict(self, X):
        ENTERED.set()
        RELEASE.wait(self.limit)
        return self.inner.predict(X)

    def __getattr__(self, name):
        # unpickling looks up special names before __dict__ is filled
        if name.startswith("__") or name in ("inner", "limit"):
            raise AttributeError(name)
        return getattr(self.inner, name)


PACKAGE_KEYS_BACK = []  # package keys found in sys.modules at a prediction after the first one
# One entry per prediction of any PurgingModel: the library unpickles the model anew for each prediction, so a
# count kept on the instance would never pass the first.
PREDICTIONS = []


def package_keys():
    import sys

    return [k for k in sys.modules if k == "quarvo_xai" or k.startswith("quarvo_xai.")]


class PurgingModel:
    """Wraps a fitted model; every prediction drops the package's keys from sys.modules, as a host thread
    that purges them would, and notes the keys that came back since the prediction before."""

    def __init__(self, inner):
        self.inner = inner

    def predict(self, X):
        import sys

        keys = package_keys()
        if PREDICTIONS:
            PACKAGE_KEYS_BACK.extend(keys)
        for k in keys:
            del sys.modules[k]
        PREDICTIONS.append(len(keys))
        return self.inner.predict(X)

    def __getattr__(self, name):
        if name.startswith("__") or name == "inner":
            raise AttributeError(name)
        return getattr(self.inner, name)


class PartsModel:
    """Wraps a fitted regressor: predict adds three parts into one array, each part in a joblib task, as a
    scikit-learn forest adds its trees' predictions: the regressor's answer, then 2**53, then -2**53. Added
    in that order, the answer comes out rounded to an even integer (the step of floats at 2**53); added the
    other way round, it comes out exact. A task that runs in a worker thread of its own adds its part only
    once the task after it has added its own, so that worker threads add the parts last to first, the order
    in which threads that finish in reverse would add them. Tasks run in the calling thread add in order.
    `n_jobs` is handed to joblib, as a forest hands its own."""

    BIG = 2.0 ** 53

    def __init__(self, inner, n_jobs=None, limit=300):
        self.inner, self.n_jobs, self.limit = inner, n_jobs, limit

    def predict(self, X):
        import joblib
        import numpy as np

        parts = [lambda: np.asarray(self.inner.predict(X), dtype=float), lambda: self.BIG, lambda: -self.BIG]
        out = np.zeros(len(X))
        caller = threading.get_ident()
        added = [threading.Event() for _ in parts]
        lock = threading.Lock()

        def add(i):
            part = parts[i]()
            if threading.get_ident() != caller and i + 1 < len(parts):
                added[i + 1].wait(self.limit)
            with lock:
                out[:] += part
            added[i].set()

        joblib.Parallel(n_jobs=self.n_jobs, require="sharedmem", batch_size=1, pre_dispatch="all")(
            joblib.delayed(add)(i) for i in range(len(parts)))
        return out

    def __getattr__(self, name):
        if name.startswith("__") or name in ("inner", "n_jobs", "limit"):
            raise AttributeError(name)
        return getattr(self.inner, name)
