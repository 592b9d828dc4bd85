// Module `lumo_main`: explanation of one record from point sets the caller sampled beforehand, and the
// data preparation it relies on (schema-file data, indicator columns).
#include "driver/lumo_main.h"

#include "common/bind.h"
#include "common/pyops.h"
#include "common/pickle_file.h"
#include "local/lue.h"

namespace qx::lm {

namespace {

// The outcome column as texts: every value's str(), so a missing value becomes the text "nan" (pandas 3's
// astype("str") would keep it missing).
py::list outcome_texts(py::object column) {
    py::list texts;
    for (py::handle v : column.attr("astype")(py::module_::import("builtins").attr("object"))) texts.append(py::str(v));
    return texts;
}

// pandas to_numeric of the column, or a null object when any of its values does not convert (where
// errors="ignore", which pandas 3 removed, handed the column back as read).
py::object numeric_or_null(py::object column) {
    try {
        return py::module_::import("pandas").attr("to_numeric")(column);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        return py::object();
    }
}

// A column of dtype object, or pandas' string dtype (the `str` text columns of pandas 3).
bool is_text_dtype(py::handle dtype, py::handle object_dtype, py::handle string_dtype) {
    if (dtype.equal(object_dtype)) return true;
    return py::isinstance(dtype, string_dtype);
}

}  // namespace

py::object get_df_from_files(py::object data_file_path, py::object schema_path, py::object outcome,
                             py::object is_clf) {
    py::object data_file = open_path(data_file_path, "r");
    Closing closing_data(data_file);
    py::object schema_file = open_path(schema_path, "r");
    Closing closing_schema(schema_file);

    py::list names;
    for (py::handle line : schema_file)
        names.append(line.attr("replace")("\n", "").attr("replace")("\r", ""));

    py::object df = py::module_::import("pandas").attr("read_csv")(data_file, py::arg("names") = names,
                                                                 py::arg("delimiter") = "\t");
    if (contains(df.attr("columns"), outcome)) {
        py::object column = df[outcome];
        if (truth(is_clf))
            df[outcome] = outcome_texts(column);
        else if (py::object numbers = numeric_or_null(column))
            // a column left as read is not rounded: rounding text fails on object columns
            df[outcome] = numbers.attr("round")(4);
    }
    return df;
}

py::object create_dummy_train_features(py::object df, py::object cat_cols) {
    // Every listed column is read in every row; with any row, a column that df lacks is a KeyError here.
    if (py::len(df) > 0) {
        py::object columns = df.attr("columns");
        for (py::handle column : cat_cols) {
            if (!contains(columns, column)) {
                PyErr_SetObject(PyExc_KeyError, column.ptr());
                throw py::error_already_set();
            }
        }
    }
    return py::module_::import("pandas").attr("get_dummies")(df, py::arg("columns") = cat_cols,
                                                           py::arg("dummy_na") = false,
                                                           py::arg("prefix") = cat_cols,
                                                           py::arg("prefix_sep") = "_");
}

py::object get_explanations_pdf_api(py::object /*uid*/, py::object mode, py::object outcome, py::object N1,
                                    py::object N2, py::object M1, py::object test_data,
                                    py::object record_number, py::object scaler, py::object extra_info) {
    py::module_ m = module();
    py::module_ np = py::module_::import("numpy");
    py::module_ pd = py::module_::import("pandas");

    py::object g = lue::new_dotdict(extra_info[py::str("g")]);
    m.attr("g") = g;

    py::list new_cat_col_list;
    auto record = py::reinterpret_steal<py::object>(PyNumber_Long(record_number.ptr()));
    if (!record) throw py::error_already_set();
    py::object position = record - py::int_(1);

    py::object test_data_without = test_data.attr("drop")(outcome, py::arg("axis") = 1);
    py::list features_selected(N1.attr("drop")(outcome, py::arg("axis") = 1).attr("columns"));

    py::object object_dtype = np.attr("dtype")("O");
    py::object string_dtype = pd.attr("StringDtype");
    for (py::handle column : test_data.attr("columns")) {
        if (!column.not_equal(outcome)) continue;
        py::object dtype = test_data[column].attr("dtype");
        if (is_text_dtype(dtype, object_dtype, string_dtype) || !contains(features_selected, column))
            new_cat_col_list.append(column);
    }

    py::list outcome_only;
    outcome_only.append(outcome);
    py::object test_data_outcome = test_data[outcome_only];
    py::object encoded = create_dummy_train_features(test_data, new_cat_col_list);
    // The raw row itself (a Series), the form the request road hands the driver.
    py::object raw_test_point = test_data_without.attr("iloc")[position];
    extra_info[py::str("pred_proba")] = py::bool_(!equals(mode, "regression"));

    py::list tr_cols(N1.attr("columns"));
    if (contains(tr_cols, outcome)) tr_cols.attr("remove")(outcome);
    py::object test_point = encoded.attr("iloc")[position]
                                .attr("reindex")(tr_cols)
                                .attr("to_numpy")()
                                .attr("reshape")(1, -1)
                                .attr("astype")(np.attr("float64"));

    // The scaler is kept as its pickle path: every later user of the key opens the file itself.
    py::dict model_data;
    model_data[g.attr("RANDOM_TRAIN_DATA")] = m.attr("get_random_train_data")(N1, outcome, extra_info);
    py::object flag = scaler[py::int_(0)];
    model_data[g.attr("SCALER")] = flag.is(py::bool_(true)) ? py::object(scaler[py::int_(1)]) : py::none();
    extra_info[py::str("model_data")] = model_data;

    py::object bbox_test_pt_prediction = test_data_outcome[outcome].attr("loc")[position];

    // Copies: the engine must never hold arrays that share memory with the caller's frames.
    auto features = [&](py::handle frame) {
        return frame.attr("drop")(outcome, py::arg("axis") = 1).attr("to_numpy")(py::arg("copy") = true);
    };
    auto labels = [&](py::handle frame) {
        return frame[outcome_only].attr("to_numpy")(py::arg("copy") = true);
    };
    py::object N1_points = features(N1), N2_points = features(N2), M1_points = features(M1);
    py::object N1_outcome = labels(N1), N2_outcome = labels(N2), M1_outcome = labels(M1);

    extra_info[py::str("N1_data")] = N1_points;
    extra_info[py::str("N2_data")] = N2_points;
    extra_info[py::str("N1_outcome")] = N1_outcome;
    extra_info[py::str("N2_outcome")] = N2_outcome;
    extra_info[py::str("M1_points")] = M1_points;
    extra_info[py::str("M1_outcome")] = M1_outcome;
    extra_info[g.attr("TEST_PT_PRED")] = bbox_test_pt_prediction;
    extra_info[py::str("cov_of_train")] = py::none();
    py::dict rule_lime_dict;
    rule_lime_dict["columns"] = features_selected;
    extra_info[g.attr("RULE_LIME")] = rule_lime_dict;
    extra_info[g.attr("STAT")] = py::none();
    extra_info[g.attr("SCALER")] = model_data[g.attr("SCALER")];
    extra_info[py::str("PDF_API")] = py::bool_(true);
    // A tree that an earlier call left here would be handed back to every scan instead of each scan
    // fitting its own.
    extra_info.attr("pop")("min_err_dtree", py::none());

    std::vector<py::object> result = unpack(
        m.attr("get_lumo_explanations")(py::none(), outcome, mode, test_point, raw_test_point, extra_info), 4);

    py::dict reply;
    reply["explanation"] = py::str(result[1]).attr("replace")(g.attr("EXP_SEP"), ",");
    reply["confidence"] = result[3].attr("split")(":")[py::int_(-1)];
    reply["record_number"] = record;
    reply["prediction"] = bbox_test_pt_prediction;
    reply["feature_imp_dict"] = result[0];
    return reply;
}

void bind_side(py::module_& m) {
    qx::def(m, "get_explanations_pdf_api", get_explanations_pdf_api, qx::serialised, py::arg("uid"), py::arg("mode"),
            py::arg("outcome"), py::arg("N1"), py::arg("N2"), py::arg("M1"), py::arg("test_data"),
            py::arg("record_number"), py::arg("scaler"), py::arg("extra_info"));
    qx::def(m, "get_df_from_files", get_df_from_files, py::arg("data_file_path"), py::arg("schema_path"),
            py::arg("outcome"), py::arg("is_clf") = false);
    qx::def(m, "create_dummy_train_features", create_dummy_train_features, py::arg("df"), py::arg("cat_cols"));
    bind_parallel(m);
}

}  // namespace qx::lm
