"""The model and scaler files a request names: a pickle, or a file that joblib.dump wrote (plain or compressed),
whatever its name, answers as the same object pickled; a file that is neither fails the request as a model that
cannot be read does, and standard error says what the file is and how to save a model. A 40-row slice of iris,
standardised, a 5-tree forest fitted on it, the narrowed search."""
import bz2
import gzip
import importlib.util
import io
import pickle
import zipfile

import joblib
import numpy as np
import pandas as pd
import pytest
from sklearn.datasets import load_iris
from sklearn.ensemble import RandomForestClassifier
from sklearn.preprocessing import StandardScaler

import model_support
from quarvo_xai import lumo_utils_explain as lue
from quarvo_xai import qv_explain
from replies import FAILURE, SUCCESS
from snapshot_support import dump

pytestmark = [pytest.mark.filterwarnings("ignore"), pytest.mark.usefixtures("narrow")]

OUT = "target"
ADVICE = ('Save the fitted model (or scaler) with pickle.dump(model, f) into a file f opened "wb", or with '
          'joblib.dump(model, path)')


@pytest.fixture(scope="module")
def fitted():
    """The training rows (14, 13 and 13 of each class), the scaler and the forest fitted on them, both with the
    feature names (joblib keeps them in object arrays, pickled inside its stream)."""
    iris = load_iris(as_frame=True)
    rows = np.r_[0:14, 50:63, 100:113]
    features = iris.data.iloc[rows].reset_index(drop=True).set_axis(["sl", "sw", "pl", "pw"], axis=1)
    scaler = StandardScaler().fit(features)
    scaled = pd.DataFrame(scaler.transform(features), columns=features.columns)
    model = RandomForestClassifier(n_estimators=5, random_state=0).fit(scaled, iris.target.iloc[rows])
    return features.assign(**{OUT: iris.target.iloc[rows].to_numpy()}), scaler, model


@pytest.fixture(scope="module")
def folder(tmp_path_factory, fitted):
    """The training file, a test file of a record of each class with the model's predictions, and the model and
    the scaler pickled, as model.pkl and scaler.pkl."""
    train, scaler, model = fitted
    folder = tmp_path_factory.mktemp("model_files")
    train.to_csv(folder / "train.csv", index=False)
    test = train.iloc[[0, 20, 35]].drop(columns=[OUT])
    test.assign(**{OUT: model.predict(pd.DataFrame(scaler.transform(test), columns=test.columns))}).to_csv(
        folder / "test.csv", index=False)
    dump(folder / "model.pkl", model)
    dump(folder / "scaler.pkl", scaler)
    return folder


def request(folder, model="model.pkl", scaler="scaler.pkl"):
    np.random.seed(0)
    return qv_explain(None, "classification", OUT, str(folder / "train.csv"), str(folder / "test.csv"),
                      str(folder / model), {"record_number": "1-3", "scaler": str(folder / scaler)})


@pytest.fixture(scope="module")
def pickled_replies():
    """The reply to the request with model.pkl and scaler.pkl, made once (by the first test that asks)."""
    return {}


@pytest.fixture
def pickled_reply(folder, pickled_replies):
    if "reply" not in pickled_replies:
        pickled_replies["reply"] = request(folder)
    reply = pickled_replies["reply"]
    assert reply["success"] and reply["message"] == SUCCESS, reply
    assert len(reply["explanations"]) == 3
    return reply


def by_joblib(compress):
    return lambda path, obj: joblib.dump(obj, path, compress=compress)


def lz4_only_where_importable(case):
    return pytest.param(*case, marks=pytest.mark.skipif(importlib.util.find_spec("lz4") is None,
                                                        reason="lz4 is not installed"))


# how a file is written: (obj, path) -> None
WRITERS = {
    "pickle": lambda path, obj: dump(path, obj),
    "joblib": by_joblib(0),
    "joblib zlib": by_joblib(3),
    "joblib gzip": by_joblib(("gzip", 3)),
    "joblib bz2": by_joblib(("bz2", 3)),
    "joblib xz": by_joblib(("xz", 3)),
    "joblib lzma": by_joblib(("lzma", 3)),
    "joblib lz4": by_joblib(("lz4", 3)),
}
FILES = [(writer, extension, role) for writer in WRITERS for extension in (".pkl", ".joblib")
         for role in ("model", "scaler")]
