"""Text data files as tools leave them: UTF-32 with its byte order mark, UTF-16 without one, classic Mac line ends,
workbooks and parquet files renamed to a text extension, a spreadsheet's rows of delimiters alone at the end of a
file; and the causes of a value beyond float32 in a training column, of a training file of a header only, and of a
';' file named .csv whose first row quotes a ';'. The reply, and the cause on standard error; the same rows written
plainly answer as pandas' files do. The frames and the model of test_spreadsheet_files."""
import codecs
import io

import numpy as np
import pandas as pd
import pytest

from replies import BEYOND, FAILURE, INTERNAL, NO_OUTCOME, SUCCESS
from test_spreadsheet_files import call, data, files, sheet  # noqa: F401 (data: the frame fixture)

pytestmark = [pytest.mark.filterwarnings("ignore"), pytest.mark.usefixtures("narrow")]


def xlsx(frame):
    written = io.BytesIO()
    frame.to_excel(written, index=False)
    return written.getvalue()


def xls(frame):
    """The first bytes of an .xls workbook (its compound file's signature), then bytes that are not text."""
    return b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1" + bytes(range(256)) * 8


def parquet_of_tabs(frame):
    """A parquet file whose bytes hold tabs (a column of 9s, written plainly) and no line end, as the first line of
    a tab-separated file would."""
    written = io.BytesIO()
    pd.DataFrame({"tabs": np.full(40, 9, dtype="int8")}).to_parquet(written, index=False, compression=None,
                                                                      use_dictionary=False)
    return written.getvalue()


def parquet(frame):
    written = io.BytesIO()
    frame.to_parquet(written, index=False)
    return written.getvalue()


def with_delimiter_rows(text, sep, rows=3, width=4):
    """`text` with `rows` lines of `width` - 1 delimiters alone at its end, as a spreadsheet writes the rows of its
    used range whose cells were cleared."""
    return text + (sep * (width - 1) + "\r\n") * rows


def cp1252_ending_lines_with(ending):
    """cp1252 text whose lines end with `ending` (CR alone in Excel 2011's "CSV"), 'é' on its line 9."""
    def write(frame):
        frame = pd.concat([frame] * 8).iloc[:40]
        notes = ["ok"] * len(frame)
        notes[7] = "café"
        return frame.assign(notes=notes).to_csv(index=False, lineterminator=ending).encode("cp1252")
    return write


def cell_in_x3(value, row=6):
    """The frame as comma-separated text with `value` in the column x3 of its row at `row`, counted from 0."""
    def write(frame):
        edited = frame.astype({"x3": object})
        edited.loc[edited.index[row], "x3"] = value
        return edited.to_csv(index=False)
    return write


def semicolons_quoting_one(frame):
    """A ';' file whose first data row holds a quoted text cell with a ';' in it."""
    notes = ["plain"] * len(frame)
    notes[0] = "a;b"
    return frame.assign(notes=notes).to_csv(index=False, sep=";")


# the same rows in other forms: (extension, writer of a frame's bytes)
SAME_ROWS = {
    "utf-32, as pandas' to_csv(encoding='utf-32') writes it": ("csv", lambda f: f.to_csv(index=False).encode("utf-32")),
    "utf-32 big-endian with its mark": (
        "txt", lambda f: codecs.BOM_UTF32_BE + f.to_csv(index=False, sep=";").encode("utf-32-be")),
    "utf-16le without a mark, as R's write.csv writes it": (
        "csv", lambda f: f.to_csv(index=False).encode("utf-16-le")),
    "utf-16be without a mark": ("tsv", lambda f: f.to_csv(index=False, sep="\t").encode("utf-16-be")),
    "utf-16le without a mark, a .txt": ("txt", lambda f: f.to_csv(index=False, sep="\t").encode("utf-16-le")),
    "rows of ';' at the end": ("txt", lambda f: with_delimiter_rows(sheet(f, decimal="."), ";").encode()),
    "rows of ',' at the end": ("csv", lambda f: with_delimiter_rows(f.to_csv(index=False), ",").encode()),
    "rows of tabs at the end, blank lines among them": (
        "tsv", lambda f: with_delimiter_rows(f.to_csv(index=False, sep="\t") + "\n", "\t").encode() + b"\n\t\t\n"),
    "rows of ',' at the end, more than the first chunk read back": (
        "csv", lambda f: with_delimiter_rows(f.to_csv(index=False), ",", rows=3000).encode()),
    "rows of ';' at the end, in utf-16 with its mark": (
        "txt", lambda f: with_delimiter_rows(sheet(f, decimal="."), ";").encode("utf-16")),
}


