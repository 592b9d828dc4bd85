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
