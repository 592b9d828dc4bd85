// The request's sample sets N1 and N2, the random training subset, the perturbed set of a record and the
// distance weighting of a point set.
#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "common/model_file.h"
#include "common/scaling.h"
#include "common/bind.h"
#include "common/index.h"
#include "common/labels.h"
#include "common/pyops.h"
#include "driver/lumo_main.h"
#include "local/lue.h"

namespace qx::lm {

using namespace pybind11::literals;

namespace {

// Redraws of N1 and N2 from training rows before a classification request stops waiting for a class that the
// draws never show and completes the last draw with training rows of the classes it misses (a class the model
// gives only a handful of many rows would otherwise take long to meet).
constexpr int kMaxClassRedraws = 100;

py::module_ builtins() { return py::module_::import("builtins"); }

// A configuration view of extra_info["g"], made by the DotDict this module bound.
py::object config_view(py::handle extra_info) { return module().attr("DotDict")(extra_info[py::str("g")]); }

// A numpy scalar as the Python value it holds (its repr without numpy's type name); any other object as it is.
py::object plain_value(py::object v) { return py::hasattr(v, "item") ? v.attr("item")() : v; }

py::object drop_column(py::handle frame, py::handle column) {
    return frame.attr("drop")(column, "axis"_a = 1);
}

// Per class of `count_series` (in its order), how many of the row positions in `positions` hold that
// class in the outcome column, the positions read as row labels of the training frame.
class ClassCounter {
public:
    ClassCounter(const py::object& frame, const py::object& outcome_column, const py::object& count_series)
        : outcome_column_(outcome_column), count_series_(count_series) {
        classes_ = count_series.attr("index");
        n_classes_ = py::len(classes_);
        rows_ = as_int64(frame.attr("shape")[py::int_(0)]);
        // labels 0 .. n-1: a label is its position, and the class of each row comes from one lookup
        plain_ = truth(frame.attr("index").attr("equals")(pandas().attr("RangeIndex")(rows_)));
        if (plain_) {
            py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> codes(
                classes_.attr("get_indexer")(outcome_column));
            codes_.assign(codes.data(), codes.data() + codes.size());
        }
    }

    std::size_t classes() const { return n_classes_; }

    std::vector<std::int64_t> count(py::handle positions) const {
        std::vector<std::int64_t> out(n_classes_, 0);
        if (plain_) {
            bool inside = true;
            std::vector<std::int64_t> rows;
            for (py::handle p : positions) {
                const std::int64_t j = as_int64(p);
                if (j < 0 || j >= rows_) {
                    inside = false;
                    break;
                }
                rows.push_back(j);
            }
            if (inside) {
                for (std::int64_t j : rows)
                    if (codes_[j] >= 0) ++out[codes_[j]];
                return out;
            }
        }
        // any other labelling: pandas reads the labels (and raises KeyError for one that is absent)
        py::object values = outcome_column_.attr("loc")[positions];
        for (std::size_t c = 0; c < n_classes_; ++c) {
            py::object label = classes_[py::int_(c)];
            PyObject* equal = PyObject_RichCompare(values.ptr(), label.ptr(), Py_EQ);
            if (!equal) throw py::error_already_set();
            out[c] = as_int64(py::int_(py::reinterpret_steal<py::object>(equal).attr("sum")()));
        }
        return out;
    }

