"""Data files as spreadsheets and R write them in practice: ';' between the fields with decimal commas beside whole
numbers (so that rows hold different numbers of commas), R's write.csv2 with and without row names, text cells
holding commas, thousands separators, cp1252 and UTF-16 text, lines that end with two delimiters; files without
bytes or rows, numbers beyond 64 bits, a regression outcome with a decimal comma. The reply, and the cause on
standard error; the same rows written plainly answer as pandas' files do. Small frames (40 training rows, 3
features, 5-tree forests) and the narrowed search."""
import numpy as np
import pandas as pd
import pytest
from sklearn.ensemble import RandomForestClassifier, RandomForestRegressor

from clause_support import false_clauses
from quarvo_xai import qv_explain
from replies import BEYOND, FAILURE, INTERNAL, NO_OUTCOME, SUCCESS
from snapshot_support import dump

pytestmark = [pytest.mark.filterwarnings("ignore"), pytest.mark.usefixtures("narrow")]

OUT = "target"


@pytest.fixture(scope="module")
def data():
    """Training rows whose x1 holds two decimals and, every third row, a whole number; x2 whole numbers from 100 to
    2999 (a spreadsheet groups those from 1000 on); x3 four decimals. The model reads x1 and x2."""
    rs = np.random.RandomState(5)
    x1 = rs.normal(size=40).round(2)
    x1[::3] = x1[::3].round(0)
    frame = pd.DataFrame({"x1": x1, "x2": rs.randint(100, 3000, size=40), "x3": (rs.normal(size=40) * 10).round(4)})
    y = ((frame.x1 > 0) ^ (frame.x2 > 1500)).astype(int)
    return frame.assign(**{OUT: y})


def cell(value, decimal, thousands):
    """A value as a spreadsheet writes it: whole numbers without a decimal part, `decimal` before the decimals,
    `thousands` between groups of three digits."""
    if isinstance(value, str):
        return value
    if float(value).is_integer():
        text = "{:,}".format(int(value)).replace(",", thousands)
        return text
    return repr(float(value)).replace(".", decimal)


def sheet(frame, sep=";", decimal=",", thousands="", row_names=False, quoted=False, ends=""):
    """The text of `frame` as a spreadsheet or R writes it: `sep` between the fields, `decimal` and `thousands` as
    cell() writes numbers, R's row names in front of each row (write.csv2 writes an empty header cell for them),
    text quoted (R quotes its header and row names), `ends` at the end of each line."""
    def text(value):
        return '"%s"' % value if quoted else value

    lines = [sep.join(([text("")] if row_names else []) + [text(c) for c in frame.columns]) + ends]
    for i, (_, row) in enumerate(frame.iterrows()):
        fields = [cell(v, decimal, thousands) for v in row.tolist()]
        lines.append(sep.join(([text(str(i + 1))] if row_names else []) + fields) + ends)
    return "\r\n".join(lines) + "\r\n"


def files(folder, data, train="plain.csv", test="plain.csv", edit_train=None, edit_test=None, records_of=None):
    """The training file and the test file (the first 5 rows, with the model's predictions), each written as its
    kind says (see WRITERS), and the model; `edit_train` and `edit_test` change the frames before they are
    written."""
    model = RandomForestClassifier(n_estimators=5, random_state=0).fit(data[["x1", "x2", "x3"]].to_numpy(), data[OUT])
    test_frame = data.iloc[:5].assign(**{OUT: model.predict(data[["x1", "x2", "x3"]].iloc[:5].to_numpy())})
    paths = []
    for role, kind, frame, edit in (("train", train, data, edit_train), ("test", test, test_frame, edit_test)):
        writer, extension = WRITERS[kind]
        path = folder / ("%s.%s" % (role, extension))
        written = writer(edit(frame) if edit else frame)
        path.write_bytes(written if isinstance(written, bytes) else written.encode("utf-8"))
        paths.append(str(path))
    return paths[0], paths[1], dump(folder / "model.pkl", model), test_frame


def with_notes(frame):
    """The frame with a text column whose cells hold commas."""
    return frame.assign(notes=["a, b"] * len(frame))


