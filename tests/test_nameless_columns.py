"""Headers with nameless cells (empty, or a name that cleans to nothing), which name a column by its position:
a nameless training column is taken from the test file's column at the same position and every other column by
its name. Test files laid out otherwise answer as the same files in the training file's order wherever the two
headers, as the files write them, agree up to the last nameless cell of either; layouts that can be read two
ways are refused, and the cause names the first problem. Small frames (40 training rows, 3 features, 5-tree
forests) and the narrowed search."""
import csv
import os
import threading

import numpy as np
import pandas as pd
import pytest
from sklearn.compose import make_column_transformer
from sklearn.ensemble import RandomForestClassifier
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

from clause_support import false_clauses
from quarvo_xai import qv_explain
from snapshot_support import dump

pytestmark = [pytest.mark.filterwarnings("ignore"), pytest.mark.usefixtures("narrow")]

OUT = "target"
SUCCESS = "Explanation of the prediction point is as follows"
FAILURE = "Explanation of the prediction point cannot be fetched."

# A layout is a file's header, cell by cell: each cell as written and the column of SOURCE under it.
I = ("", "index")  # the index, as DataFrame.to_csv writes it by default
X1, X2, X3, Y = ("x1", "x1"), ("x2", "x2"), ("x3", "x3"), (OUT, OUT)
CONFIDENCE = ("Confidence Score", "confidence")
WRITTEN_UNNAMED = ("Unnamed: 0", "index")  # as a frame read with its index is written again


@pytest.fixture(scope="module")
def source():
    rs = np.random.RandomState(5)
    frame = pd.DataFrame(rs.normal(size=(40, 3)), columns=["x1", "x2", "x3"])
    return frame.assign(index=np.arange(40), target=(frame.x1 + frame.x2 > 0).astype(int), confidence=0.5)


SEPARATORS = {"csv": ",", "tsv": "\t", "txt": ";"}


def write(path, layout, frame, kind):
    """Writes the columns of `frame` that `layout` names under its header cells, as `kind` says: csv, tsv,
    txt (split at ';'), xlsx, parquet, "r.csv" as R's write.csv writes a file (every text quoted, the row names
    as text), or "excel.csv" as a spreadsheet saves one (a byte order mark, lines ending in CR LF)."""
    out = pd.DataFrame({j: frame[key] for j, (_, key) in enumerate(layout)}).set_axis(
        [cell for cell, _ in layout], axis=1)
    if kind == "xlsx":
        out.to_excel(path, index=False)
    elif kind == "parquet":
        out.to_parquet(path)
    elif kind == "r.csv":
        out = out.assign(**{"": out[""].map(str)}) if "" in out else out
        out.to_csv(path, index=False, quoting=csv.QUOTE_NONNUMERIC)
    elif kind == "excel.csv":
        out.to_csv(path, index=False, encoding="utf-8-sig", lineterminator="\r\n")
    else:
        out.to_csv(path, index=False, sep=SEPARATORS[kind])
    return str(path)


def read(path, kind):
    """The file at `path` as pandas reads it."""
    if kind in ("xlsx", "parquet"):
        return getattr(pd, "read_excel" if kind == "xlsx" else "read_parquet")(path)
    return pd.read_csv(path, sep=SEPARATORS.get(kind, ","))


