"""Bad input through the public call: the reply, and a cause on standard error that names the problem (the
column, the record, the range or the class). True/False and pandas' nullable numeric columns are taken as
numbers. Small frames (40 training rows, 3 features, 5-tree forests) and the narrowed proportion search."""
import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.ensemble import HistGradientBoostingClassifier, RandomForestClassifier
from sklearn.linear_model import LogisticRegression
from sklearn.preprocessing import StandardScaler

from quarvo_xai import qv_explain
from replies import FAILURE, INTERNAL, SUCCESS

pytestmark = [pytest.mark.filterwarnings("ignore"), pytest.mark.usefixtures("narrow")]

OUT = "target"
FEATURES = ["alpha", "beta", "gamma"]


def _dump(path, obj):
    with open(path, "wb") as fh:
        pickle.dump(obj, fh)


def _blank(frame, row, column, cell=""):
    """The frame as comma-separated text with one cell replaced by `cell` (an empty cell by default)."""
    lines = frame.to_csv(index=False).splitlines()
    cells = lines[row + 1].split(",")
    cells[list(frame.columns).index(column)] = cell
    lines[row + 1] = ",".join(cells)
    return "\n".join(lines) + "\n"


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("causes")
    p = {}

    def path(name):
        p[name] = str(folder / name)
        return p[name]

    def text(name, content):
        with open(path(name), "w") as fh:
            fh.write(content)

    rng = np.random.RandomState(3)
    raw = pd.DataFrame(rng.normal(size=(40, 3)) * [1.0, 5.0, 0.5] + [0.0, 10.0, -2.0], columns=FEATURES)
    label = (raw["alpha"] + raw["gamma"] > -2.0).astype(int)
    clf = RandomForestClassifier(n_estimators=5, random_state=0).fit(raw, label)
    train = raw.assign(**{OUT: label})
    test = raw.iloc[:5].assign(**{OUT: clf.predict(raw.iloc[:5])})
    _dump(path("model.pkl"), clf)
    _dump(path("scaler.pkl"), StandardScaler().fit(raw))
    _dump(path("float64_model.pkl"), LogisticRegression().fit(raw, label))  # predicts in float64
    _dump(path("nan_model.pkl"), HistGradientBoostingClassifier(max_iter=5).fit(raw, label))  # takes NaN
    _dump(path("one_class_model.pkl"), RandomForestClassifier(n_estimators=5, random_state=0).fit(raw, [1] * 40))
    train.to_csv(path("train.csv"), index=False)
    test.to_csv(path("test.csv"), index=False)

    # the outcome cell of record 3 empty, of record 2 a text read as missing
    text("test_empty_outcome.csv", _blank(test, 2, OUT))
    text("test_null_outcome.csv", _blank(test, 1, OUT, "null"))
    text("test_text_value.csv", _blank(test, 1, "beta", "abc"))
    train.assign(**{OUT: 1}).to_csv(path("train_one_class.csv"), index=False)
    train.assign(**{OUT: "yes"}).to_csv(path("train_one_text_class.csv"), index=False)
    text("train_nan.csv", _blank(train, 4, "beta"))
    train.assign(gamma=np.where(np.arange(40) == 6, -np.inf, train["gamma"])).to_csv(path("train_inf.csv"), index=False)
    train.assign(beta=train["beta"].astype(object).where(np.arange(40) != 3, "abc")).to_csv(
        path("train_text.csv"), index=False)
    # text cells, the first of them missing: the first that is not a number is named, not the missing one
    text_gap = train["beta"].astype(str).where(np.arange(40) != 3, "abc").astype("string")
    train.assign(beta=text_gap.where(np.arange(40) != 1, pd.NA)).to_parquet(path("train_text_gap.parquet"))
    test.assign(alpha=np.where(np.arange(5) == 0, 1e300, test["alpha"])).to_csv(path("test_huge.csv"), index=False)
    test.assign(beta=np.where(np.arange(5) == 1, -np.inf, test["beta"])).to_csv(path("test_inf.csv"), index=False)

    # True/False and nullable integer columns, with their float64 twins (the same numbers as 1.0/0.0 floats)
    flagged = raw.assign(flag=raw["beta"] > 10.0, count=(raw["alpha"] * 10).round().astype("Int64"))
    flag_label = ((raw["alpha"] > 0.0) ^ flagged["flag"]).astype(int)
    flag_model = RandomForestClassifier(n_estimators=5, random_state=0).fit(flagged, flag_label)
    _dump(path("flag_model.pkl"), flag_model)
    flag_train = flagged.assign(**{OUT: flag_label})
    flag_test = flagged.iloc[:5].assign(**{OUT: flag_model.predict(flagged.iloc[:5])})
    for name, frame in (("train_flags", flag_train), ("test_flags", flag_test)):
        frame.to_csv(path(name + ".csv"), index=False)
        frame.astype({"flag": "float64", "count": "float64"}).to_csv(path(name + "_floats.csv"), index=False)
        frame.to_parquet(path(name + ".parquet"))
        frame.astype({"flag": "float64", "count": "float64"}).to_parquet(path(name + "_floats.parquet"))
        # every column nullable, the outcome too, as pandas writes nullable integers
        frame.astype({"flag": "boolean", "count": "Int64", "alpha": "Float64", "beta": "Float32",
                      OUT: "Int64"}).to_parquet(path(name + "_nullable.parquet"))
    nullable_gap = flag_train.astype({"count": "Int64"}).copy()
    nullable_gap.loc[7, "count"] = pd.NA
    nullable_gap.to_parquet(path("train_flags_gap.parquet"))
    gap_test = flag_test.copy()
    gap_test.loc[1, "count"] = pd.NA
    gap_test.to_parquet(path("test_flags_gap.parquet"))
    text("test_flags_gap.csv", _blank(flag_test, 3, "flag"))
    return p


