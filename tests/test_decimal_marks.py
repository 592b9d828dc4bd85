"""The decimal mark of a text file, judged from what both files show: three-decimal numbers beside whole ones as R's
write.table, Excel (en-US) and Google Sheets text exports and pandas with float_format="%g" write them, read as
decimals where a file shows a decimal point, refused where it shows '.' grouping thousands or where nothing shows
either; a test column of grouped thousands beside a training column of whole numbers; other locales' thousands marks,
percentages and accounting negatives; and a first line "sep=;" that names the delimiter. Small frames (40 training
rows, 5-tree forests) and the narrowed search."""
import numpy as np
import pandas as pd
import pytest
from sklearn.ensemble import RandomForestClassifier
from sklearn.linear_model import LogisticRegression
from sklearn.preprocessing import StandardScaler

from clause_support import false_clauses
from quarvo_xai import qv_explain
from replies import FAILURE, SUCCESS
from snapshot_support import dump

pytestmark = [pytest.mark.filterwarnings("ignore"), pytest.mark.usefixtures("narrow")]

OUT = "target"


@pytest.fixture(scope="module")
def data():
    """Training rows whose w holds odd eighths or whole numbers (2.375, 4, 3.125: three decimals, or none), x two
    decimals (11.43)."""
    rs = np.random.RandomState(3)
    w = rs.randint(1, 8, size=40) + rs.choice([0, 0.125, 0.375, 0.625, 0.875], size=40)
    x = (rs.normal(size=40) * 5 + 15).round(2)
    y = ((w > 4) ^ (x > 15)).astype(int)
    return pd.DataFrame({"w": w, "x": x, OUT: y})


def r_number(value):
    """A number as R writes it: 15 significant digits, a whole double without a decimal part, NA for missing."""
    if isinstance(value, str):
        return value
    if isinstance(value, float) and np.isnan(value):
        return "NA"
    return "%.15g" % value


def written(frame, sep="\t", number=r_number, quote=False, row_names=False, first=""):
    """The text of `frame` with `sep` between the fields and `number` writing each value: R's write.table (quotes
    around the header and the row names, a row name in front of each row and none in the header), Excel's and Google
    Sheets' text exports; `first` a line before the header."""
    text = (lambda v: '"%s"' % v) if quote else str
    lines = ([first] if first else []) + [sep.join(text(c) for c in frame.columns)]
    for i, row in enumerate(frame.itertuples(index=False)):
        lines.append(sep.join(([text(i + 1)] if row_names else []) + [number(v) for v in row]))
    return "\n".join(lines) + "\n"


def general(value):
    """A number as a spreadsheet's General format shows it."""
    if isinstance(value, str):
        return value
    return ("%.10g" % value) if not float(value).is_integer() else str(int(value))


WRITERS = {
    "write.table, tabs": (lambda f: written(f), "tsv"),
    "write.table, defaults": (lambda f: written(f, quote=True, row_names=True), "tsv"),
    "write.table, ';' dec='.'": (lambda f: written(f, sep=";"), "txt"),
    "write.table, '|'": (lambda f: written(f, sep="|"), "txt"),
    "excel en-US text": (lambda f: written(f, number=general).replace("\n", "\r\n"), "txt"),
    "google sheets tsv": (lambda f: written(f, number=general), "tsv"),
    "pandas %g": (lambda f: f.to_csv(sep="\t", index=False, float_format="%g"), "tsv"),
    # the remedies
    "pandas": (lambda f: f.to_csv(index=False), "csv"),
    "pandas, tabs": (lambda f: f.to_csv(sep="\t", index=False), "tsv"),
    "sprintf %.3f": (lambda f: written(f, number=lambda v: "%.3f" % v if isinstance(v, float) else str(v)), "tsv"),
}


def whole_x(frame):
    """x as whole numbers: nothing in the file shows its '.'."""
    return frame.assign(x=frame.x.round(0).astype(int))


def comma_x(frame):
    """x with decimal commas, as a spreadsheet writes them where '.' groups thousands."""
    return frame.assign(x=[("%.2f" % v).replace(".", ",") for v in frame.x])


def with_na(frame):
    """The last record's w missing: it is not asked for."""
    return frame.assign(w=list(frame.w[:-1]) + [np.nan])


def negative(frame):
    return frame.assign(w=-frame.w)


