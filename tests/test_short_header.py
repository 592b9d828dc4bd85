"""A text file whose header holds one cell fewer than its rows hold fields: pandas reads each row's first field as
its label, as it reads the row names that R's write.table writes; the same shape comes from a value appended to each
row, or a header cell forgotten, which shift every column. Files that R writes answer with the record's own values;
files whose evidence allows the shifted reading are refused, and the cause names both readings and the header.
Columns of different scales (40 training rows, 5-tree forests) and the narrowed search."""
import numpy as np
import pandas as pd
import pytest
from sklearn.ensemble import RandomForestClassifier, RandomForestRegressor

from quarvo_xai import qv_explain
from replies import FAILURE, SUCCESS, handed_frames
from snapshot_support import dump

pytestmark = [pytest.mark.filterwarnings("ignore"), pytest.mark.usefixtures("narrow")]

OUT = "target"
ROWS = 40


def frame_of(similar):
    """The rows: an id and three features of different scales, or of one scale (an id of small whole numbers among
    features of whole numbers, as ages, hours and rooms are)."""
    rs = np.random.RandomState(3)
    if similar:
        frame = pd.DataFrame({"id": 10 + rs.permutation(ROWS), "x1": rs.randint(18, 70, ROWS),
                              "x2": rs.randint(20, 80, ROWS), "x3": rs.randint(1, 9, ROWS)})
        frame = frame.assign(classification=((frame.x1 + frame.x2) > 95).astype(int),
                             regression=(frame.x1 * 0.5 + frame.x2 + frame.x3 * 3).round(2))
        return frame.assign(named=np.where(frame.classification == 1, "high", "low"))
    frame = pd.DataFrame({"id": 5000 + rs.permutation(ROWS) * 7, "x1": rs.uniform(0, 1, ROWS).round(3),
                          "x2": rs.uniform(10, 14, ROWS).round(3), "x3": rs.uniform(150, 170, ROWS).round(1)})
    frame = frame.assign(classification=(frame.x1 + (frame.x2 - 12) / 2 > 0.5).astype(int),
                         regression=(frame.x1 * 10 + frame.x2).round(2))
    return frame.assign(named=np.where(frame.classification == 1, "high", "low"))


@pytest.fixture(scope="module")
def source():
    return frame_of(similar=False)


def text(header, rows, quote_header=False):
    """The lines of a comma-separated file: `header` cells (quoted as R quotes them, where asked), then `rows`, each
    a list of fields written as given."""
    cells = ['"%s"' % c for c in header] if quote_header else header
    return "".join(",".join(map(str, fields)) + "\n" for fields in [cells] + rows)


def fields(frame, columns):
    return [[repr(v.item()) if hasattr(v, "item") else v for v in row] for row in frame[columns].to_numpy(object)]


# How a file is written: its header one cell short, or in full ("full"). Each takes the frame of the rows, its feature
# columns, and its row numbers in the frame it came from (1-based, as R numbers rows), and gives the file's text.
def full(frame, columns, numbers):
    return text(columns, fields(frame, columns))


def r_write_table(quoted=True, names=None):
    """R's write.table(df, sep=","): row names in front of each row, none in the header; quoted by default (the
    header's cells too), and with quote=FALSE as written."""
    def writer(frame, columns, numbers):
        labels = names(numbers) if names else [str(n) for n in numbers]
        rows = fields(frame, columns)
        return text(columns, [['"%s"' % label if quoted else label] + row for label, row in zip(labels, rows)],
                    quote_header=quoted)
    return writer


def r_unique(numbers):
    """R's make.unique names of rows taken more than once: "1", "1.1", "1.2", ..."""
    seen, names = {}, []
    for n in numbers:
        k = seen.get(n, 0)
        seen[n] = k + 1
        names.append(str(n) if k == 0 else "%d.%d" % (n, k))
    return names


