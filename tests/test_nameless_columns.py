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
from replies import FAILURE, SUCCESS
from snapshot_support import dump

pytestmark = [pytest.mark.filterwarnings("ignore"), pytest.mark.usefixtures("narrow")]

OUT = "target"

# A layout is a file's header, cell by cell: each cell as written and the column of SOURCE under it.
I = ("", "index")  # the index, as DataFrame.to_csv writes it by default
CONCATENATED = ("", "concatenated")  # an index whose labels repeat, as pd.concat leaves them: no row numbers
X1, X2, X3, Y = ("x1", "x1"), ("x2", "x2"), ("x3", "x3"), (OUT, OUT)
CONFIDENCE = ("Confidence Score", "confidence")
WRITTEN_UNNAMED = ("Unnamed: 0", "index")  # as a frame read with its index is written again
X1_AGAIN = ("x1", "x2")  # a repeated header cell, which pandas reads as "x1.1"


@pytest.fixture(scope="module")
def source():
    rs = np.random.RandomState(5)
    frame = pd.DataFrame(rs.normal(size=(40, 3)), columns=["x1", "x2", "x3"])
    return frame.assign(index=np.arange(40), concatenated=np.arange(40) % 20,
                        target=(frame.x1 + frame.x2 > 0).astype(int), confidence=0.5)


SEPARATORS = {"csv": ",", "tsv": "\t", "txt": ";"}


