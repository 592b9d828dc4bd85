// Weighted error of an explanation tree on sample points, and accuracy and coverage of the test
// record's leaf. The per-point work runs natively; numpy, pandas and the tree are called as a Python
// caller would call them.
#include <pybind11/numpy.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/tree_walk.h"
#include "common/errors.h"
#include "common/index.h"
#include "common/labels.h"
#include "common/numeric.h"
#include "common/pickle_file.h"
#include "common/pyops.h"
#include "scoring/lumo_explain.h"

namespace qx::lex {

py::object element_float(py::handle value) {
    if (py::isinstance<py::array>(value)) {
        auto a = py::reinterpret_borrow<py::array>(value);
        if (a.ndim() > 0 && a.size() == 1) return to_float(a.attr("ravel")()[py::int_(0)]);
    }
    return to_float(value);
}

using namespace pybind11::literals;

namespace {


// The contents of a numpy bytes item (trailing NULs dropped, as numpy's bytes scalar drops them).
std::pair<const char*, std::size_t> bytes_item(const char* p, std::size_t itemsize) {
    std::size_t n = itemsize;
    while (n > 0 && p[n - 1] == '\0') --n;
    return {p, n};
}

// A label that one-hot encoding leaves out (all indicators 0): None or a float NaN.
bool missing_label(py::handle v) {
    if (v.is_none()) return true;
    if (PyFloat_Check(v.ptr())) return std::isnan(PyFloat_AS_DOUBLE(v.ptr()));
    return false;
}

// The items of a label sequence as Python objects (an array's items as tolist gives them: equal by
// value and type to numpy's scalars).
std::vector<py::object> label_items(py::handle seq) {
    py::object items = py::isinstance<py::array>(seq) ? seq.attr("tolist")() : py::object(py::list(py::reinterpret_borrow<py::object>(seq)));
    std::vector<py::object> out;
    out.reserve(py::len(items));
    for (py::handle v : items) out.push_back(py::reinterpret_borrow<py::object>(v));
    return out;
}

// Squared one-hot distance per point: 0 for equal labels, 2 for different ones, 1 where exactly one
// side has no label.
std::vector<double> classification_loss(py::handle mp, py::handle tp) {
    std::vector<double> loss;
    if (array_kind(mp) == 'S' && array_kind(tp) == 'S') {
        auto a = py::reinterpret_borrow<py::array>(mp), b = py::reinterpret_borrow<py::array>(tp);
        if (a.ndim() == 1 && b.ndim() == 1 && a.shape(0) == b.shape(0)) {
            py::array ca = numpy().attr("ascontiguousarray")(a), cb = numpy().attr("ascontiguousarray")(b);
            const auto sa = static_cast<std::size_t>(ca.itemsize()), sb = static_cast<std::size_t>(cb.itemsize());
            const char* pa = static_cast<const char*>(ca.data());
            const char* pb = static_cast<const char*>(cb.data());
            loss.resize(static_cast<std::size_t>(a.shape(0)));
            for (std::size_t i = 0; i < loss.size(); ++i) {
                auto x = bytes_item(pa + i * sa, sa), y = bytes_item(pb + i * sb, sb);
                loss[i] = (x.second == y.second && std::memcmp(x.first, y.first, x.second) == 0) ? 0.0 : 2.0;
            }
            return loss;
        }
    }
    std::vector<py::object> m = label_items(mp), t = label_items(tp);
    if (m.size() != t.size())
        throw py::value_error("the two label vectors differ in length (" + std::to_string(m.size()) + " and " +
                              std::to_string(t.size()) + ")");
    loss.resize(m.size());
    for (std::size_t i = 0; i < m.size(); ++i) {
        const bool mm = missing_label(m[i]), tm = missing_label(t[i]);
        if (mm || tm) {
            loss[i] = (mm ? 0.0 : 1.0) + (tm ? 0.0 : 1.0);
            continue;
        }
        // one-hot columns are keyed by hashable labels
        (void)py::hash(m[i]);
        (void)py::hash(t[i]);
        loss[i] = m[i].equal(t[i]) ? 0.0 : 2.0;
    }
    return loss;
}

// A numeric label vector as doubles; labels that cannot be subtracted raise TypeError.
std::vector<double> numeric_labels(py::handle seq) {
    py::array a = numpy().attr("asarray")(seq);
    const char k = a.dtype().kind();
    if (k != 'f' && k != 'i' && k != 'u')
        throw py::type_error("unsupported operand type(s) for -: labels of dtype " +
                             py::str(a.dtype()).cast<std::string>());
    py::array_t<double, py::array::c_style | py::array::forcecast> d(numpy().attr("ravel")(a));
    return std::vector<double>(d.data(), d.data() + d.size());
}

// The weighted error, natively. Raises on any inconsistency; error_score turns that into its sentinel.
py::object weighted_error(py::object mode, py::object mp, py::object tp, py::object tst, py::object cd,
                          py::object debug_suffix, py::object eps, py::object debug) {
    const bool classification = equals(mode, "classification");
    std::vector<double> loss;
    if (classification) {
        loss = classification_loss(mp, tp);
    } else {
        std::vector<double> m = numeric_labels(mp), t = numeric_labels(tp);
        if (m.size() != t.size())
            throw py::value_error("the two label vectors differ in length (" + std::to_string(m.size()) + " and " +
                                  std::to_string(t.size()) + ")");
        loss.resize(m.size());
        for (std::size_t i = 0; i < m.size(); ++i) loss[i] = (m[i] - t[i]) * (m[i] - t[i]);
    }

    py::array_t<double, py::array::c_style | py::array::forcecast> test(numpy().attr("ravel")(tst));
    py::array_t<double, py::array::c_style | py::array::forcecast> points(numpy().attr("asarray")(cd));
    if (points.ndim() != 2) throw py::value_error("the sample points must form a two-dimensional array");
    const py::ssize_t n = points.shape(0), d = points.shape(1);
    if (d != test.size())
        throw py::value_error("operands could not be broadcast together with shapes (" + std::to_string(n) + "," +
                              std::to_string(d) + ") (" + std::to_string(test.size()) + ",)");

    // unit vectors and their squared distances
    std::vector<double> buf(static_cast<std::size_t>(d)), unit_test(static_cast<std::size_t>(d));
    const double* tp0 = test.data();
    for (py::ssize_t j = 0; j < d; ++j) buf[j] = tp0[j] * tp0[j];
    const double test_norm = std::sqrt(np_pairwise_sum(buf.data(), d));
    for (py::ssize_t j = 0; j < d; ++j) unit_test[j] = tp0[j] / test_norm;

    // each point scaled to unit length (written into `unit_rows` when given), its squared distance to
    // the unit test point and its weight
    std::vector<double> dist(static_cast<std::size_t>(n)), weight(static_cast<std::size_t>(n));
    auto unit_scan = [&](double* unit_rows) {
        for (py::ssize_t i = 0; i < n; ++i) {
            const double* row = points.data() + i * d;
            for (py::ssize_t j = 0; j < d; ++j) buf[j] = row[j] * row[j];
            const double norm = std::sqrt(np_pairwise_sum(buf.data(), d));
            for (py::ssize_t j = 0; j < d; ++j) {
                const double unit = row[j] / norm;
                if (unit_rows) unit_rows[i * d + j] = unit;
                const double diff = unit - unit_test[j];
                buf[j] = diff * diff;
            }
            dist[i] = np_pairwise_sum(buf.data(), d);
            weight[i] = std::exp(-dist[i]);
        }
    };
    unit_scan(nullptr);

    double penalty = 1.0;
    if (truth(conf("USE_EUC_PENALTY"))) {
        std::vector<double> roots(dist.size());
        for (std::size_t i = 0; i < dist.size(); ++i) roots[i] = std::sqrt(dist[i]);
        penalty = np_pairwise_sum(roots.data(), static_cast<std::ptrdiff_t>(roots.size()));
    } else if (truth(conf("USE_EXP_PENALTY"))) {
        penalty = np_pairwise_sum(weight.data(), static_cast<std::ptrdiff_t>(weight.size()));
    }

    if (truth(debug_suffix)) {
        py::module_ pd = py::module_::import("pandas");
        py::list outcome_col;
        outcome_col.append("outcome");
        py::object tpdf = pd.attr("DataFrame")(tp, "columns"_a = outcome_col);
        py::object mpdf = pd.attr("DataFrame")(mp, "columns"_a = outcome_col);
        py::object tpd = py::none(), mpd = py::none();
        if (classification) {
            tpd = pd.attr("get_dummies")(tpdf["outcome"]).attr("astype")(numpy().attr("int64"));
            mpd = pd.attr("get_dummies")(mpdf["outcome"]).attr("astype")(numpy().attr("int64"));
        }
        py::array_t<double> unit_points({n, d});
        unit_scan(unit_points.mutable_data());
        py::array_t<double> loss_a(static_cast<py::ssize_t>(loss.size()), loss.data());
        py::array_t<double> weight_a(static_cast<py::ssize_t>(weight.size()), weight.data());
        py::array_t<double> unit_test_a(static_cast<py::ssize_t>(unit_test.size()), unit_test.data());
        py::tuple dump = py::make_tuple(tpdf, mpdf, tpd, mpd, pd.attr("Series")(loss_a), unit_test_a, unit_points,
                                        pd.attr("Series")(weight_a));
        std::string name = "debug." + py::str(debug_suffix).cast<std::string>() + ".pkl";
        dump_pickle(py::module_::import("pickle"), dump, py::str(name));
    }

    if (loss.size() != weight.size())
        throw py::value_error("matrices are not aligned: " + std::to_string(loss.size()) + " losses and " +
                              std::to_string(weight.size()) + " weights");
    // numpy's dot of the two series (its BLAS kernel sums in its own order, which a plain loop does not)
    py::array_t<double> loss_v(static_cast<py::ssize_t>(loss.size()), loss.data());
    py::array_t<double> weight_v(static_cast<py::ssize_t>(weight.size()), weight.data());
    const double dot = py::cast<double>(numpy().attr("dot")(loss_v, weight_v));
    const double e = PyFloat_AsDouble(eps.ptr());
    if (e == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    const double divisor = penalty + e;
    py::object float64 = numpy().attr("float64");
    py::object cost = float64(dot / divisor);

    py::list detail;
    if (truth(debug)) {
        for (std::size_t i = 0; i < loss.size(); ++i)
            if (loss[i] != 0.0) detail.append(float64(weight[i]));
    } else {
        detail.append(py::none());
    }
    return py::make_tuple(cost, detail);
}

// Labels as numpy bytes: an array of bytes stays as it is, a text array is converted as a whole, anything
// else goes label by label.
py::object bytes_labels(py::handle labels) {
    const char k = array_kind(labels);
    if (k == 'S') return py::reinterpret_borrow<py::object>(labels);
    if (k == 'U' && py::reinterpret_borrow<py::array>(labels).ndim() == 1) return label_bytes_array(labels);
    py::list out;
    for (py::handle v : labels) out.append(label_bytes(v));
    return out;
}

}  // namespace

py::object error_score(py::object mode, py::object mp, py::object tp, py::object tst, py::object cd,
                       py::object /*rd: not used*/, py::object debug_suffix, py::object eps, py::object debug) {
    try {
        return weighted_error(mode, mp, tp, tst, cd, debug_suffix, eps, debug);
    } catch (...) {
        print_caught_exception();
        const double inf = std::numeric_limits<double>::infinity();
        py::list detail;
        detail.append(py::float_(inf));
        return py::make_tuple(py::float_(inf), detail);
    }
}

py::object exponential_error(py::object mode, py::object /*scaler*/, py::object points, py::object points_outcome,
                             py::object /*model_data*/, py::object extra_info, py::object dtree,
                             py::object scaled_test_sample, py::object debug) {
    py::object rule_lime_dict = extra_info[conf("RULE_LIME")];
    py::object trees_predictions = tree_predict(dtree, points);
    py::object model_predictions;
    if (equals(mode, "classification")) {
        model_predictions = bytes_labels(points_outcome);
        py::object tp = bytes_labels(trees_predictions);
        trees_predictions = py::isinstance<py::array>(tp) ? tp : numpy().attr("array")(tp);
    } else {
        const char k = array_kind(points_outcome);
        if ((k == 'f' || k == 'i' || k == 'u') && py::reinterpret_borrow<py::array>(points_outcome).ndim() == 1) {
            model_predictions = points_outcome.attr("astype")(numpy().attr("float64"));
        } else {
            py::list values;
            for (py::handle v : points_outcome) values.append(element_float(v));
            model_predictions = values;
        }
    }
    return module().attr("error_score")(mode, model_predictions, trees_predictions, scaled_test_sample[py::int_(0)],
                                        points, rule_lime_dict, "debug"_a = debug);
}

namespace {

// A classification outcome compared with the tree's prediction for the same point, the outcome's
// bytes decoded to text first.
bool outcome_matches(py::handle outcomes, py::handle predictions, py::ssize_t ind, const py::object& bytes_) {
    py::object value = outcomes[py::int_(ind)];
    if (py::isinstance(value, bytes_)) value = label_text(value);
    py::object predicted = predictions[py::int_(ind)];
    return value.equal(predicted);
}

// The tree's prediction should see the points as a frame with the feature names. A tree fitted without
// names only warns about names and ignores them, so a matrix that the frame would hold as it stands can
// be passed as it is (the frame and the name checks cost more than the prediction): true then.
bool points_as_they_stand(const py::object& dtree, const py::object& points, const py::object& columns) {
    if (py::hasattr(dtree, "feature_names_in_") || !PyList_Check(columns.ptr()) || !py::isinstance<py::array>(points))
        return false;
    auto a = py::reinterpret_borrow<py::array>(points);
    return a.ndim() == 2 && a.dtype().equal(py::dtype::of<double>()) &&
           a.shape(1) == static_cast<py::ssize_t>(PyList_GET_SIZE(columns.ptr()));
}

// round(x) of the interpreter for a double whose rounded value is below 2**31 in magnitude (so that a
// difference of two such values squared fits an unsigned 64-bit integer); false otherwise.
bool small_round(double x, std::int64_t& out) {
    if (!(std::fabs(x) < 2147483647.0)) return false;
    out = static_cast<std::int64_t>(std::nearbyint(x));
    return true;
}

}  // namespace

py::object acc_cov_calculation(py::object mode, py::object sample_points, py::object sample_points_outcome,
                               py::object bbox_test_pt_prediction, py::object test_node_index, py::object dtree,
                               py::object rule_lime_dict, py::object /*rmse: not used*/) {
    py::module_ np = numpy();
    // the leaves and the predictions of one walk when the points go to the tree as they stand; otherwise
    // apply, then the columns, then predict, in that order of their errors
    PyObject* found = PyObject_GetItem(rule_lime_dict.ptr(), py::str("columns").ptr());
    if (!found) PyErr_Clear();
    py::object columns = py::reinterpret_steal<py::object>(found);
    // points drawn as a list of rows reach the tree and the frame as the matrix numpy reads them as
    py::object points = float64_rows(sample_points);
    if (points.is_none()) points = sample_points;
    py::object leaves_obj, samples_prediction;
    if (columns && points_as_they_stand(dtree, points, columns)) {
        std::tie(leaves_obj, samples_prediction) = tree_apply_predict(dtree, points);
    } else {
        leaves_obj = tree_apply(dtree, points);
        columns = rule_lime_dict["columns"];
        samples_prediction = tree_predict(dtree, points_as_they_stand(dtree, points, columns)
                                                     ? points
                                                     : py::module_::import("pandas").attr("DataFrame")(
                                                           points, "columns"_a = columns));
    }

    py::array_t<std::int64_t, py::array::forcecast> leaves(np.attr("ravel")(leaves_obj));
    const py::ssize_t n = std::min<py::ssize_t>(py::len(samples_prediction), leaves.size());

    // the test record's leaf, compared as numpy compares a leaf id with it
    py::object target = test_node_index[py::int_(0)];
    std::vector<py::ssize_t> in_leaf;
    {
        auto lv = leaves.unchecked<1>();
        if (PyIndex_Check(target.ptr())) {
            py::object as_int = py::reinterpret_steal<py::object>(PyNumber_Index(target.ptr()));
            if (!as_int) throw py::error_already_set();
            int overflow = 0;
            const long long t = PyLong_AsLongLongAndOverflow(as_int.ptr(), &overflow);
            if (t == -1 && PyErr_Occurred()) throw py::error_already_set();
            if (!overflow)
                for (py::ssize_t i = 0; i < n; ++i)
                    if (lv(i) == t) in_leaf.push_back(i);
        } else if (PyFloat_Check(target.ptr())) {
            const double t = PyFloat_AS_DOUBLE(target.ptr());
            for (py::ssize_t i = 0; i < n; ++i)
                if (static_cast<double>(lv(i)) == t) in_leaf.push_back(i);
        } else {
            for (py::ssize_t i = 0; i < n; ++i)
                if (py::int_(lv(i)).equal(target)) in_leaf.push_back(i);
        }
    }
    const py::ssize_t points_on_test_node = static_cast<py::ssize_t>(in_leaf.size());
    const bool classification = equals(mode, "classification");

    py::ssize_t true_points = 0;
    py::object mse_n2 = py::int_(0);
    if (classification && points_on_test_node > 0) {
        py::object bytes_ = np.attr("bytes_");
        bool native = false;
        if (array_kind(sample_points_outcome) == 'S' && array_kind(samples_prediction) == 'U') {
            auto out_a = py::reinterpret_borrow<py::array>(sample_points_outcome);
            auto pred_a = py::reinterpret_borrow<py::array>(samples_prediction);
            native = out_a.ndim() == 1 && pred_a.ndim() == 1 && out_a.shape(0) >= n;
            if (native) {
                py::array oc = np.attr("ascontiguousarray")(out_a), pc = np.attr("ascontiguousarray")(pred_a);
                const auto so = static_cast<std::size_t>(oc.itemsize());
                const auto sp = static_cast<std::size_t>(pc.itemsize()) / 4;
                const char* po = static_cast<const char*>(oc.data());
                const auto* pp = static_cast<const std::uint32_t*>(pc.data());
                for (py::ssize_t i : in_leaf) {
                    auto b = bytes_item(po + static_cast<std::size_t>(i) * so, so);
                    const std::uint32_t* u = pp + static_cast<std::size_t>(i) * sp;
                    std::size_t ulen = sp;
                    while (ulen > 0 && u[ulen - 1] == 0) --ulen;
                    bool ascii = true;
                    for (std::size_t k = 0; k < b.second; ++k)
                        if (static_cast<unsigned char>(b.first[k]) >= 0x80) ascii = false;
                    if (!ascii) {
                        if (outcome_matches(oc, pc, i, bytes_)) ++true_points;
                        continue;
                    }
                    bool same = ulen == b.second;
                    for (std::size_t k = 0; same && k < ulen; ++k)
                        same = u[k] == static_cast<unsigned char>(b.first[k]);
                    if (same) ++true_points;
                }
            }
        }
        if (!native)
            for (py::ssize_t i : in_leaf)
                if (outcome_matches(sample_points_outcome, samples_prediction, i, bytes_)) ++true_points;
    } else if (!classification && points_on_test_node > 0) {
        // sum of (round(float(outcome)) - round(prediction))**2 over the leaf's points, exact in integers
        std::optional<py::array_t<double, py::array::forcecast>> fast;
        const char k = array_kind(sample_points_outcome);
        if (k == 'f' && py::reinterpret_borrow<py::array>(sample_points_outcome).ndim() == 1 &&
            py::reinterpret_borrow<py::array>(sample_points_outcome).shape(0) >= n)
            fast.emplace(sample_points_outcome);
        py::object builtin_round = py::module_::import("builtins").attr("round");
        py::object bbox_round;        // round(prediction), made when the first point needs it
        std::int64_t bbox_small = 0;  // the same natively, when below 2**31 in magnitude
        bool bbox_fits = false;
        std::uint64_t acc = 0;
        py::object big;  // the sum as a Python int once a value or the sum leaves the native range
        for (py::ssize_t i : in_leaf) {
            std::int64_t r = 0;
            bool small = false;
            py::object r_obj;
            if (fast) {
                small = small_round(fast->unchecked<1>()(i), r);
            }
            if (!small) {
                py::object value = sample_points_outcome[py::int_(i)];
                r_obj = builtin_round(element_float(value));
            }
            if (!bbox_round) {
                bbox_round = builtin_round(bbox_test_pt_prediction);
                int overflow = 0;
                const long long b = PyLong_Check(bbox_round.ptr())
                                        ? PyLong_AsLongLongAndOverflow(bbox_round.ptr(), &overflow)
                                        : (overflow = 1, 0);
                if (b == -1 && PyErr_Occurred()) throw py::error_already_set();
                bbox_fits = !overflow && b > -2147483648LL && b < 2147483648LL;
                bbox_small = b;
            }
            if (small && bbox_fits && !big) {
                const std::int64_t diff = r - bbox_small;
                const std::uint64_t square = static_cast<std::uint64_t>(diff) * static_cast<std::uint64_t>(diff);
                if (acc <= UINT64_MAX - square) {
                    acc += square;
                    continue;
                }
            }
            if (!r_obj) r_obj = py::int_(r);
            if (!big) big = py::int_(acc);
            py::object diff = r_obj - bbox_round;
            big = big + diff * diff;
        }
        mse_n2 = big ? big : py::object(py::int_(acc));
        mse_n2 = mse_n2 / py::float_(static_cast<double>(points_on_test_node));
    }

    const double rows = static_cast<double>(py::len(sample_points));
    if (rows == 0.0) raise(PyExc_ZeroDivisionError, "float division by zero");
    py::float_ coverage(static_cast<double>(points_on_test_node) / rows);
    if (points_on_test_node == 0) return py::make_tuple(0, 0, 0, 0);

    if (classification) {
        py::float_ accuracy(static_cast<double>(true_points) / static_cast<double>(points_on_test_node));
        return py::make_tuple(py::int_(true_points), py::int_(points_on_test_node), coverage, accuracy);
    }
    py::object rmse_n2 = np.attr("sqrt")(mse_n2);
    py::object magnitude = py::reinterpret_steal<py::object>(PyNumber_Absolute(bbox_test_pt_prediction.ptr()));
    if (!magnitude) throw py::error_already_set();
    py::object accuracy = magnitude / (magnitude + power(rmse_n2, conf("RMSE_POWER_N")));
    return py::make_tuple(rmse_n2, py::int_(points_on_test_node), coverage, accuracy);
}

}  // namespace qx::lex
