"""Malformed requests through the public call: every one ends in a reply, never in an exception, a hang or a crash.

The files are tiny (40 training rows, 3 features, 5-tree forests) and the proportion grid is narrowed to three
steps, so a request that reaches the engine takes a fraction of a second.
"""
import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.ensemble import RandomForestClassifier, RandomForestRegressor
from sklearn.preprocessing import StandardScaler

from quarvo_xai import qv_explain
from replies import FAILURE, INTERNAL, NO_OUTCOME, SUCCESS

# every request with the narrowed proportion search
pytestmark = [pytest.mark.filterwarnings("ignore"), pytest.mark.usefixtures("narrow")]

OUT = "target"
FEATURES = ["alpha", "beta", "gamma"]

BAD_MODE = "Please provide valid mode.('classification'/'regression')"
NOT_DICT = "The valid datatype for options parameter is a dict"
NOT_STR = "All the parameters should be of type string."
NEGATIVE = "'record_number' in the 'options' parameter has either negative values or invalid data types."
TOO_MANY = "'record_number' in the 'options' parameter has values more than number of rows in the prediction dataset."


def _dump(path, obj):
    with open(path, "wb") as fh:
        pickle.dump(obj, fh)
    return path


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """Good files of every kind, then the bad ones, by name."""
    folder = tmp_path_factory.mktemp("malformed")
    rng = np.random.RandomState(3)
    raw = pd.DataFrame(rng.normal(size=(40, 3)) * [1.0, 5.0, 0.5] + [0.0, 10.0, -2.0], columns=FEATURES)
    label = (raw["alpha"] + raw["gamma"] > -2.0).astype(int)
    value = raw["alpha"] * 3.0 - raw["beta"]
    scaler = StandardScaler().fit(raw)
    scaled = pd.DataFrame(scaler.transform(raw), columns=FEATURES)
    clf = RandomForestClassifier(n_estimators=5, random_state=0).fit(scaled, label)
    reg = RandomForestRegressor(n_estimators=5, random_state=0).fit(scaled, value)
    train = raw.assign(**{OUT: label})
    test = raw.iloc[:5].assign(**{OUT: clf.predict(scaled.iloc[:5])})

    p = {}

    def path(name):
        p[name] = str(folder / name)
        return p[name]

    train.to_csv(path("train.csv"), index=False)
    test.to_csv(path("test.csv"), index=False)
    train.to_csv(path("train.tsv"), sep="\t", index=False)
    train.to_csv(path("train.txt"), sep="|", index=False)
    train.to_excel(path("train.xlsx"), index=False)
    train.to_parquet(path("train.parquet"))
    raw.assign(**{OUT: value}).to_csv(path("train_reg.csv"), index=False)
    raw.iloc[:5].assign(**{OUT: reg.predict(scaled.iloc[:5])}).to_csv(path("test_reg.csv"), index=False)
    _dump(path("model.pkl"), clf)
    _dump(path("reg_model.pkl"), reg)
    _dump(path("scaler.pkl"), scaler)

    # broken files of every kind
    for ext in ("csv", "tsv", "txt", "xlsx", "xls", "parquet"):
        open(path("empty." + ext), "wb").close()
        with open(path("binary." + ext), "wb") as fh:
            fh.write(bytes(range(256)) * 8)
    with open(path("garbled.csv"), "w") as fh:
        fh.write('alpha,beta\n1,"2\n3,4,5,6\n')
    with open(path("garbled.txt"), "w") as fh:
        fh.write("nodelimiterhere\njustwords\n")
    csv_text = open(p["train.csv"]).read()
    for ext in ("xlsx", "xls", "parquet"):  # comma-separated text under another kind's name
        with open(path("mislabelled." + ext), "w") as fh:
            fh.write(csv_text)
    with open(p["train.xlsx"], "rb") as src, open(path("mislabelled.csv"), "wb") as dst:
        dst.write(src.read())  # a spreadsheet named as comma-separated text
    train.to_csv(path("commas.tsv"), index=False)  # comma-separated text named tab-separated

    # wrong pickles
    _dump(path("not_a_model.pkl"), {"model": "no"})
    _dump(path("other_features.pkl"),
          RandomForestClassifier(n_estimators=3, random_state=0).fit(rng.normal(size=(20, 5)), [0, 1] * 10))
    _dump(path("not_a_scaler.pkl"), [1.0, 2.0, 3.0])
    with open(p["model.pkl"], "rb") as fh:
        whole = fh.read()
    with open(path("truncated.pkl"), "wb") as fh:
        fh.write(whole[: len(whole) // 2])
    with open(path("text.pkl"), "w") as fh:
        fh.write("not a pickle at all")

    # bad cells and outcomes
    def variant(name, frame):
        frame.to_csv(path(name), index=False)

    variant("train_nan.csv", train.assign(beta=np.where(np.arange(40) % 4 == 0, np.nan, train["beta"])))
    variant("train_inf.csv", train.assign(beta=np.where(np.arange(40) % 4 == 0, np.inf, train["beta"])))
    variant("train_text.csv", train.assign(beta=train["beta"].astype(object).where(np.arange(40) % 4 != 0, "abc")))
    variant("test_nan.csv", test.assign(alpha=np.nan))
    # record 3 with an empty cell, record 2 with a text that reads as missing
    csv_lines = test.to_csv(index=False).splitlines()
    for name, line, column, cell in (("test_empty_cell.csv", 3, 1, ""), ("test_na_text.csv", 2, 2, "n/a")):
        cells = csv_lines[line].split(",")
        cells[column] = cell
        with open(path(name), "w") as fh:
            fh.write("\n".join(csv_lines[:line] + [",".join(cells)] + csv_lines[line + 1:]) + "\n")
    variant("test_inf.csv", test.assign(alpha=-np.inf))
    variant("test_text.csv", test.assign(alpha="abc"))
    variant("test_no_outcome.csv", test.drop(columns=[OUT]))
    variant("train_constant.csv", train.assign(**{OUT: 1}))
    variant("test_constant.csv", test.assign(**{OUT: 1}))
    variant("train_huge.csv", train.assign(alpha=train["alpha"] * 1e300))
    return p


def call(files, **changes):
    """The public call on the good files with some arguments changed; file arguments name files by key."""
    args = {"auth_token": None, "mode": "classification", "outcome": OUT, "train_file_path": "train.csv",
            "test_file_path": "test.csv", "model": "model.pkl", "options": {"scaler": "scaler.pkl"}}
    args.update(changes)
    for key in ("train_file_path", "test_file_path", "model"):
        if isinstance(args[key], str) and args[key] in files:
            args[key] = files[args[key]]
    options = args["options"]
    if isinstance(options, dict) and isinstance(options.get("scaler"), str) and options["scaler"] in files:
        args["options"] = dict(options, scaler=files[options["scaler"]])
    return qv_explain(**args)


def check(reply, message):
    assert type(reply) is dict, reply
    assert reply["message"] == message, reply
    if message == SUCCESS:
        assert list(reply) == ["success", "message", "explanations"] and reply["success"] is True
    else:
        assert list(reply) == ["success", "message"] and reply["success"] is False


def test_good_request_succeeds(files):
    reply = call(files)
    check(reply, SUCCESS)
    assert [a["record_number"] for a in reply["explanations"]] == [1]


@pytest.mark.parametrize("name, value, message", [
    ("auth_token", object(), SUCCESS),
    ("mode", None, BAD_MODE),
    ("mode", b"classification", BAD_MODE),
    ("mode", ["classification"], BAD_MODE),
    ("mode", "Classification", BAD_MODE),
    ("outcome", None, NO_OUTCOME),
    ("outcome", 7, NO_OUTCOME),
    ("outcome", [OUT], INTERNAL),  # an unhashable label cannot be looked up among the columns
    ("train_file_path", None, INTERNAL),
    ("train_file_path", 3.5, INTERNAL),
    ("train_file_path", b"train.csv", INTERNAL),
    ("test_file_path", None, INTERNAL),
    ("test_file_path", ["test.csv"], INTERNAL),
    ("model", None, FAILURE),
    ("model", 42, FAILURE),
    ("model", "no_such_model.pkl", FAILURE),
    ("options", None, NOT_DICT),
    ("options", [("record_number", 1)], NOT_DICT),
    ("options", "record_number=1", NOT_DICT),
    ("options", {"scaler": 12}, FAILURE),
    ("options", {"scaler": "no_such_scaler.pkl"}, FAILURE),
    ("options", {"scaler": "scaler.pkl", "records": 1}, "The parameter records is invalid"),
    ("options", {"scaler": "scaler.pkl", 5: 1}, "The parameter 5 is invalid"),
    ("options", {"scaler": "scaler.pkl", ("a", 1): 1}, INTERNAL),  # % takes a tuple key as its arguments
])
def test_wrong_parameter_types(files, name, value, message):
    check(call(files, **{name: value}), message)


@pytest.mark.parametrize("where", ["model", "scaler"])
def test_a_number_for_a_file_is_no_descriptor_of_the_host(files, host_descriptors, where):
    # the built-in open takes an int as a file descriptor, reads it and closes it with the file; here the
    # descriptor even holds a good pickle, so only refusing the number keeps the host's file
    fd = host_descriptors.open(files[where + ".pkl"])
    changes = {"model": fd} if where == "model" else {"options": {"scaler": fd}}
    check(call(files, **changes), FAILURE)
    host_descriptors.assert_untouched()


def test_int_outcome_does_not_match_a_label_that_reads_as_a_number(files, tmp_path):
    path = str(tmp_path / "numbered.csv")
    pd.read_csv(files["train.csv"]).rename(columns={OUT: "7"}).to_csv(path, index=False)
    # the cleaned labels are texts: the int 7 names no column, the text "7" does
    check(call(files, train_file_path=path, outcome=7), NO_OUTCOME)
    check(call(files, train_file_path=path, outcome="7", test_file_path="test_reg.csv"), FAILURE)


@pytest.mark.parametrize("records, message, numbers", [
    ("", SUCCESS, [1]),
    (None, SUCCESS, [1]),
    (0, SUCCESS, [1]),
    ([], SUCCESS, [1]),
    (" ", INTERNAL, None),
    ("  ,  ", INTERNAL, None),
    ("1 2", NEGATIVE, None),
    ("1 -2", NEGATIVE, None),
    ("1-", INTERNAL, None),
    ("-3", INTERNAL, None),
    ("3-1", FAILURE, None),  # no record at all: the engine has nothing to explain
    ("1.5", INTERNAL, None),
    ("0", NEGATIVE, None),
    ("6", TOO_MANY, None),
    ("2, 4 ", SUCCESS, [2, 4]),
    ("4-5,1-2", SUCCESS, [4, 5, 1, 2]),
    ("9" * 400, TOO_MANY, None),
    ("1-" + "9" * 400, TOO_MANY, None),  # a huge range is refused by the row count, never expanded
    ("%d-%d" % (10 ** 18, 10 ** 18 + 2), TOO_MANY, None),
    (-1, NEGATIVE, None),
    (2.0, NEGATIVE, None),
    (True, SUCCESS, [True]),
    ((1, 2), NEGATIVE, None),
    ({"1": 1}, NEGATIVE, None),
    (10 ** 30, TOO_MANY, None),
    ([1, "2-3"], INTERNAL, None),
    (["1", 2], SUCCESS, [1, 2]),
    ([1.9], SUCCESS, [1.9]),
    ([None], INTERNAL, None),
    ("\u0661,\u0663", SUCCESS, [1, 3]),  # Arabic-Indic digits are digits to int()
    ("\u00b2", INTERNAL, None),  # a superscript two is not
    ("\uff11-\uff12", SUCCESS, [1, 2]),  # full-width digits
    ("1\x00", INTERNAL, None),
])
def test_record_number_texts(files, records, message, numbers):
    reply = call(files, options={"scaler": "scaler.pkl", "record_number": records})
    check(reply, message)
    if numbers is not None:
        assert [a["record_number"] for a in reply["explanations"]] == [int(n) for n in numbers]


@pytest.mark.parametrize("train, test, message", [
    ("no_such_file.csv", "test.csv", INTERNAL),
    ("empty.csv", "test.csv", INTERNAL),
    ("empty.tsv", "test.csv", INTERNAL),
    ("empty.txt", "test.csv", INTERNAL),
    ("empty.xlsx", "test.csv", INTERNAL),
    ("empty.xls", "test.csv", INTERNAL),
    ("empty.parquet", "test.csv", INTERNAL),
    ("binary.csv", "test.csv", INTERNAL),
    ("binary.tsv", "test.csv", INTERNAL),
    ("binary.txt", "test.csv", INTERNAL),
    ("binary.xlsx", "test.csv", INTERNAL),
    ("binary.xls", "test.csv", INTERNAL),
    ("binary.parquet", "test.csv", INTERNAL),
    ("garbled.csv", "test.csv", INTERNAL),
    ("garbled.txt", "test.csv", INTERNAL),
    ("mislabelled.xlsx", "test.csv", INTERNAL),
    ("mislabelled.xls", "test.csv", INTERNAL),
    ("mislabelled.parquet", "test.csv", INTERNAL),
    ("mislabelled.csv", "test.csv", INTERNAL),
    ("commas.tsv", "test.csv", NO_OUTCOME),
    ("train.unknown", "test.csv", INTERNAL),
    ("train.tsv", "test.csv", SUCCESS),
    ("train.txt", "test.csv", SUCCESS),
    ("train.xlsx", "test.csv", SUCCESS),
    ("train.parquet", "test.csv", SUCCESS),
    ("train.csv", "no_such_file.csv", FAILURE),
    ("train.csv", "empty.csv", FAILURE),
    ("train.csv", "binary.parquet", FAILURE),
    ("train.csv", "garbled.csv", FAILURE),
    ("train.csv", "mislabelled.xlsx", FAILURE),
    ("train.csv", "train.xlsx", SUCCESS),
])
def test_bad_files(files, tmp_path, train, test, message):
    if train == "train.unknown":
        train = str(tmp_path / "train.unknown")
        with open(train, "w") as fh:
            fh.write(open(files["train.csv"]).read())
    check(call(files, train_file_path=train, test_file_path=test), message)


def test_unreadable_test_file_with_record_numbers(files):
    # the row count of a frame that was never read fails the call
    check(call(files, test_file_path="binary.parquet", options={"scaler": "scaler.pkl", "record_number": "1"}),
          INTERNAL)


@pytest.mark.parametrize("model, scaler, mode, train, test", [
    ("not_a_model.pkl", "scaler.pkl", "classification", "train.csv", "test.csv"),
    ("other_features.pkl", "scaler.pkl", "classification", "train.csv", "test.csv"),
    ("truncated.pkl", "scaler.pkl", "classification", "train.csv", "test.csv"),
    ("text.pkl", "scaler.pkl", "classification", "train.csv", "test.csv"),
    ("scaler.pkl", "scaler.pkl", "classification", "train.csv", "test.csv"),
    ("model.pkl", "not_a_scaler.pkl", "classification", "train.csv", "test.csv"),
    ("model.pkl", "truncated.pkl", "classification", "train.csv", "test.csv"),
    ("model.pkl", "model.pkl", "classification", "train.csv", "test.csv"),
    ("model.pkl", "scaler.pkl", "classification", "train.csv", "test_text.csv"),
    ("model.pkl", "scaler.pkl", "classification", "train.csv", "test_no_outcome.csv"),
    ("model.pkl", "scaler.pkl", "classification", "train_text.csv", "test.csv"),
])
def test_engine_failures(files, model, scaler, mode, train, test):
    check(call(files, model=model, mode=mode, train_file_path=train, test_file_path=test,
               options={"scaler": scaler, "record_number": "1,2"}), FAILURE)


@pytest.mark.parametrize("train, test, mode", [
    ("train_nan.csv", "test.csv", "classification"),
    ("train_inf.csv", "test.csv", "classification"),
    ("train_huge.csv", "test.csv", "classification"),
    ("train.csv", "test_inf.csv", "classification"),
    ("train_constant.csv", "test_constant.csv", "classification"),
    ("train_reg.csv", "test_reg.csv", "classification"),  # a regressor's values taken as class labels
    ("train.csv", "test.csv", "regression"),  # a classifier's labels taken as values
])
def test_odd_data_ends_in_a_reply(files, train, test, mode):
    """Data the engine may or may not explain: success with one answer per record, or the failure value."""
    model = "reg_model.pkl" if train == "train_reg.csv" else "model.pkl"
    reply = call(files, train_file_path=train, test_file_path=test, mode=mode, model=model,
                 options={"scaler": "scaler.pkl", "record_number": "1,2"})
    assert reply["message"] in (SUCCESS, FAILURE), reply
    check(reply, reply["message"])
    if reply["success"]:
        assert [a["record_number"] for a in reply["explanations"]] == [1, 2]


@pytest.mark.parametrize("test, records, cause", [
    ("test_nan.csv", "1,2", "record 1 has a missing value in the column 'alpha'"),
    ("test_empty_cell.csv", "3", "record 3 has a missing value in the column 'beta'"),
    ("test_empty_cell.csv", [1, 3], "record 3 has a missing value in the column 'beta'"),
    ("test_na_text.csv", "1-5", "record 2 has a missing value in the column 'gamma'"),
])
def test_missing_value_in_a_requested_record(files, capfd, test, records, cause):
    check(call(files, test_file_path=test, options={"scaler": "scaler.pkl", "record_number": records}), FAILURE)
    assert "ValueError: " + cause + "\n" in capfd.readouterr().err


@pytest.mark.parametrize("test, records", [("test_empty_cell.csv", "1-2,4-5"), ("test_na_text.csv", "1,3")])
def test_missing_value_in_a_record_not_requested(files, test, records):
    reply = call(files, test_file_path=test, options={"scaler": "scaler.pkl", "record_number": records})
    check(reply, SUCCESS)
    assert reply == call(files, options={"scaler": "scaler.pkl", "record_number": records})


@pytest.mark.parametrize("which, name, has", [
    ("train", "train.dat", "has the extension '.dat'"),
    ("train", "train", "has no extension"),
    ("test", "test.data", "has the extension '.data'"),
])
def test_data_file_of_no_known_type(files, tmp_path, capfd, which, name, has):
    path = str(tmp_path / name)
    with open(path, "w") as fh:
        fh.write(open(files[which + ".csv"]).read())
    check(call(files, **{which + "_file_path": path}), INTERNAL)
    err = capfd.readouterr().err
    assert "ValueError: data file %r %s: the types read are csv, tsv, txt, xlsx, xls and parquet\n" % (path, has) in err
    assert "UnboundLocalError" not in err
