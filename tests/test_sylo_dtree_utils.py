"""Decision-tree utilities: node analysis, pruning, drawing and path traces."""
import copy
import gc
import pickle
import types
from collections import Counter

import numpy as np
import pytest
import scipy.sparse
from numpy.lib import NumpyVersion
from sklearn.datasets import load_breast_cancer
from sklearn.preprocessing import StandardScaler
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

from quarvo_xai import sylo_dtree_utils as dtu

# numpy.exceptions came with numpy 1.25; numpy 2 has AxisError only there
AxisError = np.exceptions.AxisError if hasattr(np, "exceptions") else np.AxisError

DEFAULTS = dict(LE_MIN_ALPHA_THRESHOLD=0.007, LE_FAST_PRUNING_DISTANCE=4, LE_MIN_PRUNING_COVERAGE_PERCENTAGE=0.03,
                LE_MIN_PRUNING_COVERAGE=8, SYLO_MIN_ALPHA_THRESHOLD=0.007, SYLO_FAST_PRUNING_DISTANCE=4,
                SYLO_MIN_PRUNING_COVERAGE_PERCENTAGE=0.03, SYLO_MIN_PRUNING_COVERAGE=8, FAST_PRUNING_DISTANCE=4,
                FAST_PRUNING_THRESHOLD=0.05, EXP_SEP="___&___")


class Config(types.SimpleNamespace):
    """Configuration view: the defaults the pruning reads, None for any other name."""

    def __init__(self, **overrides):
        super().__init__(**dict(DEFAULTS, **overrides))

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        return None


# --- fixtures ------------------------------------------------------------------------------------------
X12 = np.arange(12, dtype=float).reshape(-1, 1)
Y12 = np.array([0, 0, 0, 1, 0, 0, 1, 1, 1, 0, 1, 1])


@pytest.fixture(scope="session")
def _small_classifier():
    # root -> 1 (rows 0-5) and 6 (rows 6-11), each with one pure leaf and a three-row node split once more
    tree = DecisionTreeClassifier(random_state=0).fit(X12, Y12)
    assert tree.tree_.children_left.tolist() == [1, 2, -1, 4, -1, -1, 7, -1, 9, -1, -1]
    return tree


@pytest.fixture
def small_classifier(_small_classifier):
    return copy.deepcopy(_small_classifier)


@pytest.fixture(scope="session")
def _weighted_classifier():
    X, y = load_breast_cancer(return_X_y=True)
    return DecisionTreeClassifier(max_depth=6, random_state=0, class_weight={0: 20.0, 1: 1.0}).fit(X[:300], y[:300])


@pytest.fixture
def weighted_classifier(_weighted_classifier):
    return copy.deepcopy(_weighted_classifier)


def passes_only(**overrides):
    """A configuration whose coverage cut cuts nothing."""
    return Config(LE_MIN_PRUNING_COVERAGE=0, LE_MIN_PRUNING_COVERAGE_PERCENTAGE=0, SYLO_MIN_PRUNING_COVERAGE=0,
                  SYLO_MIN_PRUNING_COVERAGE_PERCENTAGE=0, **overrides)


def walk_records(tree, X, items):
    """distribution / nodes_leaves written out from decision_path, row by row."""
    paths, leaves = tree.decision_path(X), tree.apply(X)
    distribution, nodes_leaves = {}, {}
    for row in range(len(X)):
        for node in paths.indices[paths.indptr[row]:paths.indptr[row + 1]]:
            distribution.setdefault(int(node), []).append(items[row])
            if node != leaves[row]:
                nodes_leaves.setdefault(int(node), set()).add(int(leaves[row]))
    return distribution, nodes_leaves


