"""Data files as pandas and spreadsheets write them by default (the index that DataFrame.to_csv keeps, empty
and blank header cells, names that the reader cleans, a .txt file split at another delimiter) and paths given
as pathlib or bytes: the reply, and the cause on standard error that names the file, the column or the record
and what to do. Small frames (40 training rows, 3 features, 5-tree forests) and the narrowed search."""
import csv
import os
import pathlib

import numpy as np
import pandas as pd
import pytest
from sklearn.ensemble import RandomForestClassifier

from clause_support import false_clauses
from quarvo_xai import qv_explain
from snapshot_support import dump

pytestmark = [pytest.mark.filterwarnings("ignore"), pytest.mark.usefixtures("narrow")]

OUT = "target"
SUCCESS = "Explanation of the prediction point is as follows"
FAILURE = "Explanation of the prediction point cannot be fetched."
NO_OUTCOME = "Outcome is not present in training data columns"
BEYOND = "'record_number' in the 'options' parameter has values more than number of rows in the prediction dataset."
HEADER = ["x1", "x2", "x3", OUT]


@pytest.fixture(scope="module")
def data():
    rs = np.random.RandomState(5)
    features = pd.DataFrame(rs.normal(size=(40, 3)), columns=HEADER[:3])
    return features, (features.x1 + features.x2 > 0).astype(int)


def write(frame, path, **options):
    if path.suffix == ".parquet":
        frame.to_parquet(path)
    elif path.suffix == ".xlsx":
        frame.to_excel(path, **options)
    else:
        frame.to_csv(path, **options)
    return path


def request(folder, data, header=HEADER, fitted="arrays", kind="csv", test_edit=None, **written):
    """Training and test files whose header cells are `header` (the features', then the outcome's), and a
    forest fitted on arrays or on a frame under the features' names as written; the test file holds its
    predictions for the first 5 rows. Returns the three paths and the test frame as written."""
    features, y = data
    named = features.set_axis(header[:3], axis=1)
    model = RandomForestClassifier(n_estimators=5, random_state=0).fit(
        features.to_numpy() if fitted == "arrays" else named, y)
    written.setdefault("index", False)
    train = write(named.assign(**{header[3]: y}), folder / ("train." + kind), **written)
    test = named.iloc[:5].assign(**{header[3]: model.predict(features.iloc[:5].to_numpy() if fitted == "arrays"
                                                              else named.iloc[:5])})
    write(test_edit(test) if test_edit else test, folder / ("test." + kind), **written)
    return train, folder / ("test." + kind), dump(folder / "model.pkl", model), test


def call(train, test, model, outcome=OUT, records="1"):
    return qv_explain(auth_token=None, mode="classification", outcome=outcome, train_file_path=train,
                      test_file_path=test, model=model, options={"record_number": records})


def check(reply, message):
    assert reply["message"] == message, reply
    assert reply["success"] is (message == SUCCESS)


REFUSES = "ValueError: the model refuses the features it is handed (every column of the training file {train} " \
          "but the outcome 'target')."
EMPTY_HEADER = "The column 'Unnamed: 0' comes from an empty header cell (or one written so), where " \
               "DataFrame.to_csv and to_excel write the frame's index unless given index=False: drop the column, " \
               "or write the file with index=False."
CLEANED = "The model was fitted on column names that the reader cleans (column names are cleaned as they are " \
          "read: \"Input requirements\" in the README gives the rule), and it is handed {pairs}. Rename the " \
          "columns, in the files and in the data the model is fitted on, before fitting."


