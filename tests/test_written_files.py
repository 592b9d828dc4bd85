"""Data files as pandas and spreadsheets write them by default (the index that DataFrame.to_csv keeps, empty
and blank header cells, names that the reader cleans, a .txt file split at another delimiter), test files laid
out otherwise than the training file, rows one field longer than their header, and data paths that are not
str: the reply, and the cause on standard error that names the file, the column or the record and what to
do. Small frames (40 training rows, 3 features, 5-tree forests) and the narrowed search."""
import csv
import os
import pathlib

import numpy as np
import pandas as pd
import pytest
from sklearn.ensemble import RandomForestClassifier

from clause_support import false_clauses
from quarvo_xai import qv_explain
from replies import BEYOND, FAILURE, NO_OUTCOME, SUCCESS
from snapshot_support import dump

pytestmark = [pytest.mark.filterwarnings("ignore"), pytest.mark.usefixtures("narrow")]

OUT = "target"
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


def edit_rows(path, edit):
    """Rewrites the text file at `path` with each row (not the header) as `edit(i, row)` gives it."""
    lines = path.read_text().splitlines()
    path.write_text("\n".join(lines[:1] + [edit(i, row) for i, row in enumerate(lines[1:])]) + "\n")


def request(folder, data, header=HEADER, fitted="arrays", kind="csv", edit_train=None, edit_test=None,
            train_rows=None, test_rows=None, train_text=None, test_options=(), **written):
    """Training and test files whose header cells are `header` (the features', then the outcome's), and a
    forest fitted on arrays or on a frame under the features' names as written; the test file holds its
    predictions for the first 5 rows. `edit_train` and `edit_test` change the frames before they are written,
    `train_rows` and `test_rows` the rows of the text written (see edit_rows), `train_text` the training file's
    whole text; `test_options` writes the test file with other options. Returns the three paths and the test
    frame as written."""
    features, y = data
    named = features.set_axis(header[:3], axis=1)
    model = RandomForestClassifier(n_estimators=5, random_state=0).fit(
        features.to_numpy() if fitted == "arrays" else named, y)
    written.setdefault("index", False)
    train_frame = named.assign(**{header[3]: y})
    train = write(edit_train(train_frame) if edit_train else train_frame, folder / ("train." + kind), **written)
    test = named.iloc[:5].assign(**{header[3]: model.predict(features.iloc[:5].to_numpy() if fitted == "arrays"
                                                              else named.iloc[:5])})
    test_path = write(edit_test(test) if edit_test else test, folder / ("test." + kind),
                      **dict(written, **dict(test_options)))
    for path, rows in ((train, train_rows), (test_path, test_rows)):
        if rows:
            edit_rows(path, rows)
    if train_text:
        train.write_text(train_text(train.read_text()))
    return train, test_path, dump(folder / "model.pkl", model), test


def call(train, test, model, outcome=OUT, records="1"):
    return qv_explain(auth_token=None, mode="classification", outcome=outcome, train_file_path=train,
                      test_file_path=test, model=model, options={"record_number": records})


def check(reply, message):
    assert reply["message"] == message, reply
    assert reply["success"] is (message == SUCCESS)


REFUSES = "ValueError: the model refuses the features it is handed (every column of the training file {train} " \
          "but the outcome 'target')."
COUNTED = "The model was fitted on 3 features, and it is handed 4: {columns}."
EMPTY_HEADER = "The column 'Unnamed: 0' comes from an empty header cell (or one written so) in front, as " \
               "DataFrame.to_csv and to_excel write the frame's index as the first columns (one a level, under " \
               "empty header cells) unless given index=False, and R's write.csv its row names unless given " \
               "row.names=FALSE: drop the column, or write the file with index=False (row.names=FALSE in R)."
CLEANED = "The model was fitted on column names that the reader cleans (column names are cleaned as they are " \
          "read: \"Input requirements\" in the README gives the rule), and it is handed {pairs}. Rename the " \
          "columns, in the files and in the data the model is fitted on, before fitting."


def repeated_labels(frame):
    return frame.set_axis(np.arange(len(frame)) % 20)


