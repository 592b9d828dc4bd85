// The engine entry: the requested test rows as a numeric matrix, the request-wide sample sets built once,
// then one driver run per requested record.
#include "api/api.h"
#include "common/cause_text.h"
#include "common/columns.h"
#include "common/pyops.h"
#include "common/errors.h"
#include "common/pickle_file.h"
#include "common/scaling.h"

#include <pybind11/numpy.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qx::api {

namespace {

py::object dotdict(py::handle g_orig) { return lumo_module().attr("DotDict")(g_orig); }

py::object item(py::handle container, py::handle key) { return steal(PyObject_GetItem(container.ptr(), key.ptr())); }
py::object item(py::handle container, const char* key) { return item(container, py::str(key)); }

std::string text(py::handle obj) { return py::cast<std::string>(py::str(obj)); }
std::string number_text(double x) { return text(py::float_(x)); }

// The smallest magnitude that float32 rounds to infinity (FLT_MAX plus half its last step): the
// explanation trees compare in float32, so a value from here on is infinite to them.
constexpr double kFloat32Overflow = 0x1.ffffffp+127;

using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;

// pandas' own True/False dtype and its nullable ones (boolean, Int*, UInt*, Float*): taken as numbers.
bool bool_or_nullable_number(py::handle dtype) {
    if (!py::hasattr(dtype, "kind") || !py::hasattr(dtype, "name")) return false;
    const std::string kind = text(dtype.attr("kind"));
    const std::string name = text(dtype.attr("name"));
    if (kind == "b") return name == "bool" || name == "boolean";
    static const char* const nullable[] = {"Int8",  "Int16",  "Int32",  "Int64",   "UInt8",  "UInt16",
                                           "UInt32", "UInt64", "Float32", "Float64"};
    for (const char* n : nullable)
        if (name == n) return true;
    return false;
}

// `frame` with its True/False and nullable numeric columns among `columns` as float64 columns (True is
// 1.0, a missing value NaN, which the checks refuse as any missing value); the frame itself when there is
// none. The model is handed float64 points in every case, so it sees the same numbers either way.
py::object numbers_for_flags(py::object frame, py::handle columns) {
    py::object np = lumo_module().attr("np");
    py::list labels(frame.attr("columns"));
    std::vector<std::pair<size_t, py::object>> numbers;
    for (size_t j = 0; j < py::len(labels); ++j) {
        if (!contains(columns, labels[j])) continue;
        py::object column = column_at(frame, j);
        if (bool_or_nullable_number(column.attr("dtype"))) numbers.emplace_back(j, float64_values(np, column));
    }
    return with_columns(frame, numbers);
}

// Whether float() takes the cell.
bool is_number(py::handle cell) {
    try {
        to_float(cell);
        return true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        return false;
    }
}

// The cells of `frame` (a column or a frame) as an object array.
py::object cells_of(py::handle frame) {
    return frame.attr("to_numpy")(py::arg("dtype") = py::module_::import("builtins").attr("object"));
}

// The first cell of `column` that is neither a number nor missing, and its row counted from 1; no row (0) when
// each such cell converts on its own.
struct FirstText {
    size_t row = 0;
    py::object cell;
};

FirstText first_text(py::handle column) {
    py::object cells = cells_of(column);
    py::object missing = loaded_module("pandas").attr("isna")(cells);
    for (size_t i = 0; i < py::len(cells); ++i) {
        py::object cell = item(cells, py::int_(i));
        if (!is_number(cell) && !truth(item(missing, py::int_(i)))) return {i + 1, cell};
    }
    return {};
}

// For a column of Python objects that holds a whole number beyond 64 bits, which numpy cannot take as a number
// (pandas keeps such a column as Python ints, or before pandas 3 as the texts of its cells): " (row N: '...')", the
// first such number and its row counted from 1; empty for any other column.
std::string beyond_64_bits(py::handle column) {
    if (!py::object(column.attr("dtype")).equal(py::dtype("O"))) return {};
    py::object cells = cells_of(column), as_int = py::module_::import("builtins").attr("int");
    for (size_t i = 0; i < py::len(cells); ++i) {
        py::object cell = item(cells, py::int_(i)), number = cell;
        if (PyUnicode_Check(cell.ptr())) {
            try {
                number = as_int(cell);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_ValueError)) throw;
                continue;
            }
        }
        if (!PyLong_Check(number.ptr()) || PyBool_Check(number.ptr())) continue;
        int overflow = 0;
        PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
        if (PyErr_Occurred()) throw py::error_already_set();
        if (overflow == 0) continue;
        if (overflow > 0) {  // past int64, it may still fit uint64
            PyLong_AsUnsignedLongLong(number.ptr());
            if (!PyErr_Occurred()) continue;
            PyErr_Clear();
        }
        return " (row " + std::to_string(i + 1) + ": " + quoted_cell(py::str(cell)) + ")";
    }
    return {};
}

