// Model loading and the predictions of the pickled model.
#include <pybind11/numpy.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/model_file.h"
#include "common/scaling.h"
#include "common/index.h"
#include "common/numeric.h"
#include "common/pickle_file.h"
#include "local/lue.h"

namespace qx::lue {

using namespace pybind11::literals;

namespace {


// A new frame of `values` with the columns `columns` and rows labelled 0 to n-1.
py::object frame_of(py::handle values, py::handle columns) {
    return pandas().attr("DataFrame")(values, "columns"_a = columns);
}

// Per row, the position of its largest value; the first wins among equals, and a NaN wins (np.argmax).
std::vector<py::ssize_t> row_argmax(const py::array_t<double, py::array::c_style | py::array::forcecast>& a) {
    auto v = a.unchecked<2>();
    std::vector<py::ssize_t> out(v.shape(0), 0);
    for (py::ssize_t i = 0; i < v.shape(0); ++i) {
        py::ssize_t best = 0;
        for (py::ssize_t j = 0; j < v.shape(1); ++j) {
            if (std::isnan(v(i, j))) {
                best = j;
                break;
            }
            if (v(i, j) > v(i, best)) best = j;
        }
        out[i] = best;
    }
    return out;
}

// A column is a one-hot column of categorical feature `key` when its name contains the key and what is
// left after removing every "<key>_" is one of the key's value names.
bool is_one_hot_column(py::handle column, py::handle key, py::handle value_names) {
    if (!contains(column, key)) return false;
    py::object rest = column.attr("replace")(py::reinterpret_borrow<py::object>(key) + py::str("_"), "");
    return contains(value_names, rest);
}

// The categorical features that have one-hot columns in `original` (in cat_types' order), and the
// table without its one-hot columns.
std::pair<py::list, py::object> split_one_hot(const py::object& original, const py::object& cat_types) {
    py::list cat_type_list, one_hot_columns;
    for (py::handle item : cat_types.attr("items")()) {
        py::object key = item[py::int_(0)], value_names = item[py::int_(1)];
        for (py::handle column : original.attr("columns")) {
            if (!is_one_hot_column(column, key, value_names)) continue;
            if (!contains(cat_type_list, key)) cat_type_list.append(key);
            if (!contains(one_hot_columns, column)) one_hot_columns.append(column);
        }
    }
    py::object rest = py::len(one_hot_columns) ? original.attr("drop")("columns"_a = one_hot_columns) : original;
    return {cat_type_list, rest};
}

// The model's `predict` of `table`: one label or value per row. Some models answer with a column, shape
// (n, 1) of any dtype: that is taken as its n values, so every reader sees one value per row. Several
// values per row (a model with several outputs) are refused; any other answer is passed on as given.
py::object model_predict(const py::object& model, const py::object& table) {
    py::object answer = model.attr("predict")(table);
    py::object values = numpy().attr("asarray")(answer);
    py::tuple shape = values.attr("shape");
    if (py::len(shape) != 2) return answer;
    const auto width = shape[1].cast<py::ssize_t>();
    if (width == 1) return values.attr("reshape")(-1);
    throw py::value_error("The model's predict gives " + std::to_string(width) +
                          " values per row: models with several outputs are not supported.");
}

// `sp` points around every row of `work` (original units), as one frame whose rows i*sp .. i*sp+sp-1
// belong to row i. Column c is drawn uniformly on [value - 0.17 span, value + 0.17 span) clipped to the
// column's bounds in stat_df (entry 0: minimum, entry 1: maximum); a categorical feature's own column is
// bounded and centred like any other, and its draws become whole numbers: down below the row's value, up
// at or above it.
//
// All draws are one call on numpy's global generator shaped (rows, columns, samples), which draws in the
// order rows, columns within a row, samples within a column.
//
// `population` is the number of points per row as the caller gave it (an integer); numpy's draw call
// rejects a size it cannot make, and `sp` is then read from the draws.
py::object draw_points(const py::object& work, const py::object& stat_df, const py::object& cat_types,
                       const py::object& population, py::ssize_t& sp) {
    py::list columns(work.attr("columns"));
    const py::ssize_t ncols = py::len(columns);
    py::array_t<double, py::array::c_style | py::array::forcecast> values(work.attr("to_numpy")("dtype"_a = "float64"));
    if (values.ndim() != 2 || values.shape(1) != ncols)
        throw py::value_error("the table's values do not match its columns");
    auto r = values.unchecked<2>();
    const py::ssize_t n = r.shape(0);

    std::vector<double> col_min(ncols), col_max(ncols);
    std::vector<bool> is_key(ncols);
    for (py::ssize_t c = 0; c < ncols && n > 0; ++c) {
        py::object min_value = stat_df[py::int_(0)][columns[c]], max_value = stat_df[py::int_(1)][columns[c]];
        (void)(max_value - min_value);  // the span: bounds that are no numbers fail as their subtraction does
        col_min[c] = py::float_(min_value);
        col_max[c] = py::float_(max_value);
        is_key[c] = contains(cat_types, columns[c]);
    }
    py::array_t<double> low({n, ncols, py::ssize_t(1)}), high({n, ncols, py::ssize_t(1)});
    auto lo = low.mutable_unchecked<3>();
    auto hi = high.mutable_unchecked<3>();
    for (py::ssize_t i = 0; i < n; ++i) {
        for (py::ssize_t c = 0; c < ncols; ++c) {
            const double span = col_max[c] - col_min[c];
            const double below = r(i, c) - 0.17 * span, above = r(i, c) + 0.17 * span;
            lo(i, c, 0) = below > col_min[c] ? below : col_min[c];  // max(min_value, below)
            hi(i, c, 0) = above < col_max[c] ? above : col_max[c];  // min(max_value, above)
        }
    }
    py::array_t<double, py::array::c_style | py::array::forcecast> draws(
        numpy().attr("random").attr("uniform")(low, high, py::make_tuple(n, ncols, population)));
    auto d = draws.unchecked<3>();
    sp = d.shape(2);

    py::dict generated;
    for (py::ssize_t c = 0; c < ncols; ++c) {
        if (is_key[c]) {
            // the draws as whole numbers, as int() makes them: int64 when every one fits, else Python ints
            // of any size
            std::vector<double> whole(static_cast<std::size_t>(n * sp));
            bool fits = true;
            for (py::ssize_t i = 0; i < n; ++i)
                for (py::ssize_t s = 0; s < sp; ++s) {
                    const double x = d(i, c, s);
                    const double w = x < r(i, c) ? std::floor(x) : std::ceil(x);
                    whole[i * sp + s] = w;
                    fits = fits && w >= -0x1p63 && w < 0x1p63;
                }
            if (fits) {
                py::array_t<std::int64_t> col(n * sp);
                auto out = col.mutable_unchecked<1>();
                for (py::ssize_t k = 0; k < n * sp; ++k) out(k) = static_cast<std::int64_t>(whole[k]);
                generated[columns[c]] = col;
            } else {
                py::list col(n * sp);
                for (py::ssize_t k = 0; k < n * sp; ++k) {
                    PyObject* v = PyLong_FromDouble(whole[k]);
                    if (!v) throw py::error_already_set();
                    PyList_SET_ITEM(col.ptr(), k, v);
                }
                generated[columns[c]] = col;
            }
        } else {
            py::array_t<double> col(n * sp);
            auto out = col.mutable_unchecked<1>();
            for (py::ssize_t i = 0; i < n; ++i)
                for (py::ssize_t s = 0; s < sp; ++s) out(i * sp + s) = d(i, c, s);
            generated[columns[c]] = col;
        }
    }
    return pandas().attr("DataFrame")(generated);
}

// The generated points in the model's layout: categorical features expanded into one-hot columns, the
// first of repeated names kept, then exactly the original table's columns in its order (0 for those
// the points lack), scaled when there is a scaler.
py::object model_layout(py::object points, const py::list& cat_type_list, const py::object& original,
                        const py::object& scaler) {
    if (py::len(cat_type_list))
        points = pandas().attr("get_dummies")(points, "columns"_a = cat_type_list, "prefix"_a = cat_type_list,
                                              "prefix_sep"_a = "_", "dummy_na"_a = false);
    py::object duplicated = points.attr("columns").attr("duplicated")();
    auto first_of_name = py::reinterpret_steal<py::object>(PyNumber_Invert(duplicated.ptr()));
    if (!first_of_name) throw py::error_already_set();
    points = points.attr("loc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), first_of_name)];
    points = points.attr("reindex")("columns"_a = original.attr("columns"), "fill_value"_a = 0);
    if (!scaler.is_none()) points = frame_of(scaler_transform(scaler, points), points.attr("columns"));
    return points;
}

// Re-scored class probabilities: per row, `sampled_population` points drawn around the row are labelled
// by the model, and the share that agrees with the row's label, or disagrees if that is larger, becomes
// the probability of the row's most probable class; the other classes share the rest equally. The
// points of all rows are labelled by one prediction call (the model labels each point on its own).
py::array_t<double> rescore_probabilities(const py::object& table, const py::object& model, const py::object& scaler,
                                          const py::object& predicted, const py::object& predicted_prob,
                                          const py::object& stat_df, const py::object& cat_types,
                                          const py::object& sampled_population) {
    py::module_ np = numpy();
    // the shape of the table numpy makes of the probabilities (a frame's len() would count its rows)
    py::array_t<double, py::array::c_style | py::array::forcecast> prob(np.attr("asarray")(predicted_prob));
    if (prob.ndim() != 2) throw py::value_error("class probabilities must be a rows x classes table");
    if (prob.shape(0) == 0) raise_out_of_bounds(0, 0);  // the first row's classes
    const py::ssize_t label_len = prob.shape(1);
    if (label_len == 0) throw py::value_error("attempt to get argmax of an empty sequence");
    const std::vector<py::ssize_t> max_indices = row_argmax(prob);

    // points are drawn in original units
    py::object original = scaler.is_none() ? table : frame_of(scaler_inverse_transform(scaler, table), table.attr("columns"));
    auto [cat_type_list, work] = split_one_hot(original, cat_types);
    // the number of points per row is a size for numpy: an integer, never a bool or a float
    if (PyBool_Check(sampled_population.ptr()) || PyFloat_Check(sampled_population.ptr()))
        throw py::type_error("expected a sequence of integers or a single integer, got '" +
                             py::str(sampled_population).cast<std::string>() + "'");
    auto population = py::reinterpret_steal<py::object>(PyNumber_Index(sampled_population.ptr()));
    if (!population) throw py::error_already_set();
    const py::ssize_t n = py::len(work);
    py::ssize_t sp = 0;
    py::object points = model_layout(draw_points(work, stat_df, cat_types, population, sp), cat_type_list, original, scaler);

    py::object labels = np.attr("asarray")(model_predict(model, points)).attr("reshape")(n, sp);
    py::object row_labels = np.attr("asarray")(predicted).attr("reshape")(n, 1);
    // `labels == row_labels` as the operator does it. With no points per row nothing is compared: numpy
    // before 2 answers an empty float array against text labels with a plain False, not an empty array.
    py::object agree;
    if (sp == 0) {
        agree = np.attr("zeros")(py::make_tuple(n, 0), "dtype"_a = "bool");
    } else {
        agree = py::reinterpret_steal<py::object>(PyObject_RichCompare(labels.ptr(), row_labels.ptr(), Py_EQ));
        if (!agree) throw py::error_already_set();
    }
    py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> counts(agree.attr("sum")("axis"_a = 1));
    auto count = counts.unchecked<1>();

    py::array_t<double> rescored({n, label_len});
    auto out = rescored.mutable_unchecked<2>();
    for (py::ssize_t i = 0; i < n; ++i) {
        if (sp == 0) raise(PyExc_ZeroDivisionError, "division by zero");  // no points to share among
        const double share = static_cast<double>(count(i)) / static_cast<double>(sp);
        const double other_share = 1 - share;
        const double pred_score = py_round(other_share > share ? other_share : share, 2);
        // a single class leaves no other class to share the rest
        if (label_len == 1) raise(PyExc_ZeroDivisionError, "float division by zero");
        const double rest = (1 - pred_score) / static_cast<double>(label_len - 1);
        for (py::ssize_t j = 0; j < label_len; ++j) out(i, j) = rest;
        // a probability table with fewer rows than the table fails as numpy's indexing does
        out(i, max_indices[wrap_index(i, static_cast<std::int64_t>(max_indices.size()))]) = pred_score;
    }
    return rescored;
}

}  // namespace

py::object get_model_dictionary(py::object model_path) { return load_pickle(model_path); }

py::object predict_sklearn(py::object test_data, py::object model, py::object outcome, py::object scaler_path,
                           py::object is_classification, py::object proba, py::object std_dev,
                           py::object stat_df, py::object cat_types, py::object /*radius_threshold: not used*/,
                           py::object sampled_population, py::object deviation_threshold) {
    py::object table = test_data;
    if (contains(table.attr("columns"), outcome)) {
        py::list drop;
        drop.append(outcome);
        table = table.attr("drop")("columns"_a = drop);
    }
    py::object scaler = py::none();
    if (!scaler_path.is_none()) {
        scaler = as_scaler(scaler_path, get_model_dictionary(scaler_path));
        table = frame_of(scaler_transform(scaler, table), table.attr("columns"));
    }

    if (!truth(is_classification)) {
        py::list predicted;
        for (py::handle value : model_predict(model, table)) {
            PyObject* f = PyNumber_Float(value.ptr());
            if (!f) throw py::error_already_set();
            predicted.append(py::reinterpret_steal<py::object>(f));
        }
        return py::make_tuple(predicted, py::none());
    }
    if (!truth(proba)) return py::make_tuple(model_predict(model, table), py::none());

    py::object predicted_prob = model.attr("predict_proba")(table);
    py::object predicted = model_predict(model, table);
    numpy().attr("random").attr("seed")(42);
    if (!std_dev.is_none() && std_dev <= deviation_threshold)
        predicted_prob = rescore_probabilities(table, model, scaler, predicted, predicted_prob, stat_df, cat_types,
                                               sampled_population);
    return py::make_tuple(predicted, numpy().attr("array")(predicted_prob));
}

py::object predict_results_from_service(py::object test_data, py::object outcome, py::object model_data,
                                        py::object extra_info, py::object proba) {
    // a view of the configuration for this call only; the module's holder is left alone
    py::object local_g = new_dotdict(extra_info["g"]);
    py::object model_path = extra_info[local_g.attr("MODEL_PATH")];
    py::object model = as_model(model_path, get_model_dictionary(model_path));
    py::object scaler_path = model_data["scaler"];
    py::object none = py::none();
    py::tuple result = predict_sklearn(test_data, model, outcome, scaler_path, py::bool_(true), proba, none, none,
                                       none, none, none, none);
    return numpy().attr("array")(result[truth(proba) ? 1 : 0]);
}

}  // namespace qx::lue