def outcome_first_and_an_empty_cell(frame):
    return frame[[OUT, "x1"]].assign(**{"": 7.0}).join(frame[["x2", "x3"]])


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
         "its first line into the most fields, quoted header cells counted as plain text: this one was split at ',', "
         "though split at ';' instead it holds the outcome 'target'. Keep the other delimiters out of its first "
         "line"]),
    "the same with a byte order mark, the outcome first": (
        dict(header=["a,b,c,d,e", "x2", "x3", OUT], kind="txt", sep=";", quoting=csv.QUOTE_NONNUMERIC,
             encoding="utf-8-sig", edit_train=lambda t: t[[OUT, "a,b,c,d,e", "x2", "x3"]]), OUT, "1", NO_OUTCOME,
        ["this one was split at ',', though split at ';' instead it holds the outcome 'target'"]),
    # the field that holds the outcome once cleaned, as column names are
    "a ';' .txt whose first line ends ', target'": (
        dict(kind="txt", sep=";", header=["x1", "x2", "x3", "x3, target"]), OUT, "1", NO_OUTCOME,
        ["this one was split at ';', though split at ',' instead it holds the outcome 'target'. Keep the other "
         "delimiters out of its first line"]),
    "a tab .txt split right, a misspelt outcome": (
        dict(kind="txt", sep="\t"), "targte", "1", NO_OUTCOME,
        ["has no column 'targte'", "this one was split at '\\t'\n", "!Keep the other delimiters"]),
    # another delimiter inside a header cell, where splitting at it gives no field that is the outcome
    "a tab .txt split right, ':' in a cell, a misspelt outcome": (
        dict(kind="txt", sep="\t", header=["x1", "ratio:1", "x3", OUT]), "targte", "1", NO_OUTCOME,
        ["this one was split at '\\t'\n", "!Keep the other delimiters"]),
    "a ';' .txt split right, a quoted 'a,b' cell, a misspelt outcome": (
        dict(kind="txt", sep=";", header=["x1", "a,b", "x3", OUT], quoting=csv.QUOTE_NONNUMERIC), "targte", "1",
        NO_OUTCOME, ["this one was split at ';'\n", "!Keep the other delimiters"]),
    # an index of row numbers that the model was fitted without is read as the file's index
    "the index written by to_csv, a model fitted on arrays": (dict(index=True), OUT, "1", SUCCESS, ["!ValueError"]),
    "the index written by to_csv, a model fitted on a frame": (
        dict(index=True, fitted="frame"), OUT, "1", SUCCESS, ["!ValueError"]),
    "the index written by to_excel": (dict(index=True, kind="xlsx"), OUT, "1", SUCCESS, ["!ValueError"]),
    # labels that repeat, as pd.concat leaves them, are no row numbers: beside a model fitted on arrays, which does
    # not name its features, the column stays a feature
    "an index whose labels repeat, a model fitted on arrays": (
        dict(index=True, edit_train=repeated_labels), OUT, "1", FAILURE,
        ["ValueError: X has 4 features, but RandomForestClassifier is expecting 3 features",
         " ".join([REFUSES, COUNTED.format(columns="'Unnamed: 0', 'x1', 'x2' and 'x3'"), EMPTY_HEADER])]),
    "the same, written by to_excel": (
        dict(index=True, kind="xlsx", edit_train=repeated_labels), OUT, "1", FAILURE, [REFUSES, EMPTY_HEADER]),
    "an index labelled id, a model fitted on arrays": (
        dict(index=True, index_label="id"), OUT, "1", FAILURE,
        [REFUSES + " " + COUNTED.format(columns="'id', 'x1', 'x2' and 'x3'"), "!empty header"]),
    "an empty header cell at position 1, a model fitted on it": (
        dict(header=["x1", "", "x3", OUT], fitted="frame"), OUT, "1", FAILURE,
        [REFUSES + " The column 'Unnamed: 1' comes from an empty header cell (or one written so): give it a header, "
         "in the file and in the data the model is fitted on.", "!index=False", "!fitted on 3 features"]),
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
        dict(edit_test=lambda t: t.drop(columns=["x2", OUT])), OUT, "1", FAILURE,
        ["ValueError: the test file {test} lacks the training column 'x2', and the outcome column 'target': it must "
         "hold every feature column of the training data, and the outcome column", "!refuses"]),
    "a test file lacking two features": (
        dict(edit_test=lambda t: t.drop(columns=["x2", "x1"])), OUT, "1", FAILURE,
        ["ValueError: the test file {test} lacks the training columns 'x1' and 'x2': it must"]),
    "a test file lacking the outcome alone": (
        dict(edit_test=lambda t: t.drop(columns=[OUT])), OUT, "1", FAILURE,
        ["ValueError: the test file {test} lacks the outcome column 'target', which must hold the model's "
         "prediction for each record", "!the test data lacks", "!KeyError"]),
    "an empty header cell after the outcome, a model fitted on arrays": (
        dict(edit_train=outcome_first_and_an_empty_cell, edit_test=outcome_first_and_an_empty_cell), OUT, "1", FAILURE,
        [REFUSES + " " + COUNTED.format(columns="'x1', 'Unnamed: 2', 'x2' and 'x3'") + " The column 'Unnamed: 2' "
         "comes from an empty header cell (or one written so): give it a header, in the file and in the data the "
         "model is fitted on."]),
    "the training file's rows end with a delimiter": (
        dict(train_rows=lambda i, row: row + ","), OUT, "1", FAILURE,
        ["ValueError: the training file {train} holds 4 fields in its header and 5 in its rows, the last of them "
         "empty: a delimiter ',' ends each row, so pandas reads each row's first field as the row's label and every "
         "column's values under the name of the column before it. Remove the delimiter at the end of each row"]),
    "the test file's rows end with a delimiter, text labels": (
        dict(edit_test=lambda t: t.assign(target=np.where(t[OUT] == 1, "hi", "lo")),
             test_rows=lambda i, row: row + ","), OUT, "1", FAILURE,
        ["ValueError: the test file {test} holds 4 fields in its header and 5 in its rows", "!record 1 has"]),
    "a tab .txt whose rows end with a tab, text labels": (
        dict(kind="txt", sep="\t", edit_train=lambda t: t.assign(target=np.where(t[OUT] == 1, "hi", "lo")),
             train_rows=lambda i, row: row + "\t"), OUT, "1", FAILURE,
        ["the training file {train} holds 4 fields in its header and 5 in its rows", "a delimiter '\\t' ends"]),
    # first fields 0 to n - 1 make the index pandas gives rows without labels: the rows themselves tell
    "rows ending with a delimiter whose first fields count from 0": (
        dict(train_rows=lambda i, row: "%d,%s," % (i, row.split(",", 1)[1])), OUT, "1", FAILURE,
        ["the training file {train} holds 4 fields in its header and 5 in its rows"]),
    "the same, the test file's, after a line of blanks": (
        dict(test_rows=lambda i, row: ("   \n" if i == 0 else "") + "%d,%s," % (i, row.split(",", 1)[1])), OUT,
        "1", FAILURE, ["the test file {test} holds 4 fields in its header and 5 in its rows"]),
    "the same, after an empty line before the header and with blanks after the last delimiter": (
        dict(train_rows=lambda i, row: "%d,%s, " % (i, row.split(",", 1)[1]), train_text=lambda text: "\n" + text),
        OUT, "1", FAILURE, ["the training file {train} holds 4 fields in its header and 5 in its rows"]),
    # a header one cell short of its rows: pandas takes each row's first field as its label, as it takes R's row
    # names, which are distinct whole numbers or text; labels that cannot be row names are refused
    "a value appended to each training row": (
        dict(train_rows=lambda i, row: row + ",%r" % (900.25 + i)), OUT, "1", FAILURE,
        ["ValueError: the training file {train} holds 4 fields in its header and 5 in its rows: its header holds one "
         "cell fewer than its rows, so pandas reads each row's first field as the row's label and every column's "
         "values from the field after it, as it reads the row names that R's write.table writes without a header "
         "cell. The same shape comes from a field that the header does not name (a value appended to each row, or a "
         "header cell forgotten), and then every column up to that field is read under the name of a column before "
         "it. The header is 'x1', 'x2', 'x3' and 'target'. Row names are distinct whole numbers or text (R's unique "
         "names, as \"1.1\" beside \"1\", or quoted), and these labels are not: the label of row 1 is ",
         ", not a whole number. Write the header in full, with a cell for every field of the rows, or remove the "
         "field that each row holds past its header\n"]),
    # the model's predictions equal the outcome read without row labels: the field past the header is not read
    "a value appended to each test row": (
        dict(test_rows=lambda i, row: row + ",%r" % (900.25 + i)), OUT, "1", SUCCESS, ["!ValueError"]),
    "test rows led by numbers with a fractional part": (
        dict(test_rows=lambda i, row: "%d.5,%s" % (i, row)), OUT, "1", FAILURE,
        ["these labels are not: the label of row 1 is 0.5, not a whole number."]),
    "test rows led by whole numbers that repeat": (
        dict(test_rows=lambda i, row: "%d,%s" % (i % 3, row)), OUT, "1", FAILURE,
        ["the test file {test} holds 4 fields in its header and 5 in its rows", "these labels are not: the label of "
         "row 4, '0', repeats that of row 1."]),
    "a tab .txt whose training rows are led by text that repeats": (
        dict(kind="txt", sep="\t", train_rows=lambda i, row: "r%d\t%s" % (i % 2, row)), OUT, "1", FAILURE,
        ["the training file {train} holds 4 fields in its header and 5 in its rows", "the label of row 3, 'r0', "
         "repeats that of row 1."]),
    "test rows led by an empty field": (
        dict(test_rows=lambda i, row: "," + row), OUT, "1", FAILURE,
        ["the test file {test} holds 4 fields in its header and 5 in its rows", "the label of row 1 is missing."]),
    "two values appended to each training row": (
        dict(train_rows=lambda i, row: row + ",%r,1" % (900.25 + i)), OUT, "1", FAILURE,
        ["the training file {train} holds 4 fields in its header and 6 in its rows: its header holds 2 cells fewer "
         "than its rows, so pandas reads each row's first 2 fields as the row's labels and every column's values from "
         "the fields after them", ", not a whole number", "remove the fields that each row holds past its header"]),
    "a test column note[1] that no model reads": (
        dict(edit_test=lambda t: t.assign(**{"note[1]": 1.0})), OUT, "1", "Internal Server Error",
        ["ValueError: the test file {test} has the column 'note[1]', whose name holds '[': column names may not hold "
         "'[', ']' or '<'. It is not a training column, and the names of the columns that are not read are checked "
         "too: rename it or drop it in the test file", "!fit the model under"]),
    # no row count is taken for the default record: the engine fails on the test data it is not given
    "the same with the default record": (
        dict(edit_test=lambda t: t.assign(**{"note[1]": 1.0})), OUT, None, FAILURE,
        ["ValueError: the test file {test} has the column 'note[1]', whose name holds '['", "!AttributeError"]),
    "the same with the record number 0": (
        dict(edit_test=lambda t: t.assign(**{"<note>": 1.0})), OUT, 0, FAILURE,
        ["ValueError: the test file {test} has the column '<note>', whose name holds '<'"]),
    "twin confidence columns": (
        dict(edit_test=lambda t: t.assign(**{"Confidence Score": 0.9, "Confidence Score'": 0.1})), OUT, "1", FAILURE,
        ["ValueError: the test file {test} has the columns 'Confidence Score' and \"Confidence Score'\", which "
         "share the name 'Confidence Score' once cleaned (column names are cleaned as they are read: \"Input "
         "requirements\" in the README gives the rule)"]),
    "a record beyond the test rows": (
        {}, OUT, "2,9,12", BEYOND,
        ["ValueError: 'record_number' names the record 9, beyond the rows of the test file {test}, which has 5 rows"]),
    "a range beyond the test rows": (
        {}, OUT, ["2", "4-9"], BEYOND, ["ValueError: 'record_number' names the record 6, beyond the rows"]),
}