# --- node analysis -------------------------------------------------------------------------------------
def test_node_depths(small_classifier):
    doc = DecisionTreeClassifier().fit([[1, 2, 3], [4, 5, 6], [7, 8, 9]], [1, 2, 3])
    stump = DecisionTreeClassifier().fit([[0], [1]], [1, 1])
    assert dtu.get_node_depths(doc.tree_).tolist() == [0, 1, 1, 2, 2]
    assert dtu.get_node_depths(stump.tree_).tolist() == [0]
    assert dtu.get_node_depths(small_classifier.tree_).tolist() == [0, 1, 2, 2, 3, 3, 1, 2, 2, 3, 3]
    # nodes below a node made a leaf in place are not visited
    small_classifier.tree_.children_left[1] = small_classifier.tree_.children_right[1] = -1
    assert dtu.get_node_depths(small_classifier.tree_).tolist() == [0, 1, 1, 2, 2, 3, 3]
    assert dtu.get_node_depths.__doc__.startswith("Get the node depths of the decision tree")


@pytest.mark.parametrize("N, m, bins", [
    (np.arange(10), 3, [0, 0, 0, 0, 1, 1, 1, 2, 2, 2]),
    (np.arange(9), 3, [0, 0, 0, 0, 1, 1, 1, 2, 2]),
    (np.array([5, 1, 4, 2, 3]), 2, [1, 0, 1, 0, 0]),
    (np.array([0.3, -2.0, 7.5, 1.0]), 1, [0, 0, 0, 0]),
    (np.array([9.0, 1.0, 5.0]), 5, [3, 0, 1]),  # boundaries 0.6, 1.2, ...: rank 2 has three below it
])
def test_equal_bin(N, m, bins):
    got = dtu.equal_bin(N, m)
    assert got.tolist() == bins
    assert got.dtype.kind == "i"


def test_equal_bin_of_zero_bins():
    with pytest.raises(ZeroDivisionError):
        dtu.equal_bin(np.arange(3), 0)


def test_is_leaf(small_classifier):
    tree = small_classifier.tree_
    assert [bool(dtu.is_leaf(tree, i)) for i in range(11)] == [i in (2, 4, 5, 7, 9, 10) for i in range(11)]
    assert dtu.is_leaf(tree, -1) and dtu.is_leaf(tree, np.int64(2)) and not dtu.is_leaf(inner_tree=tree, index=0)
    assert type(dtu.is_leaf(tree, 2)) is np.bool_ and type(dtu.is_leaf(tree, 0)) is np.bool_
    with pytest.raises(IndexError):
        dtu.is_leaf(tree, 11)


@pytest.mark.parametrize("decisions, left_after", [
    # node 3's leaves agree with it: it collapses, then node 1 and its leaves agree too
    ([0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1], [1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1]),
    # the leaves of node 8 agree with each other but not with node 8: everything on that side stays
    ([0, 0, 0, 0, 0, 0, 1, 1, 0, 1, 1], [1, -1, -1, -1, -1, -1, 7, -1, 9, -1, -1]),
    # the parent's own decision differs from its two agreeing leaves
    ([0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1], [1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1]),
])
def test_prune_index(small_classifier, decisions, left_after):
    dtu.prune_index(small_classifier.tree_, decisions)
    assert small_classifier.tree_.children_left.tolist() == left_after


def test_prune_duplicate_leaves(small_classifier):
    before = small_classifier.tree_.children_left.copy()
    dtu.prune_duplicate_leaves(small_classifier)  # siblings of node 3 and node 8 decide differently
    assert np.array_equal(small_classifier.tree_.children_left, before)
    regressor = DecisionTreeRegressor(random_state=0).fit(X12, Y12)
    dtu.prune_duplicate_leaves(regressor)         # every decision of a single-output regressor is 0
    assert regressor.tree_.children_left[0] == -1
    assert np.array_equal(regressor.predict(X12), np.full(12, Y12.mean()))


