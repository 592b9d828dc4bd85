"""Class labels as bytes: every label becomes the UTF-8 bytes of its text (numpy bytes kept as they are), so
labels beyond ASCII are explained like any other, and the reply's prediction is the label's UTF-8 bytes."""
import numpy as np
import pandas as pd
import pytest
from sklearn.datasets import load_wine
from sklearn.ensemble import RandomForestClassifier
from sklearn.preprocessing import StandardScaler
from sklearn.tree import DecisionTreeClassifier

from clause_support import false_clauses
from quarvo_xai import lumo_explain as lex
from quarvo_xai import lumo_main, lumo_utils_explain as lue
from quarvo_xai import qv_explain, quarvo
from snapshot_support import NARROW, Narrowed, dump, snapshot

WINES = ["rosé", "blanc", "crémant"]
ASCII_WINES = ["rose", "blanc", "cremant"]  # the same names in ASCII, in the same order


# --- whole requests ----------------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def wine():
    data = load_wine()
    raw = pd.DataFrame(data.data, columns=[n.replace("/", "_") for n in data.feature_names])
    return raw, data.target


def wine_request(folder, wine, names, scaled=True):
    """Records 1-3 (one wine of each class) explained for a forest fitted on the classes named `names`;
    the test file's outcome column holds the forest's predictions."""
    raw, target = wine
    labels = np.array(names)[target]
    raw.assign(target=labels).to_csv(folder / "train.csv", index=False)
    options = {"record_number": "1-3"}
    features = raw
    if scaled:
        scaler = StandardScaler().fit(raw)
        features = pd.DataFrame(scaler.transform(raw), columns=raw.columns)
        options["scaler"] = dump(folder / "scaler.pkl", scaler)
    model = RandomForestClassifier(n_estimators=10, random_state=0, n_jobs=1).fit(features, labels)
    rows = [0, 70, 140]
    test = raw.iloc[rows].assign(target=model.predict(features.iloc[rows]))
    test.to_csv(folder / "test.csv", index=False)
    reply = qv_explain(None, "classification", "target", str(folder / "train.csv"), str(folder / "test.csv"),
                       dump(folder / "model.pkl", model), options)
    return test, reply


@pytest.mark.parametrize("scaled", [True, False], ids=["scaled", "unscaled"])
def test_labels_beyond_ascii_answer_with_their_utf8_bytes(tmp_path, wine, narrow, scaled):
    test, reply = wine_request(tmp_path, wine, WINES, scaled)
    assert sorted(test["target"]) == sorted(WINES)  # every record has a label of its own
    assert reply["success"] is True, reply
    assert [a["record_number"] for a in reply["explanations"]] == [1, 2, 3]
    for answer, (_, record) in zip(reply["explanations"], test.iterrows()):
        assert type(answer["prediction"]) is np.bytes_
        assert answer["prediction"] == record["target"].encode("utf-8")
        assert false_clauses(answer["explanation"], record) == [], answer["explanation"]


@pytest.mark.parametrize("overrides", [
    {},
    {"LUMO_ENHANCE_PERFORMANCE": True},  # the sample set without the record's own perturbed points
    {"MULTINOMIAL_HISTOGRAM": False},    # perturbed points joined with training rows; the label shown as text
], ids=["histogram", "enhanced", "no histogram"])
def test_labels_beyond_ascii_explained_as_their_ascii_stand_ins(tmp_path, wine, monkeypatch, overrides):
    monkeypatch.setattr(quarvo, "g", Narrowed(quarvo.g, dict(NARROW, **overrides)))
    replies = {}
    for names in (WINES, ASCII_WINES):
        folder = tmp_path / names[0]
        folder.mkdir()
        np.random.seed(0)
        test, replies[names[0]] = wine_request(folder, wine, names)
        shown = [a["prediction"] for a in replies[names[0]]["explanations"]]
        assert [p.decode("utf-8") if isinstance(p, bytes) else p for p in shown] == list(test["target"])
    wines, stand_ins = replies["rosé"], replies["rose"]
    assert stand_ins["success"] is True, stand_ins
    assert len(wines["explanations"]) == len(stand_ins["explanations"]) == 3
    for answer, stand_in in zip(wines["explanations"], stand_ins["explanations"]):
        assert type(answer.pop("prediction")) is type(stand_in.pop("prediction"))
        assert answer == stand_in
    assert {k: v for k, v in wines.items() if k != "explanations"} == \
        {k: v for k, v in stand_ins.items() if k != "explanations"}


