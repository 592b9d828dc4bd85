"""Where the files leave two readings open (a header one cell short, a '.' before three digits), the model's
predictions testify to one reading where the test file's outcome column follows them, weighed by how likely chance
explains it. Over a few records of one class (true labels, as a lab marks its samples) a reading's predictions equal
the column by chance: such testimony does not overrule a reading that the files show. Over a hundred records whose
outcome holds true labels or values, the right reading's predictions agree with most, the wrong one's with about as
many as chance: that testimony decides. Where chance explains it, the files decide. Small frames, the narrowed
search."""
import numpy as np
import pandas as pd
import pytest
from sklearn.ensemble import (GradientBoostingClassifier, GradientBoostingRegressor, RandomForestClassifier,
                              RandomForestRegressor)
from sklearn.linear_model import LogisticRegression, Ridge
from sklearn.neighbors import KNeighborsClassifier, KNeighborsRegressor
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.tree import DecisionTreeClassifier

from quarvo_xai import qv_explain
from replies import FAILURE, SUCCESS, handed_frames
from snapshot_support import dump

pytestmark = [pytest.mark.filterwarnings("ignore"), pytest.mark.usefixtures("narrow")]

OUT = "target"

CLASSIFIERS = {"tree": lambda: DecisionTreeClassifier(random_state=0),
               "forest": lambda: RandomForestClassifier(n_estimators=10, random_state=0),
               "boosting": lambda: GradientBoostingClassifier(n_estimators=20, random_state=0),
               "scaled pipeline": lambda: make_pipeline(StandardScaler(), LogisticRegression()),
               "knn": lambda: make_pipeline(StandardScaler(), KNeighborsClassifier())}
REGRESSORS = {"forest": lambda: RandomForestRegressor(n_estimators=10, random_state=0),
              "boosting": lambda: GradientBoostingRegressor(n_estimators=20, random_state=0),
              "scaled pipeline": lambda: make_pipeline(StandardScaler(), Ridge()),
              "knn": lambda: make_pipeline(StandardScaler(), KNeighborsRegressor())}


def request(folder, train_text, test_text, model, mode="classification", kinds=("csv", "csv"), records="1-3"):
    """The request made on the files' texts, with a spy on the engine's entry: the reply and the frames handed to the
    engine (none where the request was refused before)."""
    paths = [folder / ("train." + kinds[0]), folder / ("test." + kinds[1])]
    for path, text in zip(paths, (train_text, test_text)):
        path.write_bytes(text.encode("utf-8"))
    with handed_frames() as handed:
        reply = qv_explain(None, mode, OUT, str(paths[0]), str(paths[1]), dump(folder / "model.pkl", model),
                           {"record_number": records})
    return reply, handed


# --- A few records of one class: chance explains the model's agreement --------------------------------------------

def labs(seed):
    """Training rows of x1 (40 to 62) and a flag, the class 1 where x1 is above 50 and the flag set (a tenth of the
    labels flipped); and records of the class 1 by their true labels, x1 from 50 to 62 and the flag set, on some of
    which the model predicts 0."""
    rs = np.random.RandomState(seed)
    x1, flag = rs.uniform(40, 62, 200).round(1), rs.randint(0, 2, 200)
    target = ((x1 > 50) & (flag == 1)).astype(int)
    target = np.where(rs.rand(200) < 0.1, 1 - target, target)
    train = pd.DataFrame({"x1": x1, "flag": flag, OUT: target})
    records = pd.DataFrame({"x1": rs.uniform(50, 62, 10).round(1), "flag": 1, OUT: 1})
    return train, records


def r_subset(records):
    """R's write.table(test, sep=",") of a subset of rows: the header quoted, each row led by its quoted row name (the
    rows' numbers in the whole data set), no header cell for it."""
    names = 101 + 37 * np.arange(len(records))
    return "\n".join(['"x1","flag","target"'] + ['"%d",%s,%d,%d' % (name, r.x1, r.flag, r.target)
                                                 for name, r in zip(names, records.itertuples())]) + "\n"