def files(folder, source, train_layout, test_layout, fitted, kind="csv"):
    """The training file, the test file (its first 5 rows, with the model's predictions), the same test file with
    its columns in the training file's order (its other columns after), the model fitted as `fitted` says, and the
    test rows under the names the library gives the training columns. `kind` is both files' kind, or the training
    file's and the test file's as "parquet/csv"."""
    train_kind, test_kind = kind.split("/") if "/" in kind else (kind, kind)
    train = write(folder / ("train." + train_kind.split(".")[-1]), train_layout, source, train_kind)
    features = read(train, train_kind).drop(columns=[OUT]).rename(columns=lambda name: str(name).strip())
    forest = RandomForestClassifier(n_estimators=5, random_state=0)
    if fitted == "as read":  # on the training file as read, the index column included
        model = forest.fit(features, source[OUT])
    elif fitted == "by name":  # a pipeline that picks its columns by name
        model = make_pipeline(make_column_transformer((StandardScaler(), ["x1", "x2", "x3"])), forest).fit(
            features, source[OUT])
    else:  # on the three features alone
        model = forest.fit(source[["x1", "x2", "x3"]].to_numpy(), source[OUT])
    rows = source.iloc[:5].assign(target=model.predict(features.iloc[:5] if fitted != "arrays" else
                                                       source[["x1", "x2", "x3"]].iloc[:5].to_numpy()))
    suffix = test_kind.split(".")[-1]
    test = write(folder / ("test." + suffix), test_layout, rows, test_kind)
    position = {key: j for j, (_, key) in enumerate(train_layout)}
    in_order = sorted(test_layout, key=lambda cell: position.get(cell[1], len(position)))
    same = write(folder / ("same." + suffix), in_order, rows, test_kind)
    feature_cells = [cell for cell in train_layout if cell[1] != OUT]
    records = rows.assign(**{name: rows[key] for name, (_, key) in zip(features.columns, feature_cells)})
    return train, test, same, dump(folder / "model.pkl", model), records


def call(train, test, model, records="1-3"):
    return qv_explain(auth_token=None, mode="classification", outcome=OUT, train_file_path=train,
                      test_file_path=test, model=model, options={"record_number": records})


# (training layout, test layout, model fitted how, file kind): each answers as the test file in the training
# file's order does
ANSWER = {
    "the index in both files, the other columns in another order": ([I, X1, X2, X3, Y], [I, X3, X1, X2, Y], "as read"),
    "the same, a pipeline that picks its columns by name": ([I, X1, X2, X3, Y], [I, X3, X1, X2, Y], "by name"),
    "the same, as R's write.csv writes them": ([I, X1, X2, X3, Y], [I, X3, X1, X2, Y], "as read", "r.csv"),
    "the same, as .tsv": ([I, X1, X2, X3, Y], [I, X3, X1, X2, Y], "as read", "tsv"),
    "the same, with a byte order mark and CR LF": ([I, X1, X2, X3, Y], [I, X3, X1, X2, Y], "as read", "excel.csv"),
    "the same, as .xlsx": ([I, X1, X2, X3, Y], [I, X3, X1, X2, Y], "as read", "xlsx"),
    "the outcome first in the training file, last in the test file": (
        [I, Y, X1, X2, X3], [I, X1, X2, X3, Y], "as read"),
    "Confidence Score before the outcome": ([I, X1, X2, X3, Y], [I, X2, X1, X3, CONFIDENCE, Y], "as read"),
    "a nameless column at 1 in both files, the rest in another order": (
        [I, ("", "x1"), X2, X3, Y], [I, ("", "x1"), X3, X2, Y], "as read"),
    "'x2 ' in the training header, 'x2' in the test header": (
        [I, X1, ("x2 ", "x2"), X3, Y], [I, X1, X2, X3, Y], "as read"),
    "a header cell written 'Unnamed: 0', last in the test file": (
        [("Unnamed: 0", "index"), X1, X2, X3, Y], [X1, X2, X3, Y, ("Unnamed: 0", "index")], "as read"),
    "a nameless test column beyond the training header": (
        [X1, ("", "x2"), X3, Y], [X1, ("", "x2"), X3, Y, CONFIDENCE, ("", "index")], "arrays"),
    # pandas numbers the columns of a repeated cell in order, in both files alike
    "a repeated header cell in both files, the rest in another order": (
        [I, X1, ("x1", "x2"), X3, Y], [I, X3, X1, ("x1", "x2"), Y], "as read"),
    "the same, repeated number cells in a workbook": (
        [I, (1, "x1"), (1, "x2"), X3, Y], [I, X3, (1, "x1"), (1, "x2"), Y], "as read", "xlsx"),
    # a column named "Unnamed: 0" in a frame read back, as a columnar file keeps it: a name
    "a column named 'Unnamed: 0' in parquet files, the rest in another order": (
        [WRITTEN_UNNAMED, X1, X2, X3, Y], [X3, X1, X2, Y, WRITTEN_UNNAMED], "as read", "parquet"),
    "the same, a parquet training file and a csv test file": (
        [WRITTEN_UNNAMED, X1, X2, X3, Y], [X3, X1, X2, Y, WRITTEN_UNNAMED], "as read", "parquet/csv"),
    "the same, a csv training file and a parquet test file": (
        [WRITTEN_UNNAMED, X1, X2, X3, Y], [X3, X1, X2, Y, WRITTEN_UNNAMED], "as read", "csv/parquet"),
    # the test file's nameless cells are not read where the training file has none
    "a header cell written 'Unnamed: 0', the test file's index beside it": (
        [WRITTEN_UNNAMED, X1, X2, X3, Y], [I, WRITTEN_UNNAMED, X3, X1, X2, Y], "as read"),
    "a header cell written 'Unnamed: 1', two nameless test cells in front, in a workbook": (
        [("Unnamed: 1", "x1"), Y, X2, X3], [I, ("", "confidence"), ("Unnamed: 1", "x1"), Y, X2, X3], "as read",
        "xlsx"),
}