FILE_CASES = [lz4_only_where_importable(case) if case[0] == "joblib lz4" else case for case in FILES]
FILE_IDS = ["%s named %s, as the %s" % case for case in FILES]


def written(folder, fitted, writer, extension, role):
    """The model or the scaler written by `writer` under a name of its own; the file's name."""
    name = "%s_%s%s" % (role, writer.replace(" ", "_"), extension)
    WRITERS[writer](folder / name, fitted[2] if role == "model" else fitted[1])
    return name


@pytest.mark.parametrize("writer, extension, role", FILE_CASES, ids=FILE_IDS)
def test_a_file_that_joblib_wrote_answers_as_the_pickle(folder, fitted, pickled_reply, writer, extension, role):
    name = written(folder, fitted, writer, extension, role)
    reply = request(folder, **{role: name})
    assert repr(reply) == repr(pickled_reply)


@pytest.mark.parametrize("writer, extension, role", FILE_CASES, ids=FILE_IDS)
def test_the_loader_reads_the_object_a_file_holds(folder, fitted, writer, extension, role):
    name = written(folder, fitted, writer, extension, role)
    loaded = lue.get_model_dictionary(str(folder / name))
    with open(folder / ("%s.pkl" % role), "rb") as f:
        assert_same_state(loaded, pickle.load(f))


def assert_same_state(a, b, where="the object"):
    """`a` and `b` hold the same state, compared as their pickles would be but value by value: a structured array's
    padding (a tree's nodes) is left uninitialised where an array is rebuilt, so their bytes may differ."""
    assert type(a) is type(b), where
    if isinstance(a, np.ndarray):
        assert (a.dtype, a.shape) == (b.dtype, b.shape), where
        if a.dtype.names:
            for name in a.dtype.names:
                assert_same_state(a[name], b[name], "%s[%r]" % (where, name))
        elif a.dtype.hasobject:
            for i, (x, y) in enumerate(zip(a.ravel(), b.ravel())):
                assert_same_state(x, y, "%s.flat[%d]" % (where, i))
        else:
            assert np.array_equal(a, b, equal_nan=a.dtype.kind in "fc"), where
    elif isinstance(a, dict):
        assert list(a) == list(b), where
        for key in a:
            assert_same_state(a[key], b[key], "%s[%r]" % (where, key))
    elif isinstance(a, (list, tuple)):
        assert len(a) == len(b), where
        for i, (x, y) in enumerate(zip(a, b)):
            assert_same_state(x, y, "%s[%d]" % (where, i))
    elif isinstance(a, (type(None), bool, int, float, complex, str, bytes, np.generic, type)) or callable(a):
        assert a == b or (a != a and b != b), where
    else:
        # what pickle keeps of an estimator, a tree or a dtype: its constructor, arguments and state
        assert_same_state(a.__reduce_ex__(4)[:3], b.__reduce_ex__(4)[:3], "%s's state" % where)


def zip_of(**members):
    stream = io.BytesIO()
    with zipfile.ZipFile(stream, "w") as archive:
        for name, data in members.items():
            archive.writestr(name, data)
    return stream.getvalue()


def workbook():
    stream = io.BytesIO()
    pd.DataFrame({"sl": [5.1], "sw": [3.5]}).to_excel(stream, index=False)
    return stream.getvalue()


TEXT = "sl,sw,pl,pw,target\n5.1,3.5,1.4,0.2,0\n"
LONG_LINE = "sepal length,sepal width,petal length,petal width,target\n5.1,3.5,1.4,0.2,0\n"
# the bytes of a file that is neither a pickle nor joblib's -> what the cause says it is
NEITHER = {
    "text": (TEXT.encode(), "text whose first line is 'sl,sw,pl,pw,target'"),
    "text with a long first line, a byte order mark and CR LF": (
        b"\xef\xbb\xbf" + LONG_LINE.replace("\n", "\r\n").encode(),
        "text whose first line begins 'sepal length,sepal width,petal length,pe'"),
    "text that begins as a zlib stream does": (b"x^2 + y^2\n", "text whose first line is 'x^2 + y^2'"),
    "a zip archive": (zip_of(**{"model.pkl": b"\x80\x04K\x01."}), "a zip archive holding 'model.pkl'"),
    "an .xlsx workbook": (workbook(), "an .xlsx workbook (a zip archive)"),
    "empty": (b"", "empty (no bytes)"),
    "gzip-compressed text": (gzip.compress(TEXT.encode()), "gzip-compressed data holding text whose first line is "
                                                           "'sl,sw,pl,pw,target'"),
    "bz2-compressed nothing": (bz2.compress(b""), "bz2-compressed data holding no bytes"),
    "cut gzip data": (gzip.compress(TEXT.encode() * 50)[:40],
                      "data that begins as gzip-compressed data does (b'\\x1f\\x8b') but does not decompress: "
                      "EOFError: Compressed file ended before the end-of-stream marker was reached"),
    "binary": (b"\x00\x01\x02\x03 binary", "binary data beginning b'\\x00\\x01\\x02\\x03 binary'"),
}