WRITERS = {
    # as pandas writes them
    "plain.csv": (lambda f: f.to_csv(index=False), "csv"),
    "plain.tsv": (lambda f: f.to_csv(index=False, sep="\t"), "tsv"),
    "semicolon.txt": (lambda f: f.to_csv(index=False, sep=";"), "txt"),
    "pandas decimal comma.txt": (lambda f: f.to_csv(index=False, sep=";", decimal=","), "txt"),
    # a spreadsheet's "CSV" where the decimal separator is a comma, saved with a byte order mark
    "sheet.csv": (lambda f: "\ufeff" + sheet(f), "csv"),
    "sheet.txt": (lambda f: sheet(f), "txt"),
    "sheet, cp1252.csv": (lambda f: sheet(f).encode("cp1252"), "csv"),
    "sheet, thousands.txt": (lambda f: sheet(f, thousands="."), "txt"),
    "sheet, thousands, decimal points.txt": (lambda f: sheet(f, decimal=".", thousands="."), "txt"),
    "sheet, decimal points, tabs.tsv": (lambda f: sheet(f, sep="\t", decimal="."), "tsv"),
    "sheet, two columns more.txt": (lambda f: sheet(f, ends=";;"), "txt"),
    # R's write.csv2, which quotes text, with its row names and without them
    "write.csv2.csv": (lambda f: sheet(f, row_names=True, quoted=True), "csv"),
    "write.csv2, no row names.csv": (lambda f: sheet(f, quoted=True), "csv"),
    # Excel's "CSV" on Windows: cp1252; its "Unicode Text": UTF-16 with a byte order mark, tab-separated
    "cp1252.csv": (lambda f: f.to_csv(index=False).encode("cp1252"), "csv"),
    "utf-16.txt": (lambda f: f.to_csv(index=False, sep="\t").encode("utf-16"), "txt"),
    "utf-16.tsv": (lambda f: f.to_csv(index=False, sep="\t").encode("utf-16"), "tsv"),
    "utf-16.csv": (lambda f: f.to_csv(index=False).encode("utf-16"), "csv"),
}


def call(train, test, model, records="1", mode="classification", outcome=OUT):
    options = {} if records is None else {"record_number": records}
    return qv_explain(auth_token=None, mode=mode, outcome=outcome, train_file_path=train, test_file_path=test,
                      model=model, options=options)


SEMICOLONS = ("is written with ';': its first line holds {fields} fields split at ';', where a .csv file is read with "
              "commas. Write it with commas (sep=\",\" in pandas, write.csv(..., row.names=FALSE) rather than "
              "write.csv2 in R), or name it .txt, whose delimiter is found from its first line. Read so, ")
UNEVEN = "it could not be read: the reader raised 'Error tokenizing data. C error: Expected "
DECIMAL_COMMA_TOO = ". Its numbers are written with a decimal comma too ("
GROUPED = ("has the column 'x2', whose numbers a '.' groups into thousands, as a spreadsheet writes 1698 as '1.698': "
           "it holds '2.892' beside whole numbers written without a '.', and the reader takes the '.' for a decimal "
           "point")
NO_GROUPS = ". Write the numbers without thousands separators (a number format without them in the spreadsheet)"
THOUSANDS = GROUPED + NO_GROUPS
NOT_UTF8 = ("is not UTF-8 text: its line {line} holds the byte 0xe9, which UTF-8 does not take there ('é' in cp1252, "
            "the encoding a spreadsheet's \"CSV\" is written in on Windows). Write it as UTF-8: \"CSV UTF-8\" among "
            "the spreadsheet's file types, encoding=\"utf-8\" in pandas (its default), fileEncoding=\"UTF-8\" in R")


def cafe(frame):
    return frame.rename(columns={"x3": "café"})


def cafe_in_row_30(frame):
    return frame.assign(notes=["ok"] * 29 + ["café"] + ["ok"] * (len(frame) - 30))