def test_rt_pt_and_subtree_error():
    distribution = {1: [b"a", b"a", b"b"], 2: [b"a"], 3: [b"a", b"b", b"b", b"b", b"b", b"a"],
                    5: [np.array([1, 1, 2])]}
    X6 = np.zeros((6, 2))
    r, p, counts = dtu.rt_pt(distribution, 1, X6)
    assert (r, p) == (0.3333, 0.5) and counts == Counter({b"a": 2, b"b": 1}) and type(counts) is Counter
    # an array as first item replaces the node's list
    assert dtu.rt_pt(distribution, 5, X6)[:2] == (0.3333, 0.5)
    assert isinstance(distribution[5], np.ndarray)
    assert dtu.RTt_pt({7: [0], 8: [1, 1, 0]}, {0: {7, 8}}, 0, np.zeros((12, 1))) == 0.0833
    # leaves (0.0, 0.25) and (0.3333, 0.5): 0.16665 rounds to 0.1666 (stored just below)
    leaves = {7: [0, 0, 0], 8: [1, 1, 0, 1, 1, 0]}
    assert dtu.RTt_pt(leaves, {0: {7, 8}}, 0, np.zeros((12, 1))) == 0.1666
    empty = dtu.RTt_pt(leaves, {0: set()}, 0, np.zeros((12, 1)))
    assert empty == 0 and type(empty) is int
    with pytest.raises(KeyError):
        dtu.rt_pt(distribution, 4, X6)
    with pytest.raises(KeyError):
        dtu.RTt_pt(distribution, {}, 1, X6)


# --- get_distribution ----------------------------------------------------------------------------------
@pytest.mark.parametrize("labels", [Y12, np.where(Y12 == 1, b"yes", b"no")])
def test_get_distribution_classifier(small_classifier, labels):
    distribution, nodes_leaves = dtu.get_distribution(small_classifier, X12, labels)
    expected = walk_records(small_classifier, X12, list(labels))
    assert list(distribution.items()) == list(expected[0].items())  # key order: first met
    assert list(nodes_leaves.items()) == list(expected[1].items())
    assert type(distribution[0][0]) is type(labels[0])              # outcomes taken from the array unchanged


def test_get_distribution_after_a_node_was_made_a_leaf(small_classifier):
    small_classifier.tree_.children_left[6] = small_classifier.tree_.children_right[6] = -1
    distribution, nodes_leaves = dtu.get_distribution(small_classifier, X12, Y12, debug=True)
    assert list(distribution) == [0, 1, 2, 3, 4, 5, 6]
    assert nodes_leaves == {0: {2, 4, 5, 6}, 1: {2, 4, 5}, 3: {4, 5}}


def test_get_distribution_of_a_root_leaf():
    stump = DecisionTreeClassifier().fit(X12, np.zeros(12))
    assert dtu.get_distribution(stump, X12, Y12) == ({0: list(Y12)}, {})


def regression_bins(X, y):
    tree = DecisionTreeRegressor(max_depth=3, random_state=0).fit(X, y)
    distribution, _ = dtu.get_distribution(tree, X, y)
    return distribution[0]


@pytest.mark.parametrize("y, n_edges", [
    (np.linspace(0.0, 1.0, 40) ** 2, len(np.histogram_bin_edges(np.linspace(0.0, 1.0, 40) ** 2, bins="auto"))),
    (np.full(12, 3.5), 2),  # one bin: every point in bin 0
])
def test_get_distribution_regressor_bins(y, n_edges):
    X = np.arange(len(y), dtype=float).reshape(-1, 1)
    m = int(np.sqrt(n_edges))
    assert regression_bins(X, y) == dtu.equal_bin(y, m).tolist()
    assert len(set(regression_bins(X, y))) == m
    assert {type(b) for b in regression_bins(X, y)} == {np.intp}  # items of the bin array, numpy integers


def skewed_outcomes():
    rs = np.random.RandomState(7)
    return np.concatenate([rs.normal(size=3000), [1e12, 2e12, 5e12]])


def fd_sturges_edge_count(y):
    """Edges of numpy's "auto" rule before numpy 2.3: the smaller of the Freedman-Diaconis and Sturges widths."""
    q75, q25 = np.percentile(y, [75, 25])
    fd = 2.0 * (q75 - q25) * y.size ** (-1.0 / 3.0)
    width = min(fd, (y.max() - y.min()) / (np.log2(y.size) + 1.0))
    return int(np.ceil((y.max() - y.min()) / width)) + 1


def test_get_distribution_skewed_regression_outcomes():
    y = skewed_outcomes()
    X = np.arange(len(y), dtype=float).reshape(-1, 1)
    if NumpyVersion(np.__version__) >= "2.3.0":
        n_edges = len(np.histogram_bin_edges(y, bins="auto"))
    else:  # numpy's own answer here would be an array of ~1e13 edges
        n_edges = fd_sturges_edge_count(y)
    m = int(np.sqrt(n_edges))
    assert regression_bins(X, y) == dtu.equal_bin(y, m).tolist()