@pytest.mark.parametrize("extension, write", list(SAME_ROWS.values()), ids=list(SAME_ROWS))
def test_the_same_rows_in_another_form_answer_as_pandas_files(tmp_path, data, extension, write):
    (tmp_path / "plain").mkdir()
    plain = call(*files(tmp_path / "plain", data)[:3], records="1-3")
    assert plain["message"] == SUCCESS
    train, test, model, test_frame = files(tmp_path, data)
    written = []
    for name, frame in (("train", data), ("test", test_frame)):
        path = tmp_path / ("%s written.%s" % (name, extension))
        path.write_bytes(write(frame))
        written.append(str(path))
    assert call(*written, model, records="1-3") == plain


@pytest.mark.parametrize("name", ["PAR1", "PAR1_umol"])
@pytest.mark.parametrize("extension, sep", [("csv", ","), ("txt", ";"), ("tsv", "\t")])
def test_a_text_file_that_begins_as_a_parquet_file_does_is_read_as_text(tmp_path, data, name, extension, sep):
    # a parquet file begins and ends with "PAR1"; a text file whose first column is named so only begins with it
    train, test, model, test_frame = files(tmp_path, data)
    plain = call(train, test, model, records="1-3")
    assert plain["message"] == SUCCESS
    paths = []
    for role, frame in (("train", data), ("test", test_frame)):
        path = tmp_path / ("%s named.%s" % (role, extension))
        path.write_text(frame.rename(columns={"x1": name}).to_csv(index=False, sep=sep), encoding="utf-8")
        paths.append(str(path))
    renamed = call(*paths, model, records="1-3")
    for answer, alone in zip(renamed["explanations"], plain["explanations"]):
        assert answer == dict(alone, explanation=alone["explanation"].replace(" x1 is", " %s is" % name),
                              local_importance={name if k == "x1" else k: v
                                                for k, v in alone["local_importance"].items()})


NOT_TEXT = ("is not text but {what} (it begins with {mark}): give it its own extension, {extension}, whose reader "
            "reads it")
XLSX = NOT_TEXT.format(what="a zip archive, as an .xlsx workbook is", mark="b'PK\\x03\\x04'", extension=".xlsx")
XLS = NOT_TEXT.format(what="an .xls workbook", mark="b'\\xd0\\xcf\\x11\\xe0\\xa1\\xb1\\x1a\\xe1'", extension=".xls")
PARQUET = NOT_TEXT.format(what="a parquet file", mark="b'PAR1'", extension=".parquet")
CLAIMS = ["!UTF-8 text", "!is written with"]  # no encoding or delimiter claimed of bytes that are not text
FLOAT32 = ", beyond the range of float32 (at most about 3.4e+38): the explanation trees work in float32"
SIXTY_DIGITS = "-" + "9" * 60
# the value as the installed pandas reads it in a column of decimals: pandas before 3 reads these digits as
# -1.0000000000000001e+60
SIXTY_DIGITS_READ = repr(float(pd.read_csv(io.StringIO("x\n1.5\n" + SIXTY_DIGITS + "\n"))["x"].iloc[1]))