def urine(seed):
    """Training rows of a urine gravity (1.005 to 1.040, thousandths), a calcium count and a urea count, the class 1
    where the gravity is above 1.020 and calcium above 5, or urea above 450; and records of the class 1 by their true
    labels, gravities from 1.016 to 1.031, on some of which the model predicts 0."""
    rs = np.random.RandomState(seed)
    train = pd.DataFrame({"gravity": 1 + rs.randint(5, 41, 80) / 1000, "calc": rs.randint(0, 30, 80),
                          "urea": rs.randint(10, 600, 80)})
    train[OUT] = (((train.gravity > 1.02) & (train.calc > 5)) | (train.urea > 450)).astype(int)
    records = pd.DataFrame({"gravity": 1 + rs.randint(16, 32, 10) / 1000, "calc": rs.randint(3, 30, 10),
                            "urea": rs.randint(10, 600, 10)}).assign(**{OUT: 1})
    return train, records


def tabs(frame, gravity):
    """`frame` as a tab-separated file, the gravity written by `gravity`."""
    return "".join("\t".join(map(str, row)) + "\n" for row in [list(frame.columns)] + [
        [gravity(r.gravity), r.calc, r.urea, r.target] for r in frame.itertuples()])


def three_decimals(v):
    return "%.3f" % v


def four_decimals(v):
    return "%.4f" % v


# (layout, model, records) -> the training file, the test file, and the test file written so that it reads one way
def lab_files(name, seed, rows):
    train, records = labs(seed)
    records = records.iloc[:rows]
    features = ["x1", "flag"]
    return (train.to_csv(index=False), r_subset(records), records.to_csv(index=False), features, train, ("csv", "csv"))


def urine_files(train_gravity):
    def files(name, seed, rows):
        train, records = urine(seed)
        records = records.iloc[:rows]
        return (tabs(train, train_gravity), tabs(records, three_decimals), tabs(records, four_decimals),
                ["gravity", "calc", "urea"], train, ("tsv", "tsv"))
    return files


LAYOUTS = {
    # read without the row names, x1 holds them (101 and on) and the flag holds x1
    "R's quoted row names": lab_files,
    # the training gravities written "1.01" to "1.04": a decimal point; read as thousands, "1.025" is 1025
    "a gravity beside a training file that shows a decimal point": urine_files(repr),
    # every gravity written "1.0xy" in both files
    "gravities written with three decimals in both files": urine_files(three_decimals),
}
ONE_CLASS = [(layout, model, seed, rows) for layout in LAYOUTS
             for model, seed, rows in [("forest", 1, 3), ("tree", 1, 5), ("boosting", 1, 10), ("forest", 3, 10)]]


@pytest.mark.parametrize("layout, model, seed, rows", ONE_CLASS)
def test_a_few_records_of_one_class_answer_as_the_files_show(tmp_path, layout, model, seed, rows):
    train_text, test_text, plain_text, features, train, kinds = LAYOUTS[layout](layout, seed, rows)
    fitted = CLASSIFIERS[model]().fit(train[features], train[OUT])
    reply, handed = request(tmp_path, train_text, test_text, fitted, kinds=kinds)
    plain, _ = request(tmp_path, train_text, plain_text, fitted, kinds=kinds)
    assert plain["success"] is True, plain
    assert reply == plain
    expected = LAYOUTS[layout](layout, seed, rows)[4]
    pd.testing.assert_frame_equal(handed["train"], expected, check_dtype=False)


# --- A hundred records whose outcome holds true labels or values -----------------------------------------------------

def true_outcomes(frame, rs, mode, rows, flipped, spread):
    """The first 300 rows of `frame` for training, and its last `rows` as records whose outcome holds their true class
    with a share `flipped` of them flipped, or their true value with noise of `spread` times `flipped`."""
    train, records = frame.iloc[:300], frame.iloc[300:].reset_index(drop=True)
    if mode == "classification":
        records[OUT] = np.where(rs.rand(rows) < flipped, 1 - records[OUT], records[OUT])
    else:
        records[OUT] = (records[OUT] + rs.normal(0, spread * flipped, rows)).round(2)
    return train, records