WITH_COMMAS = ("Write it with commas (sep=\",\" in pandas, write.csv(..., row.names=FALSE) rather than write.csv2 in R), "
               "or name it .txt, whose delimiter is found from its first line")
SEMICOLONS = "is written with ';': its first line holds 4 fields split at ';', where a .csv file is read with commas. "
DECIMAL_COMMA = ("The numbers are written with a decimal comma: write them with a decimal point (decimal=\".\" in "
                 "pandas, write.csv in R, or the spreadsheet's export settings)\n")
DECIMAL_COMMA_TOO = "Its numbers are written with a decimal comma too ('0,"

# Files as a spreadsheet writes them where the decimal separator is a comma (';' between the fields, numbers such as
# 0,5488), and text files written with another delimiter than their extension's: the same, and its cause.
LOCALE_CASES = {
    "a training .csv written with ';'": (
        dict(sep=";", test_options={"sep": ","}), OUT, "1", NO_OUTCOME,
        ["ValueError: the training file {train} " + SEMICOLONS + WITH_COMMAS + ". Read so, it has no column 'target', "
         "the outcome as given: its columns, as read, are 'x1;x2;x3;target'\n"]),
    "a training .csv written with ';' and decimal commas": (
        dict(sep=";", decimal=",", test_options={"sep": ",", "decimal": "."}), OUT, "1", NO_OUTCOME,
        ["ValueError: the training file {train} " + SEMICOLONS + WITH_COMMAS + ". Read so, it has no column 'target'",
         DECIMAL_COMMA_TOO]),
    "a test .csv written with ';'": (
        dict(test_options={"sep": ";"}), OUT, "1", FAILURE,
        ["ValueError: the test file {test} " + SEMICOLONS + WITH_COMMAS + ". Read so, it lacks the training columns "
         "'x1', 'x2' and 'x3', and the outcome column 'target': it must hold every feature column", "!decimal comma"]),
    "a test .csv written with ';' and decimal commas": (
        dict(test_options={"sep": ";", "decimal": ","}), OUT, "1", FAILURE,
        ["ValueError: the test file {test} " + SEMICOLONS + WITH_COMMAS + ". Read so, it lacks", DECIMAL_COMMA_TOO]),
    "a training .tsv written with ','": (
        dict(kind="tsv", sep=",", test_options={"sep": "\t"}), OUT, "1", NO_OUTCOME,
        ["ValueError: the training file {train} is written with ',': its first line holds 4 fields split at ',', where "
         "a .tsv file is read with tabs. Write it with tabs (sep=\"\\t\" in pandas), or name it .txt, whose delimiter "
         "is found from its first line. Read so, it has no column 'target', the outcome as given: its columns, as "
         "read, are 'x1,x2,x3,target'\n"]),
    "a test .tsv written with ','": (
        dict(kind="tsv", sep="\t", test_options={"sep": ","}), OUT, "1", FAILURE,
        ["ValueError: the test file {test} is written with ',': its first line holds 4 fields split at ','"]),
    "a test .csv that lacks a column and holds a ';' in a header cell": (
        dict(header=["x1", "x2", "x3;a", OUT], edit_test=lambda t: t.drop(columns=["x1"])), OUT, "1", FAILURE,
        ["ValueError: the test file {test} lacks the training column 'x1'", "!is written with"]),
    ".txt files split at ';' with decimal commas": (
        dict(kind="txt", sep=";", decimal=","), OUT, "1", FAILURE,
        ["in the column 'x1', which is not a number: features are numeric. " + DECIMAL_COMMA]),
    "a training .txt file with decimal commas": (
        dict(kind="txt", sep=";", decimal=",", test_options={"decimal": "."}), OUT, "1", FAILURE,
        ["ValueError: the training data column 'x1' holds values that are not numbers (row 1: '",
         "'): every training column but the outcome 'target' is a feature, and features are numeric. " +
         DECIMAL_COMMA]),
    "a value with a thousands point and a decimal comma": (
        dict(edit_test=lambda t: t.assign(x2=["1.234,5"] + list(t.x2[1:]))), OUT, "1", FAILURE,
        ["has the value '1.234,5' in the column 'x2', which is not a number: features are numeric. The numbers are "
         "written with a decimal comma and '.' grouping thousands ('1.234,5' is 1234.5): write them with a decimal "
         "point and no thousands separators (decimal=\".\" in pandas, write.csv in R, or the spreadsheet's export "
         "settings)\n"]),
    "a text value": (
        dict(edit_test=lambda t: t.assign(x2=["a,5"] + list(t.x2[1:]))), OUT, "1", FAILURE,
        ["has the value 'a,5' in the column 'x2', which is not a number: features are numeric\n"]),
    # a cell of any length is read in one pass, and quoted by its beginning and its length
    "a long value with a decimal comma": (
        dict(edit_test=lambda t: t.assign(x2=["1," + "5" * 100000] + list(t.x2[1:]))), OUT, "1", FAILURE,
        ["has the value '1," + "5" * 38 + "'... (a cell of 100,002 characters) in the column 'x2', which is not a "
         "number: features are numeric. " + DECIMAL_COMMA]),
    "a long text value in a training column": (
        dict(edit_train=lambda t: t.assign(x2=["5" * 100000 + "x"] + list(t.x2[1:]))), OUT, "1", FAILURE,
        ["(row 1: '" + "5" * 40 + "'... (a cell of 100,001 characters)): every training column but the outcome "
         "'target' is a feature, and features are numeric\n"]),
}