def test_get_distribution_counts_huge_bin_numbers_without_building_them(monkeypatch):
    # numpy before 2.3 takes the Freedman-Diaconis width alone: ~1e13 bins for these outcomes, which it
    # would build as an array of that many edges
    y = skewed_outcomes()
    X = np.arange(len(y), dtype=float).reshape(-1, 1)
    n_edges = fd_sturges_edge_count(y)
    assert n_edges > 10 ** 12

    def no_edges(*args, **kwargs):
        raise MemoryError("the edges were built")
    monkeypatch.setattr(np, "__version__", "2.2.6")
    monkeypatch.setattr(np, "histogram_bin_edges", no_edges)
    assert regression_bins(X, y) == dtu.equal_bin(y, int(np.sqrt(n_edges))).tolist()


@pytest.mark.parametrize("bad", [np.nan, np.inf])
def test_get_distribution_non_finite_regression_outcomes(bad):
    y = np.arange(12, dtype=float)
    y[4] = bad
    tree = DecisionTreeRegressor(max_depth=2).fit(X12, np.arange(12.0))
    with pytest.raises(ValueError, match="not finite"):
        dtu.get_distribution(tree, X12, y)


# --- prune ---------------------------------------------------------------------------------------------
def prune(tree, X, y, mode="classification", config=None, **kw):
    distribution, nodes_leaves = dtu.get_distribution(tree, X, y)
    ids = dtu.prune(tree, X, y, mode, distribution, nodes_leaves, local_g=config or Config(), **kw)
    return ids, distribution, nodes_leaves


@pytest.mark.parametrize("source, listed", [
    ("LE", [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]),
    ("DI", [2, 3, 4, 5, 7, 8, 9, 10]),  # a node cut by a pass is not listed itself
])
def test_prune_cuts_the_weakest_links(small_classifier, source, listed):
    # nodes 1 and 6 share the smallest alpha (0.042); the root's is 0.1, nodes 3 and 8 have 0.083
    config = passes_only(LE_MIN_ALPHA_THRESHOLD=0.05, LE_FAST_PRUNING_DISTANCE=1, SYLO_MIN_ALPHA_THRESHOLD=0.05,
                         SYLO_FAST_PRUNING_DISTANCE=1)
    ids, distribution, nodes_leaves = prune(small_classifier, X12, Y12, config=config, source=source)
    assert sorted(ids) == listed and len(ids) == len(set(ids)) and all(type(i) is int for i in ids)
    assert small_classifier.tree_.children_left.tolist() == [1, -1, -1, 4, -1, -1, -1, -1, 9, -1, -1]
    assert small_classifier.apply(X12).tolist() == [1] * 6 + [6] * 6
    # the records follow the cuts: leaves of the cut nodes are gone, the cut nodes are their ancestors' leaves
    assert nodes_leaves == {0: {1, 6}}
    assert sorted(distribution) == [0, 1, 3, 6, 8]
    assert distribution[1] == list(Y12[:6]) and distribution[6] == list(Y12[6:])
    assert dtu.g.LE_MIN_ALPHA_THRESHOLD == 0.05


@pytest.mark.parametrize("overrides", [
    dict(LE_MIN_ALPHA_THRESHOLD=0.041),   # the smallest alpha is above the threshold
    dict(LE_MIN_ALPHA_THRESHOLD=0.05, LE_FAST_PRUNING_DISTANCE=2),  # the ties are too shallow
])
def test_prune_passes_that_cut_nothing(small_classifier, overrides):
    ids, distribution, nodes_leaves = prune(small_classifier, X12, Y12, config=passes_only(**overrides))
    assert ids == []
    assert small_classifier.tree_.children_left.tolist() == [1, 2, -1, 4, -1, -1, 7, -1, 9, -1, -1]
    assert (distribution, nodes_leaves) == walk_records(small_classifier, X12, list(Y12))