# (the file written, which file it is, its extension, the records asked) -> the reply, and the texts its cause must
# hold ("!" before a text: must not hold); {path} stands for repr() of the written file's path
CASES = {
    "an xlsx workbook as the training .csv": (
        xlsx, "train", "csv", "1", INTERNAL, ["ValueError: the training file {path} " + XLSX] + CLAIMS),
    "an xlsx workbook as the test .txt": (xlsx, "test", "txt", "1", INTERNAL, ["the test file {path} " + XLSX]),
    "an xls workbook as the test .tsv": (xls, "test", "tsv", "1", INTERNAL, ["the test file {path} " + XLS] + CLAIMS),
    "an xls workbook as the test .csv, the default record": (
        xls, "test", "csv", None, FAILURE, ["the test file {path} " + XLS]),
    # the reply of a parquet file that its reader cannot read as text, not that of a file written with tabs
    "a parquet file holding tabs as the training .csv": (
        parquet_of_tabs, "train", "csv", "1", INTERNAL, ["the training file {path} " + PARQUET] + CLAIMS),
    "a parquet file as the training .txt": (
        parquet, "train", "txt", "1", INTERNAL, ["the training file {path} " + PARQUET]),
    "cp1252 with CR line ends, its byte on line 9": (
        cp1252_ending_lines_with("\r"), "train", "csv", "1", INTERNAL,
        ["the training file {path} is not UTF-8 text: its line 9 holds the byte 0xe9"]),
    "cp1252 with CR LF line ends, its byte on line 9": (
        cp1252_ending_lines_with("\r\n"), "test", "csv", "1", INTERNAL,
        ["the test file {path} is not UTF-8 text: its line 9 holds the byte 0xe9"]),
    # a test file's record numbers count the rows before its rows of delimiters
    "rows of ',' at the end of the test file, a record past its rows": (
        lambda f: with_delimiter_rows(f.to_csv(index=False), ",").encode(), "test", "csv", "6", BEYOND,
        ["'record_number' names the record 6, beyond the rows of the test file {path}, which has 5 rows"]),
    # a row of delimiters before the last row holds missing values, as ever
    "a row of ',' amid the training rows": (
        lambda f: (lambda t: "".join(t[:21]) + ",,,\n" + "".join(t[21:]))(
            f.to_csv(index=False).splitlines(keepends=True)).encode(), "train", "csv", "1", FAILURE,
        ["the training data column 'x1' has a missing value (row 21)"]),
    "a training value of 1e39": (
        lambda f: cell_in_x3("1e39")(f).encode(), "train", "csv", "1", FAILURE,
        ["ValueError: the training data column 'x3' has the value 1e+39 (row 7)" + FLOAT32]),
    "a training value of 60 digits": (
        lambda f: cell_in_x3(SIXTY_DIGITS, row=2)(f).encode(), "train", "csv", "1", FAILURE,
        ["ValueError: the training data column 'x3' has the value %s (row 3)" % SIXTY_DIGITS_READ + FLOAT32]),
    "a training header only, ending with ';;', as an empty sheet": (
        lambda f: b"x1;x2;x3;target;;\r\n", "train", "txt", "1", FAILURE,
        ["ValueError: the training file {path} holds a header and no rows", "!Unnamed: 4"]),
    "a training header with rows of ';' alone": (
        lambda f: b"x1;x2;x3;target;;\r\n" + b";;;;;\r\n" * 4, "train", "txt", "1", FAILURE,
        ["ValueError: the training file {path} holds a header and no rows", "!Unnamed: 4"]),
    "a training .csv of ';' whose first row quotes a ';'": (
        lambda f: semicolons_quoting_one(f).encode(), "train", "csv", "1", NO_OUTCOME,
        ["ValueError: the training file {path} is written with ';': its first line holds 5 fields split at ';'"]),
}


@pytest.mark.parametrize("write, where, extension, records, reply, causes", list(CASES.values()), ids=list(CASES))
def test_a_file_as_a_tool_leaves_it(tmp_path, data, capfd, write, where, extension, records, reply, causes):
    train, test, model, test_frame = files(tmp_path, data)
    path = tmp_path / ("written." + extension)
    path.write_bytes(write(data if where == "train" else test_frame))
    paths = {"train": train, "test": test, where: str(path)}
    assert call(paths["train"], paths["test"], model, records=records)["message"] == reply
    err = capfd.readouterr().err
    for cause in causes:
        text = cause.lstrip("!").format(path=repr(str(path)))
        assert (text in err) is not cause.startswith("!"), err[-3000:]


@pytest.mark.parametrize("written, reply", [
    ({"train", "test"}, SUCCESS),
    ({"train"}, SUCCESS),
    ({"test"}, SUCCESS),
    # the other file names the column otherwise: the cause says what numpy wrote
    ({"train", "other names"}, FAILURE),
])
def test_a_header_that_numpy_savetxt_writes_after_its_comment_mark(tmp_path, data, capfd, written, reply):
    # np.savetxt(..., header=...) writes "# x1,x2,x3,target"; the model knows the names x1, x2 and x3
    from sklearn.ensemble import RandomForestClassifier
    from snapshot_support import dump

    features = ["x1", "x2", "x3"]
    model = RandomForestClassifier(n_estimators=5, random_state=0).fit(data[features], data["target"])
    test_frame = data.iloc[:5].assign(target=model.predict(data[features].iloc[:5]))
    paths = []
    for role, frame in (("train", data), ("test", test_frame)):
        path = tmp_path / ("%s.csv" % role)
        if role in written:
            np.savetxt(path, frame.to_numpy(), delimiter=",", header=",".join(frame.columns))
        else:
            frame.rename(columns={"x1": "x_1"} if "other names" in written else {}).to_csv(path, index=False)
        paths.append(str(path))
    answer = call(*paths, dump(tmp_path / "model.pkl", model), records="1-3")
    err = capfd.readouterr().err
    assert answer["message"] == reply
    if reply == SUCCESS:
        assert [a["local_importance"].keys() <= set(features) for a in answer["explanations"]] == [True] * 3
        return
    assert ("ValueError: the test file %r lacks the training column '# x1': it must hold every feature column of the "
            "training data, and the outcome column. The first header cell of the training file %r, '# x1', begins "
            "with '# ', as numpy's savetxt writes a header after its comments='# ': write the file with "
            "np.savetxt(..., header=..., comments=''), or name the column so in the other file\n"
            % (paths[1], paths[0])) in err, err[-2000:]
