"""A training file written with its index in front, as DataFrame.to_csv and to_excel write it by default (under an
empty header cell, which pandas reads as "Unnamed: 0") and R's write.csv its row names (under a header cell ""): where
the model was fitted without that column (on the other features' names, or on arrays of one feature fewer beside a
column of row numbers, where its trees and predictions do not contradict that reading), it is the file's index, and the
request answers as for the same files written with index=False, whether the test file holds its index or not; so do
files read back and written again, their two index columns in front. Where the model takes the column, or nothing
shows that it does not, the column stays a feature, and the cause names what the model and the scaler take. Small
frames (40 to 120 training rows, 3 or 4 features, 5-tree forests) and the narrowed search."""
import csv

import numpy as np
import pandas as pd
import pytest
from sklearn.compose import make_column_transformer
from sklearn.ensemble import RandomForestClassifier
from sklearn.linear_model import LinearRegression, LogisticRegression
from sklearn.model_selection import train_test_split
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

from quarvo_xai import qv_explain, quarvo
from replies import FAILURE, SUCCESS
from snapshot_support import dump

pytestmark = [pytest.mark.filterwarnings("ignore"), pytest.mark.usefixtures("narrow")]

OUT = "target"
# A layout is the header of a file written from the rows, cell by cell: each cell as written and the column under it.
PLAIN = [("x1", "x1"), ("x2", "x2"), ("x3", "x3"), (OUT, OUT)]
OUTCOME_FIRST = [(OUT, OUT), ("x1", "x1"), ("x2", "x2"), ("x3", "x3")]
NAMELESS = [("x1", "x1"), ("", "x2"), ("x3", "x3"), (OUT, OUT)]  # "Unnamed: 2" with the index, "Unnamed: 1" without
NAMELESS_FIRST = [("", "x1"), ("x2", "x2"), ("x3", "x3"), (OUT, OUT)]  # "Unnamed: 0" without the index
REPEATED = [("x1", "x1"), ("x1", "x2"), ("x3", "x3"), (OUT, OUT)]  # "x1" and "x1.1" either way
SEPARATORS = {"csv": ",", "tsv": "\t", "txt": ";"}


@pytest.fixture(scope="module")
def split():
    """The training and test rows of a train/test split, which keep their shuffled index labels."""
    rs = np.random.RandomState(7)
    frame = pd.DataFrame(rs.normal(size=(50, 3)), columns=["x1", "x2", "x3"])
    frame[OUT] = (frame.x1 + frame.x2 > 0).astype(int)
    return train_test_split(frame, test_size=10, random_state=0)


def laid_out(rows, layout):
    return pd.DataFrame({j: rows[column] for j, (_, column) in enumerate(layout)}).set_axis(
        [cell for cell, _ in layout], axis=1)


def write(frame, path, kind, index, index_cell=""):
    """`frame` written as `kind` says: with its index in front under `index_cell` (to_csv's and to_excel's default,
    and R's write.csv, which quotes every text and numbers its row names from 1), or without (index=False,
    row.names=FALSE). A parquet file keeps the index out of its columns: `index_cell` makes it one."""
    if kind == "r.csv":
        frame = frame.set_axis((frame.index + 1).map(str), axis=0)
    if index and (index_cell or kind == "parquet"):
        frame, index = frame.rename_axis(index_cell).reset_index(), False
    if kind == "xlsx":
        frame.to_excel(path, index=index)
    elif kind == "parquet":
        frame.to_parquet(path)
    elif kind == "r.csv":
        frame.to_csv(path, index=index, quoting=csv.QUOTE_NONNUMERIC)
    else:
        frame.to_csv(path, index=index, sep=SEPARATORS[kind])
    return str(path)


def read(path, kind):
    if kind == "xlsx":
        return pd.read_excel(path)
    if kind == "parquet":
        return pd.read_parquet(path)
    return pd.read_csv(path, sep=SEPARATORS.get(kind, ","))