def call(files, train="train.csv", test="test.csv", model="model.pkl", records="1", mode="classification",
         scaler=None):
    options = {"record_number": records}
    if scaler:
        options["scaler"] = files[scaler]
    return qv_explain(auth_token=None, mode=mode, outcome=OUT, train_file_path=files.get(train, train),
                      test_file_path=files.get(test, test), model=files[model], options=options)


def check(reply, message):
    assert reply["message"] == message, reply
    assert reply["success"] is (message == SUCCESS)
    assert list(reply) == (["success", "message", "explanations"] if message == SUCCESS else ["success", "message"])


@pytest.mark.parametrize("train, test, model, records, scaler, cause", [
    # the outcome cell of a requested record empty, or a text read as missing
    ("train.csv", "test_empty_outcome.csv", "model.pkl", "3", None,
     "record 3 has a missing value in the outcome column 'target'"),
    ("train.csv", "test_empty_outcome.csv", "model.pkl", "1-5", None,
     "record 3 has a missing value in the outcome column 'target'"),
    ("train.csv", "test_null_outcome.csv", "model.pkl", [1, 2], None,
     "record 2 has a missing value in the outcome column 'target'"),
    # one class in the training outcome, with a model of that one class
    ("train_one_class.csv", "test.csv", "one_class_model.pkl", "1-2", None,
     "The model gives every training row and every sampled point the class 1 (outcome column 'target'): there is "
     "no decision to explain. The outcome column of the training data holds one class only, 1: a classification "
     "needs at least two."),
    # ranges that leave no record
    ("train.csv", "test.csv", "model.pkl", "3-1", None,
     "'record_number' names no record: the range '3-1' runs backwards"),
    ("train.csv", "test.csv", "model.pkl", ["5-4", " 3-1"], None,
     "'record_number' names no record: the ranges '5-4' and '3-1' run backwards"),
    # missing, infinite and text values in the training data, with a model that takes NaN
    ("train_nan.csv", "test.csv", "nan_model.pkl", "1", None,
     "the training data column 'beta' has a missing value (row 5)"),
    ("train_inf.csv", "test.csv", "nan_model.pkl", "1", None,
     "the training data column 'gamma' has an infinite value (row 7)"),
    ("train_text.csv", "test.csv", "model.pkl", "1", None,
     "the training data column 'beta' holds values that are not numbers (row 4: 'abc')"),
    ("train_text_gap.parquet", "test.csv", "model.pkl", "1", None,
     "the training data column 'beta' holds values that are not numbers (row 4: 'abc')"),
    ("train_flags_gap.parquet", "test_flags.parquet", "flag_model.pkl", "1", None,
     "the training data column 'count' has a missing value (row 8)"),
    # a requested value that float32 cannot hold, with a model working in float64 and with a tree model
    ("train.csv", "test_huge.csv", "float64_model.pkl", "1", None,
     "record 1 has the value 1e+300 in the column 'alpha', beyond the range of float32 (at most about 3.4e+38): "
     "the explanation trees work in float32"),
    ("train.csv", "test_huge.csv", "model.pkl", "2,1", "scaler.pkl",
     "record 1 has the value 1e+300 in the column 'alpha' ("),
    ("train.csv", "test_inf.csv", "float64_model.pkl", "1-2", None,
     "record 2 has an infinite value in the column 'beta'"),
    # a text value in a requested record
    ("train.csv", "test_text_value.csv", "model.pkl", "1-3", None,
     "record 2 has the value 'abc' in the column 'beta', which is not a number"),
    # a missing value in a nullable or True/False column of a requested record
    ("train_flags.parquet", "test_flags_gap.parquet", "flag_model.pkl", "2", None,
     "record 2 has a missing value in the column 'count'"),
    ("train_flags.csv", "test_flags_gap.csv", "flag_model.pkl", "4", None,
     "record 4 has a missing value in the column 'flag'"),
])
def test_bad_input_fails_with_a_named_cause(files, capfd, train, test, model, records, scaler, cause):
    check(call(files, train, test, model, records, scaler=scaler), FAILURE)
    err = capfd.readouterr().err
    assert "ValueError: " + cause in err, err[-2000:]


