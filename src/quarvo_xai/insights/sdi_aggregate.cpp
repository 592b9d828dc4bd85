// Aggregation of insights into one sorted table: ranking, repeats, over-long rules and readable text.
#include "insights/sdi.h"
#include "insights/sdi_ustr.h"

#include "common/pyops.h"

#include <Python.h>

#include <unordered_set>

namespace qx::sdi {

namespace {

// Prints the traceback of the exception being handled, with the calling Python frame as its outermost
// entry, and raises the same exception again unchanged.
[[noreturn]] void print_and_reraise() {
    // Rethrowing the exception being handled sorts it by type into a pending Python error: a
    // pybind11 error is restored as is, std::out_of_range becomes IndexError, and any other C++
    // exception becomes RuntimeError.
    try {
        throw;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (const std::out_of_range& e) {
        PyErr_SetString(PyExc_IndexError, e.what());
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "Caught an unknown exception!");
    }
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    // Exceptions outside Exception, such as KeyboardInterrupt or SystemExit, are raised again
    // without printing.
    if (!PyErr_GivenExceptionMatches(type, PyExc_Exception)) {
        PyErr_Restore(type, value, tb);
        throw py::error_already_set();
    }
    // The traceback as printed starts at the caller's frame; the one raised stays as it was.
    PyObject* printed_tb = nullptr;
    // With no Python frame running, the printed traceback falls back to the exception's own.
    PyFrameObject* frame = PyEval_GetFrame();
    if (frame) {
        PyErr_Restore(type, value, tb);
        // PyErr_Restore took over the three references, so these keep our own copies for the final
        // restore.
        Py_XINCREF(type), Py_XINCREF(value), Py_XINCREF(tb);
        // PyTraceBack_Here extends the pending error's traceback by the caller's frame; fetching
        // it back gives the traceback to print, and the extra type and value references are
        // dropped.
        if (PyTraceBack_Here(frame) == 0) {
            PyObject *t2, *v2;
            PyErr_Fetch(&t2, &v2, &printed_tb);
            Py_XDECREF(t2), Py_XDECREF(v2);
        } else {
            // If the frame cannot be added, that error is discarded and the original traceback is
            // printed instead.
            PyErr_Clear();
        }
    }
    if (!printed_tb && tb) {
        printed_tb = tb;
        Py_INCREF(printed_tb);
    }
    // If printing itself fails, the original exception is raised in place of the printing failure.
    try {
        py::module_::import("traceback")
            .attr("print_exception")(py::handle(type), py::handle(value),
                                     printed_tb ? py::handle(printed_tb) : py::handle(Py_None));
    } catch (...) {
        Py_XDECREF(printed_tb);
        PyErr_Restore(type, value, tb);
        throw py::error_already_set();
    }
    Py_XDECREF(printed_tb);
    // Resets the exception's __traceback__ to the fetched one, so the added caller frame shows
    // only in the printed output.
    if (value) PyException_SetTraceback(value, tb ? tb : Py_None);
    PyErr_Restore(type, value, tb);
    throw py::error_already_set();
}

py::list as_list(const py::object& column) { return column.attr("tolist")(); }

ustr strip_text(py::handle feature) { return strip(to_ustr(feature, "feature")); }

}  // namespace

// Builds one table of the insights, sorts it, then walks the rows in that order, skipping repeats
// and over-deep rules, and renders each kept rule as text through the module's own
// refine_explanation, change_explanation and aggregate_text_columns.
py::object aggregate_filter_sort_insights(py::object classes, py::object insight_list, py::object score_list,
                                          py::object tree_idxlist, py::object thresholds,
                                          py::object response_column_name, py::object all_var_types,
                                          py::object rule_lime, py::object clf) {
    py::module_ m = module();
    // The truth value of clf chooses classification or regression handling throughout.
    const bool classification = py::bool_(clf);
    py::list out_texts, out_classes, out_scores, out_thresholds, out_tree_idx;
    try {
        // the sort table
        py::object tree_index_name = conf("SYLO_TREE_INDEX");
        py::dict table;
        table[response_column_name] = classes;
        table["Insights"] = insight_list;
        table["Scores"] = score_list;
        table[tree_index_name] = tree_idxlist;
        if (!classification) table["Thresholds"] = thresholds;
        py::object sort_df = m.attr("pd").attr("DataFrame")(table);
        // Classification sorts by class, then score, both descending; regression sorts by score
        // descending with a stable sort, so tied scores keep their input order.
        if (classification) {
            py::list by, ascending;
            by.append(response_column_name);
            by.append("Scores");
            ascending.append(false);
            ascending.append(false);
            sort_df = sort_df.attr("sort_values")(py::arg("by") = by, py::arg("ascending") = ascending);
        } else {
            sort_df = sort_df.attr("sort_values")(py::arg("by") = "Scores", py::arg("ascending") = false,
                                                  py::arg("kind") = "stable");
        }
        // Each column is read as a list after sorting, so position i refers to the same row in
        // every list.
        py::list insights = as_list(sort_df["Insights"]);
        py::list sorted_classes = as_list(sort_df[response_column_name]);
        py::list scores = as_list(sort_df["Scores"]);
        py::list tree_indexes = as_list(sort_df[tree_index_name]);
        py::list sorted_thresholds;
        if (!classification) sorted_thresholds = as_list(sort_df["Thresholds"]);

        // Holds the text keys of every kept insight, both its feature/operator key and its
        // output-feature key.
        std::unordered_set<ustr> feature_tup;
        py::object builtins = py::module_::import("builtins");
        const py::str categorical("categorical");
        for (std::size_t i = 0; i < py::len(insights); ++i) {
            py::object insight = insights[i];
            py::object cls = sorted_classes[i];
            py::object score = scores[i];
            const bool debug = conf_on("DI_DEBUG_MODE");

            py::object inst = insight;
            // In debug mode entry 0 of an insight is a header and every later entry holds its
            // condition at index 2: (h, (m, s, c1), (m, s, c2)) gives [c1, c2].
            if (debug) {
                py::list conditions;
                PyObject* rest = PySequence_GetSlice(insight.ptr(), 1, PY_SSIZE_T_MAX);
                if (!rest) throw py::error_already_set();
                for (py::handle entry : py::reinterpret_steal<py::object>(rest))
                    conditions.append(py::reinterpret_borrow<py::object>(entry)[py::int_(2)]);
                inst = conditions;
            }
            std::vector<py::object> refined = unpack(m.attr("refine_explanation")(inst), 3);
            py::object mod_expln = refined[0];
            // Sorting the feature parts makes the key independent of the order in which they were
            // first seen.
            py::list feature_list = builtins.attr("sorted")(refined[1]);
            py::object feature_op_dict = refined[2];

            py::list operators;
            for (py::handle f : feature_list) operators.append(feature_op_dict[f]);
            ustr tup_key = classification ? tuple_text(py::make_tuple(cls, feature_list, operators))
                                          : tuple_text(py::make_tuple(feature_list, operators));
            // Repeats of class, features and operators are dropped only when DI_REMOVE_DUPS equals
            // True.
            if (conf("DI_REMOVE_DUPS").equal(py::bool_(true)) && feature_tup.count(tup_key)) continue;

            py::object distinct = py::reinterpret_steal<py::object>(PySet_New(feature_list.ptr()));
            if (!distinct) throw py::error_already_set();
            // Counts distinct feature parts against SYLO_MAX_INSIGHT_DEPTH: with a depth of 3, a
            // rule on 4 distinct parts is skipped.
            if (py::int_(py::len(distinct)) > conf("SYLO_MAX_INSIGHT_DEPTH")) continue;

            py::list o_features;
            // Parts missing from ginfodict are left out, and categorical ones are replaced by
            // their column name; this key also holds the score, and it is checked whatever
            // DI_REMOVE_DUPS says.
            for (py::handle f : feature_list) {
                py::object ginfo = rule_lime["ginfodict"];
                py::str key = to_py(strip_text(f));
                if (!ginfo.contains(key)) continue;
                py::object entry = ginfo[key];
                if (py::object(entry["type"]).equal(categorical))
                    o_features.append(entry["col_name"]);
                else
                    o_features.append(f);
            }
            ustr o_tup_key = classification ? tuple_text(py::make_tuple(o_features, cls, score))
                                            : tuple_text(py::make_tuple(o_features, score));
            if (feature_tup.count(o_tup_key)) continue;
            // Both keys are recorded only once the insight has passed every check above.
            feature_tup.insert(o_tup_key);
            feature_tup.insert(tup_key);

            py::list rendered;
            py::object change = m.attr("change_explanation");
            // Debug mode renders the raw conditions; otherwise the merged condition texts are
            // rendered.
            for (py::handle text : debug ? inst : mod_expln) rendered.append(change(text, all_var_types));
            py::object merged = m.attr("aggregate_text_columns")(rendered);
            py::list texts;
            for (py::handle text : merged)
                if (py::len(text) > 0) texts.append(text.attr("strip")());
            // An insight whose rendered texts are all empty is dropped.
            if (py::len(texts) == 0) continue;

            // Each debug line is the entry's mark, its condition scores, its rendered text and its
            // remaining items, joined by spaces; an entry without a matching text raises
            // IndexError.
            if (debug) {
                py::list lines;
                lines.append(insight[py::int_(0)]);
                const std::size_t n_entries = py::len(insight);
                for (std::size_t t = 1; t < n_entries; ++t) {
                    py::object entry = insight[py::int_(t)];
                    py::object mark = entry[py::int_(0)], condition_scores = entry[py::int_(1)];
                    if (t - 1 >= py::len(texts)) throw py::index_error("list index out of range");
                    std::vector<ustr> items;
                    items.push_back(item_text(mark, false));
                    items.push_back(item_text(condition_scores, false));
                    items.push_back(item_text(texts[t - 1], false));
                    PyObject* rest = PySequence_GetSlice(entry.ptr(), 3, PY_SSIZE_T_MAX);
                    if (!rest) throw py::error_already_set();
                    for (py::handle item : py::reinterpret_steal<py::object>(rest)) items.push_back(item_text(item, false));
                    lines.append(to_py(join(items, U(" "))));
                }
                texts = lines;
            }
            py::object insight_text = py::str(",\n").attr("join")(texts).attr("strip")();

            out_texts.append(insight_text);
            out_classes.append(cls);
            out_scores.append(score);
            out_tree_idx.append(tree_indexes[i]);
            if (!classification) out_thresholds.append(sorted_thresholds[i]);
        }
    } catch (...) {
        // Any failure while building the rows is printed with a traceback and raised again.
        print_and_reraise();
    }

    // A kept class takes its own threshold from thresholds, or 0.6 when thresholds does not
    // contain it; regression rows already carry theirs from the sorted table.
    if (classification) {
        for (py::handle cls : out_classes) {
            int has = PySequence_Contains(thresholds.ptr(), cls.ptr());
            if (has < 0) throw py::error_already_set();
            out_thresholds.append(has ? py::object(thresholds[cls]) : py::float_(0.6));
        }
    }
    py::dict out;
    out[response_column_name] = out_classes;
    out["Insights"] = out_texts;
    out["Scores"] = out_scores;
    out["Thresholds"] = out_thresholds;
    // The tree index column name is read again from the configuration here.
    out[conf("SYLO_TREE_INDEX")] = out_tree_idx;
    return m.attr("pd").attr("DataFrame")(out);
}

}  // namespace qx::sdi