def accounts(mode, seed, rows, flipped):
    """Training rows of four counts of different scales and an outcome of them with noise; and `rows` records whose
    outcome holds their true class with a share `flipped` of them flipped (so that a forest's predictions agree with
    70 to 90 of a hundred), or their true value with noise."""
    rs = np.random.RandomState(seed)
    n = 300 + rows
    frame = pd.DataFrame({"x1": rs.randint(5000, 20000, n), "x2": rs.randint(5000, 20000, n),
                          "x3": rs.randint(10, 100, n), "x4": rs.randint(100, 400, n)})
    score = (frame.x1 - 12500) / 4000 + (frame.x3 - 55) / 25 + (frame.x4 - 250) / 80
    if mode == "classification":
        frame[OUT] = (score + rs.normal(0, 0.6, n) > 0).astype(int)
    else:
        frame[OUT] = (score * 10 + 50 + rs.normal(0, 3, n)).round(2)
    return true_outcomes(frame, rs, mode, rows, flipped, spread=8)


def id_first_value_appended(records, names=False):
    """The test file with an id (or a quoted name) first under a header cell of its own, and a score appended to each
    row without one."""
    rs = np.random.RandomState(7)
    first = ['"cust %d"' % i if names else str(501 + 7 * i) for i in range(len(records))]
    return "\n".join(["id,x1,x2,x3,x4,target"] + [
        "%s,%d,%d,%d,%d,%s,%.2f" % (key, r.x1, r.x2, r.x3, r.x4, r.target, rs.uniform(0, 1))
        for key, r in zip(first, records.itertuples())]) + "\n"


def libreoffice(frame):
    """`frame` as LibreOffice writes a ';' text file with the price formatted "#,##0": 14917 as "14.917"."""
    return "\r\n".join([";".join(frame.columns)] + [
        ";".join("{:,}".format(int(v)).replace(",", ".") if c == "price" else str(v) for c, v in row.items())
        for _, row in frame.iterrows()]) + "\r\n"


def listings(mode, seed, rows, flipped):
    """Training rows of prices (100 to 15000), rooms and years, an outcome of price and rooms; and `rows` records whose
    outcome holds their true class (a share `flipped` flipped) or their true value with noise."""
    rs = np.random.RandomState(seed)
    n = 300 + rows
    frame = pd.DataFrame({"price": rs.randint(100, 15000, n), "rooms": rs.randint(1, 6, n),
                          "year": rs.randint(2000, 2024, n)})
    score = (frame.price - 7500) / 3000 + (frame.rooms - 3) / 2
    frame[OUT] = (score > 0).astype(int) if mode == "classification" else (score * 10 + 40).round(2)
    return true_outcomes(frame, rs, mode, rows, flipped, spread=12)


# layout -> the rows (training rows, records) as made, the features, the test file's writer, the files' kinds
TRUE_OUTCOMES = {
    "an id first, a value appended": (accounts, ["x1", "x2", "x3", "x4"], id_first_value_appended, ("csv", "csv")),
    "quoted names first, a value appended": (accounts, ["x1", "x2", "x3", "x4"],
                                             lambda records: id_first_value_appended(records, names=True),
                                             ("csv", "csv")),
    # the test prices "14.917" beside "987" in a ';' file, the training prices whole: 14.917 or 14917
    "prices grouped by '.'": (listings, ["price", "rooms", "year"], libreoffice, ("csv", "txt")),
}


@pytest.mark.parametrize("layout, mode, model, seed, flipped", [
    ("an id first, a value appended", "classification", "forest", 5, 0.22),
    ("an id first, a value appended", "classification", "boosting", 0, 0.1),
    ("an id first, a value appended", "classification", "scaled pipeline", 6, 0.22),
    ("quoted names first, a value appended", "classification", "knn", 1, 0.1),
    ("an id first, a value appended", "regression", "forest", 5, 1),
    ("quoted names first, a value appended", "regression", "knn", 6, 1),
    ("an id first, a value appended", "regression", "scaled pipeline", 0, 0.5),
    ("prices grouped by '.'", "classification", "forest", 0, 0.2),
    ("prices grouped by '.'", "classification", "boosting", 1, 0.1),
    ("prices grouped by '.'", "regression", "forest", 1, 1),
    ("prices grouped by '.'", "regression", "boosting", 0, 0.5),
])
def test_a_hundred_true_outcomes_show_the_reading_their_predictions_follow(tmp_path, layout, mode, model, seed,
                                                                          flipped):
    rows_of, features, writer, kinds = TRUE_OUTCOMES[layout]
    train, records = rows_of(mode, seed, 100, flipped)
    models = CLASSIFIERS if mode == "classification" else REGRESSORS
    fitted = models[model]().fit(train[features], train[OUT])
    reply, handed = request(tmp_path, train.to_csv(index=False), writer(records), fitted, mode, kinds)
    assert reply["message"] == SUCCESS, reply
    pd.testing.assert_frame_equal(handed["test"][features + [OUT]], records[features + [OUT]], check_dtype=False)
    pd.testing.assert_frame_equal(handed["train"], train.reset_index(drop=True), check_dtype=False)


