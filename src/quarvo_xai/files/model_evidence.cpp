// What the request's model tells of how its files are read: the classes it gives, whether its predictions equal the
// test file's outcome column or follow it beyond chance, and whether it was fitted on the training file's values (its
// trees split halfway between two of them, its scaler's means are theirs).
#include "files/reading.h"
#include "common/columns.h"
#include "common/errors.h"
#include "common/pickle_file.h"
#include "common/pyops.h"
#include "common/scaling.h"
#include "common/tree.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace qx::files {

namespace {

using Values = py::array_t<double, py::array::c_style | py::array::forcecast>;

// How many decimals the shortest text of `x` holds ("51.64": 2, "1e-05": 5); none for a whole number, which a file
// can write rounded ("12" for 12.3, where a column of whole numbers is read as integers).
int decimals_of(double x) {
    if (x == std::floor(x)) return 0;
    const std::string text = py::cast<std::string>(py::repr(py::float_(x)));
    const size_t e = text.find_first_of("eE"), dot = text.find('.');
    const int exponent = e == std::string::npos ? 0 : std::stoi(text.substr(e + 1));
    const size_t end = e == std::string::npos ? text.size() : e;
    const int written = dot == std::string::npos || dot > end ? 0 : static_cast<int>(end - dot - 1);
    return std::max(0, written - exponent);
}

// Half the last unit of `y` as a file writes it, to the decimals its text holds.
double half_unit(double y) { return 0.5 * std::pow(10.0, -decimals_of(y)); }

// Whether the predicted value `p` is the value `y` as a file writes it (`half`: half_unit(y)).
bool same_number(double p, double y, double half) {
    if (!std::isfinite(p) || !std::isfinite(y)) return false;
    return std::fabs(p - y) <= half * (1 + 1e-9) + 1e-12 * std::fabs(y);
}

bool same_number(double p, double y) { return same_number(p, y, std::isfinite(y) ? half_unit(y) : 0.0); }

// Whether the predicted label `p` is the label `y`: equal, or written alike (1 and "1").
bool same_label(py::handle p, py::handle y) {
    return or_nothing([&] { return compare(p, y, Py_EQ); }) || py::str(p).equal(py::str(y));
}

// `model.<method>(rows)`, numpy's global generator left as it was.
py::object called_keeping_generator(const Readers& readers, py::handle model, const char* method, py::handle rows) {
    py::object random = readers.np.attr("random");
    py::object state = random.attr("get_state")();
    std::optional<py::error_already_set> raised;
    py::object answer;
    try {
        answer = model.attr(method)(rows);
    } catch (py::error_already_set& e) {
        raised.emplace(std::move(e));
    }
    random.attr("set_state")(state);
    if (raised) throw std::move(*raised);
    return answer;
}

}  // namespace

py::object predicted_keeping_generator(const Readers& readers, py::handle model, py::handle rows) {
    return called_keeping_generator(readers, model, "predict", rows);
}

RequestEvidence::RequestEvidence(const Readers& readers, py::handle outcome, py::handle mode, py::handle model,
                                 py::handle scaler)
    : readers(readers), outcome(outcome), mode_(mode), model_path_(model), scaler_path_(scaler) {}

py::object RequestEvidence::model() const {
    if (!model_) model_ = or_nothing([&] { return load_pickle(model_path_); });
    return *model_ ? *model_ : py::object(py::none());
}

py::object RequestEvidence::scaler() const {
    if (!scaler_) {
        scaler_ = py::object();
        if (!scaler_path_.is_none()) scaler_ = or_nothing([&] { return load_pickle(scaler_path_); });
    }
    return *scaler_ ? *scaler_ : py::object(py::none());
}

py::object RequestEvidence::classes() const {
    if (classes_) return *classes_;
    classes_ = py::none();
    if (!mode_.equal(py::str("classification"))) return *classes_;
    py::object model = this->model();
    if (model.is_none()) return *classes_;
    or_nothing([&] {
        py::object kept = py::getattr(model, "classes_", py::none());
        // one output's classes only: a model of several outputs keeps a list of them
        if (!kept.is_none()) kept = readers.np.attr("asarray")(kept);
        if (!kept.is_none() && py::cast<size_t>(kept.attr("ndim")) == 1) classes_ = py::list(kept.attr("tolist")());
        return true;
    });
    return *classes_;
}

bool RequestEvidence::regression() const { return !mode_.equal(py::str("classification")); }

