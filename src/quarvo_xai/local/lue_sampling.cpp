// Sampling around a test record and the labelled neighbourhood of a record.
#include <pybind11/numpy.h>

#include <cstdint>
#include <vector>

#include "common/model_file.h"
#include "common/scaling.h"
#include "common/bind.h"
#include "common/labels.h"
#include "common/pyops.h"
#include "local/lue.h"

namespace qx::lue {

using namespace pybind11::literals;

namespace {


// The columns a frame built with `columns=names` gets, for a list of names: the index pandas makes of
// the list is kept with the list's contents, and every later frame of the same unchanged list gets a
// shallow copy of it (its own name, shared labels and lookup table), so that the frames of every
// sampling of a request neither rebuild the index nor its table. Anything but a list is passed on.
py::object frame_columns(const py::object& names) {
    struct Kept {
        py::object list, index;
        std::vector<py::object> items;  // held, so a changed list can never match by address
    };
    static Kept* kept = new Kept();  // never destroyed: it must not outlive the interpreter's objects
    // Only an exact list can hit the cache. Tuples, pandas indexes, list subclasses and None go
    // back unchanged, and pandas derives the columns from them on every call.
    if (!PyList_CheckExact(names.ptr())) return names;
    const Py_ssize_t n = PyList_GET_SIZE(names.ptr());
    // A hit needs the very same list object, the same length, and each slot holding the identical
    // item object. For example, a list appended to in place keeps its identity but fails the
    // length check. A slot reassigned in place fails the address check, because the old items are
    // still held in `items`.
    bool same = kept->list.is(names) && static_cast<Py_ssize_t>(kept->items.size()) == n;
    for (Py_ssize_t i = 0; same && i < n; ++i)
        same = kept->items[static_cast<std::size_t>(i)].ptr() == PyList_GET_ITEM(names.ptr(), i);
    if (!same) {
        // The index comes from an empty frame built with those column names, so it matches what
        // pandas would derive for the frame that the caller builds with them.
        py::object index = pandas().attr("DataFrame")("columns"_a = names).attr("columns");
        std::vector<py::object> items;
        items.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i)
            items.push_back(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(names.ptr(), i)));
        // Only one list is remembered at a time. Alternating between two different lists rebuilds
        // the index on every switch.
        kept->list = names;
        kept->index = index;
        kept->items = std::move(items);
    }
    // Every call returns a fresh copy of the stored index. The stored index itself never leaves
    // this function.
    return kept->index.attr("copy")();
}

// The attribute is looked up on every call, so each draw uses numpy's global random state. That
// state is reseeded in generate_samples_around_test.
py::object np_random(const char* name) { return numpy().attr("random").attr(name); }

// This is the full slice `:`. It is paired with a column number to take a whole column of the
// training data.
py::object all_rows() { return py::slice(py::none(), py::none(), py::none()); }

// The record as a one-row matrix (np.reshape(x, (1, -1))).
py::object as_row(py::handle record) { return numpy().attr("reshape")(record, py::make_tuple(1, -1)); }

// The split perturbation cell by cell through numpy, for a record that is not a float64 vector.
void split_generic(const py::object& test_sample, py::object new_sample, py::object new_samples,
                   std::int64_t rows, std::int64_t cols, const py::object& threshold) {
    // With size=[1], each call returns a one-element array and `[0]` takes its scalar. That gives
    // one draw per cell in row-major order, the same order the float64 path reads its single
    // batch.
    py::object random_sample = np_random("random_sample");
    py::list size;
    size.append(1);
    for (std::int64_t i = 0; i < rows; ++i) {
        for (std::int64_t j = 0; j < cols; ++j) {
            py::int_ col(j);
            py::object random_number = random_sample("size"_a = size)[py::int_(0)];
            // Draws below the threshold move the cell by a tenth of the draw, the others by half.
            // With threshold 0.3, a draw of 0.2 gives a step of 0.02 and a draw of 0.6 gives 0.3.
            py::object step = random_number < threshold ? py::float_(0.1) * random_number
                                                        : py::float_(0.5) * random_number;
            new_sample[col] = py::object(test_sample[col]) + step;
            // A result of 1 or more is replaced by the record value minus the step. For example,
            // 0.9 + 0.3 = 1.2, so 0.6 is kept. There is no matching check at the low end.
            if (py::object(new_sample[col]) >= py::int_(1)) new_sample[col] = py::object(test_sample[col]) - step;
        }
        // The working row is reused for every row. Assigning it into new_samples copies its
        // current values into row i, and all columns are overwritten before each copy.
        new_samples[py::int_(i)] = new_sample;
    }
}

}  // namespace