# (files as written, outcome as passed, model fitted how) -> the reply, and the texts its cause must hold ("!"
# before a text: must not hold); {train} and {test} stand for repr() of the files' paths
CASES = {
    "the outcome cleaned in the file": (
        dict(header=["x1", "x2", "x3", "don't buy"]), "don't buy", "1", NO_OUTCOME,
        ["ValueError: the training file {train} has no column \"don't buy\", the outcome as given: its columns, as "
         "read, are 'x1', 'x2', 'x3' and 'dont buy'. Its column \"don't buy\" is read as 'dont buy' (column names "
         "are cleaned as they are read: \"Input requirements\" in the README gives the rule): pass 'dont buy' as "
         "the outcome, or rename the column in the file", "!.txt file"]),
    "the outcome with outer blanks": (
        dict(header=["x1", "x2", "x3", " target "]), " target ", "1", NO_OUTCOME,
        ["Its column ' target ' is read as 'target'", "pass 'target' as the outcome"]),
    "the outcome with an empty pair": (
        dict(header=["x1", "x2", "x3", "y()"]), "y()", "1", NO_OUTCOME,
        ["Its column 'y()' is read as 'y(.)'", "pass 'y(.)' as the outcome"]),
    "the outcome as given with outer blanks, a clean column": (
        {}, " target ", "1", NO_OUTCOME,
        ["The outcome as given, cleaned as column names are, is its column 'target' (column names are cleaned as they "
         "are read: \"Input requirements\" in the README gives the rule): pass 'target' as the outcome\n",
         "!rename the column"]),
    "an outcome no column has": (
        {}, "label", "1", NO_OUTCOME,
        ["has no column 'label', the outcome as given: its columns, as read, are 'x1', 'x2', 'x3' and 'target'",
         "!is read as"]),
    "a semicolon .txt split by the comma": (
        dict(header=["a,b,c,d,e", "x2", "x3", OUT], kind="txt", sep=";", quoting=csv.QUOTE_NONNUMERIC), OUT, "1",
        NO_OUTCOME,
        ["the training file {train} has no column 'target'", "A .txt file is split at the delimiter that splits "
         "its first line into the most fields, quoted header cells counted as plain text: this one was split at ','. "
         "Keep the other delimiters out of its first line"]),
    "the index written by to_csv, a model fitted on arrays": (
        dict(index=True), OUT, "1", FAILURE,
        ["ValueError: X has 4 features, but RandomForestClassifier is expecting 3 features",
         REFUSES + " " + EMPTY_HEADER]),
    "the index written by to_csv, a model fitted on a frame": (
        dict(index=True, fitted="frame"), OUT, "1", FAILURE, [REFUSES + " " + EMPTY_HEADER, "!reader cleans"]),
    "the index written by to_excel": (
        dict(index=True, kind="xlsx"), OUT, "1", FAILURE, [REFUSES + " " + EMPTY_HEADER]),
    "a name with a trailing blank, a model fitted on it": (
        dict(header=["x1", "x2 ", "x3", OUT], fitted="frame"), OUT, "1", FAILURE,
        [REFUSES + " " + CLEANED.format(pairs="'x2 ' as 'x2'"), "!empty header"]),
    "a blank name, a model fitted on it": (
        dict(header=["x1", "  ", "x3", OUT], fitted="frame"), OUT, "1", FAILURE,
        [REFUSES + " " + CLEANED.format(pairs="'  ' as 'Unnamed: 1'"), "!empty header"]),
    "an empty header cell beside a column of pandas' name for it": (
        dict(header=["x1", "", "Unnamed: 1", OUT], fitted="frame"), OUT, "1", FAILURE,
        ["Feature names unseen at fit time", "!refuses"]),
    "an encoder's names with a quote and a trailing blank": (
        dict(header=["x1", "O'Brien", "x3 ", OUT], fitted="frame"), OUT, "1", FAILURE,
        [CLEANED.format(pairs="\"O'Brien\" as 'OBrien' and 'x3 ' as 'x3'")]),
    "a test file lacking a feature and the outcome": (
        dict(test_edit=lambda t: t.drop(columns=["x2", OUT])), OUT, "1", FAILURE,
        ["ValueError: the test file lacks the training column 'x2', and the outcome column 'target': it must hold "
         "every feature column of the training data, and the outcome column", "!refuses"]),
    "a test file lacking two features": (
        dict(test_edit=lambda t: t.drop(columns=["x2", "x1"])), OUT, "1", FAILURE,
        ["ValueError: the test file lacks the training columns 'x1' and 'x2': it must"]),
    "a blank name at another position in the test file": (
        dict(header=["x1", "'", "x3", OUT], test_edit=lambda t: t[["x1", "x3", "'", OUT]]), OUT, "1", FAILURE,
        ["ValueError: the test file lacks the training column 'Unnamed: 1': it must hold every feature column of the "
         "training data, and the outcome column. A column whose header cell is empty, or whose name cleans to "
         "nothing, is named by its position (\"Unnamed: N\"): name it, or put it at the same position in both "
         "files"]),
    "twin confidence columns": (
        dict(test_edit=lambda t: t.assign(**{"Confidence Score": 0.9, "Confidence Score'": 0.1})), OUT, "1", FAILURE,
        ["ValueError: the test file {test} has the columns 'Confidence Score' and \"Confidence Score'\", which "
         "share the name 'Confidence Score' once cleaned (column names are cleaned as they are read: \"Input "
         "requirements\" in the README gives the rule)"]),
    "a record beyond the test rows": (
        {}, OUT, "2,9,12", BEYOND,
        ["ValueError: 'record_number' names the record 9, beyond the rows of the test file {test}, which has 5 rows"]),
    "a range beyond the test rows": (
        {}, OUT, ["2", "4-9"], BEYOND, ["ValueError: 'record_number' names the record 6, beyond the rows"]),
}