std::optional<Predictions> RequestEvidence::predicted(py::handle test, py::handle features, bool scores) const {
    py::object model = this->model();
    if (model.is_none()) return std::nullopt;
    return or_nothing([&]() -> std::optional<Predictions> {
        py::object pd = readers.pd, np = readers.np;
        py::object columns = test.attr("columns");
        if (!contains(columns, outcome)) return std::nullopt;
        for (py::handle name : features)
            if (!contains(columns, name)) return std::nullopt;
        py::object outcomes = test.attr("__getitem__")(outcome);
        py::object table = test.attr("__getitem__")(py::list(py::reinterpret_borrow<py::object>(features)));
        // a name the file repeats gives several columns
        if (!py::isinstance(outcomes, pd.attr("Series")) || py::len(table.attr("columns")) != py::len(features))
            return std::nullopt;
        Predictions found;
        // a feature that holds text under this reading is no column the model was fitted on
        for (size_t f = 0; f < py::len(features); ++f) {
            py::object column = column_at(table, f);
            if (!column_numbers(readers, column)) return found;
        }
        const Values values(table.attr("to_numpy")(py::arg("dtype") = "float64"));
        auto v = values.unchecked<2>();
        const py::list labels = outcomes.attr("tolist")();
        const py::list missing = pd.attr("isna")(outcomes).attr("tolist")();
        py::list rows;
        for (py::ssize_t i = 0; i < v.shape(0); ++i) {
            bool complete = !truth(missing[i]);
            for (py::ssize_t j = 0; complete && j < v.shape(1); ++j) complete = std::isfinite(v(i, j));
            if (complete) rows.append(i);
        }
        if (py::len(rows) == 0) return std::nullopt;
        py::object all = py::slice(py::none(), py::none(), py::none());
        py::object kept = np.attr("asarray")(values)[py::make_tuple(rows, all)];
        py::object frame = pd.attr("DataFrame")(kept, py::arg("columns") = features);
        py::object scaler = this->scaler();
        if (!scaler.is_none())
            frame = pd.attr("DataFrame")(scaler_transform(scaler, frame), py::arg("columns") = features);
        py::object predicted = np.attr("asarray")(predicted_keeping_generator(readers, model, frame));
        if (py::len(predicted.attr("shape")) == 2 && py::cast<size_t>(predicted.attr("shape")[py::int_(1)]) == 1)
            predicted = predicted.attr("reshape")(-1);
        if (py::len(predicted.attr("shape")) != 1 || py::len(predicted) != py::len(rows)) return std::nullopt;
        const bool regression = this->regression();
        found.predicted = predicted.attr("tolist")();
        found.equal = true;
        for (size_t k = 0; k < py::len(rows); ++k) {
            found.rows.push_back(py::cast<size_t>(rows[k]));
            py::object y = labels[py::int_(rows[k])];
            found.outcomes.append(y);
            py::object p = found.predicted[k];
            found.equal = found.equal && (regression ? same_number(py::cast<double>(py::float_(p)),
                                                                   py::cast<double>(py::float_(y)))
                                                     : same_label(p, y));
        }
        if (scores && !regression) found.probabilities = probabilities(model, frame, py::len(rows));
        return found;
    });
}

Probabilities RequestEvidence::probabilities(py::handle model, py::handle frame, size_t rows) const {
    return or_nothing([&]() -> Probabilities {
        py::object classes = py::getattr(model, "classes_", py::none());
        if (classes.is_none() || !py::hasattr(model, "predict_proba")) return {};
        classes = readers.np.attr("asarray")(classes);
        if (py::cast<size_t>(classes.attr("ndim")) != 1) return {};
        const Values given(called_keeping_generator(readers, model, "predict_proba", frame));
        const size_t count = py::len(classes);
        if (given.ndim() != 2 || static_cast<size_t>(given.shape(0)) != rows ||
            static_cast<size_t>(given.shape(1)) != count)
            return {};
        Probabilities found{py::list(classes.attr("tolist")()), {}};
        auto g = given.unchecked<2>();
        for (size_t i = 0; i < rows; ++i)
            for (size_t c = 0; c < count; ++c) {
                const double p = g(i, c);
                if (!std::isfinite(p)) return {};
                found.values.push_back(p);
            }
        return found;
    });
}

std::optional<Predictions> RequestEvidence::predictions(py::handle test, py::handle features) const {
    return predicted(test, features, true);
}

std::optional<bool> RequestEvidence::predicts(py::handle test, py::handle features) const {
    const std::optional<Predictions> found = predicted(test, features, false);
    if (!found) return std::nullopt;
    return found->equal;
}