// The scaler's (x - mean) / scale factors per feature, when the scaler file loads and has them; empty
// otherwise (a scaler that does not load fails the request later, with its own cause).
struct Scaling {
    std::vector<double> mean, scale;
};

Scaling scaling_of(py::handle scaler_path, py::ssize_t width) {
    if (scaler_path.is_none()) return {};
    try {
        UnscaleFactors f = unscale_factors(load_pickle(scaler_path));
        Doubles mean = Doubles::ensure(f.mean), scale = Doubles::ensure(f.scale);
        if (!mean || !scale || mean.ndim() != 1 || scale.ndim() != 1 || mean.shape(0) != width ||
            scale.shape(0) != width)
            return {};
        return {std::vector<double>(mean.data(), mean.data() + width),
                std::vector<double>(scale.data(), scale.data() + width)};
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return {};
    }
}

// The value `x` of feature `j` as the explanation trees see it (scaled where `scaling` holds a scaler's factors),
// where that lies beyond float32's range; nothing where it does not.
std::optional<double> beyond_float32(double x, const Scaling& scaling, size_t j) {
    const double seen = scaling.scale.empty() ? x : (x - scaling.mean[j]) / scaling.scale[j];
    if (!(std::fabs(seen) >= kFloat32Overflow)) return std::nullopt;
    return seen;
}

// The end of the cause of a value beyond float32's range, `seen` by the trees (once scaled, where `scaled`).
std::string float32_cause(double seen, bool scaled) {
    return (scaled ? " (" + number_text(seen) + " once scaled)" : std::string()) +
           ", beyond the range of float32 (at most about 3.4e+38): the explanation trees work in float32";
}

// Every training column but the outcome is a feature: each must be numbers, none missing or infinite, or
// the histograms and covariance that the samples are drawn from cannot be made, and none beyond float32's range
// as the explanation trees see it (scaled by the scaler at `scaler_path`, when one is named). The problem of the
// first column that is not, or an empty text.
std::string training_problem(py::handle train_data, py::handle outcome, py::handle scaler_path) {
    py::object np = lumo_module().attr("np");
    py::list labels(train_data.attr("columns"));
    std::optional<Scaling> scaling;
    for (size_t j = 0, feature = 0; j < py::len(labels); ++j) {
        py::object label = labels[j];
        if (label.equal(outcome)) continue;
        const size_t f = feature++;
        py::object column = column_at(train_data, j);
        py::object converted;
        try {
            converted = np.attr("asarray")(column, py::arg("dtype") = np.attr("float64"));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
            const FirstText first = first_text(column);
            const std::string where =
                first.row ? " (row " + std::to_string(first.row) + ": " + quoted_cell(first.cell) + ")" : std::string();
            return "the training data column " + quoted(label) + " holds values that are not numbers" + where +
                   ": every training column but the outcome " + quoted(outcome) + " is a feature, and features are "
                   "numeric" + (first.row ? files::number_marks(first.cell) : std::string());
        }
        const std::string beyond = beyond_64_bits(column);
        if (!beyond.empty())
            return "the training data column " + quoted(label) + " holds a whole number beyond 64 bits" + beyond +
                   ": training features must be numbers that fit 64 bits";
        Doubles values = Doubles::ensure(converted);
        if (!values) throw py::error_already_set();
        if (values.ndim() != 1) continue;
        auto v = values.unchecked<1>();
        for (py::ssize_t i = 0; i < v.shape(0); ++i) {
            const double x = v(i);
            if (!std::isfinite(x))
                return "the training data column " + quoted(label) + " has " +
                       (std::isnan(x) ? "a missing value" : "an infinite value") + " (row " + std::to_string(i + 1) +
                       "): training features must be complete and finite";
            if (std::fabs(x) < kFloat32Overflow) continue;
            if (!scaling) scaling = scaling_of(scaler_path, py::len(labels) - (contains(labels, outcome) ? 1 : 0));
            const bool with_scaler = !scaling->scale.empty();
            if (!with_scaler && !scaler_path.is_none()) continue;  // a scaler that does not load fails of its own
            const std::optional<double> seen = beyond_float32(x, *scaling, f);
            if (!seen) continue;
            return "the training data column " + quoted(label) + " has the value " + number_text(x) + " (row " +
                   std::to_string(i + 1) + ")" + float32_cause(*seen, with_scaler);
        }
    }
    return {};
}