class Files:
    """The paths of the training and test files, `train[index]` and `test[index]`, written with their index (True) and
    with index=False (False), of the model and of the scaler (None without one)."""

    def __init__(self, folder, split, kind="csv", layout=PLAIN, fitted="names", labels=None, index_cell=""):
        """`labels(n)` gives the index labels of n rows (the split's own by default), `index_cell` the header cell
        over the index. The model, a forest, is fitted on the training features as read from the file written with
        index=False, as `fitted` says: "names" on their frame, "arrays" on its values, "by name" a pipeline that
        picks them by name from their frame, "scaled" on the values scaled by a StandardScaler fitted on the frame,
        "scaled arrays" the same with the scaler fitted on the values, "with index" on the frame read from the file
        with its index (the index a feature), "with index on arrays" on its values, "named t" on that frame with the
        index's column named "t", "index in the scaler" on the values scaled by a scaler fitted on that frame, the
        index's column left out, and "index_col=0" on the frame that read_csv(index_col=0) reads from the file with
        its index. The test rows hold the model's predictions, and an empty outcome cell in a row that is
        not explained."""
        train, test = (rows if labels is None else rows.set_axis(labels(len(rows))) for rows in split)
        suffix = "." + kind.split(".")[-1]
        self.train = {index: write(laid_out(train, layout), folder / (("train" if index else "plain") + suffix),
                                   kind, index, index_cell) for index in (True, False)}
        features = read(self.train[False], kind).drop(columns=[OUT])
        with_index = read(self.train[True], kind).drop(columns=[OUT])
        y = train[OUT]
        forest = RandomForestClassifier(n_estimators=5, random_state=0)
        scaler = None
        if fitted == "names":
            model, handed = forest.fit(features, y), lambda X, X_index: X
        elif fitted == "arrays":
            model, handed = forest.fit(features.to_numpy(), y), lambda X, X_index: X.to_numpy()
        elif fitted == "by name":
            model = make_pipeline(make_column_transformer((StandardScaler(), list(features.columns))), forest)
            model, handed = model.fit(features, y), lambda X, X_index: X
        elif fitted in ("scaled", "scaled arrays"):
            scaler = StandardScaler().fit(features if fitted == "scaled" else features.to_numpy())
            model = forest.fit(scaler.transform(features.to_numpy()), y)
            handed = lambda X, X_index: scaler.transform(X.to_numpy())
        elif fitted == "with index":
            model, handed = forest.fit(with_index, y), lambda X, X_index: X_index
        elif fitted == "with index on arrays":
            model, handed = forest.fit(with_index.to_numpy(), y), lambda X, X_index: X_index.to_numpy()
        elif fitted == "named t":
            model = forest.fit(with_index.rename(columns={"Unnamed: 0": "t"}), y)
            handed = lambda X, X_index: X_index.rename(columns={"Unnamed: 0": "t"})
        elif fitted == "index in the scaler":
            scaler = StandardScaler().fit(with_index)
            model = forest.fit(scaler.transform(with_index)[:, 1:], y)
            handed = lambda X, X_index: scaler.transform(X_index)[:, 1:]
        else:
            model = forest.fit(pd.read_csv(self.train[True], index_col=0).drop(columns=[OUT]), y)
            handed = lambda X, X_index: X.set_axis(model.feature_names_in_, axis=1)
        # the model's predictions of the test rows as each file reads them (the outcome's cells placeholders first)
        paths = {index: folder / (("test" if index else "plain_test") + suffix) for index in (True, False)}
        rows = {index: read(write(laid_out(test, layout), path, kind, index, index_cell), kind).drop(columns=[OUT])
                for index, path in paths.items()}
        outcome = pd.array(model.predict(handed(rows[False], rows[True])), dtype="Int64")
        outcome[7] = pd.NA
        test = test.assign(**{OUT: outcome})
        self.test = {index: write(laid_out(test, layout), path, kind, index, index_cell)
                     for index, path in paths.items()}
        self.model = dump(folder / "model.pkl", model)
        self.scaler = scaler and dump(folder / "scaler.pkl", scaler)

    def call(self, train, test):
        options = {"record_number": "1-2"}
        if self.scaler:
            options["scaler"] = self.scaler
        return qv_explain(auth_token=None, mode="classification", outcome=OUT, train_file_path=train,
                          test_file_path=test, model=self.model, options=options)


@pytest.fixture
def handed(monkeypatch):
    """The frames that each request hands the engine, training data and test data, on their way to it."""
    frames = []
    engine = quarvo.call_explainable_ai

    def spy(train_data, outcome, test_data, *args):
        frames.append((train_data, test_data))
        return engine(train_data, outcome, test_data, *args)

    monkeypatch.setattr(quarvo, "call_explainable_ai", spy)
    return frames