namespace {

// How often a record's outcome follows a prediction by chance, the outcome column's values taken in any order: each
// record's outcome is any of the column's values, as often as the column holds it. A class follows a prediction where
// it is equal to it (or written alike); a value where it is nearer to it than half the column's values are. Tails over
// more than EXACT_TAIL_RECORDS records are taken from the normal approximation, and a value's chance over more than
// CHANCE_VALUES values is counted over that many of them, spread evenly over their order.
constexpr size_t EXACT_TAIL_RECORDS = 1000;
constexpr size_t CHANCE_VALUES = 256;
// Over so few records the scores are not weighed: their sum is far from normal, and a few records of true outcomes
// tell little of a reading.
constexpr size_t FEW_RECORDS = 10;

// The probability that a standard normal variable is at least `z`.
double normal_tail(double z) { return 0.5 * std::erfc(z / std::sqrt(2.0)); }

// The probability that at least `k` of independent events with probabilities `w` happen: exact, or over many events
// the normal approximation with a continuity correction.
double at_least(const std::vector<double>& w, size_t k) {
    if (k == 0) return 1.0;
    if (w.size() > EXACT_TAIL_RECORDS) {
        double mean = 0, variance = 0;
        for (double p : w) {
            mean += p;
            variance += p * (1 - p);
        }
        if (!(variance > 0)) return static_cast<double>(k) <= mean ? 1.0 : 0.0;
        return std::min(1.0, normal_tail((static_cast<double>(k) - 0.5 - mean) / std::sqrt(variance)));
    }
    std::vector<double> exactly(w.size() + 1, 0.0);  // exactly[m]: m of the events so far
    exactly[0] = 1.0;
    for (size_t i = 0; i < w.size(); ++i) {
        for (size_t m = i + 1; m > 0; --m) exactly[m] = exactly[m] * (1 - w[i]) + exactly[m - 1] * w[i];
        exactly[0] *= 1 - w[i];
    }
    double tail = 0;
    for (size_t m = k; m < exactly.size(); ++m) tail += exactly[m];
    return std::min(1.0, tail);
}

double number_of(py::handle v) { return py::cast<double>(py::float_(py::reinterpret_borrow<py::object>(v))); }

// The outcome column's classes, each value as the first of its class (equal, or written alike), and how many records
// hold each.
class ClassColumn {
public:
    explicit ClassColumn(const py::list& outcomes) {
        for (py::handle y : outcomes) {
            const size_t c = of(y);
            if (c == classes_.size()) {
                classes_.push_back(py::reinterpret_borrow<py::object>(y));
                count_.push_back(0);
                known_.clear();  // a value looked up before may be of this class
            }
            ++count_[c];
            of_record_.push_back(c);
        }
    }
    // The class of `value`; size() for one the column does not hold. A value looked up once is known after by its
    // type and hash.
    size_t of(py::handle value) const {
        py::tuple key = py::make_tuple(py::type::of(value), value);
        const bool hashable = PyObject_Hash(key.ptr()) != -1;
        if (!hashable) PyErr_Clear();
        if (hashable) {
            PyObject* known = PyDict_GetItemWithError(known_.ptr(), key.ptr());  // borrowed
            if (known) return py::cast<size_t>(py::handle(known));
            if (PyErr_Occurred()) PyErr_Clear();  // a key whose comparison fails is looked up the long way
        }
        size_t c = 0;
        while (c < classes_.size() && !same_label(value, classes_[c])) ++c;
        if (hashable) known_[key] = py::int_(c);
        return c;
    }
    size_t size() const { return classes_.size(); }
    const py::object& at(size_t c) const { return classes_[c]; }
    size_t of_record(size_t i) const { return of_record_[i]; }
    // How likely an outcome drawn by chance is of class `c`.
    double share(size_t c) const {
        return c < classes_.size() ? static_cast<double>(count_[c]) / static_cast<double>(of_record_.size()) : 0.0;
    }

private:
    std::vector<py::object> classes_;
    std::vector<size_t> count_, of_record_;
    mutable py::dict known_;
};

// The outcome column's values, sorted, and what a predicted value shows of them.
class ValueColumn {
public:
    explicit ValueColumn(std::vector<double> values) : values_(std::move(values)), sorted_(values_) {
        std::sort(sorted_.begin(), sorted_.end());
        const size_t n = sorted_.size();
        if (n <= CHANCE_VALUES) {
            spread_ = sorted_;
        } else {
            for (size_t k = 0; k < CHANCE_VALUES; ++k) spread_.push_back(sorted_[(2 * k + 1) * n / (2 * CHANCE_VALUES)]);
        }
    }
    size_t size() const { return values_.size(); }
    double at(size_t i) const { return values_[i]; }

    // The sorted values nearer to `p` than half the column's values are, [lo, hi): those whose distance to `p` is below
    // the (n/2)-th smallest distance (counted from 0). Empty for a prediction that is not finite.
    struct Near {
        size_t lo = 0, hi = 0;
        double reach = 0;  // that distance
    };
    Near near(double p) const {
        if (!std::isfinite(p) || sorted_.empty()) return {};
        Near found;
        found.reach = nth_distance(p, sorted_.size() / 2);
        auto within = [&](double v) { return std::fabs(p - v) < found.reach; };
        std::tie(found.lo, found.hi) = run_around(sorted_, p, within);
        return found;
    }
    // How likely an outcome drawn by chance lies in `near`.
    double share(const Near& near) const {
        return static_cast<double>(near.hi - near.lo) / static_cast<double>(sorted_.size());
    }

    // How near the value `y` is to the prediction `p`, as a share of the values over which chance is counted: those
    // farther from `p` than `y` is (1: nearer than every other; about 0.5 for a value drawn by chance).
    double nearness(double p, double y) const {
        if (!std::isfinite(p)) return 0;
        const double d = std::fabs(p - y);
        const auto [lo, hi] = run_around(spread_, p, [&](double v) { return std::fabs(p - v) <= d; });
        return 1.0 - static_cast<double>(hi - lo) / static_cast<double>(spread_.size());
    }
    // nearness(p, y) for each value y over which chance is counted, into `out`.
    void nearness_by_chance(double p, std::vector<double>& out) const {
        const size_t m = spread_.size();
        out.assign(m, 0.0);
        if (!std::isfinite(p)) return;
        size_t up = static_cast<size_t>(std::lower_bound(spread_.begin(), spread_.end(), p) - spread_.begin());
        size_t down = up;  // the values below `down` and from `up` on are not taken yet
        size_t taken = 0;
        std::vector<size_t> group;
        while (down > 0 || up < m) {
            const double below = down > 0 ? std::fabs(p - spread_[down - 1]) : HUGE_VAL;
            const double above = up < m ? std::fabs(p - spread_[up]) : HUGE_VAL;
            const double d = std::min(below, above);
            group.clear();
            while (down > 0 && std::fabs(p - spread_[down - 1]) == d) group.push_back(--down);
            while (up < m && std::fabs(p - spread_[up]) == d) group.push_back(up++);
            if (group.empty()) break;  // distances that compare with nothing (not finite)
            taken += group.size();
            for (size_t k : group) out[k] = 1.0 - static_cast<double>(taken) / static_cast<double>(m);
        }
    }
    size_t spread_size() const { return spread_.size(); }

