"""The public call's validation and record numbers, data-file loading and the request dictionary."""
import inspect
import os

import numpy as np
import pandas as pd
import pytest

from quarvo_xai import qv_explain
from quarvo_xai import quarvo

NEGATIVE = "'record_number' in the 'options' parameter has either negative values or invalid data types."
MORE_THAN_ROWS = ("'record_number' in the 'options' parameter has values more than number of rows in the "
                  "prediction dataset.")


@pytest.fixture
def files(tmp_path):
    """A training file (features a, b and outcome y) and a five-row test file."""
    train = pd.DataFrame({"a": [1.0, 2.0, 3.0, 4.0], "b": [0.5, 0.1, 0.2, 0.3], "y": [0, 1, 0, 1]})
    test = pd.DataFrame({"a": [1.0, 2.0, 3.0, 4.0, 5.0], "b": [0.1] * 5, "y": [0, 1, 1, 0, 1]})
    train_path, test_path = str(tmp_path / "train.csv"), str(tmp_path / "test.csv")
    train.to_csv(train_path, index=False)
    test.to_csv(test_path, index=False)
    return train_path, test_path


@pytest.fixture
def engine(monkeypatch):
    """Stands in for the engine: records what qv_explain hands it and answers a list."""
    calls = []

    def fake(train_data, outcome, test_data, model, scaler, criterion, record_numbers, extra_info):
        calls.append(dict(outcome=outcome, model=model, scaler=scaler, criterion=criterion,
                          record_numbers=record_numbers, extra_info=extra_info, test_rows=len(test_data)))
        return [{"record_number": n} for n in record_numbers]

    monkeypatch.setattr(quarvo, "call_explainable_ai", fake)
    return calls


def call(files, **changes):
    kw = dict(auth_token=None, mode="classification", outcome="y", train_file_path=files[0],
              test_file_path=files[1], model="model.pkl")
    kw.update(changes)
    return qv_explain(**kw)


@pytest.mark.parametrize("changes, message", [
    (dict(outcome="nope"), "Outcome is not present in training data columns"),
    (dict(mode="Classification"), "Please provide valid mode.('classification'/'regression')"),
    (dict(mode="Regression", options=[]), "Please provide valid mode.('classification'/'regression')"),
    (dict(options=[]), "The valid datatype for options parameter is a dict"),
    # "data_source" is not an option: an options value that is no dictionary gets the options reply
    (dict(options=None), "The valid datatype for options parameter is a dict"),
    (dict(options={"record_number": 1, "colour": 2, "size": 3}), "The parameter colour is invalid"),
    (dict(options={"data_source": "parquet"}), "The parameter data_source is invalid"),
    (dict(options={"record_number": "1 2"}), NEGATIVE),
    (dict(options={"record_number": "1-2 3"}), NEGATIVE),
    (dict(options={"record_number": -1}), NEGATIVE),
    (dict(options={"record_number": 2.0}), NEGATIVE),
    (dict(options={"record_number": (1, 2)}), NEGATIVE),
    (dict(options={"record_number": "0"}), NEGATIVE),
    (dict(options={"record_number": [0]}), NEGATIVE),
    (dict(options={"record_number": "0-2"}), NEGATIVE),
    (dict(options={"record_number": [2, 7]}), MORE_THAN_ROWS),
    (dict(options={"record_number": 6}), MORE_THAN_ROWS),
    (dict(options={"record_number": "1-10000000000"}), MORE_THAN_ROWS),
    (dict(options={"record_number": "0-10000000000"}), NEGATIVE),
    (dict(options={"record_number": "abc"}), "Internal Server Error"),
    (dict(options={"record_number": "-1"}), "Internal Server Error"),
    (dict(options={"record_number": [-1]}), "Internal Server Error"),
    (dict(options={"record_number": [1, "2-3"]}), "Internal Server Error"),
    # a range that runs backwards is skipped; one that leaves no record fails before the engine
    (dict(options={"record_number": "5-3"}), "Explanation of the prediction point cannot be fetched."),
    (dict(train_file_path="missing.csv"), "Internal Server Error"),
    (dict(train_file_path="no_extension"), "Internal Server Error"),
])
def test_refusals(files, engine, capsys, changes, message):
    reply = call(files, **changes)
    assert reply == {"success": False, "message": message}
    assert list(reply) == ["success", "message"]
    assert engine == []


