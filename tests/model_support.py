"""Models with a fixed quirk, for requests that must explain them. Importable by name: the library unpickles
them."""
import numpy as np


class OddRowModel:
    """The inner model's labels, except for rows equal to `row`, which get the class `odd`."""

    def __init__(self, inner, row, odd):
        self.inner, self.row, self.odd = inner, np.asarray(row, dtype=float), odd

    def predict(self, X):
        labels = np.asarray(self.inner.predict(X)).astype(object)
        labels[(np.asarray(X, dtype=float) == self.row).all(axis=1)] = self.odd
        return labels


class DiagonalModel:
    """`on` for points whose two features are equal, and off it `off`, or `above` and `below` by which
    feature is the larger when `off` is None."""

    def __init__(self, on="on", off="off"):
        self.on, self.off = on, off

    def predict(self, X):
        u, v = np.asarray(X, dtype=float).T
        labels = np.where(u > v, "above", "below") if self.off is None else np.full(len(u), self.off, dtype=object)
        return np.where(u == v, self.on, labels).astype(object)


class ThresholdModel:
    """1 where the feature at position `column` is above `threshold`, else 0, in float64."""

    def __init__(self, column, threshold):
        self.column, self.threshold = column, threshold

    def predict(self, X):
        return (np.asarray(X, dtype=float)[:, self.column] > self.threshold).astype(int)