@pytest.mark.parametrize("written, outcome, records, reply, causes", list(CASES.values()) + list(LOCALE_CASES.values()),
                         ids=list(CASES) + list(LOCALE_CASES))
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
    cause = " ".join([REFUSES.format(train=repr(str(train))), COUNTED.format(columns="'Unnamed: 0', 'x1', 'x2' and 'x3'"),
                      EMPTY_HEADER])
    assert cause in capfd.readouterr().err


class CountingReads:
    """Stands in for pandas in the request module: counts the files each reader is asked for."""

    def __init__(self, pandas):
        self._pandas, self.read = pandas, []

    def __getattr__(self, name):
        found = getattr(self._pandas, name)
        if not name.startswith("read_"):
            return found
        def read(path, *args, **kwargs):
            if isinstance(path, str):
                self.read.append(os.path.basename(path))
            return found(path, *args, **kwargs)

        return read


@pytest.mark.parametrize("written, outcome, reply, reads", [
    (dict(header=["x1", "x[2]", "x3", OUT]), OUT, "Internal Server Error", 1),  # a refused character
    (dict(header=["x1", "x'2", "x2", OUT]), OUT, FAILURE, 1),  # two names that clean to one
    # the index column, which the model refuses: pandas names its empty header cell, and the header as written is
    # read again from the first lines that a text file's form was judged from
    (dict(index=True, edit_train=repeated_labels), OUT, FAILURE, 1),
    (dict(header=["x1", "x2", "x3", "don't buy"]), "don't buy", NO_OUTCOME, 1),
])
@pytest.mark.parametrize("kind", ["csv", "parquet"])
def test_each_file_is_read_at_most_twice_for_its_causes(tmp_path, data, monkeypatch, capfd, kind, written, outcome,
                                                        reply, reads):
    from quarvo_xai import quarvo

    if kind == "parquet" and written.get("index"):
        pytest.skip("a parquet file keeps no index column")
    train, test, model, _ = request(tmp_path, data, kind=kind, **written)
    counting = CountingReads(quarvo.pd)
    monkeypatch.setattr(quarvo, "pd", counting)
    check(call(str(train), str(test), model, outcome), reply)
    assert "ValueError: " in capfd.readouterr().err
    assert counting.read == ["train." + kind] * reads + ["test." + kind] * reads