def cause_of(path, shown):
    return "The file %r is read neither by pickle.load nor by joblib.load: it is %s. %s" % (str(path), shown, ADVICE)


@pytest.mark.parametrize("data, shown", list(NEITHER.values()), ids=list(NEITHER))
def test_a_file_that_is_neither_says_what_it_is(tmp_path, data, shown):
    path = tmp_path / "model.pkl"
    path.write_bytes(data)
    with pytest.raises(pickle.UnpicklingError) as raised:
        lue.get_model_dictionary(str(path))
    assert str(raised.value) == cause_of(path, shown)
    # chained from the error of its reading: pickle.load's, or joblib.load's for compressed data
    compressed = shown.startswith(("gzip", "bz2"))
    with open(path, "rb") as f:
        with pytest.raises(Exception) as original:
            joblib.load(f) if compressed else pickle.load(f)
    cause = raised.value.__cause__
    assert (type(cause), str(cause)) == (original.type, str(original.value))


@pytest.mark.parametrize("name", ["text", "a zip archive", "empty"])
@pytest.mark.parametrize("role", ["model", "scaler"])
def test_a_request_with_a_file_that_is_neither_fails_and_says_why(folder, tmp_path, capfd, role, name):
    path = tmp_path / ("%s.pkl" % role)
    path.write_bytes(NEITHER[name][0])
    capfd.readouterr()
    reply = request(folder, **{role: str(path)})
    assert reply == {"success": False, "message": FAILURE}
    err = capfd.readouterr().err
    # the traceback a catch point prints ends with the cause
    assert err.rstrip().splitlines()[-1] == "_pickle.UnpicklingError: " + cause_of(path, NEITHER[name][1])
    assert "The above exception was the direct cause of the following exception" in err


def stream_with(obj):
    """A model whose class is named after a numpy array in its stream: joblib stores the array inside the stream,
    and pickle.load stops at the array's bytes before it reaches the class."""
    return {"weights": np.arange(3.0), "model": obj}


@pytest.mark.parametrize("writer", ["pickle", "joblib", "joblib gzip"])
def test_a_file_whose_object_cannot_be_made_keeps_its_own_error(tmp_path, monkeypatch, writer):
    path = tmp_path / "model.pkl"
    WRITERS[writer](path, stream_with(model_support.ThresholdModel(0, 0.5)))
    monkeypatch.delattr(model_support, "ThresholdModel")
    with pytest.raises(AttributeError, match="ThresholdModel") as raised:
        lue.get_model_dictionary(str(path))
    if writer == "pickle":  # pickle.load's own error, as it is
        with open(path, "rb") as f, pytest.raises(AttributeError) as original:
            pickle.load(f)
        assert str(raised.value) == str(original.value) and raised.value.__cause__ is None


def test_a_pickle_cut_short_keeps_its_own_error(tmp_path, fitted):
    path = tmp_path / "model.pkl"
    path.write_bytes(pickle.dumps(fitted[1])[:200])
    with open(path, "rb") as f, pytest.raises(Exception) as original:
        pickle.load(f)
    with pytest.raises(original.type) as raised:
        lue.get_model_dictionary(str(path))
    assert str(raised.value) == str(original.value) and raised.value.__cause__ is None


def test_a_path_that_cannot_be_opened_keeps_the_file_systems_error(tmp_path):
    with pytest.raises(FileNotFoundError):
        lue.get_model_dictionary(str(tmp_path / "model.joblib"))
    with pytest.raises(IsADirectoryError):
        lue.get_model_dictionary(str(tmp_path))
