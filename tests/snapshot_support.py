"""Helpers the local-explanation and driver tests share: the request's configuration snapshot, the state of
numpy's global generator, and pickling to a file."""
import pickle

import numpy as np

from quarvo_xai import global_var

SCALAR_TYPES = (bool, int, str, bytes, float)


def snapshot(**overrides):
    """The configuration snapshot of a request: every scalar default, with the overrides."""
    g = {k: v for k, v in vars(global_var).items() if not k.startswith("__") and type(v) in SCALAR_TYPES}
    g.update(overrides)
    return g


def rng_state():
    """The full state of numpy's global generator, comparable with ==."""
    state = np.random.get_state()
    return state[1].tobytes(), state[2], state[3], state[4]


def dump(path, obj):
    """Pickles `obj` to `path`; returns the path as text."""
    with open(path, "wb") as f:
        pickle.dump(obj, f)
    return str(path)
