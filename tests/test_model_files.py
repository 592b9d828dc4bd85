"""The model and scaler files a request names: a pickle, or a file that joblib.dump wrote (plain or compressed),
whatever its name, answers as the same object pickled; a file that is neither fails the request as a model that
cannot be read does, and standard error says what the file is and how to save a model. A file that joblib wrote is
read by joblib once for its bytes and path, every load after that rebuilt from a pickle of its object, and each load
still reads the file as it is then. A model or scaler file that holds something else (a bundle of both, a data
frame), or that is cut short, fails the request, and standard error says so once, in the caller's terms. A 40-row
slice of iris, standardised, a 5-tree forest fitted on it, the narrowed search."""
import bz2
import gzip
import importlib.util
import io
import os
import pickle
import threading
import zipfile

import joblib
import numpy as np
import pandas as pd
import pytest
from sklearn.datasets import load_iris
from sklearn.ensemble import RandomForestClassifier
from sklearn.preprocessing import StandardScaler

import model_support
from quarvo_xai import libquarvoxai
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


@pytest.mark.parametrize("read_before", [False, True], ids=["first read", "read before the class went"])
@pytest.mark.parametrize("writer", ["pickle", "joblib", "joblib gzip"])
def test_a_file_whose_object_cannot_be_made_keeps_its_own_error(tmp_path, monkeypatch, writer, read_before):
    path = tmp_path / "model.pkl"
    WRITERS[writer](path, stream_with(model_support.ThresholdModel(0, 0.5)))
    if read_before:
        lue.get_model_dictionary(str(path))
    monkeypatch.delattr(model_support, "ThresholdModel")
    with pytest.raises(AttributeError, match="ThresholdModel") as raised:
        lue.get_model_dictionary(str(path))
    if writer == "pickle":  # pickle.load's own error, as it is
        with open(path, "rb") as f, pytest.raises(AttributeError) as original:
            pickle.load(f)
        assert str(raised.value) == str(original.value) and raised.value.__cause__ is None


def test_a_path_that_cannot_be_opened_keeps_the_file_systems_error(tmp_path):
    with pytest.raises(FileNotFoundError):
        lue.get_model_dictionary(str(tmp_path / "model.joblib"))
    with pytest.raises(IsADirectoryError):
        lue.get_model_dictionary(str(tmp_path))


def scaler_of(offset):
    """A StandardScaler fitted on a 6 x 3 frame shifted by `offset`: scalers of two offsets pickle to as many bytes."""
    return StandardScaler().fit(pd.DataFrame(np.arange(18.0).reshape(6, 3) * 1.5 + offset, columns=["a", "b", "c"]))


@pytest.mark.parametrize("writer", ["joblib", "joblib zlib", "pickle"])
def test_a_file_replaced_between_two_loads_is_read_anew(tmp_path, writer):
    first, second = scaler_of(0), scaler_of(7)
    path, other = tmp_path / "scaler.joblib", tmp_path / "other.joblib"
    WRITERS[writer](path, first)
    WRITERS[writer](other, second)
    written = {id(first): path.read_bytes(), id(second): other.read_bytes()}
    assert written[id(first)] != written[id(second)]
    if writer != "joblib zlib":  # as long as each other: only the bytes tell them apart
        assert len(written[id(first)]) == len(written[id(second)])
    for expected in (first, second, first, second):
        path.write_bytes(written[id(expected)])
        for _ in range(2):
            assert_same_state(lue.get_model_dictionary(str(path)), expected)


@pytest.mark.parametrize("before, after", [("joblib", "pickle"), ("pickle", "joblib"), ("joblib zlib", "joblib"),
                                           ("joblib", "joblib zlib")])
def test_a_file_saved_again_another_way_is_read_anew(tmp_path, fitted, before, after):
    path = tmp_path / "model.joblib"
    WRITERS[before](path, scaler_of(0))
    for _ in range(2):
        assert_same_state(lue.get_model_dictionary(str(path)), scaler_of(0))
    WRITERS[after](path, fitted[2])
    for _ in range(2):
        assert_same_state(lue.get_model_dictionary(str(path)), fitted[2])