def test_huge_value_once_scaled_is_named_with_both_values(files, capfd):
    with open(files["scaler.pkl"], "rb") as fh:
        scaler = pickle.load(fh)
    scaled = (1e300 - scaler.mean_[0]) / scaler.scale_[0]
    check(call(files, test="test_huge.csv", records="1", scaler="scaler.pkl"), FAILURE)
    assert ("ValueError: record 1 has the value 1e+300 in the column 'alpha' (%r once scaled), beyond the range of "
            "float32" % float(scaled)) in capfd.readouterr().err


def test_value_beyond_float32_that_scales_into_it_is_explained(files, tmp_path):
    # the trees see scaled values: a scaler fitted on values of the same size brings the record into range
    train = pd.read_csv(files["train.csv"])
    big = train.assign(alpha=train["alpha"] * 1e39)
    scaler = StandardScaler().fit(big[FEATURES])
    model = RandomForestClassifier(n_estimators=5, random_state=0).fit(
        pd.DataFrame(scaler.transform(big[FEATURES]), columns=FEATURES), big[OUT])
    paths = {name: str(tmp_path / name) for name in ("train.csv", "test.csv", "model.pkl", "scaler.pkl")}
    big.to_csv(paths["train.csv"], index=False)
    big.iloc[:5].to_csv(paths["test.csv"], index=False)
    _dump(paths["model.pkl"], model)
    _dump(paths["scaler.pkl"], scaler)
    reply = call(paths, "train.csv", "test.csv", "model.pkl", records="1-2", scaler="scaler.pkl")
    check(reply, SUCCESS)
    assert reply["explanations"][0]["explanation"].startswith(" alpha is 1.78")


@pytest.mark.parametrize("train", ["train_one_class.csv", "train_one_text_class.csv"])
def test_one_class_in_the_training_outcome_with_a_model_of_two_is_explained(files, train):
    # the sample sets carry the model's labels: the model's decision is explained whatever the file records
    reply = call(files, train, records="1-2")
    check(reply, SUCCESS)


def test_backwards_range_beside_a_record_still_explains_the_record(files):
    reply = call(files, records="3-1,5")
    check(reply, SUCCESS)
    assert reply == call(files, records="5")