    // LABEL_MIN_PERCENTAGE times the class's row count.
    double threshold(std::size_t c, const py::object& g) {
        if (thresholds_.empty()) {
            for (std::size_t k = 0; k < n_classes_; ++k)
                thresholds_.push_back(py::float_(py::object(g.attr("LABEL_MIN_PERCENTAGE")) *
                                                 py::object(count_series_.attr("iloc")[py::int_(k)])));
        }
        return thresholds_[c];
    }

private:
    py::object outcome_column_, count_series_, classes_;
    std::size_t n_classes_ = 0;
    std::int64_t rows_ = 0;
    bool plain_ = false;
    std::vector<std::int64_t> codes_;  // class position per row, -1 for a value of no class
    std::vector<double> thresholds_;
};

// np.append(np.append(first, -inf padding), np.append(second, -inf padding)): every block 11 edges long.
py::array_t<double> join_edge_blocks(py::handle first, py::handle second) {
    using dense = py::array_t<double, py::array::c_style | py::array::forcecast>;
    dense a(py::reinterpret_borrow<py::object>(first)), b(py::reinterpret_borrow<py::object>(second));
    const double pad = -std::numeric_limits<double>::infinity();
    std::vector<double> out(a.data(), a.data() + a.size());
    if (out.size() <= 10) out.resize(11, pad);
    out.insert(out.end(), b.data(), b.data() + b.size());
    if (b.size() < 11) out.resize(out.size() + (11 - b.size()), pad);
    py::array_t<double> joined(static_cast<py::ssize_t>(out.size()));
    std::copy(out.begin(), out.end(), joined.mutable_data());
    return joined;
}

// Replaces the cells of `histogram` that hold more than LABEL_MIN_PERCENTAGE of one class's training rows
// by the cells of a histogram of their own rows, for at most four passes. `histogram`, `csr_ind` are the
// first histogram's dictionaries (changed in place); returns the edges that the refined keys address.
py::object refine_class_dense_cells(const py::object& g, py::object data, const py::dict& histogram,
                                    const py::object& edges, const py::dict& csr_ind, ClassCounter& counter) {
    py::object final_edges = edges;
    py::dict scanned = csr_ind;
    std::int64_t bins_index = 0;
    for (int loop_count = 0;;) {
        py::set chosen;
        for (auto item : scanned) {
            std::vector<std::int64_t> label_count = counter.count(item.second);
            for (std::size_t c = 0; c < counter.classes(); ++c)
                if (static_cast<double>(label_count[c]) > counter.threshold(c, g)) chosen.add(item.first);
        }
        py::list tup_list(chosen);
        if (py::len(tup_list) == 0) break;
        py::object old_data = data;
        py::dict last_csr_ind;
        for (py::handle tup : tup_list) {
            if (PyDict_DelItem(histogram.ptr(), tup.ptr()) < 0) throw py::error_already_set();
            ++bins_index;
            data = old_data.attr("iloc")[csr_ind[tup]];
            py::tuple refined = multinomial_histogram(data, py::int_(bins_index));
            histogram.attr("update")(refined[0]);
            if (PyDict_DelItem(csr_ind.ptr(), tup.ptr()) < 0) throw py::error_already_set();
            csr_ind.attr("update")(refined[2]);
            py::list edges_list;
            py::iterator f = py::iter(final_edges), n = py::iter(refined[1]);
            for (; f != py::iterator::sentinel() && n != py::iterator::sentinel(); ++f, ++n)
                edges_list.append(join_edge_blocks(*f, *n));
            final_edges = edges_list;
            last_csr_ind = refined[2];
        }
        if (++loop_count == 4) break;
        // the next pass scans the cells of the histogram built last (positions within that cell's rows)
        scanned = last_csr_ind;
    }
    return final_edges;
}

// Refuses a set of `points` points that cannot hold each of the `classes` classes that the model gives the
// training rows.
void refuse_more_classes_than_points(std::size_t classes, std::int64_t points, const char* set) {
    if (static_cast<std::int64_t>(classes) <= points) return;
    throw py::value_error("Not every class that the model gives the training rows could be drawn: the model gives "
                          "them " + std::to_string(classes) + " classes, more than the " + std::to_string(points) +
                          " points of " + set + " can hold.");
}

// `drawn` (positions of training rows) with, for each class that none of its rows has, one row replaced by the
// first training row of that class. `codes` is the class of every training row (0 .. classes - 1), `first_row`
// the first training row of each class. Missing classes are put in in class order, each in place of the last
// row of the class that the draw holds most often at that moment (the lowest such class): while a class is
// missing and the draw holds at least as many rows as there are classes, that class holds two rows or more, so
// no class loses its last row. Nothing is drawn.
py::array_t<std::int64_t> complete_draw(const py::object& drawn, const std::vector<std::int64_t>& codes,
                                        const std::vector<std::int64_t>& first_row) {
    py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> given(drawn);
    std::vector<std::int64_t> rows(given.data(), given.data() + given.size());
    std::vector<std::int64_t> count(first_row.size(), 0);
    for (std::int64_t r : rows) ++count[codes.at(r)];
    for (std::size_t missing = 0; missing < first_row.size(); ++missing) {
        if (count[missing] > 0) continue;
        const std::size_t most = std::max_element(count.begin(), count.end()) - count.begin();
        auto last = std::find_if(rows.rbegin(), rows.rend(), [&](std::int64_t r) {
            return codes[r] == static_cast<std::int64_t>(most);
        });
        *last = first_row[missing];
        --count[most];
        ++count[missing];
    }
    py::array_t<std::int64_t> out(static_cast<py::ssize_t>(rows.size()));
    std::copy(rows.begin(), rows.end(), out.mutable_data());
    return out;
}

// `extra_info[RULE_LIME]["columns"]`, without the outcome name (removed from the stored list itself).
py::object feature_names(const py::object& g, const py::object& extra_info, const py::object& outcome) {
    py::object tr_cols = extra_info[g.attr("RULE_LIME")][py::str("columns")];
    if (contains(tr_cols, outcome)) tr_cols.attr("remove")(outcome);
    return tr_cols;
}

// The explanation trees (scikit-learn's) see a column's values as float32 and split only between values
// more than 1e-7 apart, compared in float32. Far from zero float32 holds few values (1e9 +- 3 is one float32
// value), and a spread of 1e-8 has no gap the splitter takes: such a column cannot be split where the
// model's answer changes, and the explanation goes to other columns.
constexpr float kTreeSplitGap = 1e-7f;
// A column is unsplittable when its distinct values make one group that the trees can tell apart, or at
// least this many times fewer groups than distinct values. Ordinary measurements keep nearly every value.
constexpr std::size_t kCollapseFactor = 100;
// The model depends on an unsplittable column when permuting that column moves its answers at least a
// tenth as much as permuting its most telling column does: a model fitted with a small chance weight on the
// column is not refused for it, and a model that reads only such columns always is.
constexpr double kDependenceShare = 0.1;

using dense_matrix = py::array_t<double, py::array::c_style | py::array::forcecast>;

// A column of N1 that the explanation trees cannot split: its position, its distinct finite values, and the
// groups of them that the trees can tell apart.
struct Unsplittable {
    py::ssize_t column;
    std::size_t distinct, groups;
};

// The columns of `points` (rows x columns) that the explanation trees cannot split.
std::vector<Unsplittable> unsplittable_columns(const dense_matrix& points) {
    auto v = points.unchecked<2>();
    std::vector<Unsplittable> out;
    std::vector<double> wide;
    std::vector<float> narrow;
    const double largest = std::numeric_limits<float>::max();
    for (py::ssize_t j = 0; j < v.shape(1); ++j) {
        wide.clear();
        narrow.clear();
        for (py::ssize_t i = 0; i < v.shape(0); ++i) {
            const double x = v(i, j);
            if (!std::isfinite(x)) continue;
            wide.push_back(x);
            // float32 of x, as numpy casts it (beyond float32's range: an infinity)
            narrow.push_back(x > largest    ? std::numeric_limits<float>::infinity()
                             : x < -largest ? -std::numeric_limits<float>::infinity()
                                            : static_cast<float>(x));
        }
        std::sort(wide.begin(), wide.end());
        std::sort(narrow.begin(), narrow.end());
        std::size_t distinct = wide.empty() ? 0 : 1, groups = distinct;
        for (std::size_t k = 1; k < wide.size(); ++k) {
            if (wide[k] != wide[k - 1]) ++distinct;
            const float bound = narrow[k - 1] + kTreeSplitGap;  // the splitter's own float32 sum
            if (narrow[k] > bound) ++groups;
        }
        if (distinct >= 2 && (groups == 1 || groups * kCollapseFactor <= distinct))
            out.push_back({j, distinct, groups});
    }
    return out;
}

// How far the model's answers on the same points moved from `before` to `after`: the number of labels that
// changed, or in regression the sum of the values' absolute changes (changes to or from NaN left out).
double answers_moved(const py::object& before, const py::object& after, bool classification) {
    if (classification)
        return static_cast<double>(as_int64(
            numpy().attr("count_nonzero")(steal(PyObject_RichCompare(before.ptr(), after.ptr(), Py_NE)))));
    dense_matrix a(before), b(after);
    if (a.size() != b.size()) throw py::value_error("the model gave a different number of answers");
    double moved = 0;
    for (py::ssize_t i = 0; i < a.size(); ++i) {
        const double change = std::fabs(a.data()[i] - b.data()[i]);
        if (!std::isnan(change)) moved += change;
    }
    return moved;
}

// Refuses the request when the model depends on a column that the explanation trees cannot split.
// `tree_points` is N1 as the trees get it (scaled when a scaler is named: `scaled`), `model_points` the same
// points in the features' own units, as the model is asked about them through predict_results_from_service (which
// scales them itself), and `labels` the model's answers for them. Nothing is drawn from numpy's global
// generator, and when no column is unsplittable the model is not asked at all.
void refuse_unsplittable_dependence(const py::object& tree_points, const py::object& model_points,
                                    const py::object& labels, const py::object& columns, const py::object& outcome,
                                    const py::object& model_data, const py::object& extra_info,
                                    bool classification, bool scaled) {
    if (PyList_Check(tree_points.ptr()) || PyList_Check(model_points.ptr())) return;  // points of differing lengths
    dense_matrix scanned(tree_points);
    if (scanned.ndim() != 2 || scanned.shape(0) < 2 || scanned.shape(1) != static_cast<py::ssize_t>(py::len(columns)))
        return;
    const std::vector<Unsplittable> suspects = unsplittable_columns(scanned);
    if (suspects.empty()) return;

    dense_matrix raw(model_points);
    if (raw.ndim() != 2 || raw.shape(0) != scanned.shape(0) || raw.shape(1) != scanned.shape(1)) return;
    const py::ssize_t n = raw.shape(0), d = raw.shape(1);
    py::object predict = module().attr("predict_results_from_service");
    // The permutation is fixed, the column rotated by half the points: every point takes the value of the point
    // n/2 further on, so none keeps its own, nothing is drawn from numpy's global generator, and as N1 lies
    // cell by cell of the histogram, a point meets a value from a distant cell rather than its neighbour's.
    py::array_t<double> permuted({n, d});
    std::memcpy(permuted.mutable_data(), raw.data(), sizeof(double) * static_cast<std::size_t>(n * d));
    auto out = permuted.mutable_unchecked<2>();
    auto in = raw.unchecked<2>();
    auto moved_by = [&](py::ssize_t j) {
        for (py::ssize_t i = 0; i < n; ++i) out(i, j) = in((i + n / 2) % n, j);
        py::object after = predict(pandas().attr("DataFrame")("data"_a = permuted, "columns"_a = columns), outcome,
                                   model_data, extra_info);
        for (py::ssize_t i = 0; i < n; ++i) out(i, j) = in(i, j);
        return answers_moved(labels, after, classification);
    };
    // The unsplittable columns first: when none moves the answers, nothing else is asked. Then the other
    // columns, to weigh them against the model's most telling column, until one outweighs them all.
    std::vector<double> moved(static_cast<std::size_t>(d), -1.0);
    double strongest = 0, suspect_most = 0;
    for (const Unsplittable& suspect : suspects) {
        moved[suspect.column] = moved_by(suspect.column);
        suspect_most = std::max(suspect_most, moved[suspect.column]);
    }
    if (suspect_most == 0) return;
    strongest = suspect_most;
    for (py::ssize_t j = 0; j < d && kDependenceShare * strongest <= suspect_most; ++j)
        if (moved[j] < 0) strongest = std::max(strongest, moved_by(j));
    std::vector<std::string> names;
    for (const Unsplittable& suspect : suspects) {
        const double m = moved[suspect.column];
        if (!(m > 0 && m >= kDependenceShare * strongest)) continue;
        names.push_back(py::repr(py::object(columns[py::int_(suspect.column)])).cast<std::string>() + " (" +
                        std::to_string(suspect.distinct) + " distinct sampled values, " +
                        std::to_string(suspect.groups) + (suspect.groups == 1 ? " group" : " groups") +
                        " the trees can tell apart)");
    }
    if (names.empty()) return;
    throw py::value_error(
        "The model depends on the column" + std::string(names.size() == 1 ? " " : "s ") + joined(names) + ", which the "
        "explanation trees cannot split: they compare values as float32 and split only at gaps above 1e-07, so "
        "a large offset with a small spread, or a tiny spread, leaves them far fewer groups than values. " +
        std::string(scaled ? "The scaler named leaves it so: name a StandardScaler that centres and scales "
                             "(with_mean and with_std true), fitted on the training features."
                           : "Name a StandardScaler fitted on the training features as the scaler "
                             "(options[\"scaler\"]); for a pipeline that scales inside, name its scaler as the "
                             "scaler and its last step as the model. A model fitted on the raw values would then "
                             "be handed scaled ones: refit it on the features scaled by that StandardScaler."));
}

}  // namespace

py::module_ module() { return loaded_module("quarvo_xai.lumo_main"); }

py::list get_random_train_data(py::object train_data, py::object outcome, py::object extra_info) {
    py::object g = config_view(extra_info);
    py::object proportion = g.attr("TRAIN_DATA_PROPORTION");
    py::object max_threshold = g.attr("MAX_THRESHOLD_FOR_TRAIN_SAMPLES");
    py::object rows = train_data.attr("shape")[py::int_(0)];
    py::object num_of_train_samples = builtins().attr("min")(py::int_(rows * proportion), max_threshold);
    // the population as a count: the same draws as range(rows), and integer positions also for no rows
    py::object random_indices = numpy().attr("random").attr("choice")(rows, py::int_(num_of_train_samples),
                                                                      "replace"_a = false);
    py::list out;
    out.append(drop_column(train_data, outcome).attr("to_numpy")()[random_indices]);
    out.append(train_data[outcome].attr("to_numpy")()[random_indices]);
    return out;
}

py::tuple get_N1_N2(py::object g, py::object mode, py::object train_data, py::object outcome,
                    py::object /*tunable_params_dict: not read*/, py::object model_data, py::object debug,
                    py::object extra_info) {
    py::module_ np = numpy(), pd = pandas();
    py::module_ lm = module();
    const bool classification = equals(mode, "classification");

    py::object frame = train_data;
    if (py::int_(frame.attr("shape")[py::int_(0)]) > py::int_(10000)) {
        py::object n = py::int_(builtins().attr("max")(g.attr("TRAIN_SAMPLES_FOR_PDF"), 10000));
        frame = frame.attr("sample")("n"_a = n).attr("reset_index")("drop"_a = true);
    }
    py::object outcome_column = frame[outcome];
    py::object count_series = outcome_column.attr("value_counts")();

    py::object data = drop_column(frame, outcome);
    py::tuple first = multinomial_histogram(data, py::int_(0));
    py::dict histogram = first[0];
    py::object edges = first[1];
    if (classification) {
        ClassCounter counter(frame, outcome_column, count_series);
        py::dict csr_ind = first[2];
        edges = refine_class_dense_cells(g, data, histogram, edges, csr_ind, counter);
    }

    py::object n1_samples = py::int_(builtins().attr("max")(g.attr("N1_SAMPLES"), 1000));
    py::object n2_samples = py::int_(builtins().attr("max")(g.attr("N2_SAMPLES"), 5000));
    SampledPoints n1 = sample_histogram(histogram, n1_samples, edges);
    py::object tr_cols = feature_names(g, extra_info, outcome);
    py::object predict = lm.attr("predict_results_from_service");
    py::object n1_outcome = predict(pd.attr("DataFrame")("data"_a = n1.as_matrix(), "columns"_a = tr_cols), outcome,
                                    model_data, extra_info);
    SampledPoints n2 = sample_histogram(histogram, n2_samples, edges);
    py::object n2_outcome = predict(pd.attr("DataFrame")("data"_a = n2.as_matrix(), "columns"_a = tr_cols), outcome,
                                    model_data, extra_info);
    py::object n1_points = n1.points, n2_points = n2.points;
    py::object n1_matrix = n1.as_matrix(), n2_matrix = n2.as_matrix();

    // The training rows' features and the model's answers for them, asked for only where a check needs them.
    auto training_rows = [&]() {
        py::object features = drop_column(frame, outcome).attr("to_numpy")();
        py::object answers = np.attr("ravel")(
            predict(pd.attr("DataFrame")("data"_a = features, "columns"_a = tr_cols), outcome, model_data, extra_info));
        return std::make_pair(features, answers);
    };
    py::object outcome_classes = classification ? outcome_column.attr("nunique")() : py::object(py::int_(0));
    py::object n1_classes = classification ? np.attr("unique")(n1_outcome) : py::object();
    if (classification && (py::len(n1_classes) < 2 || py::int_(py::len(n1_classes)) < outcome_classes)) {
        // N1 misses a class of the training outcome, or holds one class: real training rows stand in where the
        // histogram's points miss a class. They carry the model's labels, never their recorded outcomes, so
        // that the sets describe the model; and the classes N1 must cover are those the model gives the
        // training rows.
        auto [features, train_labels] = training_rows();
        py::object model_classes = np.attr("unique")(train_labels);
        // Training rows of one class cannot show a decision: redrawn, the sets would hold that class alone.
        // N1 as sampled is kept when it shows one, and with none the request is refused.
        const bool redraw = py::len(model_classes) >= 2;
        if (!redraw && py::len(n1_classes) < 2) {
            auto quoted = [&](py::object labels) {
                return py::cast<std::string>(py::repr(plain_value(labels[py::int_(0)])));
            };
            const bool one = py::len(np.attr("union1d")(np.attr("union1d")(model_classes, n1_classes),
                                                        np.attr("unique")(n2_outcome))) < 2;
            throw py::value_error(
                "The model gives every training row " +
                (one ? "and every sampled point the class " + quoted(model_classes)
                     : "the class " + quoted(model_classes) + " and every point sampled to fit the explanation "
                       "trees the class " + quoted(n1_classes)) +
                " (outcome column " + py::cast<std::string>(py::repr(outcome)) + "): there is no decision to explain." +
                (outcome_classes.equal(py::int_(1))
                     ? " The outcome column of the training data holds one class only, " +
                           quoted(outcome_column.attr("dropna")().attr("unique")()) +
                           ": a classification needs at least two."
                     : std::string()));
        }
        py::object rows = frame.attr("shape")[py::int_(0)];
        py::object isin = np.attr("isin");
        if (redraw) refuse_more_classes_than_points(py::len(model_classes), as_int64(n1_samples), "N1");
        py::object n1_indices, n2_indices;
        for (int redraws = 0; redraw && !truth(isin(model_classes, n1_outcome).attr("all")()); ++redraws) {
            const bool last = redraws == kMaxClassRedraws;
            if (last) {
                // The last draw, completed: both sets take in training rows of every class they miss.
                refuse_more_classes_than_points(py::len(model_classes), as_int64(n2_samples), "N2");
                py::tuple unique = np.attr("unique")(train_labels, "return_inverse"_a = true);
                py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> inverse(
                    np.attr("ravel")(unique[1]));
                std::vector<std::int64_t> codes(inverse.data(), inverse.data() + inverse.size());
                std::vector<std::int64_t> first_row(py::len(unique[0]), -1);
                for (std::size_t r = codes.size(); r-- > 0;) first_row[codes[r]] = static_cast<std::int64_t>(r);
                n1_indices = complete_draw(n1_indices, codes, first_row);
                n2_indices = complete_draw(n2_indices, codes, first_row);
            } else {
                py::object choice = np.attr("random").attr("choice");
                n1_indices = choice(rows, n1_samples, "replace"_a = true);
                n2_indices = choice(rows, n2_samples, "replace"_a = true);
            }
            n1_points = n1_matrix = features[n1_indices];
            n1_outcome = train_labels[n1_indices];
            n2_points = n2_matrix = features[n2_indices];
            n2_outcome = train_labels[n2_indices];
            if (last) break;
        }
    }

    if (!classification) {
        // A regressor that gives N1, N2 and the training rows one value has no decision to explain. The
        // training rows are asked for only when both sets hold one value.
        py::object values = np.attr("unique")(np.attr("concatenate")(py::make_tuple(
            np.attr("ravel")(n1_outcome), np.attr("ravel")(n2_outcome))));
        if (py::len(values) == 1) {
            if (py::len(np.attr("union1d")(values, training_rows().second)) == 1)
                throw py::value_error("The model predicts one value (" +
                                      py::cast<std::string>(py::repr(plain_value(values[py::int_(0)]))) +
                                      ") for every training row and every sampled point: there is no decision "
                                      "to explain.");
        }
    }

    py::object scaler_path = model_data[g.attr("SCALER")];
    if (!scaler_path.is_none()) {
        py::object scaler = as_scaler(scaler_path, lm.attr("get_model_dictionary")(scaler_path));
        n1_points = scaler_transform(scaler, n1_matrix);
        n2_points = scaler_transform(scaler, n2_matrix);
    }
    // n1_outcome: the model's labels of n1_matrix, whichever way N1 was drawn
    refuse_unsplittable_dependence(scaler_path.is_none() ? n1_matrix : n1_points, n1_matrix, n1_outcome, tr_cols,
                                   outcome, model_data, extra_info, classification, !scaler_path.is_none());
    if (classification) {
        n1_outcome = label_bytes_array(n1_outcome);
        n2_outcome = label_bytes_array(n2_outcome);
    } else {
        n1_outcome = n1_outcome.attr("astype")(np.attr("float64"));
        n2_outcome = n2_outcome.attr("astype")(np.attr("float64"));
    }

    if (truth(debug)) {
        py::object savetxt = np.attr("savetxt");
        savetxt("train_data.csv", drop_column(frame, outcome), "delimiter"_a = ",");
        savetxt("N1_points.csv", n1_points, "delimiter"_a = ",");
        savetxt("N1_points_outcome.csv", n1_outcome, "delimiter"_a = ",", "fmt"_a = "%s");
        savetxt("N2_points.csv", n2_points, "delimiter"_a = ",");
        savetxt("N2_points_outcome.csv", n2_outcome, "delimiter"_a = ",", "fmt"_a = "%s");
    }
    return py::make_tuple(n1_points, n1_outcome, n2_points, n2_outcome);
}

void get_pdf_data(py::object g, py::object mode, py::object train_data, py::object outcome,
                  py::object tunable_params_dict, py::object model_data, py::object extra_info) {
    tunable_params_dict[py::str("training_data_propotion")] = g.attr("MIN_R1_PDF_PROPORTION");
    std::vector<py::object> sets = unpack(
        get_N1_N2(g, mode, train_data, outcome, tunable_params_dict, model_data, g.attr("DEBUG"), extra_info), 4);
    py::object cov_of_train =
        numpy().attr("cov")(drop_column(train_data, outcome).attr("to_numpy")().attr("T"));
    extra_info[py::str("N1_data")] = sets[0];
    extra_info[py::str("N2_data")] = sets[2];
    extra_info[py::str("N1_outcome")] = sets[1];
    extra_info[py::str("N2_outcome")] = sets[3];
    extra_info[py::str("cov_of_train")] = cov_of_train;
}

void get_all_perturbed_points(py::object test_point, py::object min_model_data, py::object model_data,
                              py::object extra_info, py::object tunable_params_dict,
                              py::object predict_results_from_service, py::object mode, py::object cov_of_train) {
    if (contains(extra_info, py::str("M1_points"))) return;
    py::object g = config_view(extra_info);
    py::object maximum_r1 = g.attr("MAX_R1_SAMPLED_TRAINING_DATA_PROPORTION");
    if (truth(g.attr("MULTINOMIAL_HISTOGRAM"))) maximum_r1 = g.attr("MAX_R1_PDF_PROPORTION");
    py::object params = tunable_params_dict.attr("copy")();
    params[py::str("training_data_propotion")] = maximum_r1 * g.attr("PERTURBATION_SET_SIZE");
    std::vector<py::object> m1 = unpack(
        module().attr("get_perturbed_points")(test_point[py::int_(0)], min_model_data, model_data, extra_info, params,
                                              predict_results_from_service, g.attr("DEBUG"), "mode"_a = mode,
                                              "cov_of_train"_a = cov_of_train),
        2);
    if (truth(g.attr("ENHANCE_PERTURBED_POINTS"))) {
        extra_info[py::str("M1_points")] = m1[0];
        extra_info[py::str("M1_outcome")] = m1[1];
    }
}

py::object penalty_function(py::object test_point, py::object N1, py::object g) {
    py::module_ np = numpy();
    py::object norm = np.attr("linalg").attr("norm");
    py::object unit_test_point = test_point / norm(test_point);
    py::object unit_points = N1 / norm(N1, "axis"_a = 1, "keepdims"_a = true);
    py::object euc_dist = np.attr("sum")(power(unit_points - unit_test_point, py::int_(2)), "axis"_a = 1);
    py::object r_x = np.attr("exp")(-pandas().attr("Series")(euc_dist));
    py::object penalty = truth(g.attr("USE_EUC_PENALTY")) ? np.attr("sqrt")(euc_dist) : r_x.attr("to_numpy")();
    py::object column = penalty[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::none())];
    return np.attr("multiply")(N1, column);
}