# The models: a forest, whose split values show the numbers it was fitted on, and a linear model without a scaler,
# which shows nothing of the training file's numbers.
MODELS = {"forest": lambda: RandomForestClassifier(n_estimators=5, random_state=0),
          "linear": lambda: LogisticRegression(max_iter=1000)}


def files(folder, data, train, test, edit_train=None, edit_test=None, model="forest"):
    """The training file and the test file (the first 5 rows, with the model's predictions), each written as its
    writer writes it; the model; and the test frame."""
    train_frame = edit_train(data) if edit_train else data
    # a model of the values as numbers, where an edit writes them as text
    numbers = train_frame if edit_train is not comma_x else data
    model = MODELS[model]().fit(numbers[["w", "x"]], numbers[OUT])
    test_frame = train_frame.iloc[:5].assign(**{OUT: model.predict(numbers[["w", "x"]].iloc[:5])})
    test_frame = edit_test(test_frame) if edit_test else test_frame
    paths = []
    for role, kind, frame in (("train", train, train_frame), ("test", test, test_frame)):
        writer, extension = WRITERS[kind]
        path = folder / ("%s.%s" % (role, extension))
        path.write_bytes(writer(frame).encode("utf-8"))
        paths.append(str(path))
    return paths[0], paths[1], dump(folder / "model.pkl", model), test_frame


def call(train, test, model, records="1-5"):
    return qv_explain(auth_token=None, mode="classification", outcome=OUT, train_file_path=train,
                      test_file_path=test, model=model, options={"record_number": records})


def answers_with_its_values(reply, test_frame):
    assert reply["message"] == SUCCESS, reply
    for answer, (_, record) in zip(reply["explanations"], test_frame.iterrows()):
        assert false_clauses(answer["explanation"], record) == []


def answered(reply, err, expected, test_frame):
    """Whether `reply`, `expected` (SUCCESS or FAILURE), is an answer: then with the test file's own values, and no
    cause on standard error names thousands."""
    if expected == SUCCESS:
        answers_with_its_values(reply, test_frame)
        assert "thousands" not in err
        return True
    assert reply["message"] == FAILURE
    return False


UNDECIDABLE = ("has the column 'w', whose numbers hold a '.' only before three digits ({cell}) beside whole numbers "
               "written without one ({whole}): {cell} is {value} where the '.' is a decimal point, or {thousands} where "
               "it groups thousands, as a spreadsheet writes 1698 as '1.698'. Neither file shows which")
REMEDIES = ("If {cell} is {value}, write every number of the column with a decimal part ('4.0' or '4.000': pandas' "
            "default, sprintf(\"%.3f\", x) in R), or write the file with commas as a .csv (to_csv(index=False) in "
            "pandas, write.csv(..., row.names=FALSE) in R); if it is {thousands}, write the numbers without thousands "
            "separators (a number format without them in the spreadsheet)")


@pytest.mark.parametrize("writer", ["write.table, tabs", "write.table, defaults", "write.table, ';' dec='.'",
                                    "write.table, '|'", "excel en-US text", "google sheets tsv", "pandas %g"])
@pytest.mark.parametrize("evidence, edit, edit_test, other, model, reply", [
    # x's two decimals show the '.' a decimal point, in both files
    ("in the same file", None, None, None, "forest", SUCCESS),
    ("in the same file, with NA", None, with_na, None, "forest", SUCCESS),
    ("in the same file, negative values", negative, None, None, "forest", SUCCESS),
    # the training file is split at commas: its w, which holds values that are not whole, decides the test file's
    ("in the other file", whole_x, None, "pandas", "forest", SUCCESS),
    # the forest was split halfway between w's eighths, where it would not be between thousands
    ("in neither file, a forest", whole_x, None, None, "forest", SUCCESS),
    ("in neither file, a linear model", whole_x, None, None, "linear", FAILURE),
    # x's decimal commas show '.' grouping thousands
    ("grouping in the same file", comma_x, None, None, "forest", FAILURE),
])
def test_three_decimals_beside_whole_numbers(tmp_path, data, capfd, writer, evidence, edit, edit_test, other, model,
                                             reply):
    train, test, model, test_frame = files(tmp_path, data, other or writer, writer, edit, edit_test, model)
    answer = call(train, test, model, records="1-4" if edit_test else "1-5")
    err = capfd.readouterr().err
    if answered(answer, err, reply, test_frame):
        return
    w = data.w.tolist()
    cell = next(v for v in w if not v.is_integer())
    values = dict(cell=repr(r_number(cell)), whole=repr(r_number(next(v for v in w if v.is_integer()))),
                  value=repr(cell), thousands=r_number(cell * 1000))
    if edit is comma_x:
        assert ("ValueError: the training file %r has the column 'w', whose numbers a '.' groups into thousands, as a "
                "spreadsheet writes 1698 as '1.698': it holds %s beside whole numbers written without a '.', and the "
                "reader takes the '.' for a decimal point. Write the numbers without thousands separators (a number "
                "format without them in the spreadsheet), and with a decimal point where they hold a decimal comma "
                "(%r)" % (train, values["cell"], ("%.2f" % data.x[0]).replace(".", ","))) in err, err[-2000:]
        return
    assert "ValueError: the training file %r %s" % (train, UNDECIDABLE.format(**values)) in err, err[-2000:]
    assert REMEDIES.format(**values) in err


