"""The caller's fitted scaler applied during an explanation: every transform and inverse_transform the
library makes gives exactly what the scaler's own method gives on the same input (values to the bit,
dtype, shape, memory order), with the same warnings and the same errors."""
import collections
import copy
import re
import warnings

import numpy as np
import pandas as pd
import pytest
import sklearn
from sklearn.preprocessing import MinMaxScaler, RobustScaler, StandardScaler

from quarvo_xai import lumo_explain as lex
from quarvo_xai import lumo_utils_explain as lue
from clause_support import false_clauses
from snapshot_support import dump, snapshot

NAMES = ["a", "b", "c"]
DATA = np.random.RandomState(7).normal(loc=[1.0, -2.0, 5.0], scale=[1.0, 3.0, 0.5], size=(40, 3))
FLAT = DATA.copy()
FLAT[:, 1] = 3.0  # a column without spread: scale_ 1.0

NAMES_WARNING = "X does not have valid feature names, but StandardScaler was fitted with feature names"


class SubScaler(StandardScaler):
    """A StandardScaler of the caller's own (module level, so that it pickles)."""


def scaler(kind="standard", named=False, flat=False, **params):
    data = FLAT if flat else DATA
    cls = {"standard": StandardScaler, "sub": SubScaler, "minmax": MinMaxScaler}[kind]
    return cls(**params).fit(pd.DataFrame(data, columns=NAMES) if named else data)


def tiny_spread():
    """A first column of spread about 1e-150: a large value overflows when scaled."""
    return StandardScaler().fit(DATA * [1e-150, 1.0, 1.0])


def zero_scale():
    """A first scale_ the caller set to zero, about a mean of 0.5."""
    fitted = scaler()
    fitted.mean_ = np.array([0.5, fitted.mean_[1], fitted.mean_[2]])
    fitted.scale_ = np.array([0.0, 1.0, 1.0])
    return fitted


def pandas_output(**params):
    return scaler(**params).set_output(transform="pandas")


Raised = collections.namedtuple("Raised", "type text")