// Call only inside a catch block of the engine entry. Prints the caught failure; when the training data
// has a feature column that is not numbers or holds a missing or infinite value (which fails every
// request, in the histograms, with numpy's words), or a value beyond float32's range as the trees see it (scaled
// by the scaler at `scaler_path`, when one is named), a ValueError naming that column follows, the caught
// error as its cause. Checked only once a request failed, so that the check never changes where a request fails.
void print_failure(py::handle train_data, py::handle outcome, py::handle scaler_path) {
    std::string problem;
    try {
        problem = training_problem(train_data, outcome, scaler_path);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    if (problem.empty()) {
        print_caught_exception();
        return;
    }
    try {
        raise_caught_exception();
    } catch (py::error_already_set& caught) {
        if (!caught.matches(PyExc_Exception)) throw;
        try {
            raise_from(PyExc_ValueError, problem, caught);
        } catch (...) {
            print_caught_exception();
        }
    }
}

// The first cell of the requested rows (one per entry of `numbers`) in `columns` that is not a number, named
// with its record and column, and the marks its file shows (`shown`, see file_marks); nothing when every cell
// converts.
void refuse_text(py::handle test_rows, py::handle numbers, py::handle columns, py::handle shown) {
    py::object cells = cells_of(item(test_rows, columns));
    for (size_t i = 0; i < py::len(cells); ++i) {
        py::object row = item(cells, py::int_(i));
        for (size_t j = 0; j < py::len(columns); ++j) {
            py::object cell = item(row, py::int_(j));
            if (!is_number(cell))
                throw py::value_error("record " + text(item(numbers, py::int_(i))) + " has the value " +
                                      quoted_cell(cell) + " in the column " + quoted(item(columns, py::int_(j))) +
                                      ", which is not a number: features are numeric" + files::number_marks(cell) +
                                      files::file_marks(cell, shown));
        }
    }
}

}  // namespace