def appended(first=None, middle=False, value=lambda i, row: "%.1f" % (7621.8 + i)):
    """The header in full but the rows one field longer: `first` (a function of the row's position) written as a
    first column under a header cell of its own (or the id column), and `value` (of the row's position and fields)
    appended to each row without a header cell; with `middle`, the header cell of x2 forgotten instead of a value
    appended."""
    def writer(frame, columns, numbers):
        rows = fields(frame, columns)
        header = list(columns)
        if first:
            header = ["key"] + header
            rows = [[first(i)] + row for i, row in enumerate(rows)]
        if middle:
            header.remove("x2")
        else:
            rows = [row + [value(i, row)] for i, row in enumerate(rows)]
        return text(header, rows)
    return writer


IDS = ["id", "x1", "x2", "x3"]  # the features of files with the id column; the others have x1, x2 and x3


def request(folder, source, mode, train_writer, test_writer, with_id=False, train_rows=None, drift=False, test_rows=5):
    """A training file and a test file (its first `test_rows` rows, the model's predictions in its outcome; with
    `drift`, the rows beyond the training rows' range) as the writers write them, the model fitted on the features as
    the training rows hold them, and the request made with a spy on the engine's entry: the reply, the frames handed
    to the engine, and the frames they must equal."""
    features = IDS if with_id else IDS[1:]
    numbers = train_rows or list(range(1, ROWS + 1))
    train = source.iloc[[n - 1 for n in numbers]].reset_index(drop=True)
    # "named": a classification whose classes are texts
    model = (RandomForestRegressor if mode == "regression" else RandomForestClassifier)(
        n_estimators=5, random_state=0).fit(train[features].to_numpy(), train[mode])
    train = train[features].assign(**{OUT: train[mode]})
    test = source.iloc[:test_rows][features].reset_index(drop=True)
    if drift:
        test = test + (train[features].max() - train[features].min()) * 3
    test = test.assign(**{OUT: model.predict(test.to_numpy())})
    paths = {}
    for name, frame, writer, rows in (("train", train, train_writer, numbers),
                                      ("test", test, test_writer, list(range(1, test_rows + 1)))):
        paths[name] = folder / (name + ".csv")
        paths[name].write_text(writer(frame, list(frame.columns), rows))
    np.random.seed(0)
    with handed_frames() as handed:
        reply = qv_explain(None, "regression" if mode == "regression" else "classification", OUT, str(paths["train"]),
                           str(paths["test"]), dump(folder / "model.pkl", model),
                           {"record_number": "1-3"})
    return reply, handed, train, test, {k: repr(str(p)) for k, p in paths.items()}


BOTH = dict(train_writer=None, test_writer=None)
R_QUOTED, R_PLAIN = r_write_table(), r_write_table(quoted=False)
REPEATED = [1, 1, 2, 2] + list(range(3, 37))  # df[c(1, 1, 2, 2, 3:36), ]: R names the repeats "1.1" and "2.1"

def LABEL(i, row):
    """The row's own label, appended."""
    return row[-1]


def NEAR(i, row):
    """A value near the row's own outcome, as a true value beside a prediction is."""
    return "%.2f" % (float(row[-1]) + 1.5)


def pandas_index_label_false(frame, columns, numbers):
    """pandas' to_csv(index_label=False): the index in front of each row, no header cell for it."""
    return frame[columns].set_axis(range(len(frame))).to_csv(index_label=False)