@pytest.mark.parametrize("remedy", ["sprintf %.3f", "pandas", "pandas, tabs"])
def test_the_remedies_of_an_undecidable_column_answer(tmp_path, data, remedy):
    # the refused files, written again as the cause says: every number with a decimal part, or with commas
    _, _, _, test_frame = files(tmp_path, data, "write.table, tabs", "write.table, tabs", whole_x)
    train, test, model, _ = files(tmp_path, data, remedy, remedy, whole_x)
    answers_with_its_values(call(train, test, model), whole_x(test_frame))


def test_the_other_file_decides_for_a_training_file(tmp_path, data):
    # R's training file shows nothing; the test file, split at commas, holds w's eighths
    train, test, model, test_frame = files(tmp_path, data, "write.table, tabs", "pandas", whole_x)
    answers_with_its_values(call(train, test, model), test_frame)


def de_de(value):
    """A number as Excel (de-DE) writes it with thousands separators: '.' between the groups, a decimal comma."""
    text = "{:,.2f}".format(value) if not float(value).is_integer() else "{:,}".format(int(value))
    return text.replace(",", "_").replace(".", ",").replace("_", ".")


def whole_test_file(frame, path):
    """The test rows, their count whole, as each file type holds them."""
    {"txt": lambda: path.write_bytes(written(frame).replace("\n", "\r\n").encode("utf-8")),
     "csv": lambda: frame.to_csv(path, index=False),
     "xlsx": lambda: frame.to_excel(path, index=False),
     "parquet": lambda: frame.to_parquet(path, index=False)}[path.suffix[1:]]()


GROUPED_TEST = ("ValueError: the test file {test!r} has the column 'count', whose numbers a '.' groups into thousands, "
                "as a spreadsheet writes 1698 as '1.698': it holds {cell!r}, and the reader takes the '.' for a "
                "decimal point, reading {read!r}; the training file's column 'count' holds whole numbers from {low} to "
                "{high}, among which {value} falls and {read!r} does not. Write the numbers without thousands "
                "separators")
GROUPED_TRAINING = ("ValueError: the training file {train!r} has the column 'count', whose numbers a '.' groups into "
                    "thousands, as a spreadsheet writes 1698 as '1.698': it holds {cell!r}, and the reader takes the "
                    "'.' for a decimal point, reading {read!r} (the column holds numbers from {low_read!r} to "
                    "{high_read!r}); the test file's column 'count' holds whole numbers from {test_low} to {test_high}, "
                    "which fall among the training numbers read as thousands ({low} to {high}) and not among them read "
                    "as decimals. Write the numbers without thousands separators (a number format without them in the "
                    "spreadsheet)")