namespace {

// An empty outcome cell in a requested record: the prediction to explain is missing. In regression, an outcome
// cell that is not a number: the prediction to explain is a number.
void refuse_missing_outcome(py::handle test_rows, py::handle numbers, py::handle outcome, bool regression) {
    if (!contains(test_rows.attr("columns"), outcome)) return;  // fails at the first record, named there
    py::object column = item(test_rows, outcome);
    py::object missing = column.attr("isna")().attr("to_numpy")();
    if (py::len(missing.attr("shape")) != 1) return;
    py::object cells = cells_of(column);
    for (size_t i = 0; i < py::len(missing); ++i) {
        const std::string record = "record " + text(item(numbers, py::int_(i)));
        if (truth(item(missing, py::int_(i))))
            throw py::value_error(record + " has a missing value in the outcome column " + quoted(outcome) +
                                  ": the outcome column holds the model's prediction to explain");
        py::object cell = item(cells, py::int_(i));
        if (regression && !is_number(cell))
            throw py::value_error(record + " has the value " + quoted_cell(cell) + " in the outcome column " +
                                  quoted(outcome) + ", which is not a number: in regression the outcome column "
                                  "holds the model's predicted number" + files::number_marks(cell));
    }
}

// A requested record is refused for a missing value (NaN), as it is for a text value: explained as a
// number, it would make clauses that hold for no value. It is refused too for an infinite value, and for a
// value beyond float32's range that stays beyond it once scaled (the trees see scaled values when a scaler
// is given): the explanation trees work in float32. `points` holds one row per entry of `numbers`.
void refuse_missing(py::handle points, py::handle numbers, py::handle columns, py::handle scaler_path) {
    Doubles values = Doubles::ensure(points);
    if (!values) throw py::error_already_set();
    if (values.ndim() != 2) return;
    auto v = values.unchecked<2>();
    for (py::ssize_t i = 0; i < v.shape(0); ++i)
        for (py::ssize_t j = 0; j < v.shape(1); ++j)
            if (std::isnan(v(i, j)))
                throw py::value_error("record " + text(item(numbers, py::int_(i))) +
                                      " has a missing value in the column " + quoted(item(columns, py::int_(j))));
    std::optional<Scaling> scaling;
    for (py::ssize_t i = 0; i < v.shape(0); ++i)
        for (py::ssize_t j = 0; j < v.shape(1); ++j) {
            const double x = v(i, j);
            if (std::isinf(x))
                throw py::value_error("record " + text(item(numbers, py::int_(i))) +
                                      " has an infinite value in the column " + quoted(item(columns, py::int_(j))));
            if (std::fabs(x) < kFloat32Overflow) continue;
            if (!scaling) scaling = scaling_of(scaler_path, v.shape(1));
            const std::optional<double> seen = beyond_float32(x, *scaling, static_cast<size_t>(j));
            if (!seen) continue;
            throw py::value_error("record " + text(item(numbers, py::int_(i))) + " has the value " + number_text(x) +
                                  " in the column " + quoted(item(columns, py::int_(j))) +
                                  float32_cause(*seen, !scaling->scale.empty()));
        }
}

// The explanations of the requested records.
py::object explain_request(py::handle input_object) {
    py::object train_data = item(input_object, "train_data");
    py::object test_data = item(input_object, "test_data");
    py::object outcome = item(input_object, "outcome");
    py::object g_orig = item(input_object, "g");
    py::object g = dotdict(g_orig);

    py::dict extra_info;
    extra_info["rec"] = item(input_object, "record_numbers");
    py::list ind;
    py::int_ one(1), zero(0);
    for (py::handle n : extra_info["rec"]) {
        py::object position = steal(PyNumber_Subtract(n.ptr(), one.ptr()));
        // A position below 0 would wrap around to a row from the end.
        int below = PyObject_RichCompareBool(position.ptr(), zero.ptr(), Py_LT);
        if (below < 0) throw py::error_already_set();
        if (below) {
            PyErr_Format(PyExc_IndexError, "record number %S is not a row of the test data", n.ptr());
            throw py::error_already_set();
        }
        ind.append(position);
    }
    py::object iloc = test_data.attr("iloc");
    py::object test_rows = item(iloc, ind);

    py::list tr_cols = files::feature_columns(train_data.attr("columns"), outcome);
    py::object mode = item(input_object, "criterion");
    const std::string lacking =
        files::missing_features(test_data.attr("columns"), tr_cols, outcome, "the test data", false, py::none());
    if (!lacking.empty()) throw py::value_error(lacking);
    train_data = numbers_for_flags(train_data, tr_cols);
    test_rows = numbers_for_flags(test_rows, tr_cols);
    py::module_ np = lumo_module().attr("np");
    py::object test_point;
    try {
        test_point = np.attr("asarray")(item(test_rows, tr_cols).attr("values"), py::arg("dtype") = np.attr("float64"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        refuse_text(test_rows, extra_info["rec"], tr_cols, files::marks_of(test_data));
        throw;
    }
    test_point = test_point.attr("reshape")(py::len(ind), -1);
    py::object scaler = item(input_object, "scaler");
    refuse_missing(test_point, extra_info["rec"], tr_cols, scaler);
    refuse_missing_outcome(test_rows, extra_info["rec"], outcome, equals(mode, "regression"));

    py::dict rule_lime_dict;
    rule_lime_dict["columns"] = tr_cols;
    set_item(extra_info, g.attr("RULE_LIME"), rule_lime_dict);
    set_item(extra_info, g.attr("FEATURES_SELECTED"), tr_cols);
    if (!scaler.is_none()) set_item(extra_info, g.attr("SCALER"), scaler);
    set_item(extra_info, g.attr("MODEL_PATH"), item(input_object, "model"));
    extra_info["pred_proba"] = py::bool_(equals(mode, "classification"));
    py::object test_point_pred = item(iloc, ind);
    py::object raw_test_point = test_data;
    extra_info["g"] = g_orig;

    try {
        return lumo_module().attr("get_explanation_bulk")(train_data, outcome, mode, test_point, test_point_pred,
                                                          raw_test_point, extra_info);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_ValueError)) {
            py::str text(e.value());
            print_failure(train_data, outcome, scaler);
            return std::move(text);
        }
        print_failure(train_data, outcome, scaler);
        return py::str("Internal Server Error");
    } catch (py::value_error& e) {
        py::str text(e.what());
        print_failure(train_data, outcome, scaler);
        return std::move(text);
    } catch (...) {
        print_failure(train_data, outcome, scaler);
        return py::str("Internal Server Error");
    }
}

}  // namespace

py::object get_explainable_ai(py::object input_object) {
    try {
        return explain_request(input_object);
    } catch (...) {
        print_caught_exception();
        return py::str("Internal Server Error");
    }
}