@pytest.mark.parametrize("requested", ["1,2,4", "4-5"])
@pytest.mark.parametrize("kind", ["csv", "tsv", "txt", "xlsx"])
def test_empty_outcome_cell_of_a_record_not_requested(files, tmp_path, kind, requested):
    """The outcome column with an empty cell reads as floats; the records requested still answer as with the
    file without the empty cell: their labels are the file's integers, b"1" and not b"1.0"."""
    clean = pd.read_csv(files["test.csv"])
    gap = pd.read_csv(files["test_empty_outcome.csv"])
    paths = {}
    for name, frame in (("clean", clean), ("gap", gap)):
        paths[name] = str(tmp_path / (name + "." + kind))
        if kind == "xlsx":
            frame.to_excel(paths[name], index=False)
        else:
            text = open(files["test.csv" if name == "clean" else "test_empty_outcome.csv"]).read()
            with open(paths[name], "w") as fh:
                fh.write(text.replace(",", {"csv": ",", "tsv": "\t", "txt": "|"}[kind]))
    reply = call(files, test=paths["gap"], records=requested)
    check(reply, SUCCESS)
    assert reply == call(files, test=paths["clean"], records=requested)
    assert [type(e["prediction"]) for e in reply["explanations"]] == [np.bytes_] * len(reply["explanations"])
    assert all(e["prediction"] in (b"0", b"1") for e in reply["explanations"])


def test_empty_outcome_cell_beside_float_labels_keeps_them(files, tmp_path):
    # labels written as 1.0 and 0.0 stay so: the clean file reads them as floats too
    floats = pd.read_csv(files["test.csv"]).astype({OUT: "float64"})
    clean, gap = str(tmp_path / "clean.csv"), str(tmp_path / "gap.csv")
    floats.to_csv(clean, index=False)
    with open(gap, "w") as fh:
        fh.write(_blank(floats, 2, OUT))
    reply = call(files, test=gap, records="1,2")
    check(reply, SUCCESS)
    assert reply == call(files, test=clean, records="1,2")
    assert [e["prediction"] for e in reply["explanations"]] == [b"1.0", b"0.0"]


@pytest.mark.parametrize("train, test", [
    ("train_flags.csv", "test_flags.csv"),
    ("train_flags.parquet", "test_flags.parquet"),
    ("train_flags_nullable.parquet", "test_flags_nullable.parquet"),
    ("train_flags.parquet", "test_flags_nullable.parquet"),
])
def test_true_false_and_nullable_columns_are_taken_as_numbers(files, train, test):
    """True is 1.0 and False 0.0: the answer is the one for the same values written as floats. The model was
    fitted on the True/False and Int64 frame, and is handed float64 columns with the training names."""
    floats = "csv" if train.endswith(".csv") else "parquet"
    reply = call(files, train, test, "flag_model.pkl", records="1-5")
    check(reply, SUCCESS)
    assert reply == call(files, "train_flags_floats." + floats, "test_flags_floats." + floats, "flag_model.pkl",
                         records="1-5")
    assert [e["record_number"] for e in reply["explanations"]] == [1, 2, 3, 4, 5]


def test_missing_value_in_a_nullable_column_of_a_record_not_requested(files):
    reply = call(files, "train_flags.parquet", "test_flags_gap.parquet", "flag_model.pkl", records="1,3")
    check(reply, SUCCESS)
    assert reply == call(files, "train_flags.parquet", "test_flags.parquet", "flag_model.pkl", records="1,3")


# --- column names: refused characters, names that cleaning makes one, columns the test file lacks ----------


def _renamed(frame, names, path):
    """`frame` with its columns renamed by `names`, written to `path` by its extension."""
    frame = frame.rename(columns=names)
    if path.endswith(".parquet"):
        frame.to_parquet(path)
    else:
        frame.to_csv(path, index=False)
    return path


