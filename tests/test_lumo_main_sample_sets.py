"""The multinomial histogram, sampling inside its cells and the request's sample sets (module lumo_main)."""
import os

import numpy as np
import pandas as pd
import pytest
from sklearn.dummy import DummyClassifier, DummyRegressor
from sklearn.linear_model import LinearRegression
from sklearn.neighbors import KNeighborsClassifier
from sklearn.preprocessing import StandardScaler
from sklearn.tree import DecisionTreeClassifier

from quarvo_xai import lumo_main, lumo_utils_explain, qv_explain
from clause_support import false_clauses
from snapshot_support import dump, rng_state, snapshot


# --- histogram -----------------------------------------------------------------------------------


def test_histogram_bins_cells_and_edges():
    # x: eleven values 0..10 (ten bins of width 1; 3.0 sits on an interior edge, 10 is the maximum);
    # c: constant; t: two values
    x = [0, 3, 0, 10, 5, 3, 0, 1, 2, 4, 6, 7]
    frame = pd.DataFrame({"x": np.array(x, dtype=float), "c": 5.0, "t": [2, 4, 2, 4, 2, 2, 2, 4, 4, 4, 4, 4]})
    csr_dict, edges, csr_ind = lumo_main.multinomial_histogram(frame)

    np.testing.assert_array_equal(edges[0], np.linspace(0, 10, 11))
    np.testing.assert_array_equal(edges[1], [4.5, 5.5])
    np.testing.assert_array_equal(edges[2], [2.0, 3.0, 4.0])
    assert all(e.dtype == np.float64 for e in edges)

    # cells in order of first occurrence; rows as ascending positions
    assert list(csr_dict) == [(1, 1, 1), (4, 1, 2), (10, 1, 2), (6, 1, 1), (4, 1, 1), (2, 1, 2), (3, 1, 2),
                              (5, 1, 2), (7, 1, 2), (8, 1, 2)]
    assert csr_ind[(1, 1, 1)] == [0, 2, 6] and csr_dict[(1, 1, 1)] == 3
    assert csr_ind[(4, 1, 2)] == [1] and csr_ind[(4, 1, 1)] == [5]
    assert list(csr_ind) == list(csr_dict)
    assert all(csr_dict[k] == len(v) for k, v in csr_ind.items())
    key = next(iter(csr_dict))
    assert all(isinstance(k, np.integer) for k in key)

    offset_dict, offset_edges, offset_ind = lumo_main.multinomial_histogram(frame, 2)
    assert list(offset_dict) == [tuple(k + 22 for k in key) for key in csr_dict]
    assert list(offset_dict.values()) == list(csr_dict.values())


def test_histogram_rows_in_first_occurrence_order():
    # cells (1, 2), (3, 1), (1, 2) as in the worked example
    frame = pd.DataFrame({"a": [0.0, 2.0, 0.0, 1.0], "b": [1.0, 0.0, 1.0, 0.5]}).iloc[:3]
    csr_dict, _, csr_ind = lumo_main.multinomial_histogram(frame)
    assert list(csr_dict.items()) == [((1, 2), 2), ((2, 1), 1)]
    assert csr_ind == {(1, 2): [0, 2], (2, 1): [1]}


def test_histogram_integer_and_text_columns():
    ints = pd.DataFrame({"a": np.arange(12), "b": [7] * 12})
    csr_dict, edges, _ = lumo_main.multinomial_histogram(ints)
    assert sum(csr_dict.values()) == 12
    np.testing.assert_array_equal(edges[1], [6.5, 7.5])
    with pytest.raises(TypeError):
        lumo_main.multinomial_histogram(pd.DataFrame({"a": ["x", "y", "z"]}))


S = np.array([[0.0, 1.0], [2.0, 3.0]])
BLANKS29, BLANKS32, BLANKS33 = " " * 29, " " * 32, " " * 33