@pytest.mark.parametrize("rows", [
    lambda i, row: row + ",%r" % (900.25 + i),  # a value appended: read without row labels, as the model shows
    lambda i, row: "%d,%s" % (i + 1, row),  # R's row names
])
def test_a_header_one_cell_short_is_read_once(tmp_path, data, monkeypatch, rows):
    # the labels are judged as written and the other reading is made from the same read: neither file is read again
    from quarvo_xai import quarvo

    train, test, model, _ = request(tmp_path, data, test_rows=rows)
    counting = CountingReads(quarvo.pd)
    monkeypatch.setattr(quarvo, "pd", counting)
    check(call(str(train), str(test), model), SUCCESS)
    assert counting.read == ["train.csv", "test.csv"]


@pytest.mark.parametrize("kind, sep", [("csv", ","), ("tsv", "\t"), ("txt", ";")])
@pytest.mark.parametrize("index", [False, True])
def test_a_text_file_is_opened_at_most_twice(tmp_path, data, monkeypatch, kind, sep, index):
    # the first lines, from which the file's form is judged (its encoding, its delimiter) and its header is read
    # again where pandas names a column itself (the index's empty header cell), and pandas' read
    import builtins

    train, test, model, _ = request(tmp_path, data, kind=kind, sep=sep, index=index, fitted="frame")
    opened, builtin_open = [], builtins.open

    def counting_open(file, *args, **kwargs):
        if isinstance(file, str) and file.startswith(str(tmp_path)):
            opened.append(os.path.basename(file))
        return builtin_open(file, *args, **kwargs)

    monkeypatch.setattr(builtins, "open", counting_open)
    check(call(str(train), str(test), model), SUCCESS)
    monkeypatch.undo()
    reads = 2
    assert sorted(opened) == ["model.pkl"] * opened.count("model.pkl") + ["test." + kind] * reads + \
        ["train." + kind] * reads


