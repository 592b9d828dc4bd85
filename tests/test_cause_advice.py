"""The advice of a cause, followed literally, leads to an answer with the record's own values: test files written
from a frame read back with its index, lines that end with several delimiters, and test cells written alike. A
training file written with its index (a feature the model is fitted on), 40 rows, 5-tree forests, the narrowed
search."""
import numpy as np
import pandas as pd
import pytest
from sklearn.ensemble import RandomForestClassifier

from clause_support import false_clauses
from quarvo_xai import qv_explain, quarvo
from replies import FAILURE
from snapshot_support import dump

pytestmark = [pytest.mark.filterwarnings("ignore"), pytest.mark.usefixtures("narrow")]

OUT = "target"


@pytest.fixture(scope="module")
def split():
    """A frame of 120 rows whose index the training rows (0-79) and the test rows (80-84) keep."""
    rs = np.random.RandomState(5)
    frame = pd.DataFrame(rs.normal(size=(120, 3)), columns=["x1", "x2", "x3"])
    return frame.assign(**{OUT: (frame.x1 + frame.x2 > 0).astype(int)})


def request(folder, split, write_test):
    """The training rows written with their index, the model fitted on them as read (the index a feature), and the
    test rows with the model's predictions, read back from a file written with their index (the old index in
    "Unnamed: 0"), written by `write_test(frame, path)`. Returns the reply, the test data handed to the engine, and
    the records as the training file's columns must read them."""
    train_path, test_path = folder / "train.csv", folder / "test.csv"
    split.iloc[:80].to_csv(train_path)
    features = pd.read_csv(train_path).drop(columns=[OUT])
    model = RandomForestClassifier(n_estimators=5, random_state=0).fit(features, split[OUT].iloc[:80])
    records = split.iloc[80:85].drop(columns=[OUT]).reset_index().set_axis(list(features.columns), axis=1)
    records[OUT] = model.predict(records)
    records.set_index("Unnamed: 0").rename_axis(None).to_csv(folder / "written.csv")
    write_test(pd.read_csv(folder / "written.csv"), test_path)
    handed = {}
    engine = quarvo.call_explainable_ai

    def spy(train_data, outcome, test_data, *args):
        handed["test"] = test_data
        return engine(train_data, outcome, test_data, *args)

    quarvo.call_explainable_ai = spy
    try:
        reply = qv_explain(None, "classification", OUT, str(train_path), str(test_path),
                           dump(folder / "model.pkl", model), {"record_number": "1-3"})
    finally:
        quarvo.call_explainable_ai = engine
    return reply, handed.get("test"), records


def as_index(frame):
    """The frame with its column "Unnamed: 0" as its index, as the training file's is."""
    return frame.set_index("Unnamed: 0").rename_axis(None)


def header_cell_emptied(frame, path):
    """The frame written with index=False, then its first header cell written as the training file's, empty."""
    frame.to_csv(path, index=False)
    lines = path.read_text().split("\n", 1)
    path.write_text("," + lines[0].split(",", 1)[1] + "\n" + lines[1])


# (the test file as written, the texts its cause holds, the test file written as the cause advises)
ADVICE = {
    "a new index in front of the old one": (
        lambda frame, path: frame.to_csv(path),
        ["The column 'Unnamed: 0' is written as pandas names the training file's nameless column at position 0, an "
         "index", "Write the test file with that column as its index, under an empty header cell as in the training "
         "file (to_csv of df.set_index('Unnamed: 0').rename_axis(None)); the model needs no new fit\n"],
        lambda frame, path: as_index(frame).to_csv(path)),
    "the old index under a header cell written 'Unnamed: 0'": (
        lambda frame, path: frame.to_csv(path, index=False),
        ["The test file's cell 'Unnamed: 0' at position 0 is written otherwise than the training file's cell '' at "
         "position 0: write it as the training file does", "!write the training file with index=False"],
        header_cell_emptied),
    # the test file repeats a training column's cell: one of them is the training column's, which the model's
    # predictions show, wherever the other stands
    "a training column's cell written twice": (
        lambda frame, path: as_index(frame).assign(extra=frame.x3.to_numpy() * 10).rename(
            columns={"extra": "x1"}).to_csv(path),
        ["has the columns 'x1' and 'x1', which share the name 'x1'. Keep the column at position 1 (counted from 0), "
         "with whose values the model's predictions equal the outcome column (with the others' they do not), under "
         "that name in the test file, as the training file does, and rename or drop the others; the model needs no "
         "new fit\n",
         "!once cleaned"],
        lambda frame, path: as_index(frame).to_csv(path)),
    "the same, the other column written first": (
        lambda frame, path: as_index(frame).pipe(lambda f: f.insert(0, "x1 ", frame.x3.to_numpy() * 10) or f).to_csv(
            path),
        ["has the columns 'x1 ' and 'x1', which share the name 'x1' once cleaned",
         "Keep the column at position 2 (counted from 0), "],
        lambda frame, path: as_index(frame).to_csv(path)),
}