@pytest.mark.parametrize("options, records", [
    ({}, [1]),
    ({"record_number": None}, [1]),
    ({"record_number": 0}, [1]),
    ({"record_number": ""}, [1]),
    ({"record_number": []}, [1]),
    ({"scaler": None}, [1]),
    ({"record_number": 3}, [3]),
    ({"record_number": True}, [True]),
    ({"record_number": "1-3,5"}, [1, 2, 3, 5]),
    ({"record_number": "3,1-3"}, [3, 1, 2]),
    ({"record_number": "1-3-9"}, [1, 2, 3]),
    ({"record_number": " 1 , 2 ,3 "}, [1, 2, 3]),
    ({"record_number": "1,1,2"}, [1, 1, 2]),
    ({"record_number": "2-4,3,2"}, [2, 3, 4]),
    ({"record_number": ["4", "5"]}, [4, 5]),
    ({"record_number": [5, 2]}, [5, 2]),
])
def test_record_numbers_reach_the_engine(files, engine, options, records):
    reply = call(files, options=options)
    assert list(reply) == ["success", "message", "explanations"]
    assert reply["success"] is True and reply["message"] == "Explanation of the prediction point is as follows"
    assert engine[0]["record_numbers"] == records
    assert reply["explanations"] == [{"record_number": n} for n in records]


def test_request_handed_to_the_engine(files, engine):
    options = {"scaler": "scaler.pkl", "record_number": "2"}
    call(files, mode="regression", auth_token=object(), options=options)
    (c,) = engine
    assert (c["outcome"], c["model"], c["scaler"], c["criterion"], c["test_rows"]) == (
        "y", "model.pkl", "scaler.pkl", "regression", 5)
    assert c["extra_info"] == {"g": quarvo.g}
    assert options == {"scaler": "scaler.pkl", "record_number": "2"}


@pytest.mark.parametrize("result", ["Internal Server Error", None, ("a",), type("L", (list,), {})()])
def test_an_engine_answer_that_is_no_list_fails(files, monkeypatch, result):
    monkeypatch.setattr(quarvo, "call_explainable_ai", lambda *args: result)
    assert call(files) == {"success": False,
                           "message": "Explanation of the prediction point cannot be fetched."}


def test_an_engine_that_raises_is_answered_and_printed(files, monkeypatch, capfd):
    def boom(body):
        raise KeyError("engine")

    monkeypatch.setattr(quarvo.lumo, "get_explainable_ai", boom)
    assert call(files)["message"] == "Explanation of the prediction point cannot be fetched."
    out, err = capfd.readouterr()
    assert "Exception in call_ai" in out and "KeyError: 'engine'" in err


def test_errors_outside_exception_pass(files, monkeypatch):
    def interrupt(*args):
        raise KeyboardInterrupt

    monkeypatch.setattr(quarvo, "call_explainable_ai", interrupt)
    with pytest.raises(KeyboardInterrupt):
        call(files)


def test_signature_and_bad_calls():
    assert str(inspect.signature(qv_explain)) == (
        "(auth_token, mode, outcome, train_file_path, test_file_path, model, options={})")
    assert qv_explain.__doc__.startswith("Quarvo Explanation API.")
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'model'"):
        qv_explain(None, "classification", "y", "a.csv", "b.csv")
    with pytest.raises(TypeError, match="unexpected keyword argument 'token'"):
        qv_explain(token=None)


@pytest.mark.parametrize("items, expected", [
    (["1-3", "5"], [1, 2, 3, 5]),
    (["3", "1-3"], [3, 1, 2]),
    (["1-3-9"], [1, 2, 3]),
    ([" 1 ", " 2 ", "3 "], [1, 2, 3]),
    (["1", "1", "2"], [1, 1, 2]),
    (["5-3"], []),
    ([" 2-4", "3"], [2, 3, 4]),
    (["1-3", "2-5", "1"], [1, 2, 3, 4, 5]),
    ([5, 2], [5, 2]),
    ([2.7], [2]),
    (["1 2"], -1),
    (["1 - 3"], -1),
    (["1-2", "3 4"], -1),
])
def test_get_records_list(items, expected):
    assert quarvo.get_records_list(items) == expected