@pytest.mark.parametrize("written, outcome, records, reply, causes", CASES.values(), ids=list(CASES))
def test_files_as_written_fail_with_a_named_cause(tmp_path, data, capfd, written, outcome, records, reply, causes):
    train, test, model, _ = request(tmp_path, data, **written)
    check(call(str(train), str(test), model, outcome, records), reply)
    err = capfd.readouterr().err
    for cause in causes:
        text = cause.lstrip("!").format(train=repr(str(train)), test=repr(str(test)))
        assert (text in err) is not cause.startswith("!"), err[-3000:]


def test_a_header_cell_written_unnamed_is_named_as_an_empty_one(tmp_path, data, capfd):
    # files read with their index and written again without it: the header cell holds "Unnamed: 0"
    train, test, model, _ = request(tmp_path, data, index=True)
    for path in (train, test):
        pd.read_csv(path).to_csv(path, index=False)
    assert open(train).readline().startswith("Unnamed: 0,")
    check(call(str(train), str(test), model), FAILURE)
    assert REFUSES.format(train=repr(str(train))) + " " + EMPTY_HEADER in capfd.readouterr().err


class CountingReads:
    """Stands in for pandas in the request module: counts the files each reader is asked for."""

    def __init__(self, pandas):
        self._pandas, self.read = pandas, []

    def __getattr__(self, name):
        found = getattr(self._pandas, name)
        if not name.startswith("read_"):
            return found
        return lambda path, *args, **kwargs: self.read.append(os.path.basename(path)) or found(path, *args, **kwargs)


@pytest.mark.parametrize("written, outcome, reply", [
    (dict(header=["x1", "x[2]", "x3", OUT]), OUT, "Internal Server Error"),  # a refused character
    (dict(header=["x1", "x'2", "x2", OUT]), OUT, FAILURE),  # two names that clean to one
    (dict(index=True), OUT, FAILURE),  # the index column, which the model refuses
    (dict(header=["x1", "x2", "x3", "don't buy"]), "don't buy", NO_OUTCOME),
])
@pytest.mark.parametrize("kind", ["csv", "parquet"])
def test_each_file_is_read_once_for_its_causes(tmp_path, data, monkeypatch, capfd, kind, written, outcome, reply):
    from quarvo_xai import quarvo

    if kind == "parquet" and written.get("index"):
        pytest.skip("a parquet file keeps no index column")
    train, test, model, _ = request(tmp_path, data, kind=kind, **written)
    counting = CountingReads(quarvo.pd)
    monkeypatch.setattr(quarvo, "pd", counting)
    check(call(str(train), str(test), model, outcome), reply)
    assert "ValueError: " in capfd.readouterr().err
    assert counting.read == ["train." + kind, "test." + kind]