def write(path, layout, frame, kind):
    """Writes the columns of `frame` that `layout` names under its header cells, as `kind` says: csv, tsv,
    txt (split at ';'), xlsx, parquet, "r.csv" as R's write.csv writes a file (every text quoted, the row names
    as text), "excel.csv" as a spreadsheet saves one (a byte order mark, lines ending in CR LF), or "ends.csv" with
    every line, the header's too, ending with a delimiter."""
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
    elif kind == "ends.csv":
        with open(path, "w") as fh:
            fh.write("".join(line + ",\n" for line in out.to_csv(index=False).splitlines()))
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
    its columns in the training file's order (its other columns after; lines ending with a delimiter written without
    it), the model fitted as `fitted` says, and the test rows under the names the library gives the training columns.
    `kind` is both files' kind, or the training file's and the test file's as "parquet/csv"."""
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
    same = write(folder / ("same." + suffix), in_order, rows, test_kind.replace("ends.", ""))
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
    # a frame read with its index and written again with it, beside a model fitted without either: the file's index
    "a training column written 'Unnamed: 0' after the index, the test file's index alone": (
        [I, WRITTEN_UNNAMED, X1, X2, X3, Y], [I, X1, X2, X3, Y], "arrays"),
    "the same, the test file's columns swapped": (
        [I, WRITTEN_UNNAMED, X1, X2, X3, Y], [WRITTEN_UNNAMED, I, X1, X2, X3, Y], "arrays"),
    "a nameless test column beyond the training header": (
        [X1, ("", "x2"), X3, Y], [X1, ("", "x2"), X3, Y, CONFIDENCE, ("", "index")], "arrays"),
    # pandas numbers the columns of a repeated cell in order, in both files alike
    "a repeated header cell in both files, the rest in another order": (
        [I, X1, ("x1", "x2"), X3, Y], [I, X3, X1, ("x1", "x2"), Y], "as read"),
    "the same, repeated number cells in a workbook": (
        [I, (1, "x1"), (1, "x2"), X3, Y], [I, X3, (1, "x1"), (1, "x2"), Y], "as read", "xlsx"),
    # repeated cells pair with the test file's cells written alike, in order; a test cell written as pandas' name of
    # the repeat is another column where the test file writes the repeated cell as often
    "a repeated cell beside a test column written as pandas' name of its repeat": (
        [X1, X1_AGAIN, X3, Y], [X1, ("x1.1", "index"), X1_AGAIN, X3, Y], "as read"),
    "the same, that column first": ([X1, X1_AGAIN, X3, Y], [("x1.1", "index"), X1, X1_AGAIN, X3, Y], "as read"),
    "the same, that column last": ([X1, X1_AGAIN, X3, Y], [X1, X1_AGAIN, X3, Y, ("x1.1", "index")], "as read"),
    "the same, that column written with a blank that cleaning drops": (
        [X1, X1_AGAIN, X3, Y], [X1, X1_AGAIN, X3, Y, ("x1.1 ", "index")], "as read"),
    "the same, repeated number cells in a workbook": (
        [(1, "x1"), (1, "x2"), X3, Y], [(1, "x1"), (1, "x2"), X3, Y, ("1.1", "index")], "as read", "xlsx"),
    # cells alike once cleaned are repeats of one another
    "a repeated cell against a cell that cleans to it": ([X1, X1_AGAIN, X3, Y], [X1, ("x1 ", "x2"), X3, Y], "arrays"),
    "the same, in a workbook": (
        [X1, X1_AGAIN, X3, Y], [X1, ("x1.1", "index"), X1_AGAIN, X3, Y], "as read", "xlsx"),
    "the same, the index in both files": (
        [I, X1, X1_AGAIN, X3, Y], [I, X1, ("x1.1", "index"), X1_AGAIN, X3, Y], "as read"),
    # a test file that pandas wrote from the training frame names the repeat as pandas read it
    "a repeated cell written as pandas names it, in another order": (
        [X1, X1_AGAIN, X3, Y], [X3, ("x1.1", "x2"), X1, Y], "as read"),
    "the same, the index in both files, in a workbook": (
        [I, X1, X1_AGAIN, X3, Y], [I, X3, ("x1.1", "x2"), X1, Y], "as read", "xlsx"),
    "the same beside a cell written 'x1.1', which pandas' name of the repeat keeps clear of": (
        [X1, X1_AGAIN, ("x1.1", "x3"), Y], [("x1.1", "x3"), X1, Y, ("x1.2", "x2")], "as read"),
    "a cell written 'x1.1' beside a repeated 'x1', in another order": (
        [X1, ("x1.1", "x2"), ("x1", "x3"), Y], [("x1.1", "x2"), X1, Y, ("x1", "x3")], "as read"),
    # the test file's empty last column, where every line ends with a delimiter, is not read
    "the index in both files, the test file's lines ending with a delimiter": (
        [I, X1, X2, X3, Y], [I, X3, X1, X2, Y], "as read", "csv/ends.csv"),
    "a nameless column at the same position, the columns after it moved, lines ending with a delimiter": (
        [X1, ("", "x2"), X3, Y], [X1, ("", "x2"), Y, X3], "arrays", "csv/ends.csv"),
    # named cells are compared by their cleaned names, before a nameless cell as after it
    "'x1 ' in the training header before a nameless cell, 'x1' in the test header": (
        [("x1 ", "x1"), ("", "x2"), X3, Y], [X1, ("", "x2"), X3, Y], "arrays"),
    "the same, the columns after the nameless cell moved": (
        [("x1 ", "x1"), ("", "x2"), X3, Y], [X1, ("", "x2"), Y, X3], "arrays"),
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
    "the same beside a blank test cell in front": (
        [X1, X2, X3, WRITTEN_UNNAMED, Y], [("  ", "confidence"), X1, X2, X3, WRITTEN_UNNAMED, Y], "as read"),
    "a header cell written 'Unnamed: 1', two nameless test cells in front, in a workbook": (
        [("Unnamed: 1", "x1"), Y, X2, X3], [I, ("", "confidence"), ("Unnamed: 1", "x1"), Y, X2, X3], "as read",
        "xlsx"),
    # an index of row numbers that the model was fitted without is no training column: the test file's index in
    # front is not read, and its other columns pair as with the training file written with index=False
    "the index in both files, the outcome first in the training file, a model fitted without it": (
        [I, Y, X1, X2, X3], [I, X1, X2, X3, Y], "arrays"),
    "the index in the training file alone, the test file's columns in another order": (
        [I, X1, X2, X3, Y], [X2, X1, X3, Y], "arrays"),
}