def test_a_txt_file_whose_outcome_has_empty_cells_is_opened_three_times(tmp_path, data, monkeypatch):
    # its first lines, pandas' read, and the outcome column read again for its integers: the delimiter found from
    # the first lines serves the second read too
    import builtins

    train, test, model, _ = request(tmp_path, data, kind="txt", sep=";", edit_test=a_missing_prediction)
    opened, builtin_open = [], builtins.open

    def counting_open(file, *args, **kwargs):
        if isinstance(file, str) and file == str(test):
            opened.append(file)
        return builtin_open(file, *args, **kwargs)

    monkeypatch.setattr(builtins, "open", counting_open)
    reply = call(str(train), str(test), model, records="1-2")
    monkeypatch.undo()
    check(reply, SUCCESS)
    assert [e["prediction"] for e in reply["explanations"]] == [b"1", b"0"]
    assert len(opened) == 3


class FailingFile:
    """A file whose reads and close both fail."""

    def __init__(self, path, *args, **kwargs):
        self.name = path

    def read(self, *args):
        raise OSError("the disk failed while reading")

    def close(self):
        raise OSError("the disk failed while closing")


def test_a_file_whose_read_and_close_fail_is_named_by_the_read(tmp_path, data, monkeypatch, capfd):
    import builtins

    train, test, model, _ = request(tmp_path, data)
    builtin_open = builtins.open
    monkeypatch.setattr(builtins, "open", lambda file, *args, **kwargs: (
        FailingFile(file) if file == str(train) else builtin_open(file, *args, **kwargs)))
    check(call(str(train), str(test), model), "Internal Server Error")
    monkeypatch.undo()
    err = capfd.readouterr().err
    assert "could not be read: the reader raised 'the disk failed while reading'" in err
    assert "while closing" not in err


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

    train, test, model, _ = request(tmp_path, data, fitted="frame", edit_test=text_cell)
    check(call(str(train), str(test), model), FAILURE)
    err = capfd.readouterr().err
    assert "record 1 has the value 'a' in the column 'x3'" in err and "refuses" not in err


class RefusesIndex:
    """Stands in for pandas in the request module: pd.Index raises a ValueError."""

    def __init__(self, pandas):
        self._pandas = pandas

    def __getattr__(self, name):
        if name == "Index":
            raise ValueError("no index of the names")
        return getattr(self._pandas, name)


def test_a_python_value_error_in_the_pairing_is_its_refusal(tmp_path, data, monkeypatch, capfd):
    # the pairing counts header names with pandas; a ValueError raised there fails as the pairing's own refusals do
    from quarvo_xai import quarvo

    train, test, model, _ = request(tmp_path, data)
    monkeypatch.setattr(quarvo, "pd", RefusesIndex(quarvo.pd))
    check(call(str(train), str(test), model), FAILURE)
    assert "ValueError: no index of the names\n" in capfd.readouterr().err


class OtherPath(os.PathLike):
    """A path-like that is not pathlib's: str() of it gives its repr."""

    def __init__(self, path):
        self._path = path

    def __fspath__(self):
        return self._path


@pytest.mark.parametrize("where, as_path, parameter, remedy", [
    ("train", pathlib.Path, "train_file_path", "pass os.fsdecode(path)"),
    ("train", OtherPath, "train_file_path", "pass os.fsdecode(path)"),
    ("test", os.fsencode, "test_file_path", "pass os.fsdecode(path)"),
    ("test", lambda path: 3, "test_file_path", "pass the file's path as a str"),
])
def test_a_data_path_that_is_not_str_fails_and_names_the_parameter(tmp_path, data, capfd, monkeypatch, where, as_path,
                                                                   parameter, remedy):
    from quarvo_xai import quarvo

    train, test, model, _ = request(tmp_path, data)
    paths = {"train": str(train), "test": str(test)}
    given = as_path(paths[where])
    paths[where] = given
    cause = "TypeError: %s is %r (type %s), not a str: the data files are named by str paths; %s" % (
        parameter, given, type(given).__name__, remedy)
    # the reader fails on it first
    check(call(paths["train"], paths["test"], model), "Internal Server Error")
    assert cause in capfd.readouterr().err
    # a reader that takes it leaves the request to the parameter check
    monkeypatch.setattr(quarvo, "secure_filename", lambda path: "file.csv")
    monkeypatch.setattr(quarvo, "pd", ReadsAnyPath(quarvo.pd, {given: test if where == "test" else train}))
    check(call(paths["train"], paths["test"], model), "All the parameters should be of type string.")
    assert cause.replace("TypeError", "ValueError") in capfd.readouterr().err