# (the files as written, their edits) -> the reply, and the texts its cause must hold ("!" before a text: must not
# hold); {train} and {test} stand for repr() of the files' paths
CASES = {
    "a training sheet .csv": (
        dict(train="sheet.csv"), NO_OUTCOME,
        ["ValueError: the training file {train} " + SEMICOLONS.format(fields=4) + UNEVEN, DECIMAL_COMMA_TOO + "'",
         "!Internal Server Error"]),
    "a test sheet .csv": (
        dict(test="sheet.csv"), FAILURE,
        ["ValueError: the test file {test} " + SEMICOLONS.format(fields=4) + UNEVEN, DECIMAL_COMMA_TOO]),
    "a training file from write.csv2": (
        dict(train="write.csv2.csv"), NO_OUTCOME,
        ["ValueError: the training file {train} " + SEMICOLONS.format(fields=5) + UNEVEN, DECIMAL_COMMA_TOO]),
    "a test file from write.csv2, no row names": (
        dict(test="write.csv2, no row names.csv"), FAILURE,
        ["ValueError: the test file {test} " + SEMICOLONS.format(fields=4), DECIMAL_COMMA_TOO]),
    "a training sheet .csv with text cells holding a comma": (
        dict(train="sheet.csv", edit_train=with_notes), NO_OUTCOME,
        ["ValueError: the training file {train} " + SEMICOLONS.format(fields=5)]),
    # the same mistake, with the rows holding as many commas each: read as fewer columns, with the same cause
    "a training sheet .csv without decimals": (
        dict(train="sheet.csv", edit_train=lambda f: f.assign(x1=f.x1.round(0), x3=f.x3.round(0))), NO_OUTCOME,
        ["ValueError: the training file {train} " + SEMICOLONS.format(fields=4) + "it has no column 'target'",
         "!" + DECIMAL_COMMA_TOO]),
    # a right .csv whose header cell holds several ';', beside a test file that lacks a column: the claim is not made
    "a header cell holding ';', a test file lacking x2": (
        dict(edit_train=lambda f: f.rename(columns={"x3": "notes; by; date; lab"}),
             edit_test=lambda f: f.rename(columns={"x3": "notes; by; date; lab"}).drop(columns="x2")), FAILURE,
        ["ValueError: the test file {test} lacks the training column 'x2'", "!is written with"]),
    "a header cell holding ';', a misspelt outcome": (
        dict(edit_train=lambda f: f.rename(columns={"x3": "notes; by; date; lab", OUT: "targte"})), NO_OUTCOME,
        ["ValueError: the training file {train} has no column 'target'", "!is written with"]),
    # '.' grouping thousands: the reader would take 2.892 for 2892
    "a training sheet .txt with thousands": (
        dict(train="sheet, thousands.txt", test="semicolon.txt"), FAILURE,
        ["ValueError: the training file {train} " + THOUSANDS + ", and with a decimal point where they hold a decimal "
         "comma ('"]),
    # the model's predictions equal the outcome column with x2 read in thousands
    "a test sheet .txt with thousands and decimal points": (
        dict(train="semicolon.txt", test="sheet, thousands, decimal points.txt"), SUCCESS, ["!ValueError"]),
    "two delimiters at the end of each line": (
        dict(train="sheet, two columns more.txt", test="semicolon.txt"), FAILURE,
        ["ValueError: the training file {train} has 2 empty last columns, 'Unnamed: 4' and 'Unnamed: 5', with no header "
         "cell and no value in any row: its header ends with 2 delimiters ';', as do its rows when every line ends "
         "with them. Remove them all from the end of each line"]),
    "a cp1252 training file": (
        dict(train="cp1252.csv", edit_train=cafe, edit_test=cafe), INTERNAL,
        ["ValueError: the training file {train} " + NOT_UTF8.format(line=1), "!is written with"]),
    "a cp1252 test file, its byte on line 31": (
        dict(test="cp1252.csv", edit_test=lambda f: cafe_in_row_30(pd.concat([f] * 7))), INTERNAL,
        ["ValueError: the test file {test} " + NOT_UTF8.format(line=31)]),
    "a cp1252 test file, the default record": (
        dict(test="cp1252.csv", edit_test=cafe, records=None), FAILURE,
        ["ValueError: the test file {test} " + NOT_UTF8.format(line=1)]),
    # a spreadsheet's "CSV" on Windows where the decimal separator is a comma: one refusal names every change
    "a training sheet .csv in cp1252": (
        dict(train="sheet, cp1252.csv", edit_train=cafe), NO_OUTCOME,
        ["ValueError: the training file {train} " + SEMICOLONS.format(fields=4).replace(". Read so, ", "") +
         DECIMAL_COMMA_TOO, ". Nor is it UTF-8 text: its line 1 holds the byte 0xe9"]),
    # files that are read as today
    "a .txt with decimal commas as pandas writes it": (
        dict(train="semicolon.txt", test="pandas decimal comma.txt"), FAILURE,
        ["in the column 'x1', which is not a number: features are numeric. The numbers are written with a decimal "
         "comma"]),
    "a .tsv whose decimals have two digits beside whole numbers": (
        dict(train="sheet, decimal points, tabs.tsv", test="plain.tsv"), SUCCESS, []),
}