    // How likely an outcome drawn by chance is `p` to the decimals its text holds.
    double equal_share(double p) const {
        if (halves_.empty())
            for (double y : spread_) halves_.push_back(std::isfinite(y) ? half_unit(y) : 0.0);
        size_t equal = 0;
        for (size_t k = 0; k < spread_.size(); ++k) equal += same_number(p, spread_[k], halves_[k]);
        return static_cast<double>(equal) / static_cast<double>(spread_.size());
    }

private:
    // The positions [lo, hi) of `sorted` (ascending) whose values pass `close`, a test of their distance to `p` that
    // passes the nearer ones: the values below `p` are one run of distances falling towards it, those from it on
    // another rising from it.
    template <typename Close>
    static std::pair<size_t, size_t> run_around(const std::vector<double>& sorted, double p, Close&& close) {
        const auto split = std::lower_bound(sorted.begin(), sorted.end(), p);
        const auto lo = std::partition_point(sorted.begin(), split, [&](double v) { return !close(v); });
        const auto hi = std::partition_point(split, sorted.end(), close);
        return {static_cast<size_t>(lo - sorted.begin()), static_cast<size_t>(hi - sorted.begin())};
    }

    // The k-th smallest (from 0) of the distances from `p` to the values: those below `p` give one ascending run of
    // distances walking down from it, those from it on another walking up; the k-th of two ascending runs is found by
    // halving the ranks left to skip.
    double nth_distance(double p, size_t k) const {
        const size_t split =
            static_cast<size_t>(std::lower_bound(sorted_.begin(), sorted_.end(), p) - sorted_.begin());
        const size_t below = split, above = sorted_.size() - split;
        auto down = [&](size_t j) { return std::fabs(p - sorted_[split - 1 - j]); };
        auto up = [&](size_t j) { return std::fabs(p - sorted_[split + j]); };
        size_t a = 0, b = 0;
        for (;;) {
            if (a == below) return up(b + k);
            if (b == above) return down(a + k);
            if (k == 0) return std::min(down(a), up(b));
            const size_t step = (k + 1) / 2;
            const size_t i = std::min(below - a, step), j = std::min(above - b, step);
            if (down(a + i - 1) <= up(b + j - 1)) {
                a += i;
                k -= i;
            } else {
                b += j;
                k -= j;
            }
        }
    }