def test_prune_min_alpha_init_must_be_beaten_strictly(small_classifier):
    config = passes_only(LE_MIN_ALPHA_THRESHOLD=0.05, LE_FAST_PRUNING_DISTANCE=1)
    assert prune(copy.deepcopy(small_classifier), X12, Y12, config=config, min_alpha_init=0.042)[0] == []
    assert len(prune(small_classifier, X12, Y12, config=config, min_alpha_init=0.043)[0]) == 10


def test_prune_stops_when_the_root_carries_the_smallest_alpha():
    # a root whose two pure leaves make its alpha 0.0, the smallest there is
    tree = DecisionTreeClassifier(max_depth=1).fit(X12, X12[:, 0] > 5)
    config = passes_only(LE_MIN_ALPHA_THRESHOLD=0.05, LE_FAST_PRUNING_DISTANCE=0)
    assert prune(tree, X12, X12[:, 0] > 5, config=config)[0] == []
    assert tree.tree_.children_left[0] != -1


def test_prune_coverage_cut_of_a_regressor():
    X = np.arange(300, dtype=float).reshape(-1, 1)
    y = np.sin(X[:, 0] / 7.0)
    tree = DecisionTreeRegressor(max_depth=6, random_state=0).fit(X, y)
    ids, _, _ = prune(tree, X, y, mode="regression", config=Config(LE_MIN_ALPHA_THRESHOLD=-1))
    samples = tree.tree_.n_node_samples
    assert sorted(ids) == [i for i in range(tree.tree_.node_count) if samples[i] < 9.0]  # max(8, 0.03 * 300)
    assert all(tree.tree_.children_left[i] == -1 for i in ids)


def test_prune_regressor_smaller_than_the_coverage_bound():
    X, y = X12[:6], np.arange(6.0)
    tree = DecisionTreeRegressor(random_state=0).fit(X, y)
    ids, _, _ = prune(tree, X, y, mode="regression")
    assert 0 in ids and tree.tree_.children_left[0] == -1
    assert np.array_equal(tree.predict(X), np.full(6, y.mean()))


def test_prune_coverage_cut_counts_weighted_classes(weighted_classifier):
    X, y = load_breast_cancer(return_X_y=True)
    X, y = X[:300], y[:300]
    weighted = weighted_classifier.tree_.weighted_n_node_samples
    bound = max(8, 0.03 * weighted[0])
    by_weight = [i for i in range(len(weighted)) if weighted[i] < bound - 1e-9]
    by_samples = [i for i in range(len(weighted)) if weighted_classifier.tree_.n_node_samples[i] < bound]
    assert by_weight != by_samples  # the fixture tells weighted counts from sample counts
    ids, _, _ = prune(weighted_classifier, X, y, config=Config(LE_MIN_ALPHA_THRESHOLD=-1))
    assert sorted(ids) == by_weight
    assert 0 not in ids


@pytest.mark.parametrize("y", [np.zeros(12), Y12])
def test_prune_classification_of_a_single_class_or_single_node_tree(y):
    tree = DecisionTreeClassifier(min_samples_split=100).fit(X12, y)
    with pytest.raises(AxisError):
        prune(tree, X12, y)
    assert dtu.get_distribution(tree, X12, y)[0] == {0: list(y)}


def test_prune_needs_a_configuration(small_classifier):
    distribution, nodes_leaves = dtu.get_distribution(small_classifier, X12, Y12)
    with pytest.raises(AttributeError):
        dtu.prune(small_classifier, X12, Y12, "classification", distribution, nodes_leaves)
    assert dtu.g is None


@pytest.mark.parametrize("distribution, nodes_leaves, error", [
    ({0: [0, 1], 2: [0]}, {0: {2}}, ZeroDivisionError),     # a single leaf: alpha divides by n - 1 = 0
    ({0: [0, 1]}, {0: {2, 4}}, KeyError),                   # a leaf without outcomes
    ({0: [0, 1], 40: [1]}, {0: {40, 2}}, IndexError),       # a node the tree does not have
])
def test_prune_of_broken_records(small_classifier, distribution, nodes_leaves, error):
    with pytest.raises(error):
        dtu.prune(small_classifier, X12, Y12, "classification", distribution, nodes_leaves, local_g=Config())