// The function mixes two histograms over the same bins: the distribution's own, and that of normal
// draws around `val`. It then draws `num_samples` bin midpoints by inverse-CDF lookup, so every
// output value is one of the midpoints.
py::object distribution_aware_local_sampling(py::object val, py::object distribution, py::object num_samples,
                                             py::object std_dev, py::object act_std, py::object alpha) {
    py::module_ np = numpy();
    // When no spread is given, the standard deviation of the distribution is used. In that case
    // `std_dev` acts only as a multiplier on it.
    if (act_std.is_none()) act_std = np.attr("std")(distribution);
    py::object bins = np.attr("histogram_bin_edges")(distribution, "bins"_a = "auto");
    // Midpoints are the left edges plus half the bin widths. Edges [0, 2, 4] give [1, 3].
    py::object bin_midpoints = py::object(bins[py::slice(py::none(), py::int_(-1), py::none())]) +
                               np.attr("diff")(bins) / py::int_(2);
    py::object pdf_x = py::tuple(np.attr("histogram")(distribution, "bins"_a = bins, "density"_a = true))[0];
    // The 2000 local draws have scale act_std * std_dev. For example, act_std 2 and the default
    // 0.13 give 0.26.
    py::object normal_data = np_random("normal")(val, act_std * std_dev, 2000);
    // Clipping into the distribution's [min, max] keeps every local draw inside the bin edges.
    // Draws beyond either end pile up in the outermost bins instead of being dropped.
    normal_data = np.attr("clip")(normal_data, np.attr("min")(distribution), np.attr("max")(distribution));
    py::object pdf_y = py::tuple(np.attr("histogram")(normal_data, "bins"_a = bins, "density"_a = true))[0];
    // `alpha` is the weight of the local histogram. With the default 0.65, the mixture is 35% data
    // density and 65% local density.
    py::object c = (py::int_(1) - alpha) * pdf_x + alpha * pdf_y;
    // The "auto" edges are equally wide, so normalising the mixed densities turns them into
    // per-bin probabilities.
    c = c / np.attr("sum")(c);
    py::object cdf = np.attr("cumsum")(c);
    // Dividing by the last entry forces the CDF to end at exactly 1, so every uniform draw in [0,
    // 1) finds a bin.
    cdf = cdf / py::object(cdf[py::int_(-1)]);
    py::object values = np_random("random_sample")(num_samples);
    // Each draw maps to the first bin whose CDF reaches it. With cdf [0.2, 0.7, 1.0], a draw of
    // 0.5 gives bin 1 and a draw of 0.1 gives bin 0.
    py::object value_bins = np.attr("searchsorted")(cdf, values, "side"_a = "left");
    return bin_midpoints[value_bins];
}