class NearConstant:
    """A classifier that predicts 0 but where `column` is above `cut`."""

    def __init__(self, column, cut):
        self.column, self.cut = column, cut

    def fit(self, X, y):
        self.feature_names_in_ = np.asarray(X.columns, dtype=object)
        self.n_features_in_ = X.shape[1]
        self.classes_ = np.array([0, 1])
        return self

    def predict(self, X):
        return (np.asarray(X[self.column]) > self.cut).astype(int)


@pytest.mark.parametrize("layout, mode, model, seed, rows, flipped", [
    # a few records: the right reading's predictions agree with most, the other's with about half
    ("an id first, a value appended", "classification", "forest", 0, 5, 0.22),
    ("an id first, a value appended", "classification", "knn", 0, 10, 0.22),
    ("an id first, a value appended", "regression", "forest", 0, 10, 1),
    ("prices grouped by '.'", "classification", "forest", 0, 10, 0.2),
    ("prices grouped by '.'", "regression", "forest", 0, 5, 1),
    # a class that 95 of the hundred records hold
    ("an id first, a value appended", "classification", "one class", 0, 100, 0),
    ("prices grouped by '.'", "classification", "one class", 0, 100, 0),
    # a model that predicts one class but for a few records
    ("an id first, a value appended", "classification", "near constant", 0, 100, 0.22),
    ("prices grouped by '.'", "classification", "near constant", 0, 100, 0.2),
])
def test_true_outcomes_that_chance_explains_leave_the_files_to_decide(tmp_path, capfd, layout, mode, model, seed,
                                                                       rows, flipped):
    rows_of, features, writer, kinds = TRUE_OUTCOMES[layout]
    train, records = rows_of(mode, seed, rows, flipped)
    if model == "one class":
        # 95 records of the class 1 by their labels where the forest predicts 1, and 5 where it predicts 0
        fitted = RandomForestClassifier(n_estimators=10, random_state=0).fit(train[features], train[OUT])
        predicted = fitted.predict(records[features])
        keep = np.sort(np.r_[np.flatnonzero(predicted == 1)[:95], np.flatnonzero(predicted == 0)[:5]])
        records = records.iloc[keep].reset_index(drop=True).assign(**{OUT: 1})
    elif model == "near constant":
        fitted = NearConstant(features[0], np.quantile(train[features[0]], 0.97)).fit(train[features], train[OUT])
    else:
        fitted = (CLASSIFIERS if mode == "classification" else REGRESSORS)[model]().fit(train[features], train[OUT])
    reply, handed = request(tmp_path, train.to_csv(index=False), writer(records), fitted, mode, kinds)
    err = capfd.readouterr().err
    if "id" in layout:
        # the files decide: the ids are row labels, every column read under the name of the column before it
        if handed:
            assert list(handed["test"]["x1"][:3]) == list(records["x2"][:3])
        else:
            assert reply == {"success": False, "message": FAILURE}
            assert "holds 6 fields in its header and 7 in its rows" in err
    else:
        # the files decide: the test prices fall among the training prices read as thousands only
        assert reply == {"success": False, "message": FAILURE}
        assert "Write the numbers without thousands separators" in err


# --- Every record heard, and what the model gives beyond a hit -------------------------------------------------------

def yes_no(seed, rows):
    """Training rows of four counts and a label "yes" or "no" of them with noise; and `rows` records by their true
    labels, which a forest gets right for about 80 to 90 of a hundred."""
    rs = np.random.RandomState(seed)

    def drawn(n):
        frame = pd.DataFrame({"x1": rs.randint(20, 90, n), "x2": rs.randint(10, 50, n), "x3": rs.randint(0, 2, n),
                              "x4": rs.randint(0, 30, n)})
        score = (frame.x1 - 55) / 20 + (frame.x2 - 30) / 12 + frame.x3 - (frame.x4 - 15) / 10
        return frame.assign(**{OUT: np.where(score + rs.normal(0, 0.6, n) > 0, "yes", "no")})
    return drawn(400), drawn(rows)


