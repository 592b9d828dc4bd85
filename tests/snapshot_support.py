"""Helpers the local-explanation, driver and request tests share: the request's configuration snapshot, a
configuration object with some settings replaced, the state of numpy's global generator, and pickling to a
file."""
import pickle

import numpy as np

from quarvo_xai import global_var

SCALAR_TYPES = (bool, int, str, bytes, float)


def snapshot(**overrides):
    """The configuration snapshot of a request: every scalar default, with the overrides."""
    g = {k: v for k, v in vars(global_var).items() if not k.startswith("__") and type(v) in SCALAR_TYPES}
    g.update(overrides)
    return g


# The proportion search cut to three steps (0.10 to 0.12), to keep a whole record near a second.
NARROW = {"MAX_R1_PDF_PROPORTION": 0.12}


class Narrowed:
    """The configuration object with a few settings replaced; its listing is the original's."""

    def __init__(self, base, overrides=NARROW):
        self._base, self._overrides = base, overrides

    def __getattr__(self, name):
        return self._overrides[name] if name in self._overrides else getattr(self._base, name)

    def __dir__(self):
        return dir(self._base)


def rng_state():
    """The full state of numpy's global generator, comparable with ==."""
    state = np.random.get_state()
    return state[1].tobytes(), state[2], state[3], state[4]


def dump(path, obj):
    """Pickles `obj` to `path`; returns the path as text."""
    with open(path, "wb") as f:
        pickle.dump(obj, f)
    return str(path)