@pytest.mark.parametrize("writer", ["pickle", "joblib", "joblib zlib", "joblib bz2"])
def test_each_load_gives_an_object_of_its_own(tmp_path, fitted, writer):
    path = tmp_path / "scaler.pkl"
    WRITERS[writer](path, fitted[1])
    first, second = (lue.get_model_dictionary(str(path)) for _ in range(2))
    assert first is not second and not np.shares_memory(first.mean_, second.mean_)
    # what a caller does to its object reaches no later load
    first.mean_[:] = 99.0
    first.added = True
    third = lue.get_model_dictionary(str(path))
    assert_same_state(third, fitted[1])
    assert not hasattr(third, "added") and second.mean_[0] != 99.0


@pytest.fixture
def joblib_reads(monkeypatch):
    """The files joblib.load is handed while the test runs (their bytes), the loader's own calls included."""
    read = []
    real = joblib.load

    def counted(file, *args, **kwargs):
        read.append(file.getvalue() if isinstance(file, io.BytesIO) else file)
        return real(file, *args, **kwargs)

    monkeypatch.setattr(joblib, "load", counted)
    return read


def test_joblib_reads_a_file_once_for_its_bytes_and_path(tmp_path, fitted, joblib_reads):
    path, copy = tmp_path / "model.joblib", tmp_path / "copy.joblib"
    WRITERS["joblib"](path, fitted[2])
    for _ in range(3):
        assert_same_state(lue.get_model_dictionary(str(path)), fitted[2])
    assert len(joblib_reads) == 1
    # written again with the same bytes: still those it read
    path.write_bytes(path.read_bytes())
    lue.get_model_dictionary(str(path))
    assert len(joblib_reads) == 1
    # the same bytes under another path, and other bytes under the first
    copy.write_bytes(path.read_bytes())
    lue.get_model_dictionary(str(copy))
    WRITERS["joblib"](path, fitted[1])
    assert_same_state(lue.get_model_dictionary(str(path)), fitted[1])
    assert len(joblib_reads) == 3


def test_the_loader_keeps_a_few_files(tmp_path, joblib_reads):
    paths = [tmp_path / ("scaler_%d.joblib" % i) for i in range(8)]
    for i, path in enumerate(paths):
        WRITERS["joblib zlib"](path, scaler_of(i))
        lue.get_model_dictionary(str(path))
    assert 0 < len(libquarvoxai._model_files) <= 4
    # the first file's pickle was let go: joblib reads it again
    assert_same_state(lue.get_model_dictionary(str(paths[0])), scaler_of(0))
    assert len(joblib_reads) == 9


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="no named pipes")
def test_a_pickle_through_a_named_pipe_is_read_as_a_stream(tmp_path, fitted):
    pipe = tmp_path / "scaler.pkl"
    os.mkfifo(pipe)
    data = pickle.dumps(fitted[1])

    def feed():
        with open(pipe, "wb") as f:
            f.write(data)

    writer = threading.Thread(target=feed, daemon=True)
    writer.start()
    assert_same_state(lue.get_model_dictionary(str(pipe)), fitted[1])
    writer.join()