void bind_sample_sets(py::module_& m) {
    bind_histogram(m);
    qx::def(m, "get_random_train_data", get_random_train_data, qx::serialised,
            py::arg("train_data"), py::arg("outcome"),
            py::arg("extra_info"));
    qx::def(m, "get_pdf_data", get_pdf_data, qx::serialised,
            py::arg("g"), py::arg("mode"), py::arg("train_data"), py::arg("outcome"),
            py::arg("tunable_params_dict"), py::arg("model_data"), py::arg("extra_info"));
    qx::def(m, "get_N1_N2", get_N1_N2, qx::serialised,
            py::arg("g"), py::arg("mode"), py::arg("train_data"), py::arg("outcome"),
            py::arg("tunable_params_dict"), py::arg("model_data"), py::arg("debug"), py::arg("extra_info"));
    qx::def(m, "get_all_perturbed_points", get_all_perturbed_points, qx::serialised,
            py::arg("test_point"), py::arg("min_model_data"),
            py::arg("model_data"), py::arg("extra_info"), py::arg("tunable_params_dict"),
            py::arg("predict_results_from_service"), py::arg("mode"), py::arg("cov_of_train"));
    qx::def(m, "penalty_function", penalty_function, py::arg("test_point"), py::arg("N1"), py::arg("g"));
}

}  // namespace qx::lm