py::object generate_samples_around_test_split(py::object test_sample, py::object num_samples, py::object threshold,
                                              py::object scaler) {
    py::module_ np = numpy();
    // With a scaler, the record is transformed as a one-row matrix and row 0 is taken back. The
    // samples then stay in scaled space, and nothing here inverts them.
    if (!scaler.is_none()) test_sample = py::object(scaler_transform(scaler, as_row(test_sample))[py::int_(0)]);
    // The working row is a copy, so writing into it never alters the caller's record.
    py::object new_sample = np.attr("copy")(test_sample);
    const std::int64_t cols = static_cast<std::int64_t>(py::len(test_sample));
    py::object new_samples = np.attr("zeros")(py::make_tuple(num_samples, cols), "dtype"_a = np.attr("float64"));
    // The row count is read back from the allocated array, so it is whatever count numpy accepted
    // for `num_samples`.
    const std::int64_t rows = py::cast<std::int64_t>(new_samples.attr("shape")[py::int_(0)]);

    // a float or an int within float range (numpy's comparison of a larger int raises after the first draw,
    // which the cell-by-cell path reproduces)
    double limit = 0;
    bool numeric_threshold = PyFloat_Check(threshold.ptr()) || PyLong_Check(threshold.ptr());
    if (numeric_threshold) {
        // PyFloat_AsDouble accepts ints as well, and bool counts as an int. An int too large for a
        // double sets an OverflowError, which is cleared here so that threshold takes the
        // cell-by-cell path.
        limit = PyFloat_AsDouble(threshold.ptr());
        if (limit == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            numeric_threshold = false;
        }
    }
    // The batched path needs a one-dimensional float64 working row and a numeric threshold.
    // Anything else, such as an integer record or a plain list, takes the numpy-object path.
    const bool native = py::isinstance<py::array>(new_sample) &&
                        py::reinterpret_borrow<py::array>(new_sample).ndim() == 1 &&
                        py::reinterpret_borrow<py::array>(new_sample).dtype().equal(py::dtype::of<double>()) &&
                        numeric_threshold;
    if (!native) {
        split_generic(test_sample, new_sample, new_samples, rows, cols, threshold);
        return new_samples;
    }
    py::array_t<double, py::array::c_style | py::array::forcecast> record(test_sample);
    // `new_samples` is the float64 C-ordered array allocated above, so its unchecked view writes
    // straight into the returned array.
    py::array_t<double, 0> out = py::reinterpret_borrow<py::array_t<double, 0>>(new_samples);
    auto o = out.mutable_unchecked<2>();
    // one uniform draw per cell, row by row: one random_sample call gives the same values and state
    const std::int64_t cells = rows * cols;
    // With zero rows or zero columns no draw is taken, and the empty zeros array is returned as
    // is.
    if (cells > 0) {
        py::array_t<double, py::array::c_style | py::array::forcecast> u(np_random("random_sample")(cells));
        const double* r = u.data();
        const double* x = record.data();
        for (std::int64_t i = 0; i < rows; ++i) {
            for (std::int64_t j = 0; j < cols; ++j) {
                // Draws are laid out row-major. With 3 columns, row 1, column 2 reads draw 1 * 3 +
                // 2 = 5.
                const double random_number = r[i * cols + j];
                const double step = random_number < limit ? 0.1 * random_number : 0.5 * random_number;
                double v = x[j] + step;
                if (v >= 1) v = x[j] - step;
                o(i, j) = v;
            }
        }
        // the working copy holds the last row's values, as the loop leaves it
        py::array_t<double, 0> last = py::reinterpret_borrow<py::array_t<double, 0>>(new_sample);
        auto w = last.mutable_unchecked<1>();
        if (rows > 0)
            for (std::int64_t j = 0; j < cols; ++j) w(j) = o(rows - 1, j);
    }
    return new_samples;
}

