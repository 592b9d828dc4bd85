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
