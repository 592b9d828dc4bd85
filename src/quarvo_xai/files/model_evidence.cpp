// What the request's model tells of how its files are read: the classes it gives, whether its predictions equal the
// test file's outcome column, and whether it was fitted on the training file's values (its trees split halfway
// between two of them, its scaler's means are theirs).
#include "files/reading.h"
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

// The test rows whose predictions are compared with the outcome column: under a reading that shifts or misreads the
// columns, a classifier's predictions agree with that column by chance over a few rows only.
constexpr size_t COMPARED_ROWS = 100;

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

// Whether the predicted value `p` is the value `y` as a file writes it, to the decimals its text holds.
bool same_number(double p, double y) {
    if (!std::isfinite(p) || !std::isfinite(y)) return false;
    const double half_unit = 0.5 * std::pow(10.0, -decimals_of(y));
    return std::fabs(p - y) <= half_unit * (1 + 1e-9) + 1e-12 * std::fabs(y);
}

// Whether the predicted label `p` is the label `y`: equal, or written alike (1 and "1").
bool same_label(py::handle p, py::handle y) {
    return or_nothing([&] { return compare(p, y, Py_EQ); }) || py::str(p).equal(py::str(y));
}

}  // namespace

py::object predicted_keeping_generator(const Readers& readers, py::handle model, py::handle rows) {
    py::object random = readers.np.attr("random");
    py::object state = random.attr("get_state")();
    std::optional<py::error_already_set> raised;
    py::object predicted;
    try {
        predicted = model.attr("predict")(rows);
    } catch (py::error_already_set& e) {
        raised.emplace(std::move(e));
    }
    random.attr("set_state")(state);
    if (raised) throw std::move(*raised);
    return predicted;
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

std::optional<Predictions> RequestEvidence::predictions(py::handle test, py::handle features) const {
    py::object model = this->model();
    if (model.is_none()) return std::nullopt;
    return or_nothing([&]() -> std::optional<Predictions> {
        py::object pd = readers.pd, np = readers.np;
        py::object columns = test.attr("columns");
        if (!contains(columns, outcome)) return std::nullopt;
        for (py::handle name : features)
            if (!contains(columns, name)) return std::nullopt;
        py::object head = test.attr("iloc")[py::slice(0, COMPARED_ROWS, 1)];
        py::object outcomes = head.attr("__getitem__")(outcome);
        py::object table = head.attr("__getitem__")(py::list(py::reinterpret_borrow<py::object>(features)));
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
        py::list rows;
        for (py::ssize_t i = 0; i < v.shape(0); ++i) {
            bool complete = !truth(pd.attr("isna")(labels[i]));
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
        return found;
    });
}

std::optional<bool> RequestEvidence::predicts(py::handle test, py::handle features) const {
    const std::optional<Predictions> found = predictions(test, features);
    if (!found) return std::nullopt;
    return found->equal;
}

namespace {

// How a reading's outcome column follows its predictions, record by record, for the testimony: whether the record's
// own outcome follows its prediction (a class: equal to it; a value: nearer to it than half the column's values are),
// and how likely that is by chance, the column's values taken in any order.
struct Following {
    std::vector<bool> follows;
    std::vector<double> chance;
    // a regression's: whether the outcome is the prediction to the decimals its text holds, and how many of the
    // column's values are, as a share
    std::vector<bool> equal;
    std::vector<double> equal_chance;
};

Following classes_following(const Predictions& p) {
    // the column's classes, each value as the first of its class (equal, or written alike)
    std::vector<py::object> classes;
    std::vector<size_t> count;
    auto class_of = [&](py::handle value) -> size_t {
        for (size_t c = 0; c < classes.size(); ++c)
            if (same_label(value, classes[c])) return c;
        return classes.size();
    };
    std::vector<size_t> of_outcome;
    for (py::handle y : p.outcomes) {
        size_t c = class_of(y);
        if (c == classes.size()) {
            classes.push_back(py::reinterpret_borrow<py::object>(y));
            count.push_back(0);
        }
        ++count[c];
        of_outcome.push_back(c);
    }
    const double n = static_cast<double>(of_outcome.size());
    Following f;
    for (size_t i = 0; i < of_outcome.size(); ++i) {
        const size_t c = class_of(p.predicted[i]);
        f.follows.push_back(c == of_outcome[i]);
        f.chance.push_back(c < classes.size() ? static_cast<double>(count[c]) / n : 0.0);
    }
    return f;
}

Following values_following(const Predictions& p) {
    auto number = [](py::handle v) { return py::cast<double>(py::float_(py::reinterpret_borrow<py::object>(v))); };
    std::vector<double> y, predicted;
    for (py::handle v : p.outcomes) y.push_back(number(v));
    for (py::handle v : p.predicted) predicted.push_back(number(v));
    const size_t n = y.size();
    Following f;
    std::vector<double> distance(n);
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = 0; j < n; ++j) distance[j] = std::fabs(predicted[i] - y[j]);
        const double own = distance[i];
        std::nth_element(distance.begin(), distance.begin() + n / 2, distance.end());
        const double median = distance[n / 2];
        size_t nearer = 0, equal = 0;
        for (size_t j = 0; j < n; ++j) {
            nearer += std::fabs(predicted[i] - y[j]) < median;
            equal += same_number(predicted[i], y[j]);
        }
        f.follows.push_back(own < median);
        f.chance.push_back(static_cast<double>(nearer) / static_cast<double>(n));
        f.equal.push_back(same_number(predicted[i], y[i]));
        f.equal_chance.push_back(static_cast<double>(equal) / static_cast<double>(n));
    }
    return f;
}

// The probability that at least `k` of independent events with probabilities `w` happen.
double at_least(const std::vector<double>& w, size_t k) {
    if (k == 0) return 1.0;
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

}  // namespace

double RequestEvidence::following(const Predictions& predicted) const {
    if (predicted.rows.empty()) return 0;
    const Following f = regression() ? values_following(predicted) : classes_following(predicted);
    return static_cast<double>(std::count(f.follows.begin(), f.follows.end(), true)) /
           static_cast<double>(f.follows.size());
}

namespace {

// The share of its records that an outcome column follows where they are enough to show a reading: a column that
// follows its predictions this often, and no more often than chance explains, shows that they are no reading's.
constexpr double SHOWING_SHARE = 0.7;

}  // namespace

std::optional<bool> RequestEvidence::follows(const Predictions& predicted) const {
    const size_t n = predicted.rows.size();
    if (n == 0) return std::nullopt;
    const bool regression = this->regression();
    const Following f = regression ? values_following(predicted) : classes_following(predicted);
    const size_t following = static_cast<size_t>(std::count(f.follows.begin(), f.follows.end(), true));
    double chance = at_least(f.chance, following);
    if (regression && predicted.equal) {
        double exact = 1;
        for (double q : f.equal_chance) exact *= q;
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
    if (first->rows.empty() || second->rows.empty()) return {weak, 1};
    const bool regression = this->regression();
    const Following f[2] = {regression ? values_following(*first) : classes_following(*first),
                            regression ? values_following(*second) : classes_following(*second)};
    // the records compared under both readings, by their positions in each
    std::vector<std::pair<size_t, size_t>> both;
    for (size_t i = 0, k = 0; i < first->rows.size() && k < second->rows.size();) {
        if (first->rows[i] == second->rows[k]) both.emplace_back(i++, k++);
        else if (first->rows[i] < second->rows[k]) ++i;
        else ++k;
    }
    // How likely chance explains that the outcome column follows reading `r` so much more often than the other, over
    // the records compared under both, by the least of: over the records where it follows one reading's predictions
    // and not the other's, how often it follows `r`'s (the two readings' columns taken as independent); over every
    // record, how often it follows `r`'s beyond chance, where that is no more chance than how much more beyond chance
    // it follows `r`'s than the other's (a normal approximation); and for a regression whose outcome is every
    // prediction of `r` to its decimals, how rarely the column's values are that where the other's predictions are
    // not.
    auto chance_for = [&](int r) {
        const int o = 1 - r;
        std::vector<double> w, q;
        size_t only_r = 0, follows_r = 0;
        double excess = 0, variance = 0, exact = 1;
        for (const auto& rows : both) {
            const size_t at[2] = {rows.first, rows.second};
            const bool ours = f[r].follows[at[r]], theirs = f[o].follows[at[o]];
            const double q_ours = f[r].chance[at[r]], q_theirs = f[o].chance[at[o]];
            q.push_back(q_ours);
            follows_r += ours;
            excess += (ours - q_ours) - (theirs - q_theirs);
            variance += q_ours * (1 - q_ours) + q_theirs * (1 - q_theirs);
            if (regression && !f[o].equal[at[o]]) exact *= f[r].equal_chance[at[r]];
            const double one = q_ours * (1 - q_theirs), other = q_theirs * (1 - q_ours);
            if (ours == theirs || !(one + other > 0)) continue;
            w.push_back(one / (one + other));
            only_r += ours;
        }
        double chance = at_least(w, only_r);
        if (variance > 0)
            chance = std::min(chance, std::max(at_least(q, follows_r),
                                               0.5 * std::erfc(excess / std::sqrt(2 * variance))));
        const Predictions& p = r == 0 ? *first : *second;
        if (regression && p.equal) chance = std::min(chance, exact);
        return chance;
    };
    const double chance[2] = {chance_for(0), chance_for(1)};
    if (chance[0] <= STRONG_TESTIMONY) return {true, chance[0]};
    if (chance[1] <= STRONG_TESTIMONY) return {false, chance[1]};
    if (!weak) return {};
    return {weak, chance[*weak ? 0 : 1]};
}

const std::vector<RequestEvidence::Splits>& RequestEvidence::splits(size_t count) const {
    if (splits_ && splits_->size() == count) return *splits_;
    splits_.emplace(count);
    std::vector<Splits>& found = *splits_;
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