def test_collector_runs_again_after_building_records(small_classifier):
    assert gc.isenabled()
    dtu.get_distribution(small_classifier, X12, Y12)
    assert gc.isenabled()
    with pytest.raises(IndexError):
        dtu.get_distribution(small_classifier, X12, Y12[:5])
    assert gc.isenabled()
    gc.disable()
    try:
        dtu.get_distribution(small_classifier, X12, Y12)
        assert not gc.isenabled()
    finally:
        gc.enable()


@pytest.mark.parametrize("mode", ["classification", "regression"])
def test_prune_keeps_records_consistent_on_a_deep_tree(mode):
    rs = np.random.RandomState(3)
    X = rs.normal(size=(2000, 6))
    score = X[:, 0] + 0.5 * rs.normal(size=2000)
    if mode == "classification":
        y = np.where(score > 0, b"a", b"b")
        tree = DecisionTreeClassifier(criterion="entropy", max_depth=12, random_state=0).fit(X, y)
    else:
        y = score
        tree = DecisionTreeRegressor(max_depth=12, min_samples_leaf=5, random_state=0).fit(X, y)
    config = passes_only(LE_MIN_ALPHA_THRESHOLD=0.01, LE_FAST_PRUNING_DISTANCE=3)
    ids, distribution, nodes_leaves = prune(tree, X, y, mode=mode, config=config)
    cut = [k for k in ids if tree.tree_.children_left[k] == -1 and k in distribution and k in tree.apply(X)]
    assert cut
    # the edited records are those of the pruned tree, but for the entries of nodes below a cut node
    fresh_distribution, fresh_nodes_leaves = dtu.get_distribution(tree, X, y)
    assert list(nodes_leaves.items()) == list(fresh_nodes_leaves.items())
    assert {k: distribution[k] for k in fresh_distribution} == fresh_distribution
    below_cuts = set(distribution) - set(fresh_distribution)
    assert below_cuts and all(any(c < k for c in cut) for k in below_cuts)
    assert not below_cuts & set(np.flatnonzero(tree.decision_path(X).sum(axis=0)).tolist())


# --- heuristics_prune ----------------------------------------------------------------------------------
def test_heuristics_prune(small_classifier):
    distribution, nodes_leaves = dtu.get_distribution(small_classifier, X12, Y12)
    kept = copy.deepcopy(distribution)
    # weighted alphas: nodes 3 and 8 (depth 2) 0.1111, nodes 1 and 6 (depth 1) 0.0833, root 0.1
    config = Config(SYLO_MIN_ALPHA_THRESHOLD=0.2, FAST_PRUNING_DISTANCE=1, FAST_PRUNING_THRESHOLD=1.0)
    ids = dtu.heuristics_prune(small_classifier, X12, Y12, distribution, nodes_leaves, local_g=config)
    assert ids == [3, 8]
    assert small_classifier.tree_.children_left.tolist() == [1, 2, -1, -1, -1, -1, 7, -1, -1, -1, -1]
    assert list(nodes_leaves) == [0, 1, 6] and distribution == kept
    assert dtu.g is config


def test_heuristics_prune_stops_past_its_share(small_classifier):
    distribution, nodes_leaves = dtu.get_distribution(small_classifier, X12, Y12)
    config = Config(SYLO_MIN_ALPHA_THRESHOLD=0.2, FAST_PRUNING_DISTANCE=0, FAST_PRUNING_THRESHOLD=0.1)
    # 11 nodes x 0.1: the walk stops at the second selection (2 > 1.1); node 1 takes 3 below it along
    ids = dtu.heuristics_prune(small_classifier, X12, Y12, distribution, nodes_leaves, local_g=config)
    assert ids == [1, 3, 6, 8]