py::object generate_samples_around_test(py::object mode, py::object test_sample, py::object num_samples,
                                        py::object scaler_path, py::object numerical_perturb_range,
                                        py::object std_dev, py::object sampled_training_data,
                                        py::object cov_of_train) {
    py::module_ np = numpy();
    // Two module-level flags override the arguments. The distribution-aware block runs second, so
    // when both flags are set, its fixed range of 0.13 wins.
    py::object g = module().attr("g");
    if (truth(g.attr("ONLY_PERTURBED_POINTS"))) {
        numerical_perturb_range = g.attr("PERTURBATION_STDDEV_RANGE");
        num_samples = g.attr("PERTURBATION_NUM_SAMPLES");
    }
    if (truth(g.attr("DISTRIBUTION_AWARE_SAMPLING"))) {
        numerical_perturb_range = py::float_(0.13);
        num_samples = g.attr("PERTURBATION_NUM_SAMPLES");
    }
    py::object scaler = py::none();
    if (!scaler_path.is_none()) {
        scaler = as_scaler(scaler_path, get_model_dictionary(scaler_path));
        // With a scaler, the scaler's per-feature scale replaces any `std_dev` that was passed in.
        std_dev = scaler_scale(scaler);
    }
    // Without both a scaler and a spread there is nothing to sample with, and None is returned.
    if (std_dev.is_none()) return py::none();

    // Every call reseeds numpy's global generator. The same inputs therefore give the same points,
    // and any later draws in the process continue from this seeded state.
    np_random("seed")(42);
    py::object near_points;
    if (truth(g.attr("MULTINOMIAL_HISTOGRAM"))) {
        numerical_perturb_range = g.attr("PERTURBATION_COVARIANCE_RANGE");
        // A zero-dimensional covariance means a single feature. Its scalar is used directly as the
        // variance.
        if (py::int_(np.attr("ndim")(cov_of_train)).equal(py::int_(0))) {
            // one feature: the spread is the range times the variance
            py::object test_value = np.attr("reshape")(test_sample, -1)[py::int_(0)];
            py::object samples = np_random("normal")(test_value, numerical_perturb_range * cov_of_train, num_samples);
            samples = np.attr("append")(samples, test_value);
            // The result has num_samples + 1 rows in one column, with the record itself as the
            // last row.
            near_points = np.attr("reshape")(samples, py::make_tuple(num_samples + py::int_(1), 1));
        } else {
            // the covariance's diagonal only, each variance times the range
            py::object ranges = numerical_perturb_range * np.attr("eye")(py::len(test_sample));
            // Multiplying elementwise by a scaled identity zeroes the off-diagonal terms. For
            // example, [[4, 1], [1, 9]] with range 0.5 becomes [[2, 0], [0, 4.5]].
            py::object covariance = np.attr("multiply")(cov_of_train, ranges);
            py::object samples = np_random("multivariate_normal")(test_sample, covariance, num_samples);
            py::list parts;
            parts.append(samples);
            parts.append(as_row(test_sample));
            near_points = np.attr("vstack")(parts);
        }
    } else {
        py::list columns;
        const std::size_t features = py::len(test_sample);
        // In distribution-aware mode, each feature's spread is passed as `act_std` and the range
        // as its multiplier. The training column supplies the histogram.
        const bool distribution_aware = features > 0 && truth(g.attr("DISTRIBUTION_AWARE_SAMPLING"));
        for (std::size_t i = 0; i < features; ++i) {
            py::int_ col(i);
            py::object std_i = std_dev[col];
            if (distribution_aware) {
                // Column i is taken as [:, i], so the training data must support two-dimensional
                // numpy indexing.
                py::object training_column = sampled_training_data[py::make_tuple(all_rows(), col)];
                columns.append(distribution_aware_local_sampling(test_sample[col], training_column, num_samples,
                                                                 numerical_perturb_range, std_i,
                                                                 g.attr("PROP_OF_LOCAL_DATA")));
            } else {
                // Each feature is drawn independently with scale range * std. For example, 0.13 *
                // 2 gives 0.26.
                columns.append(np_random("normal")(test_sample[col], numerical_perturb_range * std_i, num_samples));
            }
        }
        py::list parts;
        parts.append(np.attr("column_stack")(columns));
        parts.append(as_row(test_sample));
        // The columns form a num_samples × features matrix, and the record is appended as the last
        // row.
        near_points = np.attr("vstack")(parts);
    }
    // Points drawn around the record, using the scaler's scale as their spread, are moved into
    // scaled space here.
    if (!scaler.is_none()) near_points = scaler_transform(scaler, near_points);
    return near_points;
}