# (file kind, training layout, model fitted how): the model was fitted without the column in front
WITHOUT_INDEX = {
    "to_csv, a model fitted on the features' frame": ("csv", PLAIN, "names"),
    "to_csv, a model fitted on arrays": ("csv", PLAIN, "arrays"),
    "to_csv, a pipeline that picks its columns by name": ("csv", PLAIN, "by name"),
    "to_csv, a scaler fitted on the frame, the model on arrays": ("csv", PLAIN, "scaled"),
    "to_csv, a scaler and a model fitted on arrays": ("csv", PLAIN, "scaled arrays"),
    "R's write.csv, a model fitted on the frame": ("r.csv", PLAIN, "names"),
    "R's write.csv, a model fitted on arrays": ("r.csv", PLAIN, "arrays"),
    "a .tsv file": ("tsv", PLAIN, "arrays"),
    "a .txt file split at ';'": ("txt", PLAIN, "names"),
    "to_excel, a model fitted on the frame": ("xlsx", PLAIN, "names"),
    "to_excel, a model fitted on arrays": ("xlsx", PLAIN, "arrays"),
    "the outcome first": ("csv", OUTCOME_FIRST, "arrays"),
    # a nameless column is named by its position in the file without the index, as the test file's is paired
    "a nameless column after the index": ("csv", NAMELESS, "names"),
    "the same, R's write.csv, on arrays": ("r.csv", NAMELESS, "arrays"),
    "a nameless column right after the index": ("csv", NAMELESS_FIRST, "names"),
    "the same, to_excel": ("xlsx", NAMELESS_FIRST, "arrays"),
    "a repeated header cell": ("csv", REPEATED, "names"),
}


@pytest.mark.parametrize("test_index", [True, False], ids=["the test file with its index", "the test file without"])
@pytest.mark.parametrize("kind, layout, fitted", list(WITHOUT_INDEX.values()), ids=list(WITHOUT_INDEX))
def test_an_index_that_the_model_was_fitted_without_answers_as_files_written_without_it(
        tmp_path, split, handed, kind, layout, fitted, test_index):
    files = Files(tmp_path, split, kind, layout, fitted)
    reply = files.call(files.train[True], files.test[test_index])
    assert reply["success"] is True, reply
    assert reply == files.call(files.train[False], files.test[False])
    (train, test), (plain_train, plain_test) = handed
    pd.testing.assert_frame_equal(train, plain_train)
    pd.testing.assert_frame_equal(test, plain_test)
    # the outcome as the test file writes it, an empty cell in a row not explained
    assert [answer["prediction"] for answer in reply["explanations"]] == [
        str(label).encode() for label in test[OUT].iloc[:2]]
    assert str(test[OUT].dtype) == "Int64"


@pytest.mark.parametrize("written", [
    lambda frame, path: frame.to_csv(path),  # a new index in front of the old one, "Unnamed: 0"
    lambda frame, path: frame.to_csv(path, index=False),  # the old index under a header cell "Unnamed: 0"
], ids=["with a new index", "with index=False"])
def test_a_test_file_read_back_and_written_again_answers_as_without_its_index(tmp_path, split, written):
    # the test file read with its index as a column, and written again: the old index is no training column
    files = Files(tmp_path, split, fitted="arrays")
    written(pd.read_csv(files.test[True], dtype={OUT: "Int64"}), tmp_path / "again.csv")
    reply = files.call(files.train[True], str(tmp_path / "again.csv"))
    assert reply["success"] is True, reply
    assert reply == files.call(files.train[False], files.test[False])


@pytest.mark.parametrize("kind", ["csv", "r.csv", "xlsx"])
def test_an_index_that_the_model_takes_stays_a_feature(tmp_path, split, handed, kind):
    # as the same column under a header cell written "Unnamed: 0", a name, in both files
    files = Files(tmp_path, split, kind, fitted="with index")
    reply = files.call(files.train[True], files.test[True])
    assert reply["success"] is True, reply
    (tmp_path / "named").mkdir()
    named = Files(tmp_path / "named", split, kind, fitted="with index", index_cell="Unnamed: 0")
    assert reply == named.call(named.train[True], named.test[True])
    assert list(handed[0][0].columns) == ["Unnamed: 0", "x1", "x2", "x3", OUT]


REFUSES = "ValueError: the model refuses the features it is handed (every column of the training file {train} " \
          "but the outcome 'target')."
COUNTED = "The model was fitted on 3 features, and it is handed 4: 'Unnamed: 0', {names}."
IN_FRONT = "The column 'Unnamed: 0' comes from an empty header cell (or one written so) in front, as DataFrame.to_csv"