def id_first_flag_appended(records):
    """The test file with an id first under a header cell of its own, and a 0 or 1 appended to each row without one:
    read with row labels, x4 holds the labels "yes" and "no" and the outcome 0 and 1."""
    rs = np.random.RandomState(3)
    return "\n".join(["id,x1,x2,x3,x4,target"] + [
        "%d,%d,%d,%d,%d,%s,%d" % (5001 + i, r.x1, r.x2, r.x3, r.x4, r.target, rs.randint(0, 2))
        for i, r in enumerate(records.itertuples())]) + "\n"


def shop(seed, rows):
    """Training rows of prices from 0.52 to 27155.22 (written with their decimals), quantities and ages, the class 1
    for dear and many, and `rows` records of whole prices by their true classes, which the model gets right for 75 to
    90 of a hundred."""
    rs = np.random.RandomState(seed)

    def drawn(n):
        price = np.round(np.exp(rs.uniform(np.log(0.52), np.log(27155.22), n)), 2)
        frame = pd.DataFrame({"price": price, "qty": rs.randint(1, 40, n), "age": rs.randint(18, 80, n)})
        score = (np.log(price) - 5.5) / 1.5 + (frame.qty - 20) / 15 - (frame.age - 50) / 25
        return frame.assign(**{OUT: (score + rs.normal(0, 1.7, n) > -0.6).astype(int)})
    train, records = drawn(600), drawn(rows)
    return train, records.assign(price=records.price.round(0))


def grouped_prices(records):
    """The test file split at ';', each price of 1000 or more written with '.' grouping thousands ("6.215")."""
    written = ["%d.%03d" % divmod(int(p), 1000) if p >= 1000 else "%d" % p for p in records.price]
    return "\n".join(["price;qty;age;target"] + ["%s;%d;%d;%d" % (p, r.qty, r.age, r.target)
                                                 for p, r in zip(written, records.itertuples())]) + "\n"


# layout -> the rows (training rows, records) as made by seed and count, the features, the test file's writer, the
# files' kinds, and how the training file is written
HEARD = {
    "an id first, a flag appended, labels 'yes' and 'no'": (
        lambda mode, seed, rows: yes_no(seed, rows), ["x1", "x2", "x3", "x4"], id_first_flag_appended,
        ("csv", "csv"), lambda train: train.to_csv(index=False)),
    "an id first, a value appended": (
        lambda mode, seed, rows: accounts(mode, seed, rows, 0.22 if mode == "classification" else 1.0),
        ["x1", "x2", "x3", "x4"], id_first_value_appended, ("csv", "csv"), lambda train: train.to_csv(index=False)),
    # training prices written "27155.22": both readings of a test price "6.215" lie within their range
    "prices grouped by '.' beside training prices with decimals": (
        lambda mode, seed, rows: shop(seed, rows), ["price", "qty", "age"], grouped_prices, ("txt", "txt"),
        lambda train: train.to_csv(index=False, sep=";")),
}


@pytest.mark.parametrize("layout, mode, model, seed, rows", [
    # the reading with row labels puts text in a feature and 0 or 1 in the outcome: no reading the model can be handed
    ("an id first, a flag appended, labels 'yes' and 'no'", "classification", "forest", 0, 50),
    ("an id first, a flag appended, labels 'yes' and 'no'", "classification", "scaled pipeline", 1, 100),
    # true outcomes whose hits over a hundred records chance explains at 1.1 and 2.3% beside the other reading's: the
    # probabilities the model gives them decide
    ("prices grouped by '.' beside training prices with decimals", "classification", "scaled pipeline", 2, 100),
    ("prices grouped by '.' beside training prices with decimals", "classification", "forest", 39, 100),
    # over 300 records, of which the first hundred leave it to chance
    ("prices grouped by '.' beside training prices with decimals", "classification", "forest", 19, 300),
    ("prices grouped by '.' beside training prices with decimals", "classification", "scaled pipeline", 33, 300),
    ("an id first, a value appended", "classification", "knn", 4, 300),
    ("an id first, a value appended", "regression", "forest", 2, 20),
])
def test_every_record_and_the_models_scores_show_the_reading(tmp_path, layout, mode, model, seed, rows):
    rows_of, features, writer, kinds, train_writer = HEARD[layout]
    train, records = rows_of(mode, seed, rows)
    fitted = (CLASSIFIERS if mode == "classification" else REGRESSORS)[model]().fit(train[features], train[OUT])
    reply, handed = request(tmp_path, train_writer(train), writer(records), fitted, mode, kinds, records="1")
    assert reply["message"] == SUCCESS, reply
    pd.testing.assert_frame_equal(handed["test"][features + [OUT]], records[features + [OUT]], check_dtype=False)


