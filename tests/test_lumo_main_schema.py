"""Headerless tab-separated data read with a schema file, and indicator columns of categorical columns."""

import pandas as pd
import pytest

from quarvo_xai import lumo_main


def write(path, text):
    # bytes, so that the line endings stay as written
    path.write_bytes(text.encode())
    return str(path)


@pytest.fixture
def files(tmp_path):
    return {
        "schema_crlf": write(tmp_path / "schema_crlf.txt", "a\r\nb\r\nlabel\r\n"),
        "schema_y": write(tmp_path / "schema_y.txt", "x\ny\n"),
        "schema_odd": write(tmp_path / "schema_odd.txt", " \n\t\nz\n"),
        "clf": write(tmp_path / "clf.tsv", "1.5\tu\t1\n2.5\tv\t0\n"),
        "clf_gap": write(tmp_path / "clf_gap.tsv", "1.5\tu\t1\n2.5\tv\t\n3.5\tw\t0\n"),
        "reg": write(tmp_path / "reg.tsv", "1\t0.123456\n2\t2.5\n"),
        "reg_text": write(tmp_path / "reg_text.tsv", "1\t0.123456\n2\tabc\n"),
        "odd": write(tmp_path / "odd.tsv", "1\t2\t3\n"),
    }


def cells(series):
    return [(type(v).__name__, v) for v in series.tolist()]


@pytest.mark.parametrize("data, schema, outcome, is_clf, columns, expected", [
    # CRLF schema: names without the carriage return; the first line is a record; labels become texts
    ("clf", "schema_crlf", "label", True, ["a", "b", "label"], [("str", "1"), ("str", "0")]),
    # an empty field makes the column float: texts of floats and the text "nan"
    ("clf_gap", "schema_crlf", "label", True, ["a", "b", "label"],
     [("str", "1.0"), ("str", "nan"), ("str", "0.0")]),
    ("clf", "schema_crlf", "label", 1, ["a", "b", "label"], [("str", "1"), ("str", "0")]),
    ("clf", "schema_crlf", "label", "yes", ["a", "b", "label"], [("str", "1"), ("str", "0")]),
    # numeric by default, rounded to 4 places
    ("clf", "schema_crlf", "label", False, ["a", "b", "label"], [("int", 1), ("int", 0)]),
    ("reg", "schema_y", "y", False, ["x", "y"], [("float", 0.1235), ("float", 2.5)]),
    # a value that does not convert leaves the column as read
    ("reg_text", "schema_y", "y", False, ["x", "y"], [("str", "0.123456"), ("str", "abc")]),
    # blanks and tabs stay in the names
    ("odd", "schema_odd", "z", False, [" ", "\t", "z"], [("int", 3)]),
])
def test_get_df_from_files(files, data, schema, outcome, is_clf, columns, expected):
    df = lumo_main.get_df_from_files(files[data], files[schema], outcome, is_clf)
    assert list(df.columns) == columns
    assert cells(df[outcome]) == expected
    # the first line of the data file is a record
    assert df.iloc[0, 0] == (1.5 if data.startswith("clf") else 1)


def test_get_df_from_files_outcome_not_in_schema(files):
    df = lumo_main.get_df_from_files(files["reg"], files["schema_y"], "nope", True)
    assert list(df.columns) == ["x", "y"]
    assert cells(df["y"]) == [("float", 0.123456), ("float", 2.5)]


@pytest.mark.parametrize("which", ["data", "schema"])
def test_get_df_from_files_missing_file(files, tmp_path, which):
    paths = {"data": files["reg"], "schema": files["schema_y"]}
    paths[which] = str(tmp_path / "absent.txt")
    with pytest.raises(FileNotFoundError):
        lumo_main.get_df_from_files(paths["data"], paths["schema"], "y")


@pytest.mark.parametrize("which", ["data", "schema"])
def test_get_df_from_files_takes_no_descriptor_for_a_path(files, host_descriptors, which):
    paths = {"data": files["reg"], "schema": files["schema_y"]}
    paths[which] = host_descriptors.open(paths[which])
    with pytest.raises(TypeError, match="expected str, bytes or os.PathLike object, not int"):
        lumo_main.get_df_from_files(paths["data"], paths["schema"], "y")
    host_descriptors.assert_untouched()


@pytest.fixture
def frame():
    return pd.DataFrame({"c": ["a", "b", None, "a"], "n": [1.0, 2.0, 1.0, 3.0], "k": [1, 2, 2, 1],
                         "z": [0.5, 0.6, 0.7, 0.8]})


@pytest.mark.parametrize("cat_cols, columns, indicators", [
    # a missing value gets no indicator column
    (["c"], ["n", "k", "z", "c_a", "c_b"], {"c_a": [1, 0, 0, 1], "c_b": [0, 1, 0, 0]}),
    # numeric categories keep their own labels: 1.0 stays a float label
    (["n", "k"], ["c", "z", "n_1.0", "n_2.0", "n_3.0", "k_1", "k_2"],
     {"n_1.0": [1, 0, 1, 0], "k_2": [0, 1, 1, 0]}),
    ([], ["c", "n", "k", "z"], {}),
])
def test_create_dummy_train_features(frame, cat_cols, columns, indicators):
    before = frame.copy()
    out = lumo_main.create_dummy_train_features(frame, cat_cols)
    assert list(out.columns) == columns
    for name, values in indicators.items():
        assert out[name].astype(int).tolist() == values
    assert out["z"].tolist() == [0.5, 0.6, 0.7, 0.8]
    pd.testing.assert_frame_equal(frame, before)
    if not cat_cols:
        pd.testing.assert_frame_equal(out, frame)


@pytest.mark.parametrize("rows", [slice(None), slice(0, 0)])
def test_create_dummy_train_features_missing_column(frame, rows):
    with pytest.raises(KeyError):
        lumo_main.create_dummy_train_features(frame.iloc[rows], ["c", "nope"])