# (file kind, training layout, model fitted how, labels of the index, the header cell over it, the test file with its
# index): the column in front stays a feature, and the request fails with the cause of such a column ("!" before a
# text: it must not hold it)
STAYS = {
    # the test file lacks the column that the model takes: writing the training file without it would not help
    "a model fitted with the index, the test file without it": (
        "csv", PLAIN, "with index", None, "", False,
        ["The training file begins with one nameless column more than the test file", "But the model was fitted with "
         "it, on the training file's features as read ('Unnamed: 0' among them): the test file {test} lacks the column "
         "that the model takes. Write the test file with its index too", "!write the training file with index=False"]),
    # a cell written "Unnamed: 0", or one that cleans to nothing, heads a column
    "a header cell written 'Unnamed: 0'": (
        "csv", PLAIN, "arrays", None, "Unnamed: 0", True,
        [REFUSES + " " + COUNTED.format(names="'x1', 'x2' and 'x3'")]),
    "a blank header cell": (
        "csv", PLAIN, "arrays", None, "  ", True, [REFUSES + " " + COUNTED.format(names="'x1', 'x2' and 'x3'")]),
    "a parquet column named 'Unnamed: 0'": (
        "parquet", PLAIN, "arrays", None, "Unnamed: 0", True, [COUNTED.format(names="'x1', 'x2' and 'x3'")]),
    # a model fitted on arrays tells by its number of features alone: the column must hold row numbers
    "labels that repeat, as pd.concat leaves them": (
        "csv", PLAIN, "arrays", lambda n: np.arange(n) % 20, "", True,
        [REFUSES + " " + COUNTED.format(names="'x1', 'x2' and 'x3'") + " " + IN_FRONT]),
    "labels that are not whole": (
        "csv", PLAIN, "arrays", lambda n: np.arange(n) / 2, "", True, [IN_FRONT]),
    "negative labels": ("r.csv", PLAIN, "arrays", lambda n: np.arange(n) - n, "", True, [IN_FRONT]),
    "to_excel, labels that repeat": ("xlsx", PLAIN, "arrays", lambda n: np.arange(n) % 20, "", True, [IN_FRONT]),
    # a model and a scaler, one of which takes the column
    "a scaler fitted with the index, a model on arrays without it": (
        "csv", PLAIN, "index in the scaler", None, "", True, [COUNTED.format(names="'x1', 'x2' and 'x3'")]),
    # pandas names a nameless column by its position in the file with the index, the request by its position without
    # it, as in the file written with index=False, where such a model refuses the features too
    "a model fitted on read_csv(index_col=0), beside a nameless column": (
        "csv", NAMELESS, "index_col=0", None, "", True,
        [REFUSES + " " + COUNTED.format(names="'x1', 'Unnamed: 2' and 'x3'") + " " + IN_FRONT]),
    # without the index, pandas would name the empty cell at 1 otherwise beside a cell written "Unnamed: 1"
    "an empty header cell beside one written as pandas' name of it without the index": (
        "csv", [("x1", "x1"), ("", "x2"), ("Unnamed: 1", "x3"), (OUT, OUT)], "arrays", None, "", True,
        [COUNTED.format(names="'x1', 'Unnamed: 2' and 'Unnamed: 1'") + " " + IN_FRONT]),
}


@pytest.mark.parametrize("kind, layout, fitted, labels, index_cell, test_index, causes", list(STAYS.values()),
                         ids=list(STAYS))
def test_a_column_in_front_that_nothing_shows_to_be_an_index_stays_a_feature(
        tmp_path, split, handed, capfd, kind, layout, fitted, labels, index_cell, test_index, causes):
    files = Files(tmp_path, split, kind, layout, fitted, labels, index_cell)
    assert files.call(files.train[True], files.test[test_index]) == {"success": False, "message": FAILURE}
    err = capfd.readouterr().err
    for cause in causes:
        text = cause.lstrip("!").format(train=repr(files.train[True]), test=repr(files.test[test_index]))
        assert (text in err) is not cause.startswith("!"), err[-3000:]
    if handed:
        assert list(handed[0][0].columns)[0] == "Unnamed: 0"


def test_a_scaler_that_cannot_be_read_shows_nothing(tmp_path, split, handed):
    files = Files(tmp_path, split, fitted="scaled")
    with open(files.scaler, "wb") as fh:
        fh.write(b"not a pickle")
    assert files.call(files.train[True], files.test[True]) == {"success": False, "message": FAILURE}
    assert list(handed[0][0].columns)[0] == "Unnamed: 0"


LOADS = []


class CountedForest(RandomForestClassifier):
    """A forest that counts the times it is unpickled."""

    def __setstate__(self, state):
        LOADS.append(1)
        super().__setstate__(state)