def test_threads_loading_files_get_each_files_object(tmp_path):
    paths = [tmp_path / ("scaler_%d.joblib" % i) for i in range(3)]
    for i, path in enumerate(paths):
        WRITERS["joblib"](path, scaler_of(i))
    loaded = {i: [] for i in range(len(paths))}

    def work(start):
        for k in range(12):
            i = (start + k) % len(paths)
            loaded[i].append(lue.get_model_dictionary(str(paths[i])))

    threads = [threading.Thread(target=work, args=(t,)) for t in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for i, objects in loaded.items():
        assert len(objects) == 16
        for obj in objects:
            assert_same_state(obj, scaler_of(i))


def cut(writer):
    """`writer`, the file it writes then cut at half its length."""
    def write(path, obj):
        WRITERS[writer](path, obj)
        data = path.read_bytes()
        path.write_bytes(data[:len(data) // 2])
    return write


# how a cut file's data is named, by the writer of the file before it was cut
CUT_KINDS = {
    "pickle": "a pickle stream",
    "joblib": "a pickle stream that joblib.dump wrote (numpy arrays stored inside it)",
    "joblib zlib": "zlib-compressed data",
    "joblib gzip": "gzip-compressed data",
    "joblib bz2": "bz2-compressed data",
    "joblib xz": "xz-compressed data",
    "joblib lzma": "lzma-compressed data",
    "joblib lz4": "lz4-compressed data",
}


def cut_cause(path, writer):
    return ("The file %r is cut short: it is %s that ends before the object pickled in it does, as a copy or a "
            "download that broke off leaves a file. Save the file again, or copy it again whole"
            % (str(path), CUT_KINDS[writer]))


CUTS = [(writer, role) for writer in WRITERS for role in ("model", "scaler")]


@pytest.mark.parametrize("writer, role", [lz4_only_where_importable(c) if c[0] == "joblib lz4" else c for c in CUTS],
                         ids=["%s cut short, as the %s" % c for c in CUTS])
def test_a_file_cut_short_says_so(tmp_path, fitted, writer, role):
    path = tmp_path / ("%s.pkl" % role)
    cut(writer)(path, fitted[2] if role == "model" else fitted[1])
    with pytest.raises(pickle.UnpicklingError) as raised:
        lue.get_model_dictionary(str(path))
    assert str(raised.value) == cut_cause(path, writer)
    assert raised.value.__cause__ is not None  # the error of its reading, chained


MODEL_ADVICE = ('Save the fitted model alone into the model file, with pickle.dump(model, f) into a file f opened "wb" '
                'or with joblib.dump(model, path), and its scaler, if any, into a file of its own named by '
                'options["scaler"]')
SCALER_ADVICE = ('Save the fitted scaler alone into a file of its own named by options["scaler"], with '
                 'pickle.dump(scaler, f) into a file f opened "wb" or with joblib.dump(scaler, path), and the model '
                 'alone into the model file')


def other_cause(path, role, shown):
    if role == "model":
        return "ValueError: The model file %r holds %s, not a fitted model (an object with predict). %s" % (
            str(path), shown, MODEL_ADVICE)
    return ("ValueError: The scaler file %r holds %s, not a fitted scaler (an object with transform and "
            "inverse_transform, such as a StandardScaler). %s" % (str(path), shown, SCALER_ADVICE))


# what a model or scaler file holds instead: how it is written from (training frame, scaler, model, the role's own
# object), and what the cause says it holds ("{own}": the role's own class)
OTHER_CONTENTS = {
    "a dict of both, by joblib": (lambda path, train, scaler, model, own: joblib.dump(
        {"model": model, "scaler": scaler}, path), "a dict with keys 'model' and 'scaler'"),
    "a list of its object, by joblib": (lambda path, train, scaler, model, own: joblib.dump([own], path, compress=3),
                                        "a list of one {own}"),
    "a tuple of both, pickled": (lambda path, train, scaler, model, own: dump(path, (model, scaler)),
                                 "a tuple of two: RandomForestClassifier and StandardScaler"),
    "the training frame, pickled": (lambda path, train, scaler, model, own: dump(path, train),
                                    "a DataFrame of 40 rows and 5 columns"),
}


@pytest.mark.parametrize("content", list(OTHER_CONTENTS) + ["cut " + w for w in ("pickle", "joblib", "joblib zlib")])
@pytest.mark.parametrize("role", ["model", "scaler"])
def test_a_model_file_that_holds_something_else_or_is_cut_short_fails_and_says_so_once(
        folder, fitted, tmp_path, capfd, role, content):
    train, scaler, model = fitted
    own = model if role == "model" else scaler
    path = tmp_path / ("%s.joblib" % role)
    if content.startswith("cut "):
        writer = content[len("cut "):]
        cut(writer)(path, own)
        expected = "_pickle.UnpicklingError: " + cut_cause(path, writer)
    else:
        write, shown = OTHER_CONTENTS[content]
        write(path, train, scaler, model, own)
        expected = other_cause(path, role, shown.format(own=type(own).__name__))
    capfd.readouterr()
    reply = request(folder, **{role: str(path)})
    assert reply == {"success": False, "message": FAILURE}
    err = capfd.readouterr().err
    assert err.rstrip().splitlines()[-1] == expected
    # said once: the steps that read the model for evidence stay quiet
    assert err.count(repr(str(path))) == 1
    assert ("The above exception was the direct cause" in err) == content.startswith("cut ")