@pytest.mark.parametrize("labels", [
    lambda n: np.random.RandomState(1).permutation(2 * n)[:n],  # as train_test_split leaves them
    lambda n: np.arange(n) * 3 + 7,  # sorted, with gaps
], ids=["shuffled", "gapped"])
def test_a_parquet_file_keeps_its_index_and_answers_as_one_numbered_from_0(tmp_path, data, labels):
    train, test, model, _ = request(tmp_path, data, kind="parquet")
    plain = call(str(train), str(test), model, records="1-3")
    check(plain, SUCCESS)
    for path in (train, test):
        frame = pd.read_parquet(path)
        frame.set_axis(labels(len(frame)), axis=0).to_parquet(path)
    assert call(str(train), str(test), model, records="1-3") == plain


def test_the_outcome_cause_lists_the_first_twenty_columns(tmp_path, capfd):
    frame = pd.DataFrame(np.zeros((3, 26)), columns=["c%d" % i for i in range(25)] + [OUT])
    frame.to_csv(tmp_path / "train.csv", index=False)
    check(call(str(tmp_path / "train.csv"), str(tmp_path / "train.csv"), "model.pkl", outcome="label"), NO_OUTCOME)
    shown = ", ".join("'c%d'" % i for i in range(20))
    assert "its columns, as read, are %s and 6 more\n" % shown in capfd.readouterr().err


def test_a_model_that_takes_the_features_adds_no_cause(tmp_path, data, capfd):
    # the request fails for a text value; the model itself takes the features, so nothing more is named
    def text_cell(test):
        return test.astype({"x3": object}).assign(x3=["a", 1.0, 2.0, 3.0, 4.0])

    train, test, model, _ = request(tmp_path, data, fitted="frame", test_edit=text_cell)
    check(call(str(train), str(test), model), FAILURE)
    err = capfd.readouterr().err
    assert "record 1 has the value 'a' in the column 'x3'" in err and "refuses" not in err


@pytest.mark.parametrize("kind", ["csv", "parquet"])
@pytest.mark.parametrize("as_path", [pathlib.Path, os.fsencode], ids=["pathlib", "bytes"])
def test_pathlib_and_bytes_paths_answer_as_the_str_path(tmp_path, data, capfd, kind, as_path):
    train, test, model, _ = request(tmp_path, data, kind=kind)
    reply = call(as_path(str(train)), as_path(str(test)), model, records="1-2")
    check(reply, SUCCESS)
    assert reply == call(str(train), str(test), model, records="1-2")
    # a cause names the file by its path as text
    check(call(as_path(str(train)), as_path(str(test)), model, outcome="label"), NO_OUTCOME)
    assert "the training file %r has no column 'label'" % str(train) in capfd.readouterr().err


@pytest.mark.parametrize("kind, blank", [("csv", "   "), ("csv", "''"), ("parquet", ""), ("parquet", " \t"),
                                         ("xlsx", "  ")])
def test_a_name_that_cleans_to_nothing_is_read_as_pandas_names_an_empty_header_cell(tmp_path, data, kind, blank):
    # x2, which the model reads, has no name left once cleaned: the reply names it by its position
    train, test, model, frame = request(tmp_path, data, header=["x1", blank, "x3", OUT], kind=kind)
    reply = call(str(train), str(test), model, records="1-3")
    check(reply, SUCCESS)
    records = frame.set_axis(["x1", "Unnamed: 1", "x3", OUT], axis=1)
    for answer, (_, record) in zip(reply["explanations"], records.iterrows()):
        assert "" not in answer["local_importance"] and "Unnamed: 1" in answer["local_importance"]
        assert false_clauses(answer["explanation"], record) == []
    assert any("Unnamed: 1 is " in a["explanation"] for a in reply["explanations"])


@pytest.mark.parametrize("kind", ["csv", "parquet"])
def test_a_name_that_cleans_to_a_taken_unnamed_name_is_refused_as_twins_are(tmp_path, data, capfd, kind):
    train, test, model, _ = request(tmp_path, data, header=["x1", "  ", "Unnamed: 1", OUT], kind=kind)
    check(call(str(train), str(test), model), FAILURE)
    assert ("ValueError: the training file %r has the columns '  ' and 'Unnamed: 1', which share the name "
            "'Unnamed: 1' once cleaned" % str(train)) in capfd.readouterr().err
