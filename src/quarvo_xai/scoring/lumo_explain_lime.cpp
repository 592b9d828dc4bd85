// Module `lumo_explain`: explanation text rebuilt from per-feature rule texts, such as a local surrogate
// model reports them.
//
// A rule text puts one blank on each side of every operator: "f <= 30.0" (one bound) or
// "0.5 < f <= 1.2" (two bounds). The number is read from a fixed distance behind its operator, so any
// further blanks are left to float() and a missing blank cuts off a character.
#include "scoring/lumo_explain_lime.h"

#include "common/bind.h"
#include "common/pyops.h"
#include "local/lue.h"

namespace qx::lex {

namespace {

bool has(py::handle text, const char* part) {
    int r = PySequence_Contains(text.ptr(), py::str(part).ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// text.index(part): ValueError("substring not found") when absent.
py::ssize_t index_of(py::handle text, const char* part) {
    return py::cast<py::ssize_t>(text.attr("index")(part));
}

// text[start:] and text[:stop], with Python's slice rules.
py::object slice_from(py::handle text, py::ssize_t start) {
    auto s = py::reinterpret_steal<py::object>(PySlice_New(py::int_(start).ptr(), Py_None, Py_None));
    if (!s) throw py::error_already_set();
    return text[s];
}
py::object slice_to(py::handle text, py::ssize_t stop) {
    auto s = py::reinterpret_steal<py::object>(PySlice_New(Py_None, py::int_(stop).ptr(), Py_None));
    if (!s) throw py::error_already_set();
    return text[s];
}

// The number behind the first `op`: 3 characters on for a two-character operator, 2 for one.
py::object number_after(py::handle text, const char* two_char_op, const char* one_char_op) {
    if (has(text, two_char_op)) return to_float(slice_from(text, index_of(text, two_char_op) + 3));
    return to_float(slice_from(text, index_of(text, one_char_op) + 2));
}

}  // namespace

py::object get_lime_explanations(py::object /*uid*/, py::object raw_test_point, py::object column_names,
                                 py::object feature_imp_dict, py::object global_info_dict, py::object test_sample,
                                 py::object explanation_dict, py::object extra_info) {
    py::object g = lue::new_dotdict(extra_info[py::str("g")]);

    // Most important first; the sort is stable, so equal importances keep the dictionary's order.
    py::object order = py::module_::import("builtins").attr("sorted")(
        feature_imp_dict, py::arg("key") = feature_imp_dict.attr("__getitem__"), py::arg("reverse") = true);

    py::dict path_dict;
    py::list path_list;
    auto add = [&](py::handle feature, const char* op, py::object threshold) {
        py::dict condition;
        condition["operator"] = op;
        condition["threshold"] = threshold;
        condition["type"] = global_info_dict[feature][py::str("type")];
        py::dict entry;
        entry[feature] = condition;
        path_dict[py::int_(py::len(path_dict))] = entry;
        path_list.append(feature);
    };

    for (py::handle feature : order) {
        py::object rule = explanation_dict[feature][py::int_(0)];
        py::list pieces(rule.attr("split")(feature));
        py::str empty("");
        if (pieces.contains(empty)) pieces.attr("remove")(empty);

        if (py::len(pieces) == 1) {
            py::object piece = pieces[0];
            if (has(piece, "<"))
                add(feature, "<=", number_after(piece, "<=", "<"));
            else
                add(feature, ">", number_after(piece, ">=", ">"));
            continue;
        }
        std::vector<py::object> bounds = unpack(pieces, 2);
        py::object& lower = bounds[0];
        py::object& upper = bounds[1];
        // the lower number ends at the blank before its "<"
        if (has(lower, "<")) add(feature, ">", to_float(slice_to(lower, index_of(lower, "<") - 1)));
        if (has(upper, "<")) add(feature, "<=", number_after(upper, "<=", "<"));
    }

    py::module_ lex = loaded_module("quarvo_xai.lumo_explain");
    py::object modified_path_dict = lex.attr("modify_decision_information")(path_list, path_dict, global_info_dict);
    py::object exp_str = lex.attr("get_explanation_string")(raw_test_point, path_list, modified_path_dict, extra_info,
                                                            column_names, feature_imp_dict, global_info_dict,
                                                            test_sample);
    return slice_from(exp_str, static_cast<py::ssize_t>(py::len(g.attr("EXP_SEP"))) + 1);
}

void bind_lime(py::module_& m) {
    qx::def(m, "get_lime_explanations", get_lime_explanations, qx::serialised,
            py::arg("uid"), py::arg("raw_test_point"),
            py::arg("column_names"), py::arg("feature_imp_dict"), py::arg("global_info_dict"),
            py::arg("test_sample"), py::arg("explanation_dict"), py::arg("extra_info"));
}

}  // namespace qx::lex