# The column grouped as Excel (de-DE) writes thousands ("6.562") in a tab text file, beside whole numbers of the other
# file; 400 rows: the training column's numbers, copied into float64 to be ranged, fill more than a small buffer. A
# linear model shows nothing of the training numbers, and its predictions for these test rows are the same read either
# way: the range refuses. A forest fitted on the thousands shows them.
@pytest.mark.parametrize("grouped, rows, test_extension, edit, model, reply", [
    ("test", 40, "txt", None, "forest", FAILURE),
    ("test", 400, "txt", None, "linear", FAILURE),
    ("train", 40, "txt", None, "linear", FAILURE),
    ("train", 400, "csv", None, "linear", FAILURE),
    ("train", 40, "xlsx", None, "linear", FAILURE),
    ("train", 40, "parquet", None, "linear", FAILURE),
    ("train", 40, "txt", None, "forest", SUCCESS),
    ("train", 400, "csv", None, "forest", SUCCESS),
    # litres, as R and Excel (en-US) write 6.045: the test file's whole numbers fall among them
    ("train", 40, "csv", "litres", "forest", SUCCESS),
    # litres beside a ratio written '3.00', which shows the training file's '.' a decimal point: read so, whatever
    # the test file's whole numbers
    ("train", 40, "csv", "decimal point", "forest", SUCCESS),
])
def test_a_column_of_grouped_thousands_beside_whole_numbers(tmp_path, capfd, grouped, rows, test_extension, edit,
                                                            model, reply):
    rs = np.random.RandomState(4)
    frame = pd.DataFrame({"count": rs.randint(1000, 9000, size=rows), "ratio": rs.randint(1, 9, size=rows)})
    frame[OUT] = (frame["count"] > 5000).astype(int)
    # the numbers the training file means, the model's
    meant = frame.assign(count=frame["count"] / 1000) if edit else frame
    model = MODELS[model]().fit(meant[["count", "ratio"]], meant[OUT])
    test_frame = frame.iloc[:3].assign(count=[2, 5, 7]) if edit == "litres" else frame.iloc[:3]
    train, test = tmp_path / "train.csv", tmp_path / ("test." + test_extension)
    if grouped == "test":
        frame.to_csv(train, index=False)
        test.write_bytes(written(test_frame, number=de_de).replace("\n", "\r\n").encode("utf-8"))
    else:
        train = tmp_path / "train.txt"
        shown = frame.assign(count=[de_de(v) for v in frame["count"]])
        if edit == "decimal point":
            shown = shown.assign(ratio=["%.2f" % v for v in frame["ratio"]])
        train_text = written(shown, number=str)
        train.write_bytes(train_text.replace("\n", "\r\n").encode("utf-8"))
        whole_test_file(test_frame, test)
    answer = call(str(train), str(test), dump(tmp_path / "model.pkl", model), records="1-3")
    err = capfd.readouterr().err
    if answered(answer, err, reply, test_frame):
        return
    first, low, high = (int(v) for v in (frame["count"][0], frame["count"].min(), frame["count"].max()))
    values = dict(train=str(train), test=str(test), cell=de_de(first), read=first / 1000, value=first, low=low,
                  high=high, low_read=low / 1000, high_read=high / 1000, test_low=int(test_frame["count"].min()),
                  test_high=int(test_frame["count"].max()))
    assert (GROUPED_TEST if grouped == "test" else GROUPED_TRAINING).format(**values) in err, err[-2000:]


@pytest.mark.parametrize("cell, said", [
    # fr-FR: a narrow no-break space, a no-break space or a blank between the groups, a decimal comma
    ("2\u202f939,5", "written with a decimal comma and a narrow no-break space (U+202F) grouping thousands "
                     "('2\\u202f939,5' is 2939.5): write them with a decimal point and no thousands separators"),
    ("2\xa0939,5", "written with a decimal comma and a no-break space (U+00A0) grouping thousands ('2\\xa0939,5' is "
                   "2939.5)"),
    ("2 939,5", "written with a decimal comma and a blank grouping thousands ('2 939,5' is 2939.5)"),
    ("2\u202f939", "written with a narrow no-break space (U+202F) grouping thousands ('2\\u202f939' is 2939): write "
                   "the numbers without thousands separators"),
    # de-CH: an apostrophe or a right single quotation mark between the groups, a decimal point
    ("2'939.5", "written with an apostrophe grouping thousands (\"2'939.5\" is 2939.5): write the numbers without "
                "thousands separators"),
    ("2\u2019939.5", "written with a right single quotation mark (U+2019) grouping thousands ('2\u2019939.5' is "
                     "2939.5)"),
    ("24.8%", "written as a percentage ('24.8%' is 0.248): write the numbers without '%'"),
    ("24,8 %", "written with a decimal comma: write them with a decimal point (decimal=\".\" in pandas, write.csv in "
               "R, or the spreadsheet's export settings). The number is written as a percentage ('24,8 %' is 0.248)"),
    ("(11.43)", "written in parentheses, as an accounting format writes a negative number ('(11.43)' is -11.43): "
                "write negative numbers with a minus sign"),
])
def test_the_marks_of_other_locales_are_named_in_one_cause(tmp_path, data, capfd, cell, said):
    def edit(frame):
        return frame.assign(x=frame.x.astype(object).where(frame.index != 0, cell))

    train, test, model, _ = files(tmp_path, data, "pandas", "write.table, ';' dec='.'", None, edit)
    assert call(train, test, model, records="1")["message"] == FAILURE
    err = capfd.readouterr().err
    assert "has the value %r in the column 'x', which is not a number: features are numeric. The number" % cell in err
    assert said in err, err[-2000:]