class ReadsAnyPath:
    """Stands in for pandas in the request module: reads the paths of `instead` from other files."""

    def __init__(self, pandas, instead):
        self._pandas, self._instead = pandas, instead

    def __getattr__(self, name):
        found = getattr(self._pandas, name)
        if not name.startswith("read_"):
            return found
        return lambda path, *args, **kwargs: found(self._instead.get(path, path), *args, **kwargs)


@pytest.mark.parametrize("kind, sep", [("csv", ","), ("txt", ";")])
def test_a_data_path_under_the_home_folder_answers_as_its_full_path(tmp_path, data, monkeypatch, kind, sep):
    train, test, model, _ = request(tmp_path, data, kind=kind, sep=sep)
    monkeypatch.setenv("HOME", str(tmp_path))
    reply = call("~/" + train.name, "~/" + test.name, model)
    check(reply, SUCCESS)
    assert reply == call(str(train), str(test), model)


def test_a_model_path_that_is_not_str_answers(tmp_path, data):
    train, test, model, _ = request(tmp_path, data)
    reply = call(str(train), str(test), pathlib.Path(model), records="1-2")
    check(reply, SUCCESS)
    assert reply == call(str(train), str(test), model, records="1-2")


def a_missing_prediction(test):
    """The test frame with the prediction of record 5, which is not requested, missing."""
    return test.assign(**{OUT: pd.array(test[OUT].tolist()[:4] + [None], dtype="Int64")})


def an_unread_last_column_of_na(test):
    return test.assign(notes="NA")


WRITE_TABLE = dict(kind="txt", sep="\t", quoting=csv.QUOTE_NONNUMERIC)


# every label beside each kind of test file, as pandas writes it; whole numbers with a point, and R's write.table
# (tab-separated, text quoted) with its quoted row names and with text labels
@pytest.mark.parametrize("label, edit_test, written", [
    (label, edit_test, {}) for label in ('"%d"', "%d", "r%d")
    for edit_test in (None, a_missing_prediction, an_unread_last_column_of_na)] + [
    ("%d.0", None, {}), ("%d.0", an_unread_last_column_of_na, {}),
    ('"%d"', None, WRITE_TABLE), ('"%d"', a_missing_prediction, WRITE_TABLE), ("r%d", None, WRITE_TABLE),
])
def test_row_labels_without_a_header_cell_are_no_feature(tmp_path, data, label, edit_test, written):
    # as R's write.table writes them: a label in front of each row, none in the header (with sep="\t", the header's
    # cells and the text quoted); labels from 0 make the index of rows without labels. An integer outcome with a
    # missing cell keeps its integers either way.
    sep = written.get("sep", ",")
    for start in (0, 1):
        train, test, model, _ = request(tmp_path, data, edit_test=edit_test, **written)
        plain = call(str(train), str(test), model, records="1-3")
        check(plain, SUCCESS)
        assert [e["prediction"] for e in plain["explanations"]] == [b"1", b"0", b"0"]
        for path in (train, test):
            edit_rows(path, lambda i, row: (label % (i + start)) + sep + row)
        assert call(str(train), str(test), model, records="1-3") == plain


def test_a_test_file_with_the_training_header_and_more_columns_answers(tmp_path, data):
    # a column named by its position, and the test file's own columns after the training file's, one nameless
    def more_columns(test):
        test = test.assign(**{"Confidence Score": 0.5})
        test.insert(len(test.columns), "", 9.0, allow_duplicates=True)
        return test

    train, test, model, frame = request(tmp_path, data, header=["x1", "", "x3", OUT], edit_test=more_columns)
    assert open(test).readline() == "x1,,x3,target,Confidence Score,\n"
    reply = call(str(train), str(test), model, records="1-2")
    check(reply, SUCCESS)
    records = frame.set_axis(["x1", "Unnamed: 1", "x3", OUT], axis=1)
    for answer, (_, record) in zip(reply["explanations"], records.iterrows()):
        assert answer["confidence_score"] == 0.5
        assert false_clauses(answer["explanation"], record) == []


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
            "'Unnamed: 1': '  ' at position 1 is named so by its position (an empty header cell, or a name that cleans "
            "to nothing); 'Unnamed: 1' is written so. Rename the columns" % str(train)) in capfd.readouterr().err