    std::vector<double> values_, sorted_, spread_;
    mutable std::vector<double> halves_;
};

// The mean and mean square of a score over the outcomes chance draws, each drawn outcome added with how likely chance
// draws it.
struct Moments {
    double mean = 0, square = 0;
    void add(double weight, double x) {
        mean += weight * x;
        square += weight * x * x;
    }
    double variance() const { return std::max(0.0, square - mean * mean); }
};

// One reading's predictions against its outcome column, record by record.
struct Following {
    std::vector<bool> follows;   // the record's outcome follows its prediction
    std::vector<double> chance;  // how likely an outcome drawn by chance follows it
    // what the model gives the record's outcome beyond a hit (a classifier's probability of its class, a regressor's
    // nearness to it), and its mean and mean square over the outcomes chance draws; empty where it gives none
    std::vector<double> score, score_mean, score_square;
    // a regression's: whether the outcome is the prediction to the decimals its text holds
    std::vector<bool> equal;
};

// Two readings' predictions against their outcome columns, over the records compared under both: each reading's, and
// how likely an outcome drawn by chance follows one reading's prediction and not the other's; and the difference of
// the scores (the first reading's minus the second's), with its mean and variance by chance. Where both readings read
// the outcome column alike, chance draws one outcome for both; otherwise one from each column, independently.
struct Paired {
    Following reading[2];
    std::vector<double> only[2];
    std::vector<double> score, score_mean, score_variance;  // empty where the model gives no scores
};

// `p` at the records `at` of it.
Predictions restricted(const Predictions& p, const std::vector<size_t>& at) {
    Predictions kept;
    const size_t classes = p.probabilities.values.empty() ? 0 : py::len(p.probabilities.classes);
    kept.equal = p.equal;
    kept.probabilities.classes = p.probabilities.classes;
    for (size_t i : at) {
        kept.rows.push_back(p.rows[i]);
        kept.predicted.append(p.predicted[i]);
        kept.outcomes.append(p.outcomes[i]);
        for (size_t c = 0; c < classes; ++c) kept.probabilities.values.push_back(p.probabilities.values[i * classes + c]);
    }
    return kept;
}

// The model's probability of each of the column's classes for each record of `p` (record i, class c at
// [i * column.size() + c]; 0 for a class the model does not give); empty where it gives none.
std::vector<double> column_probabilities(const Predictions& p, const ClassColumn& column) {
    const Probabilities& given = p.probabilities;
    if (given.values.empty()) return {};
    const size_t count = py::len(given.classes), n = p.rows.size(), k = column.size();
    std::vector<std::optional<size_t>> model_class(k);
    for (size_t c = 0; c < k; ++c)
        for (size_t m = 0; m < count && !model_class[c]; ++m)
            if (same_label(given.classes[m], column.at(c))) model_class[c] = m;
    std::vector<double> found(n * k, 0.0);
    for (size_t i = 0; i < n; ++i)
        for (size_t c = 0; c < k; ++c)
            if (model_class[c]) found[i * k + c] = given.values[i * count + *model_class[c]];
    return found;
}

Following classes_following(const ClassColumn& column, const std::vector<size_t>& predicted,
                            const std::vector<double>& probability) {
    Following f;
    const size_t k = column.size();
    for (size_t i = 0; i < predicted.size(); ++i) {
        f.follows.push_back(predicted[i] == column.of_record(i));
        f.chance.push_back(column.share(predicted[i]));
        if (probability.empty()) continue;
        Moments drawn;
        for (size_t c = 0; c < k; ++c) drawn.add(column.share(c), probability[i * k + c]);
        f.score.push_back(probability[i * k + column.of_record(i)]);
        f.score_mean.push_back(drawn.mean);
        f.score_square.push_back(drawn.square);
    }
    return f;
}

// A regression's following, the nearness of each outcome to its prediction among its scores; with `by_chance`, its
// mean and mean square over the outcomes chance draws too. `near`: what each prediction shows of the column.
Following values_following(const Predictions& p, const ValueColumn& column, bool by_chance,
                           std::vector<ValueColumn::Near>& near) {
    Following f;
    std::vector<double> drawn;
    for (size_t i = 0; i < column.size(); ++i) {
        const double predicted = number_of(p.predicted[i]), y = column.at(i);
        near.push_back(column.near(predicted));
        f.follows.push_back(std::isfinite(predicted) && std::fabs(predicted - y) < near.back().reach);
        f.chance.push_back(column.share(near.back()));
        f.equal.push_back(same_number(predicted, y));
        f.score.push_back(column.nearness(predicted, y));
        if (!by_chance) continue;
        column.nearness_by_chance(predicted, drawn);
        Moments moments;
        for (double u : drawn) moments.add(1.0 / static_cast<double>(drawn.size()), u);
        f.score_mean.push_back(moments.mean);
        f.score_square.push_back(moments.square);
    }
    return f;
}

std::vector<double> outcome_values(const Predictions& p) {
    std::vector<double> y;
    for (py::handle v : p.outcomes) y.push_back(number_of(v));
    return y;
}

// Whether two readings read the outcome column alike, record by record.
bool same_outcomes(const Predictions& a, const Predictions& b) {
    if (a.outcomes.equal(b.outcomes)) return true;
    for (size_t i = 0; i < a.rows.size(); ++i)
        if (!same_label(a.outcomes[i], b.outcomes[i])) return false;
    return true;
}

// The difference of two readings' scores, with its mean and variance by chance, drawn independently for each.
void independent_scores(Paired& paired) {
    const Following &a = paired.reading[0], &b = paired.reading[1];
    if (a.score.empty() || b.score.empty()) return;
    for (size_t i = 0; i < a.score.size(); ++i) {
        paired.score.push_back(a.score[i] - b.score[i]);
        paired.score_mean.push_back(a.score_mean[i] - b.score_mean[i]);
        paired.score_variance.push_back(Moments{a.score_mean[i], a.score_square[i]}.variance() +
                                        Moments{b.score_mean[i], b.score_square[i]}.variance());
    }
}

Paired paired_classes(const Predictions& a, const Predictions& b) {
    Paired paired;
    const bool same = same_outcomes(a, b);
    const ClassColumn column_a(a.outcomes), column_b(b.outcomes);
    const ClassColumn* column[2] = {&column_a, same ? &column_a : &column_b};
    const Predictions* reading[2] = {&a, &b};
    std::vector<size_t> predicted[2];
    std::vector<double> probability[2];
    for (int r = 0; r < 2; ++r) {
        for (py::handle p : reading[r]->predicted) predicted[r].push_back(column[r]->of(p));
        probability[r] = column_probabilities(*reading[r], *column[r]);
    }
    // scores where the model gives them under both readings
    if (probability[0].empty() || probability[1].empty()) probability[0].clear(), probability[1].clear();
    for (int r = 0; r < 2; ++r) paired.reading[r] = classes_following(*column[r], predicted[r], probability[r]);
    const size_t n = a.rows.size(), k = column_a.size();
    for (size_t i = 0; i < n; ++i)
        for (int r = 0; r < 2; ++r) {
            const int o = 1 - r;
            // an outcome is of one class: it follows this reading's and not the other's where their classes differ
            paired.only[r].push_back(same ? (predicted[r][i] == predicted[o][i] ? 0.0 : column_a.share(predicted[r][i]))
                                          : paired.reading[r].chance[i] * (1 - paired.reading[o].chance[i]));
        }
    if (probability[0].empty()) return paired;
    if (!same) {
        independent_scores(paired);
        return paired;
    }
    for (size_t i = 0; i < n; ++i) {
        Moments drawn;
        for (size_t c = 0; c < k; ++c)
            drawn.add(column_a.share(c), probability[0][i * k + c] - probability[1][i * k + c]);
        paired.score.push_back(paired.reading[0].score[i] - paired.reading[1].score[i]);
        paired.score_mean.push_back(drawn.mean);
        paired.score_variance.push_back(drawn.variance());
    }
    return paired;
}

Paired paired_values(const Predictions& a, const Predictions& b) {
    Paired paired;
    const std::vector<double> y_a = outcome_values(a), y_b = outcome_values(b);
    const bool same = y_a == y_b;
    const ValueColumn column_a(y_a), column_b(y_b);
    std::vector<ValueColumn::Near> near[2];
    paired.reading[0] = values_following(a, column_a, !same, near[0]);
    paired.reading[1] = values_following(b, same ? column_a : column_b, !same, near[1]);
    const size_t n = a.rows.size();
    for (size_t i = 0; i < n; ++i)
        for (int r = 0; r < 2; ++r) {
            const int o = 1 - r;
            if (!same) {
                paired.only[r].push_back(paired.reading[r].chance[i] * (1 - paired.reading[o].chance[i]));
                continue;
            }
            // the values near this reading's prediction and not near the other's
            const ValueColumn::Near &ours = near[r][i], &theirs = near[o][i];
            const size_t lo = std::max(ours.lo, theirs.lo), hi = std::min(ours.hi, theirs.hi);
            const size_t common = hi > lo ? hi - lo : 0;
            paired.only[r].push_back(static_cast<double>(ours.hi - ours.lo - common) / static_cast<double>(n));
        }
    if (!same) {
        independent_scores(paired);
        return paired;
    }
    std::vector<double> u_a, u_b;
    const double m = static_cast<double>(column_a.spread_size());
    for (size_t i = 0; i < n; ++i) {
        const double p_a = number_of(a.predicted[i]), p_b = number_of(b.predicted[i]);
        column_a.nearness_by_chance(p_a, u_a);
        column_a.nearness_by_chance(p_b, u_b);
        Moments drawn;
        for (size_t k = 0; k < u_a.size(); ++k) drawn.add(1.0 / m, u_a[k] - u_b[k]);
        paired.score.push_back(paired.reading[0].score[i] - paired.reading[1].score[i]);
        paired.score_mean.push_back(drawn.mean);
        paired.score_variance.push_back(drawn.variance());
    }
    return paired;
}

}  // namespace