# --- the labels' bytes, label by label and array by array ------------------------------------------------

class Alternating:
    """A model that gives its labels to the rows in turn (module level, so that it pickles)."""

    def __init__(self, labels):
        self.labels = labels

    def predict(self, table):
        return np.resize(self.labels, len(table))


# the model's labels, the bytes each becomes, and the width of the bytes array: numpy's own cast where it
# succeeds (as many bytes as the text dtype has characters), else the longest UTF-8 encoding
LABEL_FORMS = {
    "ASCII text": (np.array(["no", "yes"]), [b"no", b"yes"], "S3"),
    "text beyond ASCII": (np.array(["rosé", "crémant", "blanc"]), [w.encode() for w in ["rosé", "crémant", "blanc"]],
                          "S8"),
    "text objects beyond ASCII": (np.array(["rosé", "blanc"], dtype=object), [b"ros\xc3\xa9", b"blanc"], "S5"),
    "text beyond ASCII, other byte order": (np.array(["rosé", "blanc"], dtype=">U5"), [b"ros\xc3\xa9", b"blanc"],
                                            "S5"),
    "four-byte characters": (np.array(["\U0001F377", "a"]), [b"\xf0\x9f\x8d\xb7", b"a"], "S4"),
    "embedded NUL": (np.array(["é\x00b", "b"]), [b"\xc3\xa9\x00b", b"b"], "S4"),
    "numpy bytes": (np.array(["rosé".encode(), b"blanc"]), [b"ros\xc3\xa9", b"blanc"], "S5"),
    "integers": (np.array([1, 20]), [b"1", b"20"], np.array([1]).astype(np.bytes_).dtype.str[1:]),
    "floats": (np.array([0.5, 2.0]), [b"0.5", b"2.0"], np.array([0.5]).astype(np.bytes_).dtype.str[1:]),
}


def n1_n2_request(tmp_path, model, labels):
    rs = np.random.RandomState(5)
    frame = pd.DataFrame(rs.uniform(0, 10, size=(60, 2)), columns=["u", "v"])
    frame["target"] = np.resize(np.arange(len(labels)), len(frame))  # as many classes as the model has labels
    g = snapshot(N1_SAMPLES=500, N2_SAMPLES=3000)
    extra_info = {"g": g, "model_path": dump(tmp_path / "model.pkl", model),
                  "_RULE_LIME_": {"columns": ["u", "v", "target"]}}
    return lue.DotDict(g), frame, {"scaler": None}, extra_info


@pytest.mark.parametrize("form", list(LABEL_FORMS))
def test_sample_set_labels_as_bytes(tmp_path, form):
    labels, expected, width = LABEL_FORMS[form]
    g, frame, model_data, extra_info = n1_n2_request(tmp_path, Alternating(labels), labels)
    _, n1_labels, _, n2_labels = lumo_main.get_N1_N2(g, "classification", frame, "target", {}, model_data, False,
                                                     extra_info)
    for got in (n1_labels, n2_labels):
        assert got.dtype == np.dtype(width)
        assert got.tolist() == [expected[i % len(expected)] for i in range(len(got))]


def test_sample_set_label_that_utf8_cannot_encode(tmp_path):
    labels = np.array(["a\ud800", "b"])  # a lone surrogate
    g, frame, model_data, extra_info = n1_n2_request(tmp_path, Alternating(labels), labels)
    with pytest.raises(UnicodeEncodeError, match="surrogates not allowed"):
        lumo_main.get_N1_N2(g, "classification", frame, "target", {}, model_data, False, extra_info)