@pytest.mark.parametrize("where", ["train", "test"])
def test_every_line_ending_with_a_delimiter_names_the_empty_last_column(tmp_path, data, capfd, where):
    # the header too: an empty last column with no header cell, a training feature with no values; in the test
    # file alone, a column that is not read
    train, test, model, _ = request(tmp_path, data)
    plain = call(str(train), str(test), model, records="1-2")
    path = train if where == "train" else test
    path.write_text("".join(line + ",\n" for line in path.read_text().splitlines()))
    reply = call(str(train), str(test), model, records="1-2")
    if where == "test":
        assert reply == plain
        return
    check(reply, FAILURE)
    assert ("ValueError: the training file %r has an empty last column, 'Unnamed: 4', with no header cell and no "
            "value in any row: its header ends with a delimiter ',', as do its rows when every line ends with one. "
            "Remove the delimiter at the end of each line" % str(train)) in capfd.readouterr().err


@pytest.mark.parametrize("where, records, reply", [
    ("train", "1", "Internal Server Error"),
    ("test", "1", "Internal Server Error"),
    ("test", None, FAILURE),  # the default record: the engine fails on the test data it was not given
])
@pytest.mark.parametrize("how, cause", [
    ("spaces", "could not be read: its first line holds none of the delimiters that a .txt file is split at, "
               "'\\t', ',', ':', ';' and '|': write it with one of them"),
    ("missing", "could not be read: the reader raised \"[Errno 2] No such file or directory"),
])
def test_a_file_that_cannot_be_read_is_named(tmp_path, data, capfd, where, records, reply, how, cause):
    train, test, model, _ = request(tmp_path, data, kind="txt", sep="\t")
    path = train if where == "train" else test
    if how == "spaces":
        pd.read_csv(path, sep="\t").to_csv(path, sep=" ", index=False)
    else:
        path.unlink()
    check(call(str(train), str(test), model, records=records), reply)
    assert "ValueError: the %s file %r %s" % ("training" if where == "train" else "test", str(path), cause) \
        in capfd.readouterr().err


def test_a_pipeline_that_picks_its_columns_by_name_takes_the_index_column(tmp_path, data, capfd):
    from sklearn.compose import make_column_transformer
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import StandardScaler

    features, y = data
    train = write(features.assign(target=y), tmp_path / "train.csv")  # with the index, as to_csv writes by default
    # fitted on the training file as read, the index column among the columns it does not pick
    model = make_pipeline(make_column_transformer((StandardScaler(), HEADER[:3])),
                          RandomForestClassifier(n_estimators=5, random_state=0)).fit(
        pd.read_csv(train).drop(columns=[OUT]), y)
    test_frame = features.iloc[:5].assign(target=model.predict(pd.read_csv(train).drop(columns=[OUT]).iloc[:5]))
    test_frame.loc[0, "x3"] = np.nan
    test = write(test_frame, tmp_path / "test.csv")
    path = dump(tmp_path / "model.pkl", model)
    reply = call(str(train), str(test), path, records="2-5")
    check(reply, SUCCESS)
    # the index column is read as a feature, "Unnamed: 0", though the model never reads it
    records = test_frame.reset_index().rename(columns={"index": "Unnamed: 0"})
    for answer, (_, record) in zip(reply["explanations"], records.iloc[1:].iterrows()):
        assert "Unnamed: 0" in answer["local_importance"]
        assert false_clauses(answer["explanation"], record) == []
    # a request that fails for another reason is not told that the model refuses the features, a text column
    # that no row of numbers can be made of included
    check(call(str(train), str(test), path, records="1"), FAILURE)
    err = capfd.readouterr().err
    assert "record 1 has a missing value in the column 'x3'" in err and "refuses" not in err
    write(features.assign(target=y, name="a"), train)
    write(test_frame.assign(name="a"), test)
    check(call(str(train), str(test), path, records="2"), FAILURE)
    err = capfd.readouterr().err
    assert "record 2 has the value 'a' in the column 'name'" in err and "refuses" not in err


class DrawingForest(RandomForestClassifier):
    """A forest whose predict draws from numpy's global generator first."""

    def predict(self, X):
        np.random.random_sample()
        return super().predict(X)


def test_asking_the_model_about_the_features_leaves_the_generator_as_it_was(tmp_path, data, capfd):
    # the request fails on the record's missing value before any draw; the model is then asked whether it
    # refuses the features (it does: the index column of to_csv, whose labels repeat), which draws
    features, y = data
    model = dump(tmp_path / "model.pkl", DrawingForest(n_estimators=5, random_state=0).fit(features.to_numpy(), y))
    train = write(repeated_labels(features.assign(target=y)), tmp_path / "train.csv")
    test = write(features.iloc[:5].assign(target=1, x3=np.nan), tmp_path / "test.csv")
    before = np.random.get_state()[1].copy()
    check(call(str(train), str(test), model), FAILURE)
    assert "The model was fitted on 3 features, and it is handed 4" in capfd.readouterr().err
    assert (np.random.get_state()[1] == before).all()