def counts(seed, rows):
    """Training rows of three counts and a value of them with noise; and `rows` records by their true values."""
    rs = np.random.RandomState(seed)

    def drawn(n):
        frame = pd.DataFrame({"x1": rs.randint(20, 90, n), "x2": rs.randint(10, 50, n), "x3": rs.randint(0, 30, n)})
        score = (frame.x1 - 55) / 20 + (frame.x2 - 30) / 12 - (frame.x3 - 15) / 10
        return frame.assign(**{OUT: (10 * score + 50 + rs.normal(0, 4, n)).round(2)})
    return drawn(400), drawn(rows)


def name_first_flag_appended(records):
    """The test file with a name first under a header cell of its own, and a 0 or 1 appended to each row without one."""
    rs = np.random.RandomState(5)
    return "\n".join(["name,x1,x2,x3,target"] + ["name%d,%d,%d,%d,%s,%d" % (i, r.x1, r.x2, r.x3, r.target,
                                                                          rs.randint(0, 2))
                                                 for i, r in enumerate(records.itertuples())]) + "\n"


def test_ten_records_leave_the_files_to_decide_however_near_their_values(tmp_path, capfd):
    # every one of ten values follows the predictions without row labels, four with them: weighed by the values'
    # nearness to the predictions, chance explains it with about 0.2%, but over so few records the nearness is not
    # weighed, their hits alone leave it to chance, and the files decide, both readings fitting
    train, records = counts(4, 10)
    fitted = RandomForestRegressor(n_estimators=30, random_state=0).fit(train[["x1", "x2", "x3"]], train[OUT])
    reply, handed = request(tmp_path, train.to_csv(index=False), name_first_flag_appended(records), fitted,
                            "regression", records="1")
    assert reply == {"success": False, "message": FAILURE} and not handed
    assert "Both readings fit the values" in capfd.readouterr().err


@pytest.mark.parametrize("layout, mode, model, seed, rows", [
    ("prices grouped by '.' beside training prices with decimals", "classification", "forest", 19, 300),
    ("an id first, a value appended", "classification", "forest", 0, 300),
    ("an id first, a value appended", "regression", "scaled pipeline", 0, 300),
])
def test_random_labels_leave_the_files_to_decide(tmp_path, capfd, layout, mode, model, seed, rows):
    rows_of, features, writer, kinds, train_writer = HEARD[layout]
    train, records = rows_of(mode, seed, rows)
    fitted = (CLASSIFIERS if mode == "classification" else REGRESSORS)[model]().fit(train[features], train[OUT])
    records = records.assign(**{OUT: np.random.RandomState(1).permutation(records[OUT].to_numpy())})
    reply, handed = request(tmp_path, train_writer(train), writer(records), fitted, mode, kinds, records="1")
    err = capfd.readouterr().err
    if "price" in features:
        # the training prices show a decimal point, within whose range the test prices read as decimals
        assert reply["message"] == SUCCESS, reply
        grouped = records.price >= 1000
        assert handed["test"].price.tolist() == records.price.where(~grouped, records.price / 1000).tolist()
    elif handed:
        # the ids are row labels, every column read under the name of the column before it
        assert list(handed["test"]["x1"][:3]) == list(records["x2"][:3])
    else:
        assert reply == {"success": False, "message": FAILURE}
        assert "holds 6 fields in its header and 7 in its rows" in err