@pytest.mark.parametrize("items, error", [
    (["1.5"], ValueError), ([""], ValueError), ([1, "2-3"], TypeError), (["-1"], ValueError), (["3-"], ValueError),
    # ranges too long for a list fail at once, as list.extend(range(a, b + 1)) does
    (["1-1000000000000"], MemoryError), (["2", "1-9223372036854775807"], MemoryError),
    (["0-9223372036854775807"], OverflowError), (["1-100000000000000000000"], OverflowError),
])
def test_get_records_list_errors(items, error):
    with pytest.raises(error):
        quarvo.get_records_list(items)


def test_get_records_list_long_range_is_linear():
    # a quadratic repeat removal takes minutes here
    assert quarvo.get_records_list(["1-200000", "5"]) == list(range(1, 200001))


# --- data files ---------------------------------------------------------------------------------------------

FRAME = pd.DataFrame({"a": [1.0, 2.5, np.nan], "b": [3.0, 4.0, 5.0], "c": ["x", "y", "z"]})


def write(path, kind):
    if kind in ("csv", "CSV"):
        FRAME.to_csv(path, index=False)
    elif kind == "tsv":
        FRAME.to_csv(path, sep="\t", index=False)
    elif kind == "txt":
        FRAME.to_csv(path, sep="|", index=False)
    elif kind == "xlsx":
        FRAME.to_excel(path, index=False)
    elif kind == "parquet":
        FRAME.to_parquet(path, index=False)


@pytest.mark.parametrize("kind", ["csv", "CSV", "tsv", "txt", "xlsx", "parquet"])
def test_each_file_kind_reads_to_the_same_frame(tmp_path, kind):
    path = str(tmp_path / ("data." + kind))
    write(path, kind)
    df, second = quarvo.get_df(path)
    assert second is None
    pd.testing.assert_frame_equal(df, FRAME, check_dtype=False)
    assert df["a"].dtype == np.float64


def test_xls_goes_to_the_spreadsheet_reader(tmp_path, monkeypatch):
    seen = []
    monkeypatch.setattr(pd, "read_excel", lambda path, **kw: seen.append((path, kw)) or FRAME.copy())
    path = str(tmp_path / "old.XLS")
    df, _ = quarvo.get_df(path)
    pd.testing.assert_frame_equal(df, FRAME)
    assert seen == [(path, {"na_values": ["n/a", "na", "nan", "null"]})]


def test_parquet_data_source_ignores_the_extension(tmp_path, capsys):
    path = str(tmp_path / "data.bin")
    FRAME.to_parquet(path, index=False)
    df, _ = quarvo.get_df(path, data_source="parquet")
    pd.testing.assert_frame_equal(df, FRAME, check_dtype=False)
    csv = str(tmp_path / "data.csv")
    FRAME.to_csv(csv, index=False)
    assert quarvo.get_df(csv, data_source="parquet") == (None, None)
    assert capsys.readouterr().out.startswith("Exception in reading parquet file: ")


def test_large_parquet_input_is_never_overwritten(tmp_path):
    path = str(tmp_path / "big.parquet")
    big = pd.DataFrame({"a": np.arange(1000.0), "b": np.ones(1000)})
    big.to_parquet(path, index=False)
    before = open(path, "rb").read()
    df, name = quarvo.get_df(path, data_source="parquet", is_api=True)
    assert name == path and len(df) == 1000
    assert open(path, "rb").read() == before
    pd.testing.assert_frame_equal(pd.read_csv(path + ".csv"), big)


def test_labels_and_blank_cells_are_cleaned(tmp_path):
    path = str(tmp_path / "labels.csv")
    with open(path, "w") as fh:
        fh.write('"  first   name  ","f()","q\'u""o",5,"t\tab","back\\zs\\\\l","ünï",x>1\n')
        fh.write("   ,null,n/a,na,1,2,3,4\n")
    df, second = quarvo.get_df(path)
    assert second is None
    assert list(df.columns) == ["first name", "f(.)", "quo", "5", "t ab", "backsl", "ünï", "x>1"]
    assert df.iloc[0, :4].isna().all()