TWO_INDEX_LEVELS = [I, ("", "index")]
# (training layout, test layout, model fitted how): refused, and the cause holds these texts ("!" before a
# text: must not hold it); {train} and {test} stand for repr() of the files' paths
REFUSED = {
    "a blank name at another position in the test file": (
        [X1, ("'", "x2"), X3, Y], [X1, X3, ("'", "x2"), Y], "arrays",
        ["ValueError: the training file {train} has the column 'Unnamed: 1' (\"'\" at position 1), named by its "
         "position (an empty header cell, or a name that cleans to nothing). Such a column is taken from the test file's column at the same "
         "position, so the two headers as written must agree cell for cell up to the last nameless cell of either "
         "(the other columns are matched by name). The training file's header is 'x1', \"'\", 'x3' and 'target'; "
         "that of the test file {test} is 'x1', 'x3', \"'\" and 'target'. Write the test file's columns in the "
         "training file's order, or give the column a header, in both files and in the data the model is fitted "
         "on"]),
    "nameless cells swapped": (
        [X1, ("'", "x2"), ('"', "x3"), Y], [X1, ('"', "x3"), ("'", "x2"), Y], "arrays",
        ["has the columns 'Unnamed: 1' (\"'\" at position 1) and 'Unnamed: 2' ('\"' at position 2), named by their "
         "positions", "The training file's header is "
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
    # both files hold an index, of two levels in one: both are to be written without it
    "the test file's index of two levels beside the training file's": (
        [I, X1, X2, X3, Y], TWO_INDEX_LEVELS + [X1, X2, X3, Y], "as read",
        ["The test file begins with one nameless column more than the training file, as DataFrame.to_csv",
         ": write both files with index=False (row.names=FALSE in R)"]),
    "the training file's index of two levels beside the test file's, in another order": (
        TWO_INDEX_LEVELS + [X1, X2, X3, Y], [I, X3, X1, X2, Y], "as read",
        ["The training file begins with one nameless column more than the test file",
         ": write both files with index=False (row.names=FALSE in R)"]),
    "the test file's index of two levels beside a nameless training column at 1": (
        [X1, ("", "x2"), X3, Y], TWO_INDEX_LEVELS + [X1, ("", "x2"), X3, Y], "arrays",
        ["The test file begins with 2 nameless columns more than the training file", "with index=False"]),
    "a test column written 'Unnamed: 1' beside an empty cell at 1": (
        [X1, ("", "x2"), X3, Y], [X1, ("", "x2"), X3, Y, ("Unnamed: 1", "x3")], "arrays",
        ["ValueError: the test file {test} has the columns '' and 'Unnamed: 1', which share the name 'Unnamed: 1'",
         "!named by its position"]),
    "two test columns written 'Unnamed: 1' beside an empty cell at 1": (
        [X1, ("", "x2"), X3, Y], [X1, ("", "x2"), X3, Y, ("Unnamed: 1", "x3"), ("Unnamed: 1", "index")], "arrays",
        ["has the columns '', 'Unnamed: 1' and 'Unnamed: 1', which share the name 'Unnamed: 1': '' at position 1 is "
         "named so by its position, as it stands for the training file's nameless column there; 'Unnamed: 1' is "
         "written so; 'Unnamed: 1' is written so. The columns 'Unnamed: 1' and 'Unnamed: 1' are no training columns: "
         "rename them or drop them in the test file; the model needs no new fit\n"]),
    # a nameless test cell is no name: pandas' "Unnamed: 0" for it is not the training column written so
    "a training column written 'Unnamed: 0', the test file's index": (
        [X1, X2, X3, Y, WRITTEN_UNNAMED], [I, X1, X2, X3, Y], "as read",
        ["ValueError: the test file {test} lacks the training column 'Unnamed: 0': it must hold every feature "
         "column of the training data, and the outcome column. A nameless header cell (empty, or a name that cleans to "
         "nothing) is never taken for a column written 'Unnamed: 0': the test file's cell '' at position 0 (counted "
         "from 0), read as 'Unnamed: 0', is not that column. If it holds that column, write its header cell as the "
         "training file does\n"]),
    "the same beside a blank test cell": (
        [X1, X2, X3, Y, WRITTEN_UNNAMED], [("  ", "index"), X1, X2, X3, Y], "as read",
        ["ValueError: the test file {test} lacks the training column 'Unnamed: 0': it must hold",
         "the test file's cell '  ' at position 0 (counted from 0), read as 'Unnamed: 0', is not that column"]),
    # two test columns headed as one training column: which is the training column cannot be told
    "a test column repeated": (
        [X1, X2, X3, Y], [("x1", "x3"), X2, X3, Y, X1], "arrays",
        ["ValueError: the test file {test} has the columns 'x1' and 'x1', which share the name 'x1'"]),
    # the same values twice: nothing shows which one is the training column
    "a test column written twice": (
        [X1, X2, X3, Y], [X1, X2, X3, Y, X1], "arrays",
        ["ValueError: the test file {test} has the columns 'x1' and 'x1', which share the name 'x1'. Keep one column "
         "under that name in the test file, the one that holds the values of the training column, and rename or drop "
         "the others; the model needs no new fit\n"]),
    "a column repeated in the test file more often than in the training file": (
        [X1, ("x1", "x2"), X3, Y], [X1, ("x1", "x2"), X3, Y, ("x1", "index")], "arrays",
        ["has the columns 'x1', 'x1' and 'x1', which share the name 'x1', where the training file has 2, which pair "
         "with the test file's in order. Keep 2 columns under that name in the test file, as the training file does, "
         "and rename or drop the others; the model needs no new fit\n", "!once cleaned"]),
    "a repeated number cell in a workbook": (
        [(1, "x1"), (1, "x2"), X3, Y], [(1, "x1"), (1, "x2"), X3, Y, (1, "index")], "arrays",
        ["has the columns 1, 1 and 1, which share the name '1'"], "xlsx"),
    # a test cell written as pandas' name of a repeat stands for it where the test file writes the repeated cell
    # fewer times than the training file: then it cannot stand twice
    "a test cell written as pandas' name of a repeat, twice": (
        [X1, X1_AGAIN, X3, Y], [X1, ("x1.1", "x2"), X3, Y, ("x1.1", "index")], "arrays",
        ["ValueError: the test file {test} has the columns 'x1.1' and 'x1.1', which share the name 'x1.1'"]),
    "a repeated Confidence Score": (
        [X1, X2, X3, Y], [X1, X2, X3, CONFIDENCE, Y, CONFIDENCE], "arrays",
        ["has the columns 'Confidence Score' and 'Confidence Score', which share the name 'Confidence Score'"]),
    # both files begin with the index; the nameless column after it moved
    "the index in both files, a nameless column moved": (
        [I, ("", "x1"), X2, X3, Y], [I, X2, ("", "x1"), X3, Y], "as read",
        ["Write the test file's columns in the training file's order, or give the columns headers", "!index=False"]),
}

# the advice of a cause is what would help, and each column is named by its cell as written
ADVICE = {
    # a frame read with its index and written again with it: its first index is a column written "Unnamed: 0", which
    # the model was fitted with
    "a training column written 'Unnamed: 0' after the index, the test file's index alone": (
        [I, WRITTEN_UNNAMED, X1, X2, X3, Y], [I, X1, X2, X3, Y], "as read",
        ["ValueError: the test file {test} lacks the training column 'Unnamed: 0': it must hold every feature column "
         "of the training data, and the outcome column. The test file's cell '' at position 0 (counted from 0), read "
         "as 'Unnamed: 0', stands for the training file's nameless column at that position (read as 'Unnamed: 0.1'), "
         "not for its column written 'Unnamed: 0', which the test file lacks: a column read from an empty header "
         "cell (an index that to_csv wrote, read back as a column) and written back under pandas' name of it beside a "
         "new index. Write that column into the test file too", "!write its header cell as the training file does"]),
    "the same, the test file's columns swapped": (
        [I, WRITTEN_UNNAMED, X1, X2, X3, Y], [WRITTEN_UNNAMED, I, X1, X2, X3, Y], "as read",
        ["ValueError: the training file {train} has the column 'Unnamed: 0.1' ('' at position 0), named by its position",
         "Write the test file's columns in the training file's order"]),
    # the columns stand in the training file's order: only the cell, or a header, would help
    "a test cell written 'Unnamed: 1' where the training cell is empty": (
        [X1, ("", "x2"), X3, Y], [X1, ("Unnamed: 1", "x2"), X3, Y], "arrays",
        ["The test file's cell 'Unnamed: 1' at position 1 is written otherwise than the training file's cell '' at "
         "position 1: write it as the training file does, or give the column a header, in both files and in the data "
         "the model is fitted on", "!in the training file's order"]),
    "a blank test cell where the training cell is empty": (
        [X1, ("", "x2"), X3, Y], [X1, ("  ", "x2"), X3, Y], "arrays",
        ["The test file's cell '  ' at position 1 is written otherwise than the training file's cell '' at position "
         "1: write it as the training file does", "!in the training file's order"]),
    "a test file without the nameless column": (
        [X1, ("", "x2"), X3, Y], [X1, X3, Y], "arrays",
        ["The test file holds no nameless cell written as the training file's cell '' at position 1: write that "
         "column at the same position under the same cell, or give the column a header",
         "!in the training file's order"]),
    # the test file's empty cell is named by its position, and the column written as pandas names the training
    # file's index holds the record's own index: it is to be the test file's index, with no new fit
    "the test file's index beside a column written 'Unnamed: 0'": (
        [I, X1, X2, X3, Y], [I, WRITTEN_UNNAMED, X1, X2, X3, Y], "as read",
        ["ValueError: the test file {test} has the columns '' and 'Unnamed: 0', which share the name 'Unnamed: 0': '' "
         "at position 0 is named so by its position, as it stands for the training file's nameless column there; "
         "'Unnamed: 0' is written so. The column 'Unnamed: 0' is written as pandas names the training file's nameless "
         "column at position 0, an index", "Write the test file with that column as its index, under an empty header "
         "cell as in the training file (to_csv of df.set_index('Unnamed: 0').rename_axis(None)); the model needs no "
         "new fit\n", "!once cleaned", "!the name to fit the model under", "!rename it or drop it"]),
    # pandas names the second "a" "a.1", which "a.1 " cleans to
    "a repeated training cell beside one that cleans to pandas' name of the repeat": (
        [("a", "x1"), ("a", "x2"), ("a.1 ", "x3"), Y], [("a", "x1"), ("a", "x2"), ("a.1 ", "x3"), Y], "arrays",
        ["ValueError: the training file {train} has the columns 'a' and 'a.1 ', which share the name 'a.1': 'a' at "
         "position 1 repeats an earlier cell, and pandas names the repeat so; 'a.1 ' is cleaned to it (column names "
         "are cleaned as they are read: \"Input requirements\" in the README gives the rule). Rename the columns",
         "!once cleaned"]),
    "a repeated training cell that the test file writes fewer times": (
        [X1, X1_AGAIN, ("x1", "x3"), Y], [X1, X1_AGAIN, Y], "arrays",
        ["ValueError: the test file {test} lacks the training column 'x1.2': it must hold every feature column of the "
         "training data, and the outcome column. The training file writes the column 'x1.2' as 'x1' at position 2, a "
         "repeat of an earlier cell, which pandas names so\n"]),
    "the same, a repeated cell with a blank that cleaning drops": (
        [("x1 ", "x1"), ("x1 ", "x2"), X3, Y], [("x1 ", "x1"), X3, Y], "arrays",
        ["lacks the training column 'x1 .1'", "The training file writes the column 'x1 .1' as 'x1 ' at position 1"]),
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
    "an index that is no row numbers in both files, the outcome first in the training file, a model fitted "
    "without it": (
        [CONCATENATED, Y, X1, X2, X3], [CONCATENATED, X1, X2, X3, Y], "arrays",
        ["ValueError: the model refuses the features it is handed", "The column 'Unnamed: 0' comes from an empty "
         "header cell (or one written so) in front, as DataFrame.to_csv and to_excel write the frame's index as the "
         "first columns (one a level, under empty header cells) unless given index=False, and R's write.csv its "
         "row names unless given row.names=FALSE: drop the column, or write the file with index=False "
         "(row.names=FALSE in R).", "!named by its position"]),
    "an index that is no row numbers in the training file alone, the test file's columns in another order": (
        [CONCATENATED, X1, X2, X3, Y], [X2, X1, X3, Y], "arrays",
        ["The training file's header is '', 'x1', 'x2', 'x3' and 'target'; that of the test file {test} is 'x2', "
         "'x1', 'x3' and 'target'. The training file begins with one nameless column more than the test file",
         "write the training file with index=False (row.names=FALSE in R)", "!Write the test file's columns"]),
    "an index that is no row numbers in the training file alone, beside a nameless column": (
        [CONCATENATED, X1, ("", "x2"), X3, Y], [X1, ("", "x2"), X3, Y], "arrays",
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
                          list(ADVICE.values()) + list(FIRST_PROBLEM.values())],
                         ids=list(REFUSED) + list(ADVICE) + list(FIRST_PROBLEM))
def test_a_layout_read_two_ways_is_refused_with_its_first_problem_named(tmp_path, source, capfd, train_layout,
                                                                        test_layout, fitted, causes, kind):
    train, test, _, model, _ = files(tmp_path, source, train_layout, test_layout, fitted, kind)
    assert call(train, test, model) == {"success": False, "message": FAILURE}
    err = capfd.readouterr().err
    for cause in causes:
        text = cause.lstrip("!").format(train=repr(train), test=repr(test))
        assert (text in err) is not cause.startswith("!"), err[-3000:]


def piped(folder, path):
    """A named pipe beside the file at `path` that hands its bytes to one reader; a second reader finds it empty."""
    fifo = str(folder / ("pipe." + path.rsplit(".", 1)[1]))
    os.mkfifo(fifo)
    with open(path, "rb") as fh:
        data = fh.read()

    def feed():
        with open(fifo, "wb") as pipe:
            pipe.write(data)
        with open(fifo, "wb"):
            pass

    threading.Thread(target=feed, daemon=True).start()
    return fifo


@pytest.mark.parametrize("train_layout, test_layout, piped_file, kind", [
    ([I, X1, X2, X3, Y], [I, X3, X1, X2, Y], "test", kind) for kind in ("csv", "txt", "xlsx")] + [
    # a header cell written "Unnamed: 0" is a name, read from a pipe as from the disk
    ([WRITTEN_UNNAMED, X1, X2, X3, Y], [X3, X1, X2, Y, WRITTEN_UNNAMED], "train", kind)
    for kind in ("csv", "txt", "xlsx", "parquet")])
def test_a_file_that_cannot_be_read_twice_answers_as_from_the_disk(tmp_path, source, train_layout, test_layout,
                                                                   piped_file, kind):
    train, test, _, model, _ = files(tmp_path, source, train_layout, test_layout, "as read", kind)
    from_disk = call(train, test, model)
    assert from_disk["success"], from_disk
    paths = dict(train=train, test=test)
    paths[piped_file] = piped(tmp_path, paths[piped_file])
    assert call(paths["train"], paths["test"], model) == from_disk


def test_a_header_line_that_pandas_python_engine_splits_otherwise_is_read_as_the_file_was(tmp_path, source, capfd):
    # '"x3"a' is 'x3a' to the reader that read the frame; the second read of the header takes it so
    train, test, _, model, _ = files(tmp_path, source, [X1, X2, X3, Y], [X1, X2, X3, Y], "arrays")
    write_text = lambda path, header: open(path, "w").write(header + "\n" + "\n".join(
        "%r,%r,%r,%d" % (a, b, c, d) for a, b, c, d in source[["x1", "x2", "x3", OUT]].iloc[:5].to_numpy()) + "\n")
    write_text(train, 'x1,,"x3"a,target')
    write_text(test, '"x3"a,,x1,target')
    assert call(train, test, model)["message"] == FAILURE
    assert "The training file's header is 'x1', '', 'x3a' and 'target'; that of the test file %r is 'x3a', '', " \
           "'x1' and 'target'" % test in capfd.readouterr().err