@pytest.mark.parametrize("mark, named", [("\u202f", "a narrow no-break space (U+202F)"),
                                         ("\xa0", "a no-break space (U+00A0)"), (" ", "a blank")])
@pytest.mark.parametrize("first", ["decimal comma", "grouped"])
def test_the_first_cause_names_the_file_and_every_mark_it_shows(tmp_path, data, capfd, mark, named, first):
    # Excel (fr-FR) text: decimal commas in some cells, thousands grouped by a space in others
    train, _, model, _ = files(tmp_path, data, "pandas", "pandas")
    w, x = ("3", "2" + mark + "375"), ("12,92", "14")
    if first == "grouped":
        w, x = w[::-1], x[::-1]
    test = tmp_path / "test.txt"
    test.write_bytes(("w;x;target\r\n%s;%s;0\r\n%s;%s;1\r\n" % (w[0], x[0], w[1], x[1])).encode("utf-8"))
    assert call(train, str(test), model, records="1")["message"] == FAILURE
    err = capfd.readouterr().err
    cell = "12,92" if first == "decimal comma" else "2" + mark + "375"
    assert ("has the value %r in the column %r, which is not a number: features are numeric. The num"
            % (cell, "x" if first == "decimal comma" else "w")) in err, err[-2000:]
    assert (". In the test file %r, numbers hold a decimal comma ('12,92') and %s grouping thousands (%r): write them "
            "all with a decimal point and no thousands separators\n" % (str(test), named, "2" + mark + "375")) in err


@pytest.mark.parametrize("kind, sep, extension", [
    ("comma", ",", "csv"), ("semicolon", ";", "csv"), ("tab", "\t", "tsv"), ("bar", "|", "txt"),
    ("semicolon in a .tsv", ";", "tsv"),
])
@pytest.mark.parametrize("where", ["train", "test"])
def test_a_first_line_that_names_the_delimiter(tmp_path, data, kind, sep, extension, where):
    train, test, model, test_frame = files(tmp_path, data, "pandas", "pandas")
    plain = call(train, test, model)
    answers_with_its_values(plain, test_frame)
    path = tmp_path / ("named.%s" % extension)
    frame = pd.read_csv(train if where == "train" else test)
    path.write_bytes(("sep=%s\r\n" % sep + frame.to_csv(sep=sep, index=False, lineterminator="\r\n")).encode("utf-8"))
    paths = {"train": train, "test": test, where: str(path)}
    assert call(paths["train"], paths["test"], model) == plain


def test_a_file_that_shows_both_marks_is_judged_by_the_other_file(tmp_path, data, capfd):
    # the training file's decimal points and one decimal comma leave its '.' undecided; the test file decides w, and
    # the decimal comma is refused as the text it is read as
    def one_comma(frame):
        return frame.assign(x=["4,73"] + [r_number(v) for v in frame.x[1:]])

    train, test, model, _ = files(tmp_path, data, "write.table, tabs", "write.table, tabs")
    (tmp_path / "train.tsv").write_text(written(one_comma(data)), encoding="utf-8")
    assert call(train, test, model)["message"] == FAILURE
    err = capfd.readouterr().err
    assert "thousands" not in err
    assert ("the training data column 'x' holds values that are not numbers (row 1: '4,73'): every training column but "
            "the outcome 'target' is a feature, and features are numeric. The numbers are written with a decimal "
            "comma") in err, err[-2000:]


# Prices that LibreOffice (it-IT, es-ES, nl-NL, pt-BR) writes into ';' text files with the format "#,##0": those of
# 1000 or more grouped by '.' ("14.917"), the others beside them whole ("987"), and every number whole, in both files.
def prices(lowest):
    rs = np.random.RandomState(0)
    frame = pd.DataFrame({"price": rs.randint(lowest, 15000, 60), "rooms": rs.randint(1, 6, 60),
                          "year": rs.randint(2000, 2024, 60)})
    return frame.assign(**{OUT: (frame.price > 8000).astype(int)})