@pytest.mark.parametrize("written, causes, advised", list(ADVICE.values()), ids=list(ADVICE))
def test_a_cause_followed_literally_answers_with_the_records_own_values(tmp_path, split, capfd, written, causes,
                                                                       advised):
    reply, handed, records = request(tmp_path, split, written)
    assert reply["message"] == FAILURE and handed is None
    err = capfd.readouterr().err
    for cause in causes:
        assert (cause.lstrip("!") in err) is not cause.startswith("!"), err[-3000:]
    reply, handed, records = request(tmp_path, split, advised)
    assert reply["success"] is True, reply
    assert handed["Unnamed: 0"].tolist() == [80, 81, 82, 83, 84]
    pd.testing.assert_frame_equal(handed[records.columns], records, check_dtype=False)
    for answer, (_, record) in zip(reply["explanations"], records.iterrows()):
        assert answer["prediction"] == str(int(record[OUT])).encode()
        assert false_clauses(answer["explanation"], record) == []


@pytest.mark.parametrize("delimiters", [1, 2, 3])
def test_test_lines_ending_with_several_delimiters_answer_as_without_them(tmp_path, split, delimiters):
    # beside a training file with an index and another column order: every empty last column is left out
    def reordered(frame, path, ends=""):
        frame = as_index(frame[["Unnamed: 0", "x3", OUT, "x1", "x2"]])
        path.write_text("".join(line + ends + "\n" for line in frame.to_csv().splitlines()))

    plain = request(tmp_path, split, reordered)
    assert plain[0]["success"] is True, plain[0]
    ending = request(tmp_path, split, lambda frame, path: reordered(frame, path, "," * delimiters))
    assert ending[0] == plain[0]
    pd.testing.assert_frame_equal(ending[1], plain[1])


def test_a_workbooks_logical_cells_are_named_as_written(tmp_path, capfd):
    # a header cell FALSE, which the reader names False, written twice in the test workbook: kept once, it answers
    rs = np.random.RandomState(0)
    frame = pd.DataFrame(rs.normal(size=(40, 3)), columns=["x1", False, "x3"])
    frame[OUT] = (frame.x1 > 0).astype(int)
    model = RandomForestClassifier(n_estimators=5, random_state=0).fit(frame[["x1", False, "x3"]].to_numpy(), frame[OUT])
    frame.to_excel(tmp_path / "train.xlsx", index=False)
    test = frame.iloc[:5].assign(**{OUT: model.predict(frame[["x1", False, "x3"]].iloc[:5].to_numpy())})
    call = lambda: qv_explain(None, "classification", OUT, str(tmp_path / "train.xlsx"), str(tmp_path / "test.xlsx"),
                              dump(tmp_path / "model.pkl", model), {"record_number": "1-2"})
    test.assign(extra=9.0).set_axis(["x1", False, "x3", OUT, False], axis=1).to_excel(tmp_path / "test.xlsx",
                                                                                     index=False)
    assert call()["message"] == FAILURE
    err = capfd.readouterr().err
    assert ("has the columns 'FALSE' and 'FALSE', which share the name 'False'. Keep the column at position 1 (counted "
            "from 0), whose values lie within those of the training column, from ") in err, err[-2000:]
    assert "once cleaned" not in err
    test.to_excel(tmp_path / "test.xlsx", index=False)
    reply = call()
    assert reply["success"] is True, reply
    records = test.rename(columns={False: "False"})
    for answer, (_, record) in zip(reply["explanations"], records.iterrows()):
        assert false_clauses(answer["explanation"], record) == []