@pytest.mark.parametrize("label", ["a[1]", "b]", "c<d"])
def test_refused_labels(tmp_path, label):
    path = str(tmp_path / "refused.csv")
    pd.DataFrame({label: [1], "ok": [2]}).to_csv(path, index=False)
    assert quarvo.get_df(path) == ("Column names are incompatible", None)


def test_is_api_returns_the_frame_as_read(tmp_path):
    path = str(tmp_path / "raw.csv")
    with open(path, "w") as fh:
        fh.write(" a  b ,c\n   ,1\n")
    df, name = quarvo.get_df(path, is_api=True, full_path=True)
    assert name == path and list(df.columns) == [" a  b ", "c"] and df.iloc[0, 0] == "   "


# A setting replaced on the module before a call holds in every step of the reading: (settings, the file's text and
# extension, what get_df gives) with and without them.
@pytest.mark.parametrize("settings, text, extension, expected, plain", [
    # the delimiters a .txt file may be split at
    (dict(ALLOWED_DELIMITERS=["|"]), "a;b\n1;2\n", "txt", None, ["a", "b"]),
    # how many first lines are read for the delimiter: the header alone still splits
    (dict(DELIMITER_ROWS_COUNT=1), "a;b\n1;2\n", "txt", ["a", "b"], ["a", "b"]),
    # the sequences removed from a column name
    (dict(SQL_ESCAPE_SEQUENCES=[]), "don't,b\n1,2\n", "csv", ["don't", "b"], ["dont", "b"]),
    # the text get_df answers in place of a frame whose column name is refused
    (dict(COLUMN_NAMES_INCOMPATIBLE="no"), "a[1],b\n1,2\n", "csv", "no", "Column names are incompatible"),
])
def test_a_setting_replaced_on_the_module_holds_in_the_reading(tmp_path, monkeypatch, capsys, settings, text,
                                                               extension, expected, plain):
    from snapshot_support import Narrowed

    path = tmp_path / ("file." + extension)
    path.write_text(text)

    def read():
        frame, _ = quarvo.get_df(str(path))
        return frame if frame is None or isinstance(frame, str) else list(frame.columns)

    assert read() == plain
    monkeypatch.setattr(quarvo, "g", Narrowed(quarvo.g, settings))
    assert read() == expected


# A function replaced on the module before a call holds in every step of the reading: find_delimiter picks the
# delimiter of a .txt file, and shows the other delimiter that a .csv file is written with. (the training file's
# extension, whether find_delimiter is replaced by one that finds none; the reply's message, None for a success, and
# a text of the cause)
@pytest.mark.parametrize("extension, replaced, message, cause", [
    ("txt", False, None, None),
    ("txt", True, "Internal Server Error", "its first line holds none of the delimiters"),
    ("csv", False, "Outcome is not present in training data columns", "is written with ';': its first line holds 3"),
    ("csv", True, "Outcome is not present in training data columns", "has no column 'y', the outcome as given"),
])
def test_a_replaced_find_delimiter_holds_in_the_reading(tmp_path, monkeypatch, capfd, engine, extension, replaced,
                                                        message, cause):
    train = tmp_path / ("train." + extension)
    train.write_text("a;b;y\n1;0.5;0\n2;0.1;1\n3;0.2;0\n")
    test = tmp_path / "test.csv"
    test.write_text("a,b,y\n1,0.5,0\n")
    handed = []
    if replaced:
        monkeypatch.setattr(quarvo, "find_delimiter", lambda lines: handed.append(list(lines)) or [None, -1])
    reply = call((str(train), str(test)), options={"record_number": "1"})
    assert reply["success"] is True if message is None else reply == {"success": False, "message": message}, reply
    err = capfd.readouterr().err
    assert cause is None or cause in err, err
    assert ("is written with" in err) is (extension == "csv" and not replaced)
    assert not replaced or handed[0][0].rstrip("\n") == "a;b;y"