@pytest.mark.parametrize("overrides", [dict(SYLO_MIN_ALPHA_THRESHOLD=0), dict(FAST_PRUNING_THRESHOLD=-0.5)])
def test_heuristics_prune_that_does_not_run(small_classifier, overrides):
    distribution, nodes_leaves = dtu.get_distribution(small_classifier, X12, Y12)
    assert dtu.heuristics_prune(small_classifier, X12, Y12, distribution, nodes_leaves,
                                local_g=Config(**overrides)) == []
    assert small_classifier.tree_.children_left.tolist() == [1, 2, -1, 4, -1, -1, 7, -1, 9, -1, -1]


# --- print_tree ----------------------------------------------------------------------------------------
@pytest.fixture
def scaler_file(tmp_path):
    scaler = StandardScaler().fit(np.zeros((2, 1)))
    scaler.mean_, scaler.scale_ = np.array([10.0]), np.array([2.0])
    path = tmp_path / "scaler.pkl"
    path.write_bytes(pickle.dumps(scaler))
    return str(path)


@pytest.fixture
def drawn_tree(small_classifier):
    small_classifier.tree_.threshold[0] = 0.5
    small_classifier.tree_.threshold[1] = 0.1234
    return small_classifier


def test_print_tree_draws_unscaled_thresholds(drawn_tree, scaler_file, tmp_path):
    before = drawn_tree.tree_.threshold.copy()
    dot = tmp_path / "tree.dot"
    assert dtu.print_tree(drawn_tree, ["x"], scaler_file, graph_file=str(dot)) is None
    text = dot.read_text()
    assert "x <= 11.0" in text                                   # 0.5 * 2.0 + 10.0
    assert "x <= 10.247" in text                                 # 0.1234 * 2.0 + 10.0 = 10.2468
    assert np.array_equal(drawn_tree.tree_.threshold, before)  # bit-identical afterwards


def test_print_tree_without_scaler_or_file(drawn_tree, tmp_path):
    before = drawn_tree.tree_.threshold.copy()
    dtu.print_tree(drawn_tree, ["x"], None, graph_file=str(tmp_path / "raw.dot"))
    assert "x <= 0.5" in (tmp_path / "raw.dot").read_text()
    for graph_file in (None, ""):
        dtu.print_tree(drawn_tree, ["x"], None, {}, graph_file)
    assert np.array_equal(drawn_tree.tree_.threshold, before)
    assert list(tmp_path.iterdir()) == [tmp_path / "raw.dot"]


def test_print_tree_restores_thresholds_when_the_export_fails(drawn_tree, scaler_file, tmp_path):
    drawn_tree.tree_.children_left[3] = drawn_tree.tree_.children_right[3] = -1  # made a leaf: still restored
    before = drawn_tree.tree_.threshold.copy()
    with pytest.raises(ValueError):  # two names for a tree of one feature
        dtu.print_tree(drawn_tree, ["x", "y"], scaler_file, graph_file=str(tmp_path / "bad.dot"))
    assert np.array_equal(drawn_tree.tree_.threshold, before)
    with pytest.raises(FileNotFoundError):
        dtu.print_tree(drawn_tree, ["x"], str(tmp_path / "missing.pkl"))
    assert np.array_equal(drawn_tree.tree_.threshold, before)


def read_only_thresholds(tree):
    """An estimator whose tree is a plain object holding copies of `tree`'s arrays, thresholds read-only."""
    names = ["children_left", "children_right", "feature", "threshold", "value", "n_node_samples",
             "weighted_n_node_samples"]
    inner = types.SimpleNamespace(node_count=tree.node_count, n_outputs=tree.n_outputs,
                                  max_n_classes=tree.max_n_classes,
                                  **{name: getattr(tree, name).copy() for name in names})
    inner.threshold.flags.writeable = False
    return types.SimpleNamespace(tree_=inner)


@pytest.mark.parametrize("scaled", [False, True])
def test_print_tree_on_read_only_thresholds(drawn_tree, scaler_file, scaled):
    estimator = read_only_thresholds(drawn_tree.tree_)
    before = estimator.tree_.threshold.copy()
    if scaled:  # nothing can be converted: the error reaches the caller
        with pytest.raises(ValueError):
            dtu.print_tree(estimator, ["x"], scaler_file)
    else:       # nothing to convert, nothing written
        assert dtu.print_tree(estimator, ["x"], None) is None
    assert np.array_equal(estimator.tree_.threshold, before)