def libreoffice(frame):
    return "\r\n".join([";".join(frame.columns)] + [
        ";".join("{:,}".format(int(v)).replace(",", ".") if c == "price" else str(v) for c, v in row.items())
        for _, row in frame.iterrows()]) + "\r\n"


@pytest.mark.parametrize("lowest, model, scaled, reply", [
    # the forest was split between prices in thousands, the scaler centred on their mean
    (1500, "forest", False, SUCCESS),
    (1500, "linear", True, SUCCESS),
    (100, "forest", False, SUCCESS),
    (100, "linear", True, SUCCESS),
    # a linear model shows nothing of the training prices: its predictions show the test file's in thousands, among
    # which the training prices fall read as thousands; beside whole prices, neither file's reading is shown
    (1500, "linear", False, "which fall among the training numbers read as thousands"),
    (100, "linear", False, "Neither file shows which"),
])
def test_prices_grouped_in_both_files_are_read_as_the_model_shows(tmp_path, capfd, lowest, model, scaled, reply):
    prices = globals()["prices"](lowest)
    features = ["price", "rooms", "year"]
    scaler = StandardScaler().fit(prices[features]) if scaled else None
    given = pd.DataFrame(scaler.transform(prices[features]), columns=features) if scaled else prices[features]
    fitted = MODELS[model]().fit(given, prices[OUT])
    test_frame = prices.iloc[:5].assign(**{OUT: fitted.predict(given.iloc[:5])})
    (tmp_path / "train.txt").write_text(libreoffice(prices), encoding="utf-8")
    (tmp_path / "test.txt").write_text(libreoffice(test_frame), encoding="utf-8")
    options = {"record_number": "1-3"}
    if scaled:
        options["scaler"] = dump(tmp_path / "scaler.pkl", scaler)
    answer = qv_explain(None, "classification", OUT, str(tmp_path / "train.txt"), str(tmp_path / "test.txt"),
                        dump(tmp_path / "model.pkl", fitted), options)
    if reply == SUCCESS:
        answers_with_its_values(answer, test_frame)
        assert all("price" in a["explanation"] for a in answer["explanations"])
    else:
        assert answer["message"] == FAILURE
        assert reply in capfd.readouterr().err


def blind_to(column, frame, features):
    """A forest whose answers do not depend on `column`: fitted with the column held at one value, it never splits
    it."""
    return RandomForestClassifier(n_estimators=5, random_state=0).fit(frame[features].assign(**{column: 1}),
                                                                      frame[OUT])


# A column that the other file's range decides where the model shows nothing of it.
def test_whole_training_weights_show_three_decimals_in_the_test_file(tmp_path, data):
    # 2.375 and 4.125 lie among the training weights of 1 to 7, 2375 and 4125 far beyond them
    whole = data.assign(w=data.w.round(0).astype(int))
    model = blind_to("w", whole, ["w", "x"])
    test_frame = data.iloc[:5].assign(**{OUT: model.predict(data[["w", "x"]].iloc[:5])})
    whole.to_csv(tmp_path / "train.csv", index=False)
    (tmp_path / "test.tsv").write_text(written(test_frame), encoding="utf-8")
    answers_with_its_values(call(str(tmp_path / "train.csv"), str(tmp_path / "test.tsv"),
                                 dump(tmp_path / "model.pkl", model), records="1-3"), test_frame)