@pytest.mark.parametrize("kind, index, index_cell, loads", [
    ("csv", False, "", 0),
    ("csv", True, "Unnamed: 0", 0),
    ("xlsx", True, "id", 0),
    ("csv", True, "", 1),
    ("r.csv", True, "", 1),
])
def test_the_model_is_read_only_for_an_empty_first_header_cell(tmp_path, split, monkeypatch, kind, index, index_cell,
                                                               loads):
    # the engine, which reads the model itself, is not run
    train, test = split
    suffix = "." + kind.split(".")[-1]
    train_path = write(laid_out(train, PLAIN), tmp_path / ("train" + suffix), kind, index, index_cell)
    test_path = write(laid_out(test, PLAIN), tmp_path / ("test" + suffix), kind, index, index_cell)
    model = dump(tmp_path / "model.pkl", CountedForest(n_estimators=2, random_state=0).fit(train[["x1", "x2", "x3"]],
                                                                                           train[OUT]))
    monkeypatch.setattr(quarvo, "call_explainable_ai", lambda *args: [])
    LOADS.clear()
    reply = qv_explain(None, "classification", OUT, train_path, test_path, model, {"record_number": "1"})
    assert reply == {"success": True, "message": SUCCESS, "explanations": []}
    assert len(LOADS) == loads


@pytest.mark.parametrize("price, decimals", [
    ("price", False),
    ("", False),  # a nameless column, read again by its position in the file
    ("price", True),  # beside a column that shows '.' a decimal point, last in the file: "14.917" is 14.917
], ids=["named", "nameless", "beside a decimal point"])
def test_the_marks_of_a_files_numbers_are_judged_past_the_index(tmp_path, handed, price, decimals):
    # a .txt file split at ';' whose prices are written with '.' grouping thousands ("14.917") beside whole numbers:
    # the model's splits show that reading, and the column is read again as written; a column whose numbers show '.'
    # a decimal point shows the file's reading
    rs = np.random.RandomState(3)
    frame = pd.DataFrame({"x1": rs.randint(0, 100, 50), price: rs.randint(1000, 20000, 50)})
    frame[OUT] = ((frame[price] > 10000) & (frame.x1 > 30)).astype(int)
    if decimals:
        frame["x3"] = rs.randint(100, 2000, 50) / 100
    train, test = train_test_split(frame, test_size=10, random_state=0)
    features = [name for name in frame.columns if name != OUT]
    model = RandomForestClassifier(n_estimators=5, random_state=0).fit(train[features].to_numpy(), train[OUT])
    test = test.assign(**{OUT: model.predict(test[features].to_numpy())})
    grouped = lambda rows: rows.assign(**{price: ["%d.%03d" % divmod(p, 1000) for p in rows[price]]})
    paths = {}
    for name, rows in (("train", train), ("test", test)):
        for index in (True, False):
            paths[name, index] = str(tmp_path / ("%s%d.txt" % (name, index)))
            grouped(rows).to_csv(paths[name, index], sep=";", index=index)
    model_path = dump(tmp_path / "model.pkl", model)
    call = lambda train_path, test_path: qv_explain(None, "classification", OUT, train_path, test_path, model_path,
                                                    {"record_number": "1-2"})
    reply = call(paths["train", True], paths["test", True])
    assert reply["success"] is True, reply
    assert reply == call(paths["train", False], paths["test", False])
    (train_data, test_data), (plain_train, plain_test) = handed
    pd.testing.assert_frame_equal(train_data, plain_train)
    pd.testing.assert_frame_equal(test_data, plain_test)
    read = lambda rows: (rows[price] / 1000 if decimals else rows[price]).tolist()
    assert train_data.iloc[:, 1].tolist() == read(train) and test_data.iloc[:, 1].tolist() == read(test)


# --- A model on arrays whose number of features alone shows the index: the predictions must not contradict it -------

FOUR = ["x1", "x2", "x3", "x4"]


def measured(n, mode):
    """`n` rows: x1 whole numbers over the range of the rows' labels, x2 about 5.8, x3 from 0 to 1, x4 a count of 0 to
    3, and an outcome that follows x3 and the row's label (a frame sorted in part by it): a class, or a value that
    follows the label most (a model fitted without it follows its training rows little more often than chance)."""
    rs = np.random.RandomState(3)
    frame = pd.DataFrame({"x1": rs.randint(0, n, n).astype(float), "x2": rs.normal(5.8, 0.5, n).round(3),
                          "x3": rs.uniform(0, 1, n).round(4), "x4": rs.randint(0, 4, n).astype(float)})
    if mode == "classification":
        frame[OUT] = (frame.x3 + np.arange(n) / n + rs.normal(0, 0.15, n) > 1).astype(int)
    else:
        frame[OUT] = (frame.x3 + 3 * np.arange(n) / n + rs.normal(0, 0.15, n)).round(2)
    return frame