TWO_INDEX_LEVELS = [I, ("", "index")]
# (training layout, test layout, model fitted how): refused, and the cause holds these texts ("!" before a
# text: must not hold it); {train} and {test} stand for repr() of the files' paths
REFUSED = {
    "a blank name at another position in the test file": (
        [X1, ("'", "x2"), X3, Y], [X1, X3, ("'", "x2"), Y], "arrays",
        ["ValueError: the training file {train} has the column 'Unnamed: 1', named by its position (an empty header "
         "cell, or a name that cleans to nothing). Such a column is taken from the test file's column at the same "
         "position, so the two headers as written must agree cell for cell up to the last nameless cell of either "
         "(the other columns are matched by name). The training file's header is 'x1', \"'\", 'x3' and 'target'; "
         "that of the test file {test} is 'x1', 'x3', \"'\" and 'target'. Write the test file's columns in the "
         "training file's order, or give the column a header, in both files and in the data the model is fitted "
         "on"]),
    "nameless cells swapped": (
        [X1, ("'", "x2"), ('"', "x3"), Y], [X1, ('"', "x3"), ("'", "x2"), Y], "arrays",
        ["has the columns 'Unnamed: 1' and 'Unnamed: 2', named by their positions", "The training file's header is "
         "'x1', \"'\", '\"' and 'target'; that of the test file {test} is 'x1', '\"', \"'\" and 'target'",
         "give the columns headers"]),
    "a nameless first training column beside the test file's index": (
        [("  ", "x1"), X2, X3, Y], [I, ("  ", "x1"), X2, X3, Y], "arrays",
        ["The training file's header is '  ', 'x2', 'x3' and 'target'; that of the test file {test} is '', '  ', 'x2', "
         "'x3' and 'target'. The test file begins with one nameless column more than the training file, as "
         "DataFrame.to_csv and to_excel write the frame's index as the first columns (one a level, under empty "
         "header cells) unless given index=False, and R's write.csv its row names unless given row.names=FALSE: "
         "write the test file with index=False (row.names=FALSE in R)"]),
    "an empty first training header cell beside the test file's index": (
        [("", "x1"), X2, X3, Y], [I, ("", "x1"), X2, X3, Y], "arrays",
        ["that of the test file {test} is '', '', 'x2', 'x3' and 'target'. The test file begins with one nameless "
         "column more than the training file"]),
    "the test file's index of two levels beside the training file's": (
        [I, X1, X2, X3, Y], TWO_INDEX_LEVELS + [X1, X2, X3, Y], "as read",
        ["The test file begins with one nameless column more than the training file"]),
    "the test file's index of two levels beside a nameless training column at 1": (
        [X1, ("", "x2"), X3, Y], TWO_INDEX_LEVELS + [X1, ("", "x2"), X3, Y], "arrays",
        ["The test file begins with 2 nameless columns more than the training file", "with index=False"]),
    "a test column written 'Unnamed: 1' beside an empty cell at 1": (
        [X1, ("", "x2"), X3, Y], [X1, ("", "x2"), X3, Y, ("Unnamed: 1", "x3")], "arrays",
        ["ValueError: the test file {test} has the columns '' and 'Unnamed: 1', which share the name 'Unnamed: 1'",
         "!named by its position"]),
    # a nameless test cell is no name: pandas' "Unnamed: 0" for it is not the training column written so
    "a training column written 'Unnamed: 0', the test file's index": (
        [X1, X2, X3, Y, WRITTEN_UNNAMED], [I, X1, X2, X3, Y], "as read",
        ["ValueError: the test file {test} lacks the training column 'Unnamed: 0': it must hold every feature "
         "column of the training data, and the outcome column\n"]),
    "the same beside a blank test cell": (
        [X1, X2, X3, Y, WRITTEN_UNNAMED], [("  ", "index"), X1, X2, X3, Y], "as read",
        ["ValueError: the test file {test} lacks the training column 'Unnamed: 0': it must hold"]),
    # two test columns headed as one training column: which is the training column cannot be told
    "a test column repeated": (
        [X1, X2, X3, Y], [("x1", "x3"), X2, X3, Y, X1], "arrays",
        ["ValueError: the test file {test} has the columns 'x1' and 'x1', which share the name 'x1'"]),
    "a column repeated in the test file more often than in the training file": (
        [X1, ("x1", "x2"), X3, Y], [X1, ("x1", "x2"), X3, Y, ("x1", "index")], "arrays",
        ["has the columns 'x1', 'x1' and 'x1', which share the name 'x1' once cleaned (column names are cleaned as "
         "they are read: \"Input requirements\" in the README gives the rule), where the training file has 2, which "
         "pair with the test file's in order"]),
    "a repeated number cell in a workbook": (
        [(1, "x1"), (1, "x2"), X3, Y], [(1, "x1"), (1, "x2"), X3, Y, (1, "index")], "arrays",
        ["has the columns 1, 1 and 1, which share the name '1'"], "xlsx"),
    # a repeated training cell, which the test file repeats once and writes once with a blank that cleaning drops
    "a repeated cell against a cell that cleans to it": (
        [X1, ("x1", "x2"), X3, Y], [X1, ("x1 ", "x2"), X3, Y], "arrays",
        ["ValueError: the test file {test} has the columns 'x1' and 'x1 ', which share the name 'x1'", "!lacks"]),
    "a repeated Confidence Score": (
        [X1, X2, X3, Y], [X1, X2, X3, CONFIDENCE, Y, CONFIDENCE], "arrays",
        ["has the columns 'Confidence Score' and 'Confidence Score', which share the name 'Confidence Score'"]),
    # both files begin with the index; the nameless column after it moved
    "the index in both files, a nameless column moved": (
        [I, ("", "x1"), X2, X3, Y], [I, X2, ("", "x1"), X3, Y], "as read",
        ["Write the test file's columns in the training file's order, or give the columns headers", "!index=False"]),
}