def test_print_tree_with_a_scaler_that_does_not_convert(drawn_tree, tmp_path):
    path = tmp_path / "text_scaler.pkl"
    with open(path, "wb") as f:
        pickle.dump(types.SimpleNamespace(mean_=np.array(["a"] * 30), scale_=np.array(["b"] * 30)), f)
    before = drawn_tree.tree_.threshold.copy()
    with pytest.raises(ValueError, match="could not convert string to float"):  # numpy's own error
        dtu.print_tree(drawn_tree, ["x"] * 30, str(path))
    assert np.array_equal(drawn_tree.tree_.threshold, before)


# --- trace ---------------------------------------------------------------------------------------------
@pytest.fixture
def age_income_tree():
    # root splits age at the scaled 2.0, its left child income at 0.5
    tree = DecisionTreeClassifier(random_state=0).fit([[0, 0], [0, 1], [1, 0], [1, 1]], [0, 1, 2, 2])
    assert tree.tree_.feature.tolist()[:2] == [0, 1]
    tree.tree_.threshold[0], tree.tree_.threshold[1] = 2.0, 0.5
    scaler = types.SimpleNamespace(mean_=np.array([40.0, 1000.0]), scale_=np.array([5.0, 100.0]))
    return tree, scaler


def trace(tree, scaler, points, i):
    return dtu.trace(i, tree.decision_path(points), tree.apply(points), tree.tree_.feature, points,
                     tree.tree_.threshold, ["age", "income"], [], scaler)


def test_trace_in_the_features_own_units(age_income_tree, monkeypatch):
    tree, scaler = age_income_tree
    monkeypatch.setattr(dtu, "g", Config())
    points = np.array([[0.5, 1.0], [2.0, 0.5], [3.0, 0.0], [0.1234, -1.0]])
    assert trace(tree, scaler, points, 0) == "__&___age (=42.5) <= 50.0 ___&___income (=1100.0) > 1050.0"
    assert trace(tree, scaler, points, 1) == "__&___age (=50.0) <= 50.0 ___&___income (=1050.0) <= 1050.0"
    assert trace(tree, scaler, points, 2) == "__&___age (=55.0) > 50.0"
    scaler.scale_, scaler.mean_ = np.array([3.0, 100.0]), np.array([1.0, 1000.0])
    assert trace(tree, scaler, points, 3).startswith("__&___age (=1.37) <= 7.0 ")


def test_print_trace_joins_the_traces(age_income_tree, monkeypatch):
    tree, scaler = age_income_tree
    monkeypatch.setattr(dtu, "g", Config(EXP_SEP="|"))
    points = np.array([[0.5, 1.0], [3.0, 0.0]])
    got = dtu.print_trace(tree.decision_path(points), tree.apply(points), tree.tree_.feature, points, None,
                          tree.tree_.threshold, columns=["age", "income"], cat_cols=[], scaler=scaler)
    assert got == " age (=42.5) <= 50.0 |income (=1100.0) > 1050.0 | age (=55.0) > 50.0"
    no_paths = scipy.sparse.csr_matrix((0, tree.tree_.node_count))
    assert dtu.print_trace(no_paths, np.zeros(0, int), tree.tree_.feature, np.zeros((0, 2)), None,
                           tree.tree_.threshold) == ""


def test_trace_of_a_root_leaf_and_without_configuration(age_income_tree, monkeypatch):
    tree, scaler = age_income_tree
    stump = DecisionTreeClassifier().fit([[0, 0], [1, 1]], [1, 1])
    points = np.array([[0.5, 1.0]])
    monkeypatch.setattr(dtu, "g", None)
    assert trace(stump, scaler, points, 0) == ""
    with pytest.raises(AttributeError):
        trace(tree, scaler, points, 0)
    with pytest.raises(AttributeError):  # the holder is read before the feature's name
        dtu.trace(0, tree.decision_path(points), tree.apply(points), tree.tree_.feature, points,
                  tree.tree_.threshold, [], [], scaler)
    with pytest.raises(AttributeError):
        trace(tree, object(), points, 0)