@pytest.mark.parametrize("in_train, in_test, records, reply, causes", [
    # a refused character: the request fails where the frame is first used, and the cause names the file, the
    # column as written and the character
    ({"beta": "age_(17.9, 33.2]"}, {}, "1", INTERNAL,
     ["ValueError: the training file ", "has the column 'age_(17.9, 33.2]', whose name holds ']'", "Rename"]),
    ({}, {"gamma": "AcreGroup_<= 1/4 acre"}, "1", INTERNAL,
     ["ValueError: the test file ", "has the column 'AcreGroup_<= 1/4 acre', whose name holds '<'",
      "It is not a training column, and the names of the columns that are not read are checked too: rename it or "
      "drop it in the test file"]),
    ({"alpha": "AcreGroup_<= 1/4 acre"}, {}, "1", INTERNAL,
     ["ValueError: the training file ", "has the column 'AcreGroup_<= 1/4 acre', whose name holds '<'"]),
    ({}, {"beta": "age_(17.9, 33.2]"}, "1", INTERNAL,
     ["ValueError: the test file ", "has the column 'age_(17.9, 33.2]', whose name holds ']'"]),
    ({}, {"gamma": "AcreGroup_<= 1/4 acre"}, ["1", "2"], INTERNAL, ["whose name holds '<'"]),
    # the default record: no row count is taken, and the engine fails on the test data it is not given
    ({}, {"gamma": "AcreGroup_<= 1/4 acre"}, None, FAILURE, ["whose name holds '<'"]),
    ({}, {"alpha": "[x] alpha"}, "1", INTERNAL, ["has the column '[x] alpha', whose name holds '['"]),
    ({"beta": "age  (1, 2]"}, {}, "1", INTERNAL,
     ["has the column 'age  (1, 2]' (read as 'age (1, 2]'), whose name holds ']'"]),
    # two columns that cleaning gives one name, in the training file and among the test file's training columns
    ({"alpha": "its", "beta": "it's"}, {"alpha": "its", "beta": "it's"}, "1", FAILURE,
     ["ValueError: the training file ", "has the columns 'its' and \"it's\", which share the name 'its' once cleaned",
      "Rename the columns"]),
    ({"alpha": "its"}, {"alpha": "its", "beta": "it\\s"}, "1", FAILURE,
     ["ValueError: the test file ", "has the columns 'its' and 'it\\\\s', which share the name 'its'"]),
    # columns the test file lacks
    ({}, {"beta": "delta"}, "1", FAILURE,
     ["ValueError: the test file ", " lacks the training column 'beta'"]),
    ({}, {"beta": "delta", "alpha": "epsilon"}, "1", FAILURE,
     ["ValueError: the test file ", " lacks the training columns 'alpha' and 'beta'"]),
    ({}, {OUT: "prediction"}, "1", FAILURE,
     ["ValueError: the test file ", " lacks the outcome column 'target', which must hold the model's prediction"]),
])
@pytest.mark.parametrize("kind", ["csv", "parquet"])
def test_column_names_fail_with_a_named_cause(files, tmp_path, capfd, kind, in_train, in_test, records, reply,
                                              causes):
    train = _renamed(pd.read_csv(files["train.csv"]), in_train, str(tmp_path / ("train." + kind)))
    test = _renamed(pd.read_csv(files["test.csv"]), in_test, str(tmp_path / ("test." + kind)))
    check(call(files, train, test, records=records), reply)
    err = capfd.readouterr().err
    for cause in causes:
        assert cause in err, err[-3000:]
    if causes[0].endswith(" file "):  # the file is named by the path it was given as
        assert causes[0] + repr(test if "test file" in causes[0] else train) in err


def test_a_refused_test_file_fails_after_the_record_numbers_are_checked(files, tmp_path, capfd):
    # a record-number text refused on its own answers so, before the test file's rows are counted
    test = _renamed(pd.read_csv(files["test.csv"]), {"beta": "beta[1]"}, str(tmp_path / "test.csv"))
    check(call(files, test=test, records="1 2"),
          "'record_number' in the 'options' parameter has either negative values or invalid data types.")
    check(call(files, test=test, records="1"), INTERNAL)
    assert "has the column 'beta[1]', whose name holds '['" in capfd.readouterr().err


def test_a_second_outcome_column_once_cleaned_is_refused(files, tmp_path, capfd):
    # the test file's outcome and "target'" share the name 'target': the predictions cannot be told apart
    test = pd.read_csv(files["test.csv"]).assign(**{OUT + "'": 0})
    path = str(tmp_path / "test.csv")
    test.to_csv(path, index=False)
    check(call(files, test=path), FAILURE)
    assert ("has the columns 'target' and \"target'\", which share the name 'target' once cleaned"
            in capfd.readouterr().err)


def test_columns_that_clean_to_one_name_outside_the_training_columns_do_no_harm(files, tmp_path):
    # the test file's own extra columns are never read
    test = pd.read_csv(files["test.csv"]).assign(**{"note's": 1.0, "notes": 2.0})
    path = str(tmp_path / "test.csv")
    test.to_csv(path, index=False)
    reply = call(files, test=path, records="1-2")
    check(reply, SUCCESS)
    assert reply == call(files, records="1-2")