# (mode, training file's writer, test file's writer, the id column among the features, the training rows, the rows
# of one scale, the test rows beyond the training rows' range) -> the file answers with the record's own values
ANSWER = {
    "R's quoted row names 1 to n in both files": ("classification", R_QUOTED, R_QUOTED, False),
    "the same, a regression": ("regression", R_QUOTED, R_QUOTED, False),
    "R's row names written with quote=FALSE, the test file alone": ("classification", full, R_PLAIN, False),
    "R's quoted row names of a subset of rows, the training file alone": (
        "classification", R_QUOTED, full, True, list(range(3, 43, 1))[:ROWS - 2]),
    "R's unique names of repeated rows, quoted": (
        "classification", r_write_table(names=r_unique), full, False, REPEATED),
    "the same, with quote=FALSE": ("regression", r_write_table(False, r_unique), full, False, REPEATED),
    "row numbers from 0 in both files, with quote=FALSE": (
        "regression", r_write_table(False, lambda ns: [str(n - 1) for n in ns]),
        r_write_table(False, lambda ns: [str(n - 1) for n in ns]), True),
    "R's row names that are text, with quote=FALSE": (
        "classification", full, r_write_table(False, lambda ns: ["car %d" % n for n in ns]), True),
    # whole numbers below 0 are no R row names, and the shifted reading fits the other file: the model's predictions
    # equal the outcome read with them as labels
    "whole numbers below 0 first, beside a full training file": (
        "classification", full, r_write_table(False, lambda ns: [str(n - 3) for n in ns]), False),
    # a value appended to each test row: the model's predictions equal the outcome read without row labels, and the
    # field past the header is not read
    "an id first, a value appended to each test row": ("classification", full, appended(), True),
    "the same, a regression": ("regression", full, appended(), True),
    "row numbers 0 to n - 1 first, a value appended to each test row": (
        "classification", full, appended(first=lambda i: i), True),
    "customer names first, a value appended to each test row": (
        "classification", full, appended(first=lambda i: "customer %d" % i), True),
    "dates first, a value appended to each test row": (
        "regression", full, appended(first=lambda i: "2024-01-%02d" % (i + 1)), True),
    "quoted names first, a value appended to each test row": (
        "classification", full, appended(first=lambda i: '"cust %d"' % i), False),
    # columns of one scale, the outcome (a label, or a value near the prediction) appended to each row: every shifted
    # column lies within the other file's range and the outcome read with row labels holds the model's classes, but
    # the model's predictions equal the outcome read without them
    "an id first, the label appended to each test row, one scale": (
        "classification", full, appended(value=LABEL), True, None, True),
    "the same, a regression, one scale": ("regression", full, appended(value=NEAR), True, None, True),
    "quoted names first, the value appended, one scale": (
        "regression", full, appended(first=lambda i: '"cust %d"' % i, value=NEAR), False, None, True),
    "a whole-number feature first, the label appended, one scale": (
        "classification", full, appended(value=LABEL), False, None, True),
    # read with row labels, a class that is a text stands in a feature column: the model cannot take it
    "classes that are texts, the label appended": ("named", full, appended(value=LABEL), True),
    "the same, one scale": ("named", full, appended(value=LABEL), False, None, True),
    "R's quoted row names, one scale": ("classification", R_QUOTED, R_QUOTED, True, None, True),
    "R's row names written with quote=FALSE, one scale": ("regression", full, R_PLAIN, True, None, True),
    "pandas' index_label=False in both files": (
        "classification", pandas_index_label_false, pandas_index_label_false, False),
    "pandas' index_label=False, one scale": (
        "regression", pandas_index_label_false, pandas_index_label_false, True, None, True),
    # records beyond the training rows' range: the model's predictions equal the outcome read with the row names
    "R's quoted row names, records beyond the training range": (
        "regression", full, R_QUOTED, True, None, False, True),
    "the same, a classification of one scale": ("classification", full, R_QUOTED, False, None, True, True),
}

# (mode, training file's writer, test file's writer, the id column among the features, the texts of the cause)
# -> refused; {train} and {test} stand for repr() of the files' paths
HEADER = "The header is 'id', 'x1', 'x2', 'x3' and 'target'. "
ONE_CELL = "holds 5 fields in its header and 6 in its rows: its header holds one cell fewer than its rows"
NOT_A_CLASS = "Read with row labels, the column 'target' holds 7621.8, which is not one of the model's classes (0 and 1)"
FAR = ("Read with row labels, the column 'target' holds values from 7621.8 to 7625.8, far from those of the same column "
       "in the training file {train}, from 10.3 to 21.32. Write the header in full")