# a layout fault and a second fault: the cause names the first problem
FIRST_PROBLEM = {
    "the test file lacks x2, its nameless column moved up": (
        [X1, X2, ("", "x3"), Y], [X1, ("", "x3"), Y], "arrays",
        ["ValueError: the test file {test} lacks the training column 'x2': it must hold every feature column",
         "!Unnamed", "!named by its position"]),
    "the test file's outcome is named 'prediction', the rest in another order": (
        [X1, ("", "x2"), X3, Y], [X3, ("", "x2"), X1, ("prediction", OUT)], "arrays",
        ["ValueError: the test file {test} lacks the outcome column 'target', which must hold the model's "
         "prediction for each record", "!named by its position"]),
    "a test header that stops before the outcome": (
        [X1, ("", "x2"), X3, Y], [X1, ("", "x2"), X3], "arrays",
        ["ValueError: the test file {test} lacks the outcome column 'target'", "!named by its position"]),
    "the index in both files, the outcome first in the training file, a model fitted without it": (
        [I, Y, X1, X2, X3], [I, X1, X2, X3, Y], "arrays",
        ["ValueError: the model refuses the features it is handed", "The column 'Unnamed: 0' comes from an empty "
         "header cell (or one written so) in front, as DataFrame.to_csv and to_excel write the frame's index as the "
         "first columns (one a level, under empty header cells) unless given index=False, and R's write.csv its "
         "row names unless given row.names=FALSE: drop the column, or write the file with index=False "
         "(row.names=FALSE in R).", "!named by its position"]),
    "the index in the training file alone, the test file's columns in another order": (
        [I, X1, X2, X3, Y], [X2, X1, X3, Y], "arrays",
        ["The training file's header is '', 'x1', 'x2', 'x3' and 'target'; that of the test file {test} is 'x2', "
         "'x1', 'x3' and 'target'. The training file begins with one nameless column more than the test file",
         "write the training file with index=False (row.names=FALSE in R)", "!Write the test file's columns"]),
    "the index in the training file alone, beside a nameless column": (
        [I, X1, ("", "x2"), X3, Y], [X1, ("", "x2"), X3, Y], "arrays",
        ["The training file's header is '', 'x1', '', 'x3' and 'target'; that of the test file {test} is 'x1', '', "
         "'x3' and 'target'. The training file begins with one nameless column more than the test file"]),
    "an index of two levels in the training file alone": (
        TWO_INDEX_LEVELS + [X1, X2, X3, Y], [X1, X3, X2, Y], "arrays",
        ["The training file begins with 2 nameless columns more than the test file",
         "write the training file with index=False"]),
}