@pytest.mark.parametrize("first_line, expected", [
    ("a;b;c,d\n", (";", 3)),
    ("a,b;c\n", (",", 2)),
    ("a|b|c\n", ("|", 3)),
    ("a\tb:c\n", ("\t", 2)),
    ("abc\n", [None, -1]),
])
def test_find_delimiter_reads_the_first_line(first_line, expected):
    assert quarvo.find_delimiter([first_line, "1,2,3,4,5,6\n"]) == expected


def test_txt_delimiter_from_the_first_line_only(tmp_path):
    path = str(tmp_path / "semi.txt")
    with open(path, "w") as fh:
        fh.write("a;b\n" + "1;2\n" * 150 + "3,4,5;6\n")
    df, _ = quarvo.get_df(path)
    assert list(df.columns) == ["a", "b"] and len(df) == 151


@pytest.mark.parametrize("content, message", [
    ("abc\n1\n", "Error in loading txt file. Delimiter not found."),
    ("", "Exception in loading csv: "),
])
def test_unreadable_txt(tmp_path, capsys, content, message):
    path = str(tmp_path / "bad.txt")
    with open(path, "w") as fh:
        fh.write(content)
    assert quarvo.get_df(path) == (None, None)
    assert capsys.readouterr().out.startswith(message)


@pytest.mark.parametrize("name, has", [
    ("data.dat", "has the extension '.dat'"),
    ("data.Parq", "has the extension '.parq'"),
    ("noextension", "has no extension"),
    ("data.", "has no extension"),
])
def test_unknown_extensions_raise(tmp_path, name, has):
    path = str(tmp_path / name)
    FRAME.to_csv(path, index=False)
    with pytest.raises(ValueError) as caught:
        quarvo.get_df(path)
    assert str(caught.value) == "data file %r %s: the types read are csv, tsv, txt, xlsx, xls and parquet" % (
        path, has)


def test_ip_fname_chooses_the_reader(tmp_path):
    path = str(tmp_path / "upload")
    FRAME.to_csv(path, sep="\t", index=False)
    df, _ = quarvo.get_df(path, ip_fname="upload.TSV")
    pd.testing.assert_frame_equal(df, FRAME, check_dtype=False)
    assert quarvo.get_df(path, ip_fname="upload.dat", is_api=True) == (None, None)


@pytest.mark.parametrize("name, expected", [("a.b.TXT", "txt"), (".csv", "csv"), ("x.", "")])
def test_get_extension(name, expected):
    assert quarvo.get_extension(name) == expected


# --- request dictionary ------------------------------------------------------------------------------------

def test_request_dictionary_and_snapshot(monkeypatch):
    seen = []
    monkeypatch.setattr(quarvo.lumo, "get_explainable_ai", lambda body: seen.append(body) or [])
    for _ in range(2):
        assert quarvo.call_explainable_ai("TR", "y", "TE", "m.pkl", None, "regression", [2], {"g": quarvo.g}) == []
    body = seen[0]
    assert list(body) == ["train_data", "test_data", "outcome", "criterion", "scaler", "model", "record_numbers",
                          "g"]
    assert [body[k] for k in list(body)[:7]] == ["TR", "TE", "y", "regression", None, "m.pkl", [2]]
    snap = body["g"]
    assert type(snap) is dict and snap is not seen[1]["g"] and snap == seen[1]["g"]
    assert list(snap) == sorted(snap)
    assert all(type(v) in (bool, int, str, bytes, float) for v in snap.values())
    assert not any(k.startswith("__") for k in snap)
    assert not set(snap) & {"filename", "parser", "config_json", "module", "variables", "os",
                            "ALLOWED_DELIMITERS", "SQL_ESCAPE_SEQUENCES"}
    assert snap["MULTINOMIAL_HISTOGRAM"] is True and snap["DEBUG_SEED_PERTURBATION"] == 42
    assert snap["EXP_SEP"] == "___&___"


def test_call_explainable_ai_without_configuration_raises():
    with pytest.raises(KeyError):
        quarvo.call_explainable_ai(None, "y", None, None, None, "regression", [1], {})