def test_sample_set_redrawn_from_a_text_column_beyond_ascii(tmp_path):
    # the model gives one training row a class of its own that no sampled point meets: the sets are training
    # rows redrawn with the model's labels, the training outcome being pandas' text column
    from sklearn.dummy import DummyClassifier
    from model_support import OddRowModel

    labels = np.array(["rosé", "crémant", "blanc"])
    g, frame, model_data, extra_info = n1_n2_request(tmp_path, None, labels)
    frame["target"] = pd.Series(labels[frame["target"]]).astype(object if pd.__version__ < "3" else "str")
    features = frame[["u", "v"]]
    model = OddRowModel(DummyClassifier(strategy="constant", constant="rosé").fit(features, frame["target"]),
                        features.iloc[0], "crémant")
    extra_info["model_path"] = dump(tmp_path / "model.pkl", model)
    n1, n1_labels, _, _ = lumo_main.get_N1_N2(g, "classification", frame, "target", {}, model_data, False,
                                              extra_info)
    rows = {tuple(r): t for r, t in zip(features.to_numpy(), model.predict(features))}
    assert n1_labels.dtype == np.dtype("S8")
    assert [rows[tuple(p)].encode("utf-8") for p in n1] == n1_labels.tolist()
    assert set(n1_labels) == {"rosé".encode("utf-8"), "crémant".encode("utf-8")}


def test_neighbourhood_labels_beyond_ascii(monkeypatch):
    monkeypatch.setattr(lue, "g", lue.g)
    rs = np.random.RandomState(3)
    X = rs.normal(size=(20, 3))
    y = np.where(X[:, 0] > 0, "rosé", "blanc")
    extra_info = {"g": snapshot(MULTINOMIAL_HISTOGRAM=False), "_RULE_LIME_": {"columns": ["a", "b", "c"]}}
    model_data = {"scaler": None, "outcome": "target"}

    def predict(frame, outcome, model_data, extra_info):
        return np.where(frame["a"].to_numpy() > 0, "crémant", "blanc")

    points, labels = lue.get_perturbed_points(X[0], [X, y], model_data, extra_info,
                                              {"training_data_propotion": 0.5}, predict, False,
                                              mode="classification", cov_of_train=np.cov(X.T))
    texts = np.append(y, predict(pd.DataFrame(points[20:], columns=["a", "b", "c"]), None, None, None))
    assert labels.dtype == np.dtype("S8")  # "crémant": 7 characters, 8 bytes
    assert labels.tolist() == [t.encode("utf-8") for t in texts]


# a tree's text labels against the model's outcomes in other forms: the same label gives the same bytes
TREE_LABELS = np.array(["blanc", "rosé"])
OUTCOME_FORMS = {
    "text": np.array(["blanc", "rosé", "rosé"]),
    "text list": ["blanc", "rosé", "rosé"],
    "text objects": np.array(["blanc", "rosé", "rosé"], dtype=object),
    "numpy bytes": np.array([b"blanc", "rosé".encode(), "rosé".encode()]),
    "bytes list": [b"blanc", "rosé".encode(), "rosé".encode()],
}


@pytest.mark.parametrize("tree_labels, outcomes", [
    *[(TREE_LABELS, outcomes) for outcomes in OUTCOME_FORMS.values()],
    (np.array([1, 20]), np.array([b"1", b"20", b"20"])),       # integers by their text
    (np.array([1.0, 2.0]), np.array([1.0, 2.0, 2.0])),         # floats by their text
    (np.array([1.0, 2.0]), [np.float32(1.0), 2.0, np.float64(2.0)]),
], ids=[*OUTCOME_FORMS, "integers", "floats", "float scalars"])
def test_weighted_error_compares_the_labels_bytes(monkeypatch, tree_labels, outcomes):
    monkeypatch.setattr(lex, "g", lue.DotDict(snapshot()))
    tree = DecisionTreeClassifier(random_state=0).fit([[0.0], [1.0]], tree_labels)
    points = np.array([[-1.0], [1.0], [1.0]])
    error, _ = lex.exponential_error("classification", None, points, outcomes, None,
                                     {"_RULE_LIME_": {"columns": ["x"]}}, tree, np.array([[1.0]]))
    assert error == 0
    # the first point's outcome taken for the second label: one point in three disagrees
    flipped = list(outcomes)
    flipped[0] = flipped[1]
    error, _ = lex.exponential_error("classification", None, points, flipped, None,
                                     {"_RULE_LIME_": {"columns": ["x"]}}, tree, np.array([[1.0]]))
    assert error > 0