def outcome(call, action="always", pandas_config=False):
    """What `call` gives (its value or the exception it raises) and the warnings it emits."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.resetwarnings()  # the package's import ignores UserWarning
        warnings.simplefilter(action)
        try:
            if pandas_config:
                with sklearn.config_context(transform_output="pandas"):
                    value = call()
            else:
                value = call()
        except Exception as exc:  # noqa: BLE001 - the exception is the result compared
            # object addresses in a message (older pandas names a bound method) differ from call to call
            value = Raised(type(exc), re.sub(r" at 0x[0-9a-fA-F]+", " at 0x?", str(exc)))
    return value, [(w.category, str(w.message)) for w in caught]


def assert_same(got, expected):
    if isinstance(got, Raised) or isinstance(expected, Raised) or expected is None:
        assert got == expected
        return
    assert type(got) is type(expected)
    if isinstance(expected, pd.DataFrame):
        pd.testing.assert_frame_equal(got, expected, check_exact=True)
        got, expected = got.to_numpy(), expected.to_numpy()
    np.testing.assert_array_equal(got, expected)
    assert got.dtype == expected.dtype and got.shape == expected.shape
    assert (got.flags.c_contiguous, got.flags.f_contiguous) == (expected.flags.c_contiguous,
                                                                expected.flags.f_contiguous)
    assert got.tobytes(order="A") == expected.tobytes(order="A")  # to the bit: NaN and signed zeros too


def compare(library, own, action="always", pandas_config=False):
    got, got_warnings = outcome(library, action, pandas_config)
    expected, expected_warnings = outcome(own, action, pandas_config)
    assert_same(got, expected)
    assert got_warnings == expected_warnings
    return got, got_warnings


@pytest.fixture(autouse=True)
def holders(monkeypatch):
    monkeypatch.setattr(lue, "g", lue.g)
    monkeypatch.setattr(lex, "g", lex.g)


class Stop(Exception):
    pass


class Tree:
    """Stands in for the explanation tree: records what it is asked about, stops the run at the `stop`-th call."""

    def __init__(self, stop=1):
        self.seen = []
        self.stop = stop

    def _record(self, X):
        self.seen.append(X)
        if len(self.seen) >= self.stop:
            raise Stop
        return np.array([b"yes"] * len(X))

    apply = predict = _record


# --- transform of one record given as a row of a list (the record's leaf on the sampled points) -----------


def transform_row(scaler_obj, record):
    tree = Tree()
    try:
        lex.get_explanations_with_multinomial_histograms("classification", {}, record, scaler_obj, None, None, None,
                                                         None, tree, *([None] * 18))
    except Stop:
        return tree.seen[0]
    raise AssertionError("the record never reached the tree")


ROW = [0.5, -1.25, 4.75]

ROW_CASES = {
    # served natively
    "list of floats": (scaler, ROW),
    "float64 array": (scaler, np.array(ROW)),
    "ints among floats": (scaler, [1, -1.25, 5]),
    "nan passes": (scaler, [np.nan, -1.25, 4.75]),
    "mean equal to the value": (lambda: scaler(flat=True), [0.5, 3.0, -0.0]),
    "without mean": (lambda: scaler(with_mean=False), ROW),
    "without std": (lambda: scaler(with_std=False), ROW),
    "neither": (lambda: scaler(with_mean=False, with_std=False), [0.5, -0.0, np.nan]),
    "zero-variance column": (lambda: scaler(flat=True), ROW),
    "fitted with names": (lambda: scaler(named=True), ROW),
    # the scaler's own method
    "int record": (scaler, [1, -1, 5]),
    "float32 record": (scaler, np.array(ROW, dtype=np.float32)),
    "infinity": (scaler, [0.5, np.inf, 4.75]),
    "nan and infinity": (scaler, [np.nan, -np.inf, 4.75]),
    "too narrow": (scaler, [0.5, -1.25]),
    "too wide": (scaler, ROW + [1.0]),
    "text": (scaler, ["0.5", "x", "1"]),
    "text numbers": (scaler, ["0.5", "nan", "1"]),
    "ragged": (scaler, [0.5, [1.0, 2.0], 4.75]),
    "complex": (scaler, [0.5, 1j, 4.75]),
    "int past int64": (scaler, [10 ** 30, -1.25, 4.75]),
    "float32 scalars": (scaler, [np.float32(0.1), -1.25, 4.75]),
    "min-max scaler": (lambda: scaler("minmax"), ROW),
    "scaler subclass": (lambda: scaler("sub"), ROW),
    "copy=False": (lambda: scaler(copy=False), ROW),
    "pandas output": (pandas_output, ROW),
    "pandas output, fitted with names": (lambda: pandas_output(named=True), ROW),
    "overflow": (tiny_spread, [1e200, 1.0, 1.0]),
    "zero scale_": (zero_scale, [1.0, 1.0, 1.0]),
    "zero scale_, a value at the mean": (zero_scale, ROW),
    "pandas configured": (scaler, ROW, True),
    "pandas configured, fitted with names": (lambda: scaler(named=True), ROW, True),
}


def entry(case):
    """(scaler maker, input, pandas output configured)"""
    return (case + (False,))[:3]


@pytest.mark.parametrize("case", list(ROW_CASES))
def test_record_row(case):
    make, record, pandas_config = entry(ROW_CASES[case])
    fitted = make()
    own = copy.deepcopy(fitted)
    got, caught = compare(lambda: transform_row(fitted, record), lambda: own.transform([record]),
                          pandas_config=pandas_config)
    if case == "fitted with names":
        assert caught == [(UserWarning, NAMES_WARNING)]
    if case == "list of floats":
        assert caught == [] and got.dtype == np.float64 and got.shape == (1, 3)


@pytest.mark.parametrize("errors, record", [
    ({"under": "warn"}, [0.5, 1e-308, 4.75]),
    ({"under": "raise"}, [0.5, 1e-308, 4.75]),
    ({"under": "warn"}, [0.5, 7e-308, 4.75]),
    ({"over": "raise"}, [0.5, 1e308, 4.75]),
    ({"over": "ignore"}, [0.5, 1e308, 4.75]),
    ({"all": "raise"}, ROW),
])
@pytest.mark.parametrize("inverse", [False, True])
def test_numpy_error_handling(monkeypatch, tmp_path, errors, record, inverse):
    """The caller's numpy error handling: tiny or huge results warn or raise as in the scaler's own call."""
    fitted = scaler(with_mean=False)  # b's scale_ is about 3
    if inverse:
        path = dump(tmp_path / "scaler.pkl", fitted)
        points = np.array([record, ROW]) / [1.0, 9.0, 1.0]

        def library():
            return inverse_of_neighbourhood(monkeypatch, path, points)

        def own():
            fitted.transform([np.array(ROW)])
            return fitted.inverse_transform(points)
    else:
        def library():
            return transform_row(fitted, record)

        def own():
            return fitted.transform([record])

    def under(call):
        def run():
            with np.errstate(**errors):
                return call()
        return run

    compare(under(library), under(own))


# --- transform of the caller's record in place (a view of it) -------------------------------------------


RECORD_CASES = [
    # scaler, record, warning filter
    (scaler, np.array(ROW), "always"),
    (lambda: scaler(named=True), np.array(ROW), "always"),
    (lambda: scaler(named=True), np.array(ROW), "error"),
    (scaler, np.array(ROW), "error"),
    (lambda: scaler(copy=False), np.array(ROW), "always"),
    (lambda: scaler(copy=False, named=True), np.array(ROW), "always"),
    (lambda: scaler(copy=False), np.array([1, -1, 5]), "always"),
    (lambda: scaler(copy=False), np.array(ROW, dtype=np.float32), "always"),
    (lambda: scaler(copy=False), np.array([0.5, np.inf, 4.75]), "always"),
    (lambda: scaler(copy=False, with_mean=False), np.array(ROW), "always"),
]


@pytest.mark.parametrize("make, record, action", RECORD_CASES)
def test_caller_record_changed_only_as_the_scaler_changes_it(make, record, action):
    fitted = make()
    own = copy.deepcopy(fitted)
    mine, theirs = record.copy(), record.copy()

    def library():
        assert lue.generate_samples_around_test_split(mine, 0, 0.5, fitted).shape == (0, 3)

    def own_transform():
        own.transform(np.reshape(theirs, (1, -1)))

    compare(library, own_transform, action=action)
    assert_same(mine, theirs)
    if fitted.copy:
        assert mine.tobytes() == record.tobytes()


def test_names_warning_per_call_and_as_error():
    fitted = scaler(named=True)
    _, caught = outcome(lambda: [transform_row(fitted, ROW) for _ in range(3)])
    assert caught == [(UserWarning, NAMES_WARNING)] * 3
    got, caught = outcome(lambda: transform_row(fitted, ROW), action="error")
    assert got == Raised(UserWarning, NAMES_WARNING) and caught == []
    _, caught = outcome(lambda: [transform_row(scaler(), ROW) for _ in range(3)])
    assert caught == []


# --- transform of the request's table (the model's predictions) -----------------------------------------


class Model:
    def __init__(self):
        self.seen = []

    def predict(self, table):
        self.seen.append(table)
        return np.zeros(len(table))


def frame(values=DATA[:5], columns=NAMES, **dtypes):
    f = pd.DataFrame(np.array(values), columns=columns)
    return f.astype(dtypes) if dtypes else f


TABLE_CASES = {
    # served natively
    "fitted names": (lambda: scaler(named=True), frame()),
    "nan": (lambda: scaler(named=True), frame([[np.nan, 1.0, 2.0], [0.0, np.nan, -0.0]])),
    "mixed float widths": (lambda: scaler(named=True), frame(a="float32")),
    "an int column": (lambda: scaler(named=True), frame(DATA[:5].round(), b="int64")),
    "zero-variance column": (lambda: scaler(named=True, flat=True), frame(FLAT[:5])),
    "without mean": (lambda: scaler(named=True, with_mean=False), frame()),
    # the scaler's own method
    "other names": (lambda: scaler(named=True), frame(columns=["x", "y", "z"])),
    "names reordered": (lambda: scaler(named=True), frame(columns=["b", "a", "c"])),
    "scaler fitted without names": (scaler, frame()),
    "int names": (scaler, frame(columns=[0, 1, 2])),
    "all ints": (lambda: scaler(named=True), frame(DATA[:5].round(), a="int64", b="int64", c="int64")),
    "all float32": (lambda: scaler(named=True), frame(a="float32", b="float32", c="float32")),
    "nullable floats": (lambda: scaler(named=True), frame(a="Float64", b="Float64", c="Float64")),
    "nullable floats with a missing value": (lambda: scaler(named=True),
                                             frame([[np.nan, 1.0, 2.0]], a="Float64", b="Float64", c="Float64")),
    "infinity": (lambda: scaler(named=True), frame([[np.inf, 1.0, 2.0]])),
    "too narrow": (lambda: scaler(named=True), frame(DATA[:5, :2], columns=NAMES[:2])),
    "subclass": (lambda: scaler("sub", named=True), frame()),
    "min-max": (lambda: scaler("minmax", named=True), frame()),
    "copy=False": (lambda: scaler(named=True, copy=False), frame()),
    "pandas output": (lambda: pandas_output(named=True), frame()),
    "overflow": (lambda: scaler(named=True), frame([[0.0, 0.0, 1.7e308]])),
    "no rows": (lambda: scaler(named=True), frame(np.empty((0, 3)))),
    "pandas configured": (lambda: scaler(named=True), frame(), True),
}


@pytest.mark.parametrize("case", list(TABLE_CASES))
def test_request_table(tmp_path, case):
    make, table, pandas_config = entry(TABLE_CASES[case])
    fitted = make()
    path = dump(tmp_path / "scaler.pkl", fitted)
    model = Model()
    mine, theirs = table.copy(), table.copy()

    def library():
        lue.predict_sklearn(mine, model, "target", path)
        return model.seen[0]

    compare(library, lambda: pd.DataFrame(copy.deepcopy(fitted).transform(theirs), columns=theirs.columns),
            pandas_config=pandas_config)
    pd.testing.assert_frame_equal(mine, theirs, check_exact=True)


# --- the perturbed neighbourhood: training points scaled, generated points back and forth ---------------


class Predict:
    def __init__(self):
        self.frames = []

    def __call__(self, table, outcome, model_data, extra_info):
        self.frames.append(table)
        return np.zeros(len(table))


LAYOUTS = {
    "C order": lambda a: np.ascontiguousarray(a),
    "F order": np.asfortranarray,
    "every other row": lambda a: np.repeat(a, 2, axis=0)[::2],
    "columns reversed": lambda a: np.ascontiguousarray(a[:, ::-1])[:, ::-1],
}


@pytest.mark.parametrize("layout", list(LAYOUTS))
@pytest.mark.parametrize("params", [{}, {"with_mean": False}, {"flat": True}])
def test_neighbourhood(tmp_path, layout, params):
    fitted = scaler(**params)
    points = LAYOUTS[layout](DATA[:12])
    model_data = {"scaler": dump(tmp_path / "scaler.pkl", fitted), "outcome": "target"}
    extra_info = {"g": snapshot(MULTINOMIAL_HISTOGRAM=False), "_RULE_LIME_": {"columns": NAMES}}
    tunable = {"training_data_propotion": 0.5}
    predict = Predict()
    got, caught = outcome(lambda: lue.get_perturbed_points(DATA[30], [points, np.zeros(12)], model_data, extra_info,
                                                            tunable, predict, False, mode="regression")[0])
    assert caught == []

    # the same draws unscaled, then the scaler's own steps
    lue.g = lue.DotDict(extra_info["g"])
    spread = lue.handle_empty_params_dict(tunable)["perturb_method_params"]["numerical_perturb_range"]
    drawn = lue.generate_samples_around_test("regression", DATA[30], 12, None, spread, fitted.scale_, points, None)
    generated = fitted.transform(drawn)
    unscaled = fitted.inverse_transform(generated)
    expected = np.concatenate((fitted.transform(points), fitted.transform(unscaled)), axis=0)
    assert_same(got, expected)
    assert_same(predict.frames[0], pd.DataFrame(unscaled, columns=NAMES))


# --- inverse transform of the neighbourhood (the tree's error on the points in data units) ---------------


class Scores:
    @staticmethod
    def get_classification_score(dtree, local_g=None):
        return (None,) * 14


def inverse_of_neighbourhood(monkeypatch, scaler_path, points):
    tree = Tree(stop=2)  # the record's prediction first, then the neighbourhood
    monkeypatch.setattr(lex, "get_perturbed_points", lambda *a, **k: (points, np.array([b"yes"] * len(points))))
    monkeypatch.setattr(lex, "build_explanation_tree", lambda *a, **k: tree)
    monkeypatch.setattr(lex, "sylo_di", Scores)
    extra_info = {"g": snapshot(MULTINOMIAL_HISTOGRAM=False, LUMO_ENHANCE_PERFORMANCE=False),
                  "_RULE_LIME_": {"columns": NAMES}}
    try:
        lex.get_rule_explanations(np.array(ROW), None, "classification", {"scaler": scaler_path}, extra_info,
                                  predict_fn=len, bbox_test_pt_prediction=np.bytes_(b"yes"), scan_optimal_params=True)
    except Stop:
        return tree.seen[1]
    raise AssertionError("the neighbourhood never reached the tree")


POINTS = np.random.RandomState(11).normal(size=(9, 3))

# each input built afresh for either side, in the layout named
INVERSE_CASES = {
    # served natively
    "C order": (scaler, lambda: POINTS.copy()),
    "F order": (scaler, lambda: np.asfortranarray(POINTS)),
    "every other row": (scaler, lambda: np.repeat(POINTS, 2, axis=0)[::2]),
    "F order, every other column": (scaler, lambda: np.asfortranarray(np.repeat(POINTS, 2, axis=1))[:, ::2]),
    "columns reversed": (scaler, lambda: np.ascontiguousarray(POINTS[:, ::-1])[:, ::-1]),
    "nan": (scaler, lambda: np.where(POINTS > 1, np.nan, POINTS)),
    "without mean": (lambda: scaler(with_mean=False), lambda: POINTS.copy()),
    "without std": (lambda: scaler(with_std=False), lambda: POINTS.copy()),
    "zero-variance column": (lambda: scaler(flat=True), lambda: POINTS.copy()),
    "fitted with names": (lambda: scaler(named=True), lambda: POINTS.copy()),
    "frame of any names": (lambda: scaler(named=True), lambda: pd.DataFrame(POINTS, columns=["x", "y", "z"])),
    "frame with an int column": (scaler, lambda: pd.DataFrame(POINTS, columns=NAMES).assign(b=np.arange(9))),
    "frame of nullable floats": (scaler, lambda: pd.DataFrame(POINTS, columns=NAMES).astype("Float64")),
    # the scaler's own method
    "ints": (scaler, lambda: np.arange(27).reshape(9, 3)),
    "byte-swapped float64": (scaler, lambda: POINTS.astype(">f8")),
    "no rows": (scaler, lambda: np.empty((0, 3))),
    "overflow": (scaler, lambda: np.where(np.arange(27).reshape(9, 3) == 4, 1e308, POINTS)),
    "zero scale_": (zero_scale, lambda: POINTS.copy()),
    "float32": (scaler, lambda: POINTS.astype(np.float32)),
    "infinity": (scaler, lambda: np.where(POINTS > 1.5, np.inf, POINTS)),
    "too narrow": (scaler, lambda: POINTS[:, :2].copy()),
    "subclass": (lambda: scaler("sub"), lambda: POINTS.copy()),
    "min-max": (lambda: scaler("minmax"), lambda: POINTS.copy()),
    "copy=False": (lambda: scaler(copy=False), lambda: POINTS.copy()),
    "copy=False, F order": (lambda: scaler(copy=False), lambda: np.asfortranarray(POINTS)),
    "pandas output": (pandas_output, lambda: POINTS.copy()),
}


@pytest.mark.parametrize("case", list(INVERSE_CASES))
def test_neighbourhood_in_data_units(monkeypatch, tmp_path, case):
    make, build = INVERSE_CASES[case]
    fitted = make()
    path = dump(tmp_path / "scaler.pkl", fitted)
    own = copy.deepcopy(fitted)
    mine, theirs = build(), build()

    def own_steps():
        own.transform([np.array(ROW)])  # the record first, as the library does
        return own.inverse_transform(theirs)

    compare(lambda: inverse_of_neighbourhood(monkeypatch, path, mine), own_steps)
    # the caller's points: untouched, or changed in place exactly as the scaler changes them
    if isinstance(mine, pd.DataFrame):
        pd.testing.assert_frame_equal(mine, theirs, check_exact=True)
    else:
        assert_same(mine, theirs)


# --- values and thresholds in the features' own units, the way the scaler's transform went ----------------

UNITS_SCALERS = {
    "centred and scaled": scaler,
    "not centred": lambda: scaler(with_mean=False),
    "not scaled": lambda: scaler(with_std=False),
    "neither": lambda: scaler(with_mean=False, with_std=False),
    "subclass, not centred": lambda: scaler("sub", with_mean=False),
}


def in_units(fitted, feature, x):
    """A scaled value of one feature in the feature's units, by the scaler's own inverse_transform."""
    row = np.zeros((1, len(NAMES)))
    row[0, feature] = x
    return fitted.inverse_transform(row)[0, feature]


@pytest.mark.parametrize("case", list(UNITS_SCALERS))
def test_tree_thresholds_and_traces_in_feature_units(monkeypatch, tmp_path, case):
    from sklearn.tree import DecisionTreeClassifier
    from quarvo_xai import sylo_dtree_utils as dtu

    fitted = UNITS_SCALERS[case]()
    points = fitted.transform(DATA)
    tree = DecisionTreeClassifier(max_depth=3, random_state=0).fit(points, (DATA[:, 0] + DATA[:, 2] > 6.2))
    t = tree.tree_
    splits = {i: (int(t.feature[i]), in_units(fitted, t.feature[i], t.threshold[i]))
              for i in range(t.node_count) if t.feature[i] >= 0}
    assert len(splits) > 2

    # the drawing: every split threshold, rounded to 3 places
    dot = tmp_path / "tree.dot"
    dtu.print_tree(tree, NAMES, dump(tmp_path / "scaler.pkl", fitted), graph_file=str(dot))
    drawn = {int(node): (name, float(value)) for node, name, value in
             re.findall(r'(\d+) \[label="node #\d+\\n(\w) <= (-?[\d.]+)', dot.read_text())}
    assert sorted(drawn) == sorted(splits)
    for node, (feature, threshold) in splits.items():
        assert drawn[node][0] == NAMES[feature]
        assert drawn[node][1] == pytest.approx(threshold, abs=0.0006)

    # the traces: the value and the limit in the feature's units, and the sign true of them
    monkeypatch.setattr(dtu, "g", type("G", (), {"EXP_SEP": "___&___"})())
    paths, leaves = tree.decision_path(points), tree.apply(points)
    for i in range(0, len(points), 7):
        text = dtu.trace(i, paths, leaves, t.feature, points, t.threshold, NAMES, [], fitted)
        clauses = re.findall(r"(\w) \(=(\S+)\) (<=|>) (\S+)", text)
        assert len(clauses) == text.count("(=") > 0
        for name, value, sign, limit in clauses:
            feature = NAMES.index(name)
            assert float(value) == pytest.approx(DATA[i, feature], abs=0.005)
            assert float(limit) in [pytest.approx(th, abs=0.005) for f, th in splits.values() if f == feature]
            assert (DATA[i, feature] <= float(limit) + 0.005) if sign == "<=" else (DATA[i, feature] > float(limit) - 0.005)

    # the record's path as conditions: thresholds in the feature's units that the record's value meets
    for i in (0, 13, 29):
        path_dict, path_list, _ = lue.get_decision_information(points[[i]], tree, NAMES, None, fitted)
        assert len(path_dict) == len(path_list) > 0
        for step in path_dict.values():
            ((name, cond),) = step.items()
            feature = NAMES.index(name)
            assert cond["threshold"] in [pytest.approx(th, abs=0.005) for f, th in splits.values() if f == feature]
            value = DATA[i, feature]
            assert value <= cond["threshold"] + 0.005 if cond["operator"] == "<=" else value > cond["threshold"] - 0.005


@pytest.mark.parametrize("kind, lacking", [("minmax", "MinMaxScaler has no mean_"),
                                           ("plain object", "SimpleNamespace has no mean_ and scale_")])
def test_scaler_that_cannot_turn_values_back_names_what_it_lacks(kind, lacking):
    import types
    from sklearn.tree import DecisionTreeClassifier

    fitted = scaler("minmax") if kind == "minmax" else types.SimpleNamespace()
    tree = DecisionTreeClassifier(max_depth=2, random_state=0).fit(DATA, DATA[:, 0] > 1)
    with pytest.raises(AttributeError, match="^" + lacking + ": "):
        lue.get_decision_information(DATA[:1], tree, NAMES, None, fitted)


# --- whole requests: every clause holds for the record's value ---------------------------------------------

@pytest.fixture(scope="module")
def wine_files(tmp_path_factory):
    from sklearn.datasets import load_wine

    folder = tmp_path_factory.mktemp("wine")
    data = load_wine()
    raw = pd.DataFrame(data.data, columns=[n.replace("/", "_") for n in data.feature_names])
    raw.assign(target=data.target).to_csv(folder / "train.csv", index=False)
    return folder, raw, data.target


REQUEST_SCALERS = {
    "centred and scaled": StandardScaler,
    "not centred": lambda: StandardScaler(with_mean=False),
    "not scaled": lambda: StandardScaler(with_std=False),
    "neither": lambda: StandardScaler(with_mean=False, with_std=False),
}


def wine_request(folder, raw, target, made, tag):
    """A request on three wine records with a forest fitted on the data as `made` scales it."""
    from sklearn.ensemble import RandomForestClassifier
    from quarvo_xai import qv_explain

    fitted = made.fit(raw)
    scaled = pd.DataFrame(fitted.transform(raw), columns=raw.columns)
    model = RandomForestClassifier(n_estimators=10, random_state=0, n_jobs=1).fit(scaled, target)
    test = raw.iloc[:3].assign(target=model.predict(scaled.iloc[:3]))
    test.to_csv(folder / (tag + "_test.csv"), index=False)
    return test, qv_explain(None, "classification", "target", str(folder / "train.csv"),
                            str(folder / (tag + "_test.csv")), dump(folder / (tag + "_model.pkl"), model),
                            {"record_number": "1-3", "scaler": dump(folder / (tag + "_scaler.pkl"), fitted)})


@pytest.mark.parametrize("case", list(REQUEST_SCALERS))
def test_every_clause_holds_for_the_record(wine_files, narrow, case):
    folder, raw, target = wine_files
    test, reply = wine_request(folder, raw, target, REQUEST_SCALERS[case](), case.replace(" ", "_"))
    assert reply["success"] is True, reply
    assert [a["record_number"] for a in reply["explanations"]] == [1, 2, 3]
    for answer, (_, record) in zip(reply["explanations"], test.iterrows()):
        assert false_clauses(answer["explanation"], record) == [], answer["explanation"]


@pytest.mark.parametrize("made", [MinMaxScaler, RobustScaler])
def test_scaler_of_another_kind_fails_the_request(wine_files, narrow, capfd, made):
    folder, raw, target = wine_files
    _, reply = wine_request(folder, raw, target, made(), "other")
    cause = "AttributeError: %s has no mean_: " % made.__name__
    assert reply == {"success": False, "message": "Explanation of the prediction point cannot be fetched."}
    assert cause in capfd.readouterr().err
