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