namespace {

// One reading's predictions against its outcome column: whether each record's outcome follows its prediction, and how
// likely chance makes it follow.
Following alone_following(const Predictions& p, bool regression) {
    if (!regression) {
        const ClassColumn column(p.outcomes);
        std::vector<size_t> predicted;
        for (py::handle v : p.predicted) predicted.push_back(column.of(v));
        return classes_following(column, predicted, {});
    }
    std::vector<ValueColumn::Near> near;
    return values_following(p, ValueColumn(outcome_values(p)), false, near);
}

size_t followed(const Following& f) { return static_cast<size_t>(std::count(f.follows.begin(), f.follows.end(), true)); }

}  // namespace

double RequestEvidence::following(const Predictions& predicted) const {
    if (predicted.rows.empty()) return 0;
    const Following f = alone_following(predicted, regression());
    return static_cast<double>(followed(f)) / static_cast<double>(f.follows.size());
}

namespace {

// The share of its records that an outcome column follows where they are enough to show a reading: a column that
// follows its predictions this often, and no more often than chance explains, shows that they are no reading's.
constexpr double SHOWING_SHARE = 0.7;

}  // namespace

std::optional<bool> RequestEvidence::follows(const Predictions& predicted) const {
    if (predicted.rows.empty()) return std::nullopt;
    const bool regression = this->regression();
    const Following f = alone_following(predicted, regression);
    double chance = at_least(f.chance, followed(f));
    if (regression && predicted.equal) {
        const ValueColumn column(outcome_values(predicted));
        double exact = 1;
        for (size_t i = 0; i < predicted.rows.size(); ++i)
            exact *= column.equal_share(number_of(predicted.predicted[i]));
        chance = std::min(chance, exact);
    }
    if (chance <= STRONG_TESTIMONY) return true;
    // a record that follows whatever the reading (its chance 1), or never (0: a class that the column does not hold),
    // shows nothing
    std::vector<double> showing;
    for (double q : f.chance)
        if (q > 0 && q < 1) showing.push_back(q);
    const auto enough = static_cast<size_t>(std::ceil(SHOWING_SHARE * static_cast<double>(showing.size())));
    if (!showing.empty() && at_least(showing, enough) <= STRONG_TESTIMONY) return false;
    return std::nullopt;
}