py::tuple get_perturbed_points(py::object test_sample, py::object random_train_data, py::object model_data,
                               py::object extra_info, py::object tunable_params_dict, py::object predict_fn,
                               py::object debug, py::object mode, py::object cov_of_train) {
    py::module_ np = numpy();
    py::object g = set_holder(extra_info);
    py::object params = handle_empty_params_dict(tunable_params_dict);
    py::object proportion = params[py::str("training_data_propotion")];

    // a cached perturbed set of the record: resampled with replacement, as many rows as a fresh set
    if (contains(extra_info, py::str("M1_points")) &&
        (truth(g.attr("ENHANCE_PERTURBED_POINTS")) || contains(extra_info, py::str("PDF_API")))) {
        py::object maximum_r1 = truth(g.attr("MULTINOMIAL_HISTOGRAM")) ? g.attr("MAX_R1_PDF_PROPORTION")
                                                                       : g.attr("MAX_R1_SAMPLED_TRAINING_DATA_PROPORTION");
        py::object m1_all_points = extra_info[py::str("M1_points")];
        py::object m1_all_outcome = extra_info[py::str("M1_outcome")];
        py::int_ len_m1(py::len(m1_all_points));
        py::object per_set = len_m1 / py::object(g.attr("PERTURBATION_SET_SIZE")) - py::int_(1);
        // Python's `/` makes `per_set` a float. For example, 1100 points with a set size of 100
        // give 11 - 1 = 10. A proportion of 0.2 against a maximum of 0.4 gives int(0.5 * 10) + 1 =
        // 6 rows.
        py::object m1_samples = py::int_((proportion / maximum_r1) * per_set) + py::int_(1);
        // Drawing with replacement can repeat rows, and it can draw more rows than the cache
        // holds.
        py::object indices = np_random("choice")(len_m1, m1_samples, "replace"_a = true);
        return py::make_tuple(m1_all_points[indices], m1_all_outcome[indices]);
    }

    py::object scaler_path = model_data[g.attr("SCALER")];
    py::object rule_lime_dict = extra_info[g.attr("RULE_LIME")];
    // Both entries are reset in the caller's `extra_info` dictionary on every non-cached call.
    rule_lime_dict[py::str("ginfodict")] = py::dict();
    rule_lime_dict[py::str("ccindx")] = py::list();

    py::object sampled_training_points = random_train_data, sampled_training_points_outcome;
    // A list or tuple of length 2 is read as (points, outcomes). Anything else is taken as points
    // alone, and the outcomes stay null.
    if ((PyList_Check(random_train_data.ptr()) || PyTuple_Check(random_train_data.ptr())) &&
        py::len(random_train_data) == 2) {
        sampled_training_points = random_train_data[py::int_(0)];
        sampled_training_points_outcome = random_train_data[py::int_(1)];
    }
    // The TypeError is raised only where outcomes are actually read: when training rows are
    // combined with predictions, or when debug output is written.
    auto training_outcome = [&]() -> py::object {
        if (!sampled_training_points_outcome)
            throw py::type_error("random_train_data holds no outcomes: a pair of points and outcomes is needed");
        return sampled_training_points_outcome;
    };

    py::object num_samples;
    if (truth(g.attr("MULTINOMIAL_HISTOGRAM")))
        num_samples = py::int_(py::object(g.attr("N1_SAMPLES")) * proportion);
    else
        num_samples = py::int_(py::int_(py::len(sampled_training_points)) *
                               (py::int_(1) / proportion - py::int_(1)));

    py::object near_generated_points;
    py::object method_params = params[py::str("perturb_method_params")];
    if (equals(params[py::str("method_of_perturb")], "normal_binomial")) {
        py::object numerical_perturb_range = method_params[py::str("numerical_perturb_range")];
        // The per-column spread is computed only without a scaler. With a scaler,
        // generate_samples_around_test takes the scaler's scale instead.
        py::object std_dev = scaler_path.is_none() ? np.attr("std")(sampled_training_points, "axis"_a = 0) : py::none();
        near_generated_points = generate_samples_around_test(mode, test_sample, num_samples, scaler_path,
                                                             numerical_perturb_range, std_dev,
                                                             sampled_training_points, cov_of_train);
    } else {
        py::object threshold = method_params[py::str("threshold")];
        near_generated_points = generate_samples_around_test_split(test_sample, num_samples, threshold, py::none());
    }

    py::object scaler = py::none();
    py::object unscaled_near_generated_points = near_generated_points;
    if (!scaler_path.is_none()) {
        scaler = as_scaler(scaler_path, get_model_dictionary(scaler_path));
        // The scaled points are inverse-transformed to get raw values for the model, then
        // transformed back. The unscaled copy feeds the prediction frame, and the scaled copy goes
        // into the result.
        unscaled_near_generated_points = scaler_inverse_transform(scaler, near_generated_points);
        near_generated_points = scaler_transform(scaler, unscaled_near_generated_points);
    }
    py::object prediction;
    if (!predict_fn.is_none()) {
        py::object columns = frame_columns(rule_lime_dict[py::str("columns")]);
        py::object frame = pandas().attr("DataFrame")(unscaled_near_generated_points, "columns"_a = columns);
        // The model sees the unscaled points as a frame, along with the model's outcome entry, the
        // model data and `extra_info`.
        prediction = predict_fn(frame, model_data[py::str("outcome")], model_data, extra_info);
    }
    // Training rows are put into the same scaled space as the generated rows before the two are
    // stacked.
    py::object scaled_sampled_train_points =
        scaler.is_none() ? sampled_training_points : py::object(scaler_transform(scaler, sampled_training_points));

    const bool write_debug = truth(debug);
    py::object savetxt = np.attr("savetxt");
    // Debug output writes CSV files into the current working directory and overwrites any files
    // from the previous call.
    if (write_debug) {
        savetxt("test_sample.csv", test_sample, "delimiter"_a = ",");
        if (!scaler.is_none())
            savetxt("scaled_sampled_train_points.csv", scaled_sampled_train_points, "delimiter"_a = ",");
        savetxt("sampled_training_points.csv", sampled_training_points, "delimiter"_a = ",");
        savetxt("near_generated_points.csv", near_generated_points, "delimiter"_a = ",");
        savetxt("unscaled_near_generated_points.csv", unscaled_near_generated_points, "delimiter"_a = ",");
    }

    py::object combined_near_points, combined_near_points_outcome = py::none();
    if (!truth(g.attr("ONLY_PERTURBED_POINTS")) && !truth(g.attr("MULTINOMIAL_HISTOGRAM"))) {
        // Training rows come first and generated rows after. The outcomes below follow the same
        // order: training outcomes, then predictions.
        combined_near_points = np.attr("concatenate")(py::make_tuple(scaled_sampled_train_points, near_generated_points),
                                                      "axis"_a = 0);
        if (!predict_fn.is_none()) {
            py::object labels = np.attr("append")(training_outcome(), prediction);
            // Classification labels go through label_bytes_array, and other modes are cast to
            // float64.
            combined_near_points_outcome = equals(mode, "classification") ? label_bytes_array(labels)
                                                                          : labels.attr("astype")(np.attr("float64"));
        }
    } else {
        combined_near_points = near_generated_points;
        if (!predict_fn.is_none()) combined_near_points_outcome = prediction;
    }

    if (write_debug) {
        savetxt("combined_near_points.csv", combined_near_points, "delimiter"_a = ",");
        // This write needs training outcomes even when they were not combined, so debug mode
        // raises a TypeError for points given without outcomes.
        savetxt("sampled_training_points_outcome.csv", training_outcome(), "delimiter"_a = ",", "fmt"_a = "%s");
        if (!predict_fn.is_none()) {
            savetxt("near_generated_points_prediction.csv", prediction, "delimiter"_a = ",", "fmt"_a = "%s");
            savetxt("combined_near_points_outcome.csv", combined_near_points_outcome, "delimiter"_a = ",",
                    "fmt"_a = "%s");
        }
    }
    // The outcome is None whenever no `predict_fn` was given.
    return py::make_tuple(combined_near_points, combined_near_points_outcome);
}