@pytest.mark.parametrize("beyond, blind, reply", [
    # the range decides where the model shows nothing
    (False, True, FAILURE),
    (False, False, SUCCESS),
    # test prices beyond the training prices (below 1000): read as decimals they would lie among them, but the model's
    # predictions show thousands, and no range overrules the model
    (True, False, SUCCESS),
])
def test_a_grouped_test_price_beside_training_prices_with_cents(tmp_path, capfd, beyond, blind, reply):
    # Excel (de-DE) text: whole prices grouped by '.' ("1.299") beside quantities; the training prices hold cents
    rs = np.random.RandomState(5)
    low, high = (0.5, 999.99) if beyond else (1000, 9000)
    frame = pd.DataFrame({"price": (rs.uniform(low, high, 40)).round(2), "quantity": rs.randint(1, 90, 40)})
    frame[OUT] = (frame.price > (low + high) / 2).astype(int)
    model = (blind_to("price", frame, ["price", "quantity"]) if blind else
             RandomForestClassifier(n_estimators=5, random_state=0).fit(frame[["price", "quantity"]], frame[OUT]))
    test_prices = [1299, 2650, 1010, 1875, 3020] if beyond else frame.price[:5].round(0).astype(int)
    test_frame = frame.iloc[:5].assign(price=test_prices)
    test_frame = test_frame.assign(**{OUT: model.predict(test_frame[["price", "quantity"]])})
    frame.to_csv(tmp_path / "train.csv", index=False)
    (tmp_path / "test.txt").write_bytes(written(test_frame, number=de_de).replace("\n", "\r\n").encode("utf-8"))
    answer = call(str(tmp_path / "train.csv"), str(tmp_path / "test.txt"), dump(tmp_path / "model.pkl", model),
                  records="1-3")
    if reply == SUCCESS:
        return answers_with_its_values(answer, test_frame)
    assert answer["message"] == FAILURE
    first, lowest, highest = int(test_frame.price[0]), float(frame.price.min()), float(frame.price.max())
    assert ("has the column 'price', whose numbers a '.' groups into thousands, as a spreadsheet writes 1698 as "
            "'1.698': it holds %r, and the reader takes the '.' for a decimal point, reading %r; the training file's "
            "column 'price' holds numbers from %r to %r, among which %d falls and %r does not. Write the numbers "
            "without thousands separators" % (de_de(first), first / 1000, lowest, highest, first, first / 1000)
            ) in capfd.readouterr().err


# Several columns of the test file grouped alike: the model shows some of them in thousands, and leaves the others,
# which its predictions do not depend on, open; a file writes its numbers one way.
def test_columns_the_model_leaves_open_are_read_as_the_file_writes_the_others(tmp_path):
    rs = np.random.RandomState(6)
    amounts = ["a%d" % i for i in range(6)]
    frame = pd.DataFrame(rs.randint(100, 50000, size=(60, 6)), columns=amounts)
    frame[OUT] = (frame.a0 + frame.a1 > 50000).astype(int)
    model = RandomForestClassifier(n_estimators=10, random_state=0).fit(frame[amounts], frame[OUT])
    test_frame = frame.iloc[:20].assign(**{OUT: model.predict(frame[amounts].iloc[:20])})
    frame.to_csv(tmp_path / "train.csv", index=False)
    (tmp_path / "test.txt").write_bytes(written(test_frame, number=de_de).replace("\n", "\r\n").encode("utf-8"))
    answers_with_its_values(call(str(tmp_path / "train.csv"), str(tmp_path / "test.txt"),
                                 dump(tmp_path / "model.pkl", model), records="1-3"), test_frame)


# Text columns of the test file that no training column pairs with: what their cells hold tells nothing of how the
# numbers of the columns read are written.
@pytest.mark.parametrize("name, cell", [("ip", "192.168.100.200"), ("version", "2.100.300"), ("code", "3E4"),
                                        ("size", "2,5")])
@pytest.mark.parametrize("case", ["three decimals", "grouped thousands"])
def test_a_text_column_that_is_not_read_shows_nothing(tmp_path, data, capfd, name, cell, case):
    if case == "three decimals":
        # the training file's eighths show the test file's w written with three decimals
        train, test, model, test_frame = files(tmp_path, data, "pandas", "write.table, tabs", whole_x)
    else:
        # the test file's w written in thousands grouped by '.', beside whole training weights: refused by the range
        whole = data.assign(w=(data.w * 1000).round(0).astype(int))
        model = dump(tmp_path / "model.pkl", blind_to("w", whole, ["w", "x"]))
        whole.to_csv(tmp_path / "train.csv", index=False)
        train, test, test_frame = str(tmp_path / "train.csv"), str(tmp_path / "test.tsv"), whole.iloc[:5]
        (tmp_path / "test.tsv").write_text(written(test_frame, number=de_de), encoding="utf-8")
    plain = call(train, test, model, records="1-2")
    err = capfd.readouterr().err
    with_column = pd.read_csv(test, sep="\t", dtype=str, keep_default_na=False).assign(**{name: cell})
    with open(test, "w", encoding="utf-8") as fh:
        fh.write(written(with_column))
    assert call(train, test, model, records="1-2") == plain
    assert capfd.readouterr().err == err
    assert plain["message"] == (SUCCESS if case == "three decimals" else FAILURE)