REFUSED = {
    # the outcome stands where it should: the columns before it tell
    "a header cell forgotten in the middle of the test file": (
        "classification", full, appended(middle=True), True,
        ["the test file {test} holds 4 fields in its header and 5 in its rows",
         "The header is 'id', 'x1', 'x3' and 'target'. Read with row labels, the column 'id' holds values from 0.",
         "far from those of the same column in the training file {train}, from 5000 to 5273. Write the header"]),
    "a header cell forgotten in the middle, without an id": (
        "classification", full, appended(middle=True), False,
        ["the test file {test} holds 3 fields in its header and 4 in its rows", "Row names are distinct whole numbers "
         "or text (R's unique names, as \"1.1\" beside \"1\", or quoted), and these labels are not: the label of row 1 "
         "is 0.", ", not a whole number"]),
    "a value appended to each training row": (
        "classification", appended(), full, True, ["ValueError: the training file {train} " + ONE_CELL, HEADER + NOT_A_CLASS]),
    "the same in the training file, a regression": (
        "regression", appended(), full, True,
        ["the training file {train} " + ONE_CELL, HEADER + "Read with row labels, the column 'target' holds values from "
         "7621.8 to 7660.8, far from those of the same column in the test file {test}, from 10.3 to 20.08"]),
}


@pytest.mark.parametrize("mode, train_writer, test_writer, with_id, train_rows, similar, drift",
                         [case + (None, False, False)[len(case) - 4:] for case in ANSWER.values()], ids=list(ANSWER))
def test_a_header_one_cell_short_answers_with_the_records_own_values(tmp_path, source, mode, train_writer, test_writer,
                                                                     with_id, train_rows, similar, drift):
    # of one scale, 20 test rows: over 5 a classifier's predictions of shifted columns can agree with the labels
    rows, test_rows = (frame_of(similar=True), 20) if similar else (source, 5)
    reply, handed, train, test, _ = request(tmp_path, rows, mode, train_writer, test_writer, with_id, train_rows, drift,
                                            test_rows)
    assert reply["success"] is True, reply
    pd.testing.assert_frame_equal(handed["train"], train, check_dtype=False)
    pd.testing.assert_frame_equal(handed["test"], test, check_dtype=False)
    plain, _, _, _, _ = request(tmp_path, rows, mode, full, full, with_id, train_rows, drift, test_rows)
    assert reply == plain


@pytest.mark.parametrize("mode, train_writer, test_writer, with_id, causes", list(REFUSED.values()), ids=list(REFUSED))
def test_a_header_one_cell_short_that_can_be_read_shifted_is_refused(tmp_path, source, capfd, mode, train_writer,
                                                                    test_writer, with_id, causes):
    reply, handed, _, _, paths = request(tmp_path, source, mode, train_writer, test_writer, with_id)
    assert reply == {"success": False, "message": FAILURE}
    assert handed == {}
    err = capfd.readouterr().err
    for cause in causes:
        assert cause.format(**paths) in err, err[-3000:]


@pytest.mark.parametrize("mode, value", [("classification", LABEL), ("regression", NEAR)])
def test_a_training_file_that_the_model_shows_without_row_labels_is_refused(tmp_path, capfd, mode, value):
    # columns of one scale and the outcome appended: read with row labels every column fits the test file's and the
    # model's classes, but the forest was split halfway between the values read without them
    reply, handed, _, _, paths = request(tmp_path, frame_of(similar=True), mode, appended(value=value), full, True)
    assert reply == {"success": False, "message": FAILURE}
    assert handed == {}
    err = capfd.readouterr().err
    assert ("ValueError: the training file {train} ".format(**paths) + ONE_CELL) in err
    assert (HEADER + "The model shows the reading without row labels: the values its trees split the features at lie "
            "halfway between values of the columns so read, or its scaler's means are theirs, and not of the columns "
            "read with row labels; read so, the field past the header is a training column without a name, which the "
            "model does not know. Write the header in full") in err, err[-2000:]