RequestEvidence::Compared RequestEvidence::compared(const std::optional<Predictions>& first,
                                                   const std::optional<Predictions>& second) const {
    if (!first || !second) return {};
    const std::optional<bool> weak = shown(true, first->equal, false, second->equal);
    // the records compared under both readings, by their positions in each
    std::vector<size_t> at[2];
    for (size_t i = 0, k = 0; i < first->rows.size() && k < second->rows.size();) {
        if (first->rows[i] == second->rows[k]) {
            at[0].push_back(i++);
            at[1].push_back(k++);
        } else if (first->rows[i] < second->rows[k]) {
            ++i;
        } else {
            ++k;
        }
    }
    if (at[0].empty()) return {weak, 1};
    const Predictions a = restricted(*first, at[0]), b = restricted(*second, at[1]);
    const bool regression = this->regression();
    const Paired paired = regression ? paired_values(a, b) : paired_classes(a, b);
    // How likely chance explains that the outcome column follows reading `r` so much more often than the other: where
    // it follows `r`'s predictions beyond chance on its own, the likelier of that and the least likely of what shows it
    // more often than the other's: over the records where it follows one reading's and not the other's, how often it
    // follows `r`'s; and over every record, how much more the model gives the outcome under `r` than under the other
    // beyond chance (a normal approximation). For a regression whose outcome is every prediction of `r` to its
    // decimals: how rarely the column's values are that where the other's predictions are not.
    auto chance_for = [&](int r) {
        const int o = 1 - r;
        const Following &ours = paired.reading[r], &theirs = paired.reading[o];
        const double alone = at_least(ours.chance, followed(ours));
        std::vector<double> w;
        size_t only = 0;
        double excess = 0, variance = 0;
        for (size_t i = 0; i < ours.follows.size(); ++i) {
            const double mine = paired.only[r][i], other = paired.only[o][i];
            // the record counts 1 where it follows this reading only, -1 where it follows the other only
            excess += static_cast<double>(ours.follows[i]) - static_cast<double>(theirs.follows[i]) - (mine - other);
            variance += mine + other - (mine - other) * (mine - other);
            if (ours.follows[i] == theirs.follows[i] || !(mine + other > 0)) continue;
            w.push_back(mine / (mine + other));
            only += ours.follows[i];
        }
        double more = at_least(w, only);
        if (variance > 0) more = std::min(more, normal_tail(excess / std::sqrt(variance)));
        if (paired.score.size() > FEW_RECORDS) {
            double beyond = 0, spread = 0;
            for (size_t i = 0; i < paired.score.size(); ++i) {
                beyond += paired.score[i] - paired.score_mean[i];
                spread += paired.score_variance[i];
            }
            if (spread > 0) more = std::min(more, normal_tail((r == 0 ? beyond : -beyond) / std::sqrt(spread)));
        }
        double chance = std::max(alone, more);
        const Predictions& p = r == 0 ? a : b;
        if (regression && p.equal) {
            const ValueColumn column(outcome_values(p));
            double exact = 1;
            for (size_t i = 0; i < p.rows.size(); ++i)
                if (!theirs.equal[i]) exact *= column.equal_share(number_of(p.predicted[i]));
            chance = std::min(chance, exact);
        }
        return chance;
    };
    const double chance[2] = {chance_for(0), chance_for(1)};
    if (chance[0] <= STRONG_TESTIMONY) return {true, chance[0]};
    if (chance[1] <= STRONG_TESTIMONY) return {false, chance[1]};
    if (!weak) return {};
    return {weak, chance[*weak ? 0 : 1]};
}

const std::vector<RequestEvidence::Splits>& RequestEvidence::splits(size_t count) const {
    const auto known = splits_.find(count);
    if (known != splits_.end()) return known->second;
    std::vector<Splits>& found = splits_.emplace(count, std::vector<Splits>(count)).first->second;
    py::object model = this->model();
    if (model.is_none()) return found;
    const bool complete = or_nothing([&] {
        if (py::cast<size_t>(py::getattr(model, "n_features_in_", py::int_(0))) != count) return false;
        // a tree's split nodes: feature `feature[node]` at `threshold[node]`, features numbered as `positions` says
        auto add_tree = [&](py::handle estimator, py::handle positions) {
            const TreeArrays t = tree_arrays(estimator);
            auto feature = t.feat();
            auto threshold = t.thresh();
            for (std::int64_t node = 0; node < t.node_count; ++node) {
                if (t.is_leaf(node) || feature(node) < 0) continue;
                size_t f = static_cast<size_t>(feature(node));
                if (!positions.is_none()) f = py::cast<size_t>(positions[py::int_(f)]);
                if (f < count && std::isfinite(threshold(node))) found[f].tree.push_back(threshold(node));
            }
        };
        if (py::hasattr(model, "tree_")) {
            add_tree(model, py::none());
        } else if (py::hasattr(model, "estimators_")) {
            // a forest's or boosting's trees; a bagging ensemble's each on its own features
            py::object np = readers.np;
            py::list trees(np.attr("asarray")(model.attr("estimators_"), py::arg("dtype") = "object").attr("ravel")());
            py::object features = py::getattr(model, "estimators_features_", py::none());
            for (size_t i = 0; i < py::len(trees); ++i) {
                py::object tree = trees[i];
                if (!py::hasattr(tree, "tree_")) return false;
                add_tree(tree, features.is_none() ? py::object(py::none()) : py::object(features[py::int_(i)]));
            }
        } else if (py::hasattr(model, "_predictors") && py::getattr(model, "_preprocessor", py::none()).is_none()) {
            // histogram gradient boosting: each predictor's nodes, split between two of the values binned
            using Ints = py::array_t<std::int64_t, py::array::forcecast>;
            for (py::handle iteration : model.attr("_predictors"))
                for (py::handle predictor : iteration) {
                    py::object nodes = predictor.attr("nodes");
                    const Values thresholds(nodes.attr("__getitem__")("num_threshold"));
                    const Ints feature(nodes.attr("__getitem__")("feature_idx"));
                    const Ints leaf(nodes.attr("__getitem__")("is_leaf"));
                    auto t = thresholds.unchecked<1>();
                    auto f = feature.unchecked<1>();
                    auto l = leaf.unchecked<1>();
                    for (py::ssize_t n = 0; n < t.shape(0) && n < f.shape(0) && n < l.shape(0); ++n)
                        if (!l(n) && f(n) >= 0 && static_cast<size_t>(f(n)) < count && std::isfinite(t(n)))
                            found[f(n)].binned.push_back(t(n));
                }
        }
        return true;
    });
    if (!complete) found.assign(count, {});
    return found;
}