@pytest.mark.parametrize("written, reply, causes", list(CASES.values()), ids=list(CASES))
def test_files_as_spreadsheets_and_r_write_them(tmp_path, data, capfd, written, reply, causes):
    written = dict(written)
    records = written.pop("records", "1")
    train, test, model, _ = files(tmp_path, data, **written)
    answer = call(train, test, model, records=records)
    assert answer["message"] == reply, answer
    err = capfd.readouterr().err
    for cause in causes:
        text = cause.lstrip("!").format(train=repr(train), test=repr(test))
        assert (text in err) is not cause.startswith("!"), err[-3000:]


@pytest.mark.parametrize("train, test", [
    ("utf-16.txt", "utf-16.txt"),
    ("utf-16.tsv", "plain.csv"),
    ("plain.csv", "utf-16.csv"),
    ("semicolon.txt", "sheet, decimal points, tabs.tsv"),  # whole numbers beside decimal points, no groups
])
def test_the_same_rows_written_otherwise_answer_as_pandas_files(tmp_path, data, train, test):
    (tmp_path / "plain").mkdir()
    plain = call(*files(tmp_path / "plain", data)[:3], records="1-3")
    assert plain["message"] == SUCCESS
    train_path, test_path, model, test_frame = files(tmp_path, data, train=train, test=test)
    reply = call(train_path, test_path, model, records="1-3")
    assert reply == plain
    for answer, (_, record) in zip(reply["explanations"], test_frame.iterrows()):
        assert false_clauses(answer["explanation"], record) == []


def test_a_spreadsheet_file_with_thousands_answers_once_written_plainly(tmp_path, data):
    # the refused file, written again as its cause says, answers with the record's own values
    train, test, model, test_frame = files(tmp_path, data, train="sheet, thousands.txt", test="sheet, thousands.txt")
    assert call(train, test, model)["message"] == FAILURE
    train, test, model, _ = files(tmp_path, data, train="semicolon.txt", test="semicolon.txt")
    reply = call(train, test, model, records="1-5")
    assert reply["message"] == SUCCESS
    for answer, (_, record) in zip(reply["explanations"], test_frame.iterrows()):
        assert false_clauses(answer["explanation"], record) == []


EMPTY = "is empty{blanks}: a data file begins with a line of column names"


@pytest.mark.parametrize("text, blanks", [(b"", ""), (b"\xef\xbb\xbf", ""), (b"\r\n  \n", " (it holds blanks only)")],
                         ids=["no bytes", "a byte order mark", "blank lines"])
@pytest.mark.parametrize("kind", ["csv", "txt"])
@pytest.mark.parametrize("where, records, reply", [
    ("train", "1", INTERNAL),
    ("test", "1", INTERNAL),
    ("test", None, FAILURE),  # the default record: no row count is taken
])
def test_an_empty_file_is_named(tmp_path, data, capfd, kind, where, records, reply, text, blanks):
    train, test, model, _ = files(tmp_path, data)
    path = tmp_path / ("empty." + kind)
    path.write_bytes(text)
    paths = {"train": train, "test": test, where: str(path)}
    assert call(paths["train"], paths["test"], model, records=records)["message"] == reply
    role = "training" if where == "train" else "test"
    err = capfd.readouterr().err
    assert "ValueError: the %s file %r %s" % (role, str(path), EMPTY.format(blanks=blanks)) in err
    assert "list index out of range" not in err and "No columns to parse" not in err


