"""Fitted trees with some attributes of their `tree_` replaced, for tests of what the library does with
trees that scikit-learn would never build."""
import copy


class TreeView:
    """A tree whose attributes are the fitted tree's own, except those given."""

    def __init__(self, tree, **overrides):
        self._tree = tree
        self.__dict__.update(overrides)

    def __getattr__(self, name):
        return getattr(self._tree, name)


def edited(estimator, **overrides):
    """A copy of the fitted `estimator` whose `tree_` shows the given attributes instead of its own."""
    est = copy.deepcopy(estimator)
    est.tree_ = TreeView(est.tree_, **overrides)
    return est