MODELS = {"forest": lambda: RandomForestClassifier(n_estimators=5, random_state=0),
          "linear": lambda: make_pipeline(StandardScaler(), LogisticRegression()),
          "linear regression": LinearRegression}


class Counted:
    """The files of 120 training rows and `records` test rows of `measured`, each written with its index (`train[True]`,
    `test[True]`) and with index=False, as `kind` says, split in order or `shuffled`; and a model (MODELS) fitted on the
    arrays of x1 to x4 (on their frame where `names`). The trap's model was fitted on the arrays of the first four
    columns of the training file read back with its index ("Unnamed: 0", x1, x2, x3), and its test file is written
    from a frame of its own, its index from 0. The test rows' outcome holds the model's predictions, a share `wrong` of
    them flipped (true outcomes that the model gets right for the rest); a regression's, the model's predictions."""

    def __init__(self, folder, kind="csv", model="forest", names=False, records=20, wrong=0.0, shuffled=True,
                 trap=False):
        self.mode = "regression" if model.endswith("regression") else "classification"
        train, test = train_test_split(measured(120 + records, self.mode), test_size=records, shuffle=shuffled,
                                       random_state=0 if shuffled else None)
        if trap:
            test = test.reset_index(drop=True)
            handed = lambda rows: rows.reset_index().iloc[:, :4].to_numpy()
        else:
            handed = lambda rows: rows[FOUR] if names else rows[FOUR].to_numpy()
        fitted = MODELS[model]().fit(handed(train), train[OUT])
        outcome = fitted.predict(handed(test))
        flipped = np.random.RandomState(1).permutation(records)[:int(round(wrong * records))]
        outcome[flipped] = 1 - outcome[flipped]
        test = test.assign(**{OUT: outcome})
        written = lambda rows, name: {index: write(rows, folder / ("%s%d.%s" % (name, index, kind)), kind, index)
                                      for index in (True, False)}
        self.train, self.test = written(train, "train"), written(test, "test")
        self.model = dump(folder / "model.pkl", fitted)

    def call(self, train, test):
        return qv_explain(auth_token=None, mode=self.mode, outcome=OUT, train_file_path=train,
                          test_file_path=test, model=self.model, options={"record_number": "1-2"})


# the trap's cause: the model's predictions without the column in front
CONTRADICTED = ["The model takes one feature fewer than the training file holds, as where its first column is the "
                "file's index; but read without that column, its predictions of the other columns do not match the "
                "outcome: they agree with the test file's outcome column 'target' in ", "the model was not fitted on "
                "the file's other columns", "!drop the column"]

# (file kind, the files written with their index, model, fitted on names, test records, share of true outcomes that the
# model gets wrong, shuffled, the trap's; the cause where the request fails): None where it answers as the files
# written with index=False
BY_COUNT = {
    "a forest on arrays, both files with their index": ("csv", "both", "forest", False, 20, 0, True, False, None),
    "a linear model on arrays, both files": ("csv", "both", "linear", False, 20, 0, True, False, None),
    "the training file alone, 3 records of true outcomes": ("csv", "train", "linear", False, 3, 1 / 3, False, False,
                                                            None),
    "the test file alone": ("csv", "test", "linear", False, 20, 0, True, False, None),
    "a .tsv file, 300 records, true outcomes at 70%": ("tsv", "both", "linear", False, 300, 0.3, True, False, None),
    "a workbook, true outcomes at 95%, in order": ("xlsx", "both", "linear", False, 20, 0.05, False, False, None),
    "a workbook, the training file alone, 3 records": ("xlsx", "train", "forest", False, 3, 0, True, False, None),
    "a frame's names, 300 records in order": ("csv", "both", "forest", True, 300, 0.05, False, False, None),
    "a linear model, 300 records of true outcomes at 70%, in order": ("csv", "both", "linear", False, 300, 0.3, False,
                                                                      False, None),
    "a .tsv file, the training file alone, true outcomes at 70%": ("tsv", "train", "forest", False, 20, 0.3, False,
                                                                   False, None),
    # the test file's outcome equal to every prediction shows the reading, where the training rows follow them
    # little more often than chance
    "a regression": ("csv", "both", "linear regression", False, 20, 0, True, False, None),
    # the model was fitted on the row numbers, x1, x2 and x3: x1 to x4 read without the index are not its features
    "the trap, a forest": ("csv", "both", "forest", False, 20, 0, True, True, CONTRADICTED),
    "the trap, a linear model": ("csv", "both", "linear", False, 20, 0, True, True, CONTRADICTED),
    "the trap, the training file alone": ("csv", "train", "linear", False, 20, 0, True, True, CONTRADICTED),
    "the trap, workbooks": ("xlsx", "both", "forest", False, 20, 0, True, True, CONTRADICTED),
    "the trap, a workbook for training alone": ("xlsx", "train", "linear", False, 20, 0, True, True, CONTRADICTED),
    "the trap, a regression": ("csv", "both", "linear regression", False, 20, 0, True, True, CONTRADICTED),
}