py::object get_explanation_bulk(py::object train_data, py::object outcome, py::object mode, py::object test_point,
                                py::object test_point_pred, py::object raw_test_point, py::object extra_info) {
    py::module_ lumo = lumo_module();
    py::object g = dotdict(item(extra_info, "g"));
    py::dict tunable_params_dict;
    tunable_params_dict["training_data_propotion"] = g.attr("MIN_R1_SAMPLED_TRAINING_DATA_PROPORTION");
    lumo.attr("np").attr("random").attr("seed")(g.attr("DEBUG_SEED_PERTURBATION"));

    py::dict model_data;
    py::object scaler_key = g.attr("SCALER");
    if (contains(extra_info, scaler_key)) {
        set_item(model_data, scaler_key, item(extra_info, scaler_key));
    } else {
        set_item(model_data, scaler_key, py::none());
        set_item(extra_info, scaler_key, py::none());
    }
    set_item(model_data, g.attr("RANDOM_TRAIN_DATA"),
             lumo.attr("get_random_train_data")(train_data, outcome, extra_info));
    set_item(extra_info, py::str("model_data"), model_data);

    if (!contains(extra_info, py::str("N1_data"))) {
        bool sample_sets = truth(g.attr("MULTINOMIAL_HISTOGRAM")) || truth(g.attr("LUMO_ENHANCE_PERFORMANCE")) ||
                           (equals(mode, "classification") && !truth(g.attr("LIME_FOR_CLASSIF"))) ||
                           (equals(mode, "regression") && !truth(g.attr("LIME_FOR_REGR")));
        if (sample_sets)
            lumo.attr("get_pdf_data")(g, mode, train_data, outcome, tunable_params_dict, model_data, extra_info);
    }
    return lumo.attr("get_explanations_all_records")(train_data, outcome, mode, test_point, test_point_pred,
                                                     raw_test_point, extra_info);
}

py::list get_explanations_all_records(py::object train_data, py::object outcome, py::object mode,
                                      py::object test_point, py::object test_point_pred, py::object raw_test_point,
                                      py::object extra_info) {
    py::module_ lumo = lumo_module();
    py::object g = dotdict(item(extra_info, "g"));
    py::object t_data = train_data;
    if (truth(g.attr("ONLY_PERTURBED_POINTS")) && !truth(g.attr("LIME_FOR_CLASSIF")) &&
        !truth(g.attr("LIME_FOR_REGR")))
        t_data = py::none();

    py::object test_pt_pred_key = g.attr("TEST_PT_PRED");
    py::object driver = lumo.attr("get_lumo_explanations");
    py::ssize_t count = py::len(item(extra_info, "rec"));
    // The prediction and the confidence are read from their columns, so that they keep the column's dtype (a
    // row of mixed columns would turn an integer label into a float).
    py::object rows = test_point_pred.attr("iloc");
    py::list results;
    // the outcome column is looked up once, and only when there is a record to explain
    py::object predictions;
    if (count > 0) {
        // a KeyError, as the column lookup itself raises
        if (!contains(test_point_pred.attr("columns"), outcome))
            throw py::key_error(files::lacks_outcome("the test data", outcome));
        predictions = item(test_point_pred, outcome).attr("iloc");
    }
    for (py::ssize_t i = 0; i < count; ++i) {
        py::int_ pos(i);
        set_item(extra_info, test_pt_pred_key, item(predictions, pos));
        py::object raw_test_point_rec = item(rows, pos);
        py::object row = item(test_point, pos).attr("reshape")(1, -1);
        results.append(driver(t_data, outcome, mode, row, raw_test_point_rec, extra_info.attr("copy")()));
    }

    py::list explanations;
    bool with_confidence = contains(raw_test_point.attr("columns"), py::str(files::CONFIDENCE_SCORE));
    py::object confidences;
    if (with_confidence) confidences = item(test_point_pred, files::CONFIDENCE_SCORE).attr("iloc");
    py::list numbers(item(extra_info, "rec"));
    for (size_t i = 0; i < py::len(results) && i < py::len(numbers); ++i) {
        py::object result = results[i];
        py::dict record;
        record["record_number"] = numbers[i];
        record["prediction"] = item(result, py::int_(2));
        record["explanation"] = item(result, py::int_(1));
        record["explainability_score"] = item(result, py::int_(3));
        record["local_importance"] = item(result, py::int_(0));
        if (with_confidence) record["confidence_score"] = item(confidences, py::int_(i));
        explanations.append(record);
    }
    return explanations;
}

}  // namespace qx::api