void bind_sampling(py::module_& m) {
    qx::def(m, "distribution_aware_local_sampling", distribution_aware_local_sampling, qx::serialised, py::arg("val"),
            py::arg("distribution"), py::arg("num_samples") = 10, py::arg("std_dev") = 0.13,
            py::arg("act_std") = py::none(), py::arg("alpha") = 0.65);
    qx::def(m, "generate_samples_around_test_split", generate_samples_around_test_split, qx::serialised,
            py::arg("test_sample"),
            py::arg("num_samples"), py::arg("threshold"), py::arg("scaler") = py::none());
    qx::def(m, "generate_samples_around_test", generate_samples_around_test, qx::serialised,
            py::arg("mode"), py::arg("test_sample"),
            py::arg("num_samples"), py::arg("scaler_path") = py::none(), py::arg("numerical_perturb_range") = 0.13,
            py::arg("std_dev") = py::none(), py::arg("sampled_training_data") = py::none(),
            py::arg("cov_of_train") = py::none());
    qx::def(m, "get_perturbed_points", get_perturbed_points, qx::serialised,
            py::arg("test_sample"), py::arg("random_train_data"),
            py::arg("model_data"), py::arg("extra_info"), py::arg("tunable_params_dict") = py::none(),
            py::arg("predict_fn") = py::none(), py::arg("debug") = false, py::arg("mode") = "classification",
            py::arg("cov_of_train") = py::none());
}

}  // namespace qx::lue