def answers_as_plain_or_fails(files, reply, handed, capfd, causes):
    """Where `causes` is None: that `reply` is a success, the reply to the files written with index=False, and that the
    frames handed to the engine are theirs. Otherwise that the request failed and standard error holds each cause (one
    beginning "!" not); returns True then."""
    if causes is None:
        assert reply["success"] is True, reply
        assert reply == files.call(files.train[False], files.test[False])
        (train, test), (plain_train, plain_test) = handed
        pd.testing.assert_frame_equal(train, plain_train)
        pd.testing.assert_frame_equal(test, plain_test)
        return False
    assert reply == {"success": False, "message": FAILURE}
    err = capfd.readouterr().err
    for cause in causes:
        assert (cause.lstrip("!") in err) is not cause.startswith("!"), err[-3000:]
    return True


@pytest.mark.parametrize("kind, where, model, names, records, wrong, shuffled, trap, causes", list(BY_COUNT.values()),
                         ids=list(BY_COUNT))
def test_an_index_that_the_count_shows_is_read_where_the_predictions_do_not_contradict_it(
        tmp_path, handed, capfd, kind, where, model, names, records, wrong, shuffled, trap, causes):
    files = Counted(tmp_path, kind, model, names, records, wrong, shuffled, trap)
    reply = files.call(files.train[where != "test"], files.test[where != "train"])
    if answers_as_plain_or_fails(files, reply, handed, capfd, causes) and handed:
        assert list(handed[0][0].columns)[0] == "Unnamed: 0"


# the model's splits asked of the training features read without the index (two) and then with it (three)
SPLITS_ASKED_TWICE = {
    # nothing else judges the column: the model is asked of it among three features, of which it tells nothing
    "x written with '.' grouping thousands": (
        True, "has the column 'x', whose numbers a '.' groups into thousands, as a spreadsheet writes 1698 as '1.698': "
              "it holds '5.000', and the reader takes the '.' for a decimal point, reading 5.0 (the column holds "
              "numbers from 5.0 to 7.0); the test file's column 'x' holds whole numbers from 5000 to 7000"),
    # the same files with x written plainly: the index stays a feature, as the cause shows
    "x written plainly": (
        False, "The model was fitted on 2 features, and it is handed 3: 'Unnamed: 0', 'x1' and 'x'. The column "
               "'Unnamed: 0' comes from an empty header cell"),
}


@pytest.mark.parametrize("grouped, cause", list(SPLITS_ASKED_TWICE.values()), ids=list(SPLITS_ASKED_TWICE))
def test_the_models_splits_are_asked_of_both_readings_of_the_index(tmp_path, capfd, grouped, cause):
    # A .txt training file at ';' written with its index, and a model on arrays of two features whose splits lie
    # between no values of x1 and x: the count shows the index, the splits of the two features contradict it, and the
    # index stays a feature. x, written "5.000" beside an empty cell, may then read as thousands beside the test file's
    # whole numbers from 5000 on, and the model is asked of it among the three features as read.
    rs = np.random.RandomState(0)
    thousands = rs.randint(5, 8, 40) * 1000
    x = ["%d.%03d" % divmod(v, 1000) if grouped else str(v) for v in thousands]
    train = pd.DataFrame({"x1": rs.randint(0, 50, 40), "x": x, OUT: rs.randint(0, 2, 40)})
    train.loc[3, "x"] = ""
    test = pd.DataFrame({"x1": rs.randint(0, 50, 5), "x": rs.randint(5, 8, 5) * 1000, OUT: rs.randint(0, 2, 5)})
    model = RandomForestClassifier(n_estimators=5, random_state=0).fit(rs.normal(size=(40, 2)), rs.randint(0, 2, 40))
    train.to_csv(tmp_path / "train.txt", sep=";")
    test.to_csv(tmp_path / "test.csv")
    reply = qv_explain(None, "classification", OUT, str(tmp_path / "train.txt"), str(tmp_path / "test.csv"),
                       dump(tmp_path / "model.pkl", model), {"record_number": "1"})
    assert reply == {"success": False, "message": FAILURE}
    err = capfd.readouterr().err
    assert cause in err, err[-3000:]