@pytest.mark.parametrize("where, records, reply, cause", [
    ("train", "1", FAILURE, "ValueError: the training file {path} holds a header and no rows: the points that explain "
                            "a record are drawn from the training rows"),
    ("test", None, FAILURE, "ValueError: the test file {path} holds a header and no rows, and no 'record_number' is "
                            "given: record 1, the default, is not one of its rows"),
    ("test", "1", BEYOND, "ValueError: 'record_number' names the record 1, beyond the rows of the test file {path}, "
                          "which has 0 rows"),
])
def test_a_file_with_a_header_and_no_rows_is_named(tmp_path, data, capfd, where, records, reply, cause):
    train, test, model, _ = files(tmp_path, data)
    path = tmp_path / "header.csv"
    path.write_text("x1,x2,x3,target\n")
    paths = {"train": train, "test": test, where: str(path)}
    assert call(paths["train"], paths["test"], model, records=records)["message"] == reply
    err = capfd.readouterr().err
    assert cause.format(path=repr(str(path))) in err
    assert "bins" not in err and "out-of-bounds" not in err


def test_a_whole_number_beyond_64_bits_names_its_column_and_row(tmp_path, data, capfd):
    def huge(frame):
        return frame.astype({"x2": object}).assign(x2=list(frame.x2[:2]) + [10 ** 29 + 7] + list(frame.x2[3:]))

    train, test, model, _ = files(tmp_path, data, edit_train=huge)
    assert call(train, test, model)["message"] == FAILURE
    assert ("ValueError: the training data column 'x2' holds a whole number beyond 64 bits (row 3: "
            "'100000000000000000000000000007'): training features must be numbers that fit 64 bits"
            in capfd.readouterr().err)


def test_a_regression_outcome_with_a_decimal_comma_names_the_record(tmp_path, data, capfd):
    features = data[["x1", "x2", "x3"]]
    model = RandomForestRegressor(n_estimators=5, random_state=0).fit(features.to_numpy(), data.x3)
    train = data.assign(**{OUT: data.x3})
    test = train.iloc[:5].astype({OUT: object})
    test.loc[test.index[1], OUT] = "23,7"
    train.to_csv(tmp_path / "train.csv", index=False)
    test.to_csv(tmp_path / "test.csv", index=False)
    reply = call(str(tmp_path / "train.csv"), str(tmp_path / "test.csv"), dump(tmp_path / "model.pkl", model),
                 records="1-2", mode="regression")
    assert reply["message"] == FAILURE
    err = capfd.readouterr().err
    assert ("ValueError: record 2 has the value '23,7' in the outcome column 'target', which is not a number: in "
            "regression the outcome column holds the model's predicted number. The numbers are written with a decimal "
            "comma" in err)
    assert "No explanation tree could be scored" not in err


def test_a_long_cell_is_quoted_by_its_beginning(tmp_path, data, capfd):
    # a line of standard error stays short, whatever the cell's length
    def long_cell(frame):
        return frame.astype({"x2": object}).assign(x2=["1," + "5" * 1000000] + list(frame.x2[1:]))

    train, test, model, _ = files(tmp_path, data, edit_test=long_cell)
    assert call(train, test, model)["message"] == FAILURE
    err = capfd.readouterr().err
    assert "'... (a cell of 1,000,002 characters) in the column 'x2'" in err
    assert max(len(line) for line in err.splitlines()) < 1000


def test_a_txt_file_is_read_as_utf_8_whatever_the_locale(tmp_path, data):
    # the first lines, from which the delimiter is found, are decoded as pandas decodes the file, not in the
    # locale's encoding (ASCII here)
    import os
    import subprocess
    import sys

    train, test, model, _ = files(tmp_path, data, train="semicolon.txt", test="semicolon.txt", edit_train=cafe,
                                  edit_test=cafe)
    script = ("import sys; from quarvo_xai import qv_explain; "
              "print(qv_explain(None, 'classification', 'target', *sys.argv[1:4], {'record_number': '1'})['message'])")
    env = dict(os.environ, LC_ALL="C", PYTHONCOERCECLOCALE="0", PYTHONUTF8="0",
               PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", script, train, test, model], env=env, capture_output=True,
                          text=True, encoding="utf-8", errors="replace")
    assert done.stdout.strip().splitlines()[-1] == SUCCESS, done.stderr[-3000:]