@pytest.mark.parametrize("call, error, message", [
    (lambda: lumo_main.numpy_histdd(2, (10,), S), ValueError,
     "The dimension of bins must be equal" + BLANKS29 + "to the dimension of the sample x."),
    (lambda: lumo_main.numpy_histdd(2, (10, 0), S), ValueError,
     "`bins[1]` must be positive," + BLANKS33 + "when an integer"),
    (lambda: lumo_main.numpy_histdd(1, (2.5,), S), TypeError,
     "`bins[0]` must be an integer," + BLANKS32 + "when a scalar"),
    (lambda: lumo_main.numpy_histdd(1, (np.array([1, 2]),), S), ValueError, "`bins[0]` must be a scalar"),
    (lambda: lumo_main.numpy_histdd(1, 2.5, np.array([[np.inf], [1.0]])), ValueError,
     "autodetected range of [1.0, inf] is not finite"),
    # one bin count for more columns than a list can hold fails at once, as D * [bins] does
    (lambda: lumo_main.numpy_histdd(2 ** 40, 10, S), MemoryError, ""),
    (lambda: lumo_main.multinomial_histogram(pd.DataFrame({"a": [], "b": []})), ValueError,
     "`bins[0]` must be positive," + BLANKS33 + "when an integer"),
    (lambda: lumo_main.multinomial_histogram(pd.DataFrame({"a": [1.0, np.nan, 3.0]})), ValueError,
     "autodetected range of [nan, nan] is not finite"),
    (lambda: lumo_main._get_outer_edges(np.array([]), (5, 1)), ValueError,
     "max must be larger than min in range parameter."),
    (lambda: lumo_main._get_outer_edges(np.array([]), (0, np.inf)), ValueError,
     "supplied range of [0, inf] is not finite"),
    (lambda: lumo_main.sampling_from_multinomial_histogram({(12,): 1}, 1, [np.linspace(0, 1, 11)]), IndexError,
     "index 11 is out of bounds for axis 0 with size 11"),
    (lambda: lumo_main.sampling_from_multinomial_histogram({}, 3, []), IndexError, "list index out of range"),
])
def test_histogram_errors(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert str(info.value) == message


@pytest.mark.parametrize("a, bounds, expected", [
    (np.array([]), None, (0, 1)),
    (np.array([]), (3, 3), (2.5, 3.5)),
    (np.array([4.0, 4.0]), None, (3.5, 4.5)),
    (np.array([1.0, -2.0, 7.0]), None, (-2.0, 7.0)),
])
def test_outer_edges(a, bounds, expected):
    assert lumo_main._get_outer_edges(a, bounds) == expected


def test_histdd_single_count_for_every_column():
    ncount, edges = lumo_main.numpy_histdd(2, 4, np.array([[0.0, 10.0], [1.0, 20.0], [0.5, 15.0]]))
    assert [len(e) for e in edges] == [5, 5]
    np.testing.assert_array_equal(ncount[0], [1, 4, 3])
    np.testing.assert_array_equal(ncount[1], [1, 4, 3])


# --- sampling inside cells -----------------------------------------------------------------------

UNIT_EDGES = [np.arange(0.0, 20.0)]  # key (k,) draws in [k - 1, k): the cell of a point is floor(x) + 1


def cells_of(points):
    return "".join("_ABCDEFG"[int(np.floor(p[0])) + 1] for p in points)


@pytest.mark.parametrize("counts, num_samples, order", [
    ({(1,): 5, (2,): 3, (3,): 2}, 7, "AAABBCA"),
    ({(1,): 3, (2,): 5, (3,): 5, (4,): 1}, 10, "BBBCCCAABB"),
    ({(1,): 1, (2,): 1, (3,): 1}, 2, "AA"),
    ({(1,): 1, (2,): 1, (3,): 1}, 0, ""),
    ({(2,): 4}, 4, "BBBB"),
])
def test_allocation_passes(counts, num_samples, order):
    points = lumo_main.sampling_from_multinomial_histogram(counts, num_samples, UNIT_EDGES)
    assert cells_of(points) == order
    assert all(isinstance(p, np.ndarray) and p.dtype == np.float64 and p.shape == (1,) for p in points)


def test_sampling_draws_as_numpy_uniform_per_cell_and_column():
    edges = [np.linspace(-1.0, 1.0, 11), np.linspace(3.0, 7.0, 5)]
    counts = {(1, 2): 3, (10, 4): 5, (5, 1): 1}
    np.random.seed(7)
    points = lumo_main.sampling_from_multinomial_histogram(counts, 20, edges)
    state = rng_state()

    np.random.seed(7)
    expected = []
    plan = [[((10, 4), 11), ((1, 2), 6), ((5, 1), 2)], [((10, 4), 0)], [((10, 4), 1)]]
    for allocation in plan:
        for key, n in allocation:
            columns = [np.random.uniform(e[k - 1], e[k], n) for k, e in zip(key, edges)]
            expected += [np.array([c[j] for c in columns]) for j in range(n)]
    assert rng_state() == state
    assert len(points) == 20
    np.testing.assert_array_equal(np.array(points), np.array(expected))

    np.random.seed(7)
    by_pairs = lumo_main.sample_points([((10, 4), 11), ((1, 2), 6), ((5, 1), 2)], edges)
    np.testing.assert_array_equal(np.array(by_pairs), np.array(expected[:19]))


def test_sampling_refused_cell_draws_the_cells_before_it():
    edges = [np.array([0.0, 1.0, np.inf])]
    np.random.seed(3)
    with pytest.raises(OverflowError):
        lumo_main.sample_points([((1,), 4), ((2,), 0)], edges)
    state = rng_state()
    np.random.seed(3)
    np.random.uniform(0.0, 1.0, 4)
    assert rng_state() == state


# --- random training subset ----------------------------------------------------------------------


@pytest.mark.parametrize("rows, overrides, size", [
    (1500, {}, 750),
    (5000, {}, 1000),
    (140, {"TRAIN_DATA_PROPORTION": 0.05, "MAX_THRESHOLD_FOR_TRAIN_SAMPLES": 7}, 7),
    (1, {}, 0),
    (0, {}, 0),
])
def test_random_train_data(rows, overrides, size):
    frame = pd.DataFrame({"a": np.arange(rows, dtype=float), "y": np.arange(rows) % 3, "b": -np.arange(rows)})
    np.random.seed(11)
    points, outcomes = lumo_main.get_random_train_data(frame, "y", {"g": snapshot(**overrides)})
    assert points.shape == (size, 2) and outcomes.shape == (size,)
    np.random.seed(11)
    idx = np.random.choice(range(rows), size, replace=False) if rows else []
    np.testing.assert_array_equal(points, frame[["a", "b"]].to_numpy()[idx])
    np.testing.assert_array_equal(outcomes, frame["y"].to_numpy()[idx])


def test_random_train_data_text_outcome_is_a_numpy_array():
    frame = pd.DataFrame({"a": [1.0, 2.0, 3.0, 4.0], "y": pd.Series(["p", "q", "p", "q"], dtype="str")})
    _, outcomes = lumo_main.get_random_train_data(frame, "y", {"g": snapshot()})
    assert isinstance(outcomes, np.ndarray) and set(outcomes) <= {"p", "q"}


# --- N1 and N2 -----------------------------------------------------------------------------------


def class_dense_frame(text=False):
    """Two classes of 100 rows: 80 rows of class 1 crowd into [0, 0.01) x [0, 0.01), one cell of the first
    histogram (bins of width 1); the other rows spread over [0, 10]. With `text`, the classes are "yes" and
    "no" in a text column (pandas' own text dtype where it has one)."""
    rs = np.random.RandomState(5)
    dense = rs.uniform(0, 0.01, size=(80, 2))
    spread = np.vstack([rs.uniform(1, 10, size=(120, 2)), [[0.0, 0.0], [10.0, 10.0]]])[:120]
    X = np.vstack([dense, spread])
    y = np.r_[np.ones(80, int), np.ones(20, int), np.zeros(100, int)]
    frame = pd.DataFrame({"u": X[:, 0], "v": X[:, 1], "target": y})
    if text:
        frame["target"] = pd.Series(np.where(y == 1, "yes", "no")).astype("string" if pd.__version__ < "3" else "str")
    return frame


CLASS_LABELS = [(False, {b"0", b"1"}), (True, {b"no", b"yes"})]


def sets_request(tmp_path, model, frame, outcome, scaler=None, **overrides):
    g = snapshot(**{"N1_SAMPLES": 500, "N2_SAMPLES": 3000, **overrides})
    columns = [c for c in frame.columns]  # the outcome included: get_N1_N2 removes it from the stored list
    extra_info = {"g": g, "model_path": dump(tmp_path / "model.pkl", model), "_RULE_LIME_": {"columns": columns}}
    model_data = {"scaler": None if scaler is None else dump(tmp_path / "scaler.pkl", scaler)}
    return lumo_utils_explain.DotDict(g), model_data, extra_info


@pytest.mark.parametrize("text, labels", CLASS_LABELS)
def test_N1_N2_classification_refines_the_dense_cell(tmp_path, text, labels):
    frame = class_dense_frame(text)
    features = frame[["u", "v"]]
    model = DecisionTreeClassifier(max_depth=3, random_state=0).fit(features, frame["target"])
    g, model_data, extra_info = sets_request(tmp_path, model, frame, "target")
    np.random.seed(42)
    n1, n1_labels, n2, n2_labels = lumo_main.get_N1_N2(g, "classification", frame, "target", {}, model_data, False,
                                                       extra_info)
    assert extra_info["_RULE_LIME_"]["columns"] == ["u", "v"]
    assert isinstance(n1, list) and len(n1) == 1000 and len(n2) == 5000
    assert n1_labels.dtype.kind == "S" and set(n1_labels) == labels
    np.testing.assert_array_equal(n1_labels, model.predict(pd.DataFrame(np.array(n1), columns=["u", "v"])).astype(
        np.bytes_))
    # the dense cell [0, 1) x [0, 1) was replaced by cells of its own rows: no point lands in the rest of it
    points = np.array(n2)
    in_cell = (points < 1).all(axis=1)
    assert in_cell.sum() > 0
    assert (points[in_cell] < 0.01).all()


def test_N1_N2_regression_scaled_sets(tmp_path):
    rs = np.random.RandomState(2)
    frame = pd.DataFrame(rs.normal(size=(300, 3)), columns=["a", "b", "c"])
    frame["y"] = frame["a"] * 2 - frame["c"]
    features = frame[["a", "b", "c"]]
    scaler = StandardScaler().fit(features)
    model = LinearRegression().fit(pd.DataFrame(scaler.transform(features), columns=features.columns), frame["y"])

    g, model_data, extra_info = sets_request(tmp_path, model, frame, "y")
    np.random.seed(42)
    plain = lumo_main.get_N1_N2(g, "regression", frame, "y", {}, model_data, False, extra_info)
    g, model_data, extra_info = sets_request(tmp_path, model, frame, "y", scaler=scaler)
    np.random.seed(42)
    n1, n1_labels, n2, n2_labels = lumo_main.get_N1_N2(g, "regression", frame, "y", {}, model_data, False, extra_info)

    assert isinstance(n1, np.ndarray) and n1.shape == (1000, 3) and n2.shape == (5000, 3)
    np.testing.assert_allclose(n1, scaler.transform(np.array(plain[0])), rtol=0, atol=1e-12)
    assert n1_labels.dtype == np.float64 and n2_labels.dtype == np.float64
    # the labels come from the unscaled points, which the prediction scales itself
    np.testing.assert_allclose(n1_labels, model.predict(pd.DataFrame(n1, columns=["a", "b", "c"])), rtol=1e-12)
    assert not np.allclose(n1_labels, plain[1])


def with_odd_class(frame, odd):
    """The frame with the outcome of its last row set to a class no other row has."""
    frame = frame.copy()
    frame["target"] = frame["target"].astype(object)
    frame.loc[len(frame) - 1, "target"] = odd
    return frame


@pytest.mark.parametrize("text, labels", CLASS_LABELS)
def test_N1_N2_class_the_model_never_predicts_keeps_the_sampled_sets(tmp_path, text, labels):
    frame = with_odd_class(class_dense_frame(text), "maybe" if text else 2)
    features = frame[["u", "v"]]
    model = DecisionTreeClassifier(max_depth=3, random_state=0).fit(features, class_dense_frame(text)["target"])
    g, model_data, extra_info = sets_request(tmp_path, model, frame, "target")
    np.random.seed(42)
    n1, n1_labels, _, _ = lumo_main.get_N1_N2(g, "classification", frame, "target", {}, model_data, False, extra_info)
    # the histogram's points with the model's labels: no training row stands in for them
    assert set(n1_labels) == labels
    np.testing.assert_array_equal(n1_labels, model.predict(pd.DataFrame(np.array(n1), columns=["u", "v"])).astype(
        np.bytes_))
    rows = set(map(tuple, features.to_numpy()))
    assert sum(tuple(p) in rows for p in n1) < 10


class DrawSpy:
    """Stands in for np.random.choice: keeps every draw, and the state of the global generator after it."""

    def __init__(self, monkeypatch):
        self.choice, self.drawn, self.states = np.random.choice, [], []
        monkeypatch.setattr(np.random, "choice", self)

    def __call__(self, *args, **kwargs):
        self.drawn.append(self.choice(*args, **kwargs))
        self.states.append(rng_state())
        return self.drawn[-1]


@pytest.mark.parametrize("text, labels", CLASS_LABELS)
def test_N1_N2_missing_class_redrawn_from_training_rows_with_the_models_labels(tmp_path, monkeypatch, text, labels):
    # the model gives the one odd row a class of its own: no sampled point meets it, so training rows are
    # drawn until N1 holds it, and every drawn row carries the model's label, not its recorded outcome
    from model_support import OddRowModel

    plain, odd = class_dense_frame(text), "maybe" if text else 2
    frame = with_odd_class(plain, odd)
    features = frame[["u", "v"]]
    inner = DummyClassifier(strategy="constant", constant=plain["target"].iloc[-1]).fit(features, plain["target"])
    model = OddRowModel(inner, features.iloc[-1], odd)
    g, model_data, extra_info = sets_request(tmp_path, model, frame, "target")
    draws = DrawSpy(monkeypatch)
    np.random.seed(42)
    n1, n1_labels, n2, n2_labels = lumo_main.get_N1_N2(g, "classification", frame, "target", {}, model_data, False,
                                                       extra_info)
    assert n1.shape == (1000, 2) and n2.shape == (5000, 2) and n2_labels.dtype.kind == "S"
    by_model = {tuple(r): str(t).encode() for r, t in zip(features.to_numpy(), model.predict(features))}
    assert all(by_model[tuple(p)] == label for p, label in zip(n1, n1_labels))
    assert all(by_model[tuple(p)] == label for p, label in zip(n2, n2_labels))
    assert str(odd).encode() in set(n1_labels) and len(set(n1_labels)) == 2
    # a redraw that meets the class within the limit is kept as drawn, and nothing is drawn after it
    assert 0 < len(draws.drawn) < 200 and len(draws.drawn) % 2 == 0
    np.testing.assert_array_equal(n1, features.to_numpy()[draws.drawn[-2]])
    np.testing.assert_array_equal(n2, features.to_numpy()[draws.drawn[-1]])
    assert rng_state() == draws.states[-1]


def lone_class_neighbours(seed):
    """10,000 rows of four uniform features on [0, 10] labelled "hi" or "lo" by x0 > 5, three of them (at
    places drawn from `seed`) with classes of their own, "a", "b" and "c"; and a 1-nearest-neighbour model of
    them, which gives every training row its own label. A draw of N1 meets the three rows rarely."""
    rs = np.random.RandomState(seed)
    X = pd.DataFrame(rs.uniform(0, 10, (10000, 4)), columns=["x0", "x1", "x2", "x3"])
    y = np.where(X.x0 > 5, "hi", "lo").astype(object)
    lone = rs.choice(len(X), 3, replace=False)
    y[lone] = ["a", "b", "c"]
    return X, y, lone, KNeighborsClassifier(n_neighbors=1).fit(X, y)


@pytest.mark.parametrize("seed, redraws, completed", [
    (42, 100, True),  # no redraw of the 100 holds all three one-row classes in N1
    (8, 34, False),  # the 34th does, and N2 of the same draw misses "a" and "c"
], ids=["completed", "drawn"])
def test_N1_N2_last_redraw_completed_with_rows_of_the_classes_it_misses(tmp_path, monkeypatch, seed, redraws,
                                                                        completed):
    X, y, lone, model = lone_class_neighbours(1)
    frame = X.assign(target=y)
    g, model_data, extra_info = sets_request(tmp_path, model, frame, "target")
    draws = DrawSpy(monkeypatch)
    np.random.seed(seed)
    n1, n1_labels, n2, n2_labels = lumo_main.get_N1_N2(g, "classification", frame, "target", {}, model_data, False,
                                                       extra_info)
    # the completion draws nothing: the generator is where the last redraw left it
    assert len(draws.drawn) == 2 * redraws and rng_state() == draws.states[-1]
    rows, by_model = X.to_numpy(), model.predict(X).astype(np.bytes_)
    classes = {b"a", b"b", b"c", b"hi", b"lo"}
    assert set(by_model) == classes
    for points, labels, drawn, size in ((n1, n1_labels, draws.drawn[-2], 1000), (n2, n2_labels, draws.drawn[-1], 5000)):
        assert points.shape == (size, 4)
        np.testing.assert_array_equal(labels, model.predict(pd.DataFrame(points, columns=X.columns)).astype(np.bytes_))
        # completed: the last draw with one row put in per class it misses, each in place of a row of a crowded
        # class; drawn within the limit: the draw as it is, whatever N2 misses
        missing = classes - set(by_model[drawn])
        assert set(labels) == (classes if completed else classes - missing)
        changed = np.flatnonzero((points != rows[drawn]).any(axis=1))
        assert len(changed) == (len(missing) if completed else 0)
        assert set(labels[changed]) == (missing if completed else set())
        assert set(by_model[drawn[changed]]) <= {b"hi", b"lo"}
        for i in changed:
            np.testing.assert_array_equal(points[i], rows[lone[[b"a", b"b", b"c"].index(labels[i])]])
    assert (set(n2_labels) == classes) is completed


def test_N1_N2_completion_leaves_no_class_without_its_last_row(tmp_path):
    # as many classes as N1 has points, one training row each: the completed N1 must hold every row once, so a
    # row put in for a missing class can only take the place of a class the draw holds twice or more
    rs = np.random.RandomState(3)
    frame = pd.DataFrame(rs.uniform(0, 10, size=(1000, 2)), columns=["a", "b"])
    frame["y"] = np.arange(1000)
    model = KNeighborsClassifier(n_neighbors=1).fit(frame[["a", "b"]], frame["y"])
    g, model_data, extra_info = sets_request(tmp_path, model, frame, "y")
    np.random.seed(42)
    n1, n1_labels, n2, n2_labels = lumo_main.get_N1_N2(g, "classification", frame, "y", {}, model_data, False,
                                                       extra_info)
    every = np.arange(1000).astype(str).astype(np.bytes_)
    np.testing.assert_array_equal(np.sort(n1_labels), np.sort(every))
    np.testing.assert_array_equal(np.unique(n2_labels), np.sort(every))
    np.testing.assert_array_equal(np.sort(n1, axis=0), np.sort(frame[["a", "b"]].to_numpy(), axis=0))
    for points, labels in ((n1, n1_labels), (n2, n2_labels)):
        np.testing.assert_array_equal(labels, model.predict(pd.DataFrame(points, columns=["a", "b"])).astype(
            np.bytes_))


@pytest.mark.parametrize("table", [1, 4])
def test_classes_of_one_training_row_are_explained(tmp_path, narrow, table):
    # the redraws of training rows never hold all three one-row classes in N1: the last draw is completed, and
    # a record of a one-row class is explained as well as the others
    X, y, lone, model = lone_class_neighbours(table)
    X.assign(label=y).to_csv(tmp_path / "train.csv", index=False)
    records = X.iloc[[0, 1, lone[0]]]
    test = records.assign(label=model.predict(records))
    test.to_csv(tmp_path / "test.csv", index=False)
    reply = qv_explain(None, "classification", "label", str(tmp_path / "train.csv"), str(tmp_path / "test.csv"),
                       dump(tmp_path / "model.pkl", model), {"record_number": "1-3"})
    assert reply["success"] is True, reply
    assert [answer["prediction"] for answer in reply["explanations"]] == [label.encode() for label in test["label"]]
    assert test["label"].iloc[2] == "a"
    for answer, (_, record) in zip(reply["explanations"], test.iterrows()):
        assert false_clauses(answer["explanation"], record) == [], answer["explanation"]


@pytest.mark.parametrize("mode, model, cause", [
    ("classification", DummyClassifier(strategy="constant", constant=1),
     "^The model gives every training row and every sampled point the class 1 \\(outcome column 'target'\\): "
     "there is no decision to explain.$"),
    ("regression", DummyRegressor(strategy="constant", constant=2.5),
     "^The model predicts one value \\(2.5\\) for every training row and every sampled point"),
])
def test_N1_N2_model_of_one_answer_is_refused(tmp_path, mode, model, cause):
    frame = class_dense_frame()
    model.fit(frame[["u", "v"]], frame["target"])
    g, model_data, extra_info = sets_request(tmp_path, model, frame, "target")
    np.random.seed(42)
    with pytest.raises(ValueError, match=cause):
        lumo_main.get_N1_N2(g, mode, frame, "target", {}, model_data, False, extra_info)


def diagonal_frame(classes):
    """Training rows on the diagonal u == v, with an outcome of `classes` classes in turn."""
    u = np.random.RandomState(6).uniform(0, 10, 200)
    return pd.DataFrame({"u": u, "v": u, "target": np.arange(200) % classes})


def test_N1_N2_training_rows_of_one_class_beside_sampled_points_of_another_are_refused(tmp_path):
    # the model gives every training row "on" and every sampled point "off": drawn from the training rows, the
    # sets would hold "on" alone
    from model_support import DiagonalModel

    frame = diagonal_frame(2)
    g, model_data, extra_info = sets_request(tmp_path, DiagonalModel(), frame, "target")
    np.random.seed(42)
    with pytest.raises(ValueError, match="^The model gives every training row the class 'on' and every point "
                                         "sampled to fit the explanation trees the class 'off' "):
        lumo_main.get_N1_N2(g, "classification", frame, "target", {}, model_data, False, extra_info)


def test_N1_N2_training_rows_of_one_class_keep_sampled_points_of_two(tmp_path):
    # N1 misses a class of the training outcome but shows the model's decision between two others: the
    # training rows, all of one class, cannot add to it, and N1 stays as sampled
    from model_support import DiagonalModel

    frame = diagonal_frame(3)
    model = DiagonalModel(off=None)
    g, model_data, extra_info = sets_request(tmp_path, model, frame, "target")
    np.random.seed(42)
    n1, n1_labels, _, _ = lumo_main.get_N1_N2(g, "classification", frame, "target", {}, model_data, False,
                                              extra_info)
    assert set(n1_labels) == {b"above", b"below"}
    np.testing.assert_array_equal(n1_labels, model.predict(np.array(n1)).astype(np.bytes_))


@pytest.mark.parametrize("rows, model, overrides, cause", [
    # a regressor asked for classes: a "class" of its own for every training row
    (3000, LinearRegression(), {}, "the model gives them 3000 classes, more than the 1000 points of N1 can hold."),
    # a class of its own for every training row, and fewer classes for the sampled points: N1 could hold every
    # class, but N2, smaller here, cannot take the completion of the last redraw
    (5500, KNeighborsClassifier(n_neighbors=1), {"N1_SAMPLES": 6000},
     "the model gives them 5500 classes, more than the 5000 points of N2 can hold."),
], ids=["N1", "N2"])
def test_N1_N2_more_classes_than_a_set_has_points_is_refused(tmp_path, rows, model, overrides, cause):
    rs = np.random.RandomState(4)
    frame = pd.DataFrame(rs.normal(size=(rows, 2)), columns=["a", "b"])
    frame["y"] = rs.normal(size=rows)
    model.fit(frame[["a", "b"]], frame["y"] if isinstance(model, LinearRegression) else np.arange(rows))
    g, model_data, extra_info = sets_request(tmp_path, model, frame, "y", **overrides)
    np.random.seed(42)
    with pytest.raises(ValueError) as info:
        lumo_main.get_N1_N2(g, "classification", frame, "y", {}, model_data, False, extra_info)
    assert str(info.value) == "Not every class that the model gives the training rows could be drawn: " + cause


def test_N1_N2_resamples_a_large_frame_and_writes_debug_files(tmp_path, monkeypatch):
    rs = np.random.RandomState(8)
    frame = pd.DataFrame(rs.normal(size=(10001, 2)), columns=["a", "b"])
    frame["y"] = frame["a"] + frame["b"]
    model = LinearRegression().fit(frame[["a", "b"]], frame["y"])
    g, model_data, extra_info = sets_request(tmp_path, model, frame, "y")
    monkeypatch.chdir(tmp_path)
    np.random.seed(42)
    n1, n1_labels, _, n2_labels = lumo_main.get_N1_N2(g, "regression", frame, "y", {}, model_data, True, extra_info)
    assert np.loadtxt("train_data.csv", delimiter=",").shape == (10000, 2)
    np.testing.assert_array_equal(np.loadtxt("N1_points.csv", delimiter=","), np.array(n1))
    assert np.loadtxt("N2_points_outcome.csv").shape == (5000,)
    for name in ("N1_points_outcome.csv", "N2_points.csv"):
        assert os.path.exists(name)


def test_pdf_data_stores_the_sets_and_the_covariance(tmp_path):
    frame = class_dense_frame()
    model = DecisionTreeClassifier(max_depth=3, random_state=0).fit(frame[["u", "v"]], frame["target"])
    g, model_data, extra_info = sets_request(tmp_path, model, frame, "target")
    params = {"training_data_propotion": 0.67}
    np.random.seed(42)
    assert lumo_main.get_pdf_data(g, "classification", frame, "target", params, model_data, extra_info) is None
    assert params == {"training_data_propotion": 0.1}
    assert list(extra_info)[-5:] == ["N1_data", "N2_data", "N1_outcome", "N2_outcome", "cov_of_train"]
    np.testing.assert_array_equal(extra_info["cov_of_train"], np.cov(frame[["u", "v"]].to_numpy().T))
    assert len(extra_info["N1_data"]) == 1000 and len(extra_info["N2_outcome"]) == 5000


# --- perturbed set of a record and distance weighting ---------------------------------------------


class Spy:
    def __init__(self, result=("points", "labels")):
        self.calls = []
        self.result = result

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.result


@pytest.mark.parametrize("overrides, proportion, stored", [
    ({}, 0.3, False),
    ({"MULTINOMIAL_HISTOGRAM": False}, 0.87, False),
    ({"ENHANCE_PERTURBED_POINTS": True, "PERTURBATION_SET_SIZE": 2}, 0.6, True),
])
def test_all_perturbed_points(monkeypatch, overrides, proportion, stored):
    spy = Spy()
    monkeypatch.setattr(lumo_main, "get_perturbed_points", spy)
    extra_info = {"g": snapshot(**overrides)}
    params = {"training_data_propotion": 0.12}
    test_point = np.array([[1.0, 2.0]])
    assert lumo_main.get_all_perturbed_points(test_point, "subset", {"m": 1}, extra_info, params, "predict",
                                              "regression", "cov") is None
    (args, kwargs), = spy.calls
    assert params == {"training_data_propotion": 0.12}
    np.testing.assert_array_equal(args[0], [1.0, 2.0])
    assert args[1:4] == ("subset", {"m": 1}, extra_info) and args[5:] == ("predict", False)
    assert args[4] == {"training_data_propotion": proportion}
    assert kwargs == {"mode": "regression", "cov_of_train": "cov"}
    assert ("M1_points" in extra_info) is stored
    if stored:
        assert extra_info["M1_points"] == "points" and extra_info["M1_outcome"] == "labels"


def test_all_perturbed_points_kept_set_is_not_rebuilt(monkeypatch):
    spy = Spy()
    monkeypatch.setattr(lumo_main, "get_perturbed_points", spy)
    state = rng_state()
    assert lumo_main.get_all_perturbed_points(np.zeros((1, 2)), None, None, {"M1_points": 1}, None, None, None,
                                              None) is None
    assert spy.calls == [] and rng_state() == state


def test_all_perturbed_points_needs_a_pair(monkeypatch):
    monkeypatch.setattr(lumo_main, "get_perturbed_points", Spy(result=(1, 2, 3)))
    with pytest.raises(ValueError, match="too many values to unpack"):
        lumo_main.get_all_perturbed_points(np.zeros((1, 2)), None, None, {"g": snapshot()}, {}, None, "x", None)


@pytest.mark.parametrize("euc, weights", [
    (False, [1.0, np.exp(-4.0), np.exp(-2.0)]),
    (True, [0.0, 2.0, np.sqrt(2.0)]),
])
def test_penalty_function(euc, weights):
    test_point = np.array([3.0, 4.0])
    N1 = np.array([[6.0, 8.0], [-3.0, -4.0], [-4.0, 3.0]])
    g = lumo_utils_explain.DotDict(snapshot(USE_EUC_PENALTY=euc))
    weighted = lumo_main.penalty_function(test_point, N1, g)
    np.testing.assert_allclose(weighted, N1 * np.array(weights)[:, None], rtol=1e-12, atol=1e-12)