def written_again(path, kind):
    """The file at `path`, written with its index, read back (its index a column "Unnamed: 0") and written again with
    a new index in front, as read_csv() and to_csv() do: the path of the file so written."""
    again = path.replace(".", "_again.", 1) if path.count(".") == 1 else path + "_again." + kind
    return write(read(path, kind).astype({OUT: "Int64"}), again, kind, True)


# (file kind, the model fitted how (Files), the training file and the test file: written with the index, without it
# (plain), or read back and written again; the cause where the request fails): None where it answers as the files
# written with index=False
WRITTEN = {
    # the model takes the index: the test file lacks it
    "a model fitted with the index on arrays, the test file without it": (
        "csv", "with index on arrays", "index", "plain",
        ["The training file begins with one nameless column more than the test file", "But the model was fitted with "
         "it, on the training file's features as read ('Unnamed: 0' among them): the test file {test} lacks the column "
         "that the model takes. Write the test file with its index too, as the training file is written (to_csv's "
         "default, write.csv's in R), or fit the model without that column and write both files with index=False",
         "!write the training file with index=False"]),
    # the scaler takes the index and the model does not: written without it, the scaler refuses the features
    "a scaler fitted with the index, a model without it": (
        "csv", "index in the scaler", "index", "index",
        [REFUSES + " " + COUNTED.format(names="'x1', 'x2' and 'x3'") + " The scaler was fitted on 4 features, and the "
         "model on 3. " + IN_FRONT, "row.names=FALSE: the scaler was fitted with it and the model without. Fit the "
         "scaler on the features that the model was fitted on, without that column, and write the files with "
         "index=False (row.names=FALSE in R).", "!drop the column"]),
    "the same files written with index=False": (
        "csv", "index in the scaler", "plain", "plain",
        ["ValueError: the scaler and the model were fitted on different features (they are handed every column of "
         "the training file {train} but the outcome 'target'). The scaler was fitted on 4 features, and the model on "
         "3; the scaler is handed 3: 'x1', 'x2' and 'x3'. The model is handed the features as the scaler gives them: "
         "fit both on the same features."]),
    # the model knows the column by a name that the files do not write
    "a model fitted on the index named 't'": (
        "csv", "named t", "index", "index",
        [REFUSES + " The column 'Unnamed: 0' comes from an empty header cell (or one written so) where the model was "
         "fitted on a column 't', which no column of the file is called: write the header 't' over it, in both "
         "files.", "!drop the column", "!index=False"]),
    # a frame read back with read_csv() and written again with to_csv(): two columns in front, the file's index
    "the training file written again, a model on the features' frame": ("csv", "names", "again", "index", None),
    "the training file written again, a model on arrays": ("csv", "arrays", "again", "index", None),
    "the test file written again, a model on the features' frame": ("csv", "names", "index", "again", None),
    "the test file written again, a model on arrays": ("csv", "arrays", "index", "again", None),
    "both files written again, a model on the features' frame": ("csv", "names", "again", "again", None),
    "both files written again, a model on arrays": ("csv", "arrays", "again", "again", None),
    "both files written again by to_excel, a model on arrays": ("xlsx", "arrays", "again", "again", None),
    "the training file written again beside the test file without its index": ("csv", "arrays", "again", "plain", None),
    # the model took the index read back: how the two columns came about
    "both files written again, a model fitted with the index read back": (
        "csv", "with index", "again", "again",
        [REFUSES, "The model was fitted on 4 features, and it is handed 5: 'Unnamed: 0.1', 'Unnamed: 0', 'x1', 'x2' "
         "and 'x3'.", "The columns 'Unnamed: 0.1' and 'Unnamed: 0' are the file's index written twice: a frame "
         "read with read_csv() from a file written with its index holds that index as a column 'Unnamed: 0', and "
         "to_csv() writes a new index in front of it, under an empty header cell. Read such a file with "
         "read_csv(..., index_col=0), or write it with to_csv(..., index=False)."]),
}


@pytest.mark.parametrize("kind, fitted, train_file, test_file, causes", list(WRITTEN.values()), ids=list(WRITTEN))
def test_files_written_with_an_index_answer_or_name_what_the_model_and_scaler_take(
        tmp_path, split, handed, capfd, kind, fitted, train_file, test_file, causes):
    files = Files(tmp_path, split, kind, fitted=fitted)
    paths = {"index": lambda written: written[True], "plain": lambda written: written[False],
             "again": lambda written: written_again(written[True], kind)}
    train, test = paths[train_file](files.train), paths[test_file](files.test)
    reply = files.call(train, test)
    if causes is not None:
        causes = [cause.format(train=repr(train), test=repr(test)) for cause in causes]
    answers_as_plain_or_fails(files, reply, handed, capfd, causes)