namespace {

// The split values of one kind that are checked: enough to show a reading, and a bound on the work.
constexpr size_t CHECKED_SPLITS = 2000;

// Whether `t` is halfway between two of `sorted` (ascending, distinct), as `half(a, b)` computes it, or one of them
// (where halfway rounds to the greater, a tree splits at the lesser). Two values whose halves make `t` are looked for
// from the values on either side of it outwards.
template <typename Half>
bool halfway(const std::vector<double>& sorted, double t, Half&& half) {
    if (std::binary_search(sorted.begin(), sorted.end(), t)) return true;
    const auto above = std::upper_bound(sorted.begin(), sorted.end(), t);
    if (above == sorted.begin() || above == sorted.end()) return false;
    std::ptrdiff_t i = above - sorted.begin() - 1, k = above - sorted.begin();
    const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(sorted.size());
    while (i >= 0 && k < n) {
        const double m = half(sorted[i], sorted[k]);
        if (m == t) return true;
        if (m < t)
            ++k;
        else
            --i;
    }
    return false;
}

// Whether every one of `splits` (the first CHECKED_SPLITS) is halfway between two of `sorted`; nothing where there
// are none.
template <typename Half>
std::optional<bool> all_halfway(const std::vector<double>& splits, const std::vector<double>& sorted, Half&& half) {
    if (splits.empty()) return std::nullopt;
    for (size_t s = 0; s < splits.size() && s < CHECKED_SPLITS; ++s)
        if (!halfway(sorted, splits[s], half)) return false;
    return true;
}

// `x` as float32 holds it, as a tree is handed it: beyond float32's range, an infinity.
double as_float32(double x) {
    if (std::fabs(x) > std::numeric_limits<float>::max()) return std::copysign(HUGE_VAL, x);
    return static_cast<double>(static_cast<float>(x));
}

// `values` ascending, each once.
std::vector<double> distinct(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    return values;
}

}  // namespace

std::optional<bool> together(std::optional<bool> a, std::optional<bool> b) {
    if (!a) return b;
    if (!b) return a;
    return *a && *b;
}

std::optional<bool> RequestEvidence::fitted_on(size_t position, size_t count, py::handle values) const {
    if (position >= count) return std::nullopt;
    return or_nothing([&]() -> std::optional<bool> {
        const Values array(readers.np.attr("asarray")(values, py::arg("dtype") = "float64"));
        auto v = array.unchecked<1>();
        std::vector<double> raw;
        for (py::ssize_t i = 0; i < v.shape(0); ++i)
            if (std::isfinite(v(i))) raw.push_back(v(i));
        if (raw.empty()) return std::nullopt;
        // the values as the model was handed them: scaled as the scaler's transform scales them
        double mean = 0, scale = 1;
        std::optional<bool> fits;
        py::object scaler = this->scaler();
        if (!scaler.is_none()) {
            const UnscaleFactors factors = unscale_factors(scaler);
            const Values scales(factors.scale), means(factors.mean);
            if (scales.ndim() != 1 || means.ndim() != 1 || static_cast<size_t>(scales.shape(0)) != count ||
                static_cast<size_t>(means.shape(0)) != count)
                return std::nullopt;
            scale = scales.at(position);
            mean = means.at(position);
            // a scaler that centres keeps the mean of the values it was fitted on
            if (!py::getattr(scaler, "with_mean", py::bool_(true)).is(py::bool_(false))) {
                double sum = 0;
                for (double x : raw) sum += x;
                const double average = sum / static_cast<double>(raw.size());
                fits = std::fabs(average - mean) <=
                       1e-9 * std::max({1.0, std::fabs(mean), std::fabs(average)}) + 1e-9 * std::fabs(scale);
            }
        }
        const Splits& split = splits(count)[position];
        std::vector<double> scaled(raw.size()), narrowed(raw.size());
        for (size_t i = 0; i < raw.size(); ++i) {
            scaled[i] = (raw[i] - mean) / scale;
            narrowed[i] = as_float32(scaled[i]);
        }
        // a tree splits halfway between two float32 values, each halved; a binned split halves their sum
        fits = together(fits, all_halfway(split.tree, distinct(narrowed),
                                          [](double a, double b) { return a / 2.0 + b / 2.0; }));
        fits = together(fits, all_halfway(split.binned, distinct(scaled),
                                          [](double a, double b) { return (a + b) * 0.5; }));
        return fits;
    });
}

std::optional<bool> RequestEvidence::fitted_without(const py::list& without, bool row_numbers) const {
    py::object model = this->model(), scaler = this->scaler();
    if (model.is_none() || (!scaler_path_.is_none() && scaler.is_none())) return std::nullopt;
    // what one fitted object tells: its names, else its number of features
    auto tells = [&](py::handle fitted) -> std::optional<bool> {
        return or_nothing([&]() -> std::optional<bool> {
            py::object names = py::getattr(fitted, "feature_names_in_", py::none());
            if (!names.is_none()) {
                const py::list known(names);
                return py::len(known) == py::len(without) && py::set(known).equal(py::set(without));
            }
            py::object count = py::getattr(fitted, "n_features_in_", py::none());
            if (!PyIndex_Check(count.ptr())) return std::nullopt;
            if (!steal(PyNumber_Index(count.ptr())).equal(py::int_(py::len(without)))) return false;
            return row_numbers ? std::optional<bool>(true) : std::nullopt;
        });
    };
    return together(tells(model), scaler.is_none() ? std::nullopt : tells(scaler));
}

}  // namespace qx::files