@pytest.mark.parametrize("train_layout, test_layout, fitted, kind",
                         [case + ("csv",) * (4 - len(case)) for case in ANSWER.values()], ids=list(ANSWER))
def test_a_test_file_laid_out_otherwise_answers_as_in_the_training_order(tmp_path, source, train_layout, test_layout,
                                                                        fitted, kind):
    train, test, same, model, records = files(tmp_path, source, train_layout, test_layout, fitted, kind)
    reply = call(train, test, model)
    assert reply["success"], reply
    assert reply == call(train, same, model)
    for answer, (_, record) in zip(reply["explanations"], records.iterrows()):
        assert false_clauses(answer["explanation"], record) == []


@pytest.mark.parametrize("train_layout, test_layout, fitted, causes, kind",
                         [case + ("csv",) * (5 - len(case)) for case in list(REFUSED.values()) +
                          list(FIRST_PROBLEM.values())], ids=list(REFUSED) + list(FIRST_PROBLEM))
def test_a_layout_read_two_ways_is_refused_with_its_first_problem_named(tmp_path, source, capfd, train_layout,
                                                                        test_layout, fitted, causes, kind):
    train, test, _, model, _ = files(tmp_path, source, train_layout, test_layout, fitted, kind)
    assert call(train, test, model) == {"success": False, "message": FAILURE}
    err = capfd.readouterr().err
    for cause in causes:
        text = cause.lstrip("!").format(train=repr(train), test=repr(test))
        assert (text in err) is not cause.startswith("!"), err[-3000:]


@pytest.mark.parametrize("kind", ["csv", "txt"])
def test_a_header_that_cannot_be_read_again_is_told_from_pandas_names(tmp_path, source, capfd, kind):
    # the index in both files and the rest in another order answers from a test file that is a pipe, read once
    train, test, same, model, _ = files(tmp_path, source, [I, X1, X2, X3, Y], [I, X3, X1, X2, Y], "as read", kind)
    fifo = str(tmp_path / ("pipe." + kind))
    os.mkfifo(fifo)
    text = open(test).read()

    def feed():
        with open(fifo, "w") as pipe:
            pipe.write(text)

    threading.Thread(target=feed, daemon=True).start()
    reply = call(train, fifo, model)
    assert reply["success"], reply
    assert reply == call(train, same, model)
    if kind == "txt":
        return
    # a header cell that a second read skips as malformed: the header is pandas' names, the test file's first cell
    # is another column than the training file's, and the request is refused
    write_text = lambda path, header: open(path, "w").write(header + "\n" + "\n".join(
        "%r,%r,%r,%d" % (a, b, c, d) for a, b, c, d in source[["x1", "x2", "x3", OUT]].iloc[:5].to_numpy()) + "\n")
    write_text(train, 'x1,,"x3"a,target')
    write_text(test, '"x3"a,,x1,target')
    assert call(train, test, model)["message"] == FAILURE
    assert "The training file's header is 'x1', '', 'x3a' and 'target'; that of the test file %r is 'x3a', '', " \
           "'x1' and 'target'" % test in capfd.readouterr().err
