// The request API: modules `quarvo` (public call, record numbers, request dictionary) and `lumo` (engine entry and
// record fan-out). Every function here is the C++ body of the Python function of the same name. The request's data
// files are read through the entry of files/ (files/files.h).
//
// Units: quarvo.cpp (module body), quarvo_records.cpp (record-number parsing), quarvo_request.cpp (public call and
// request dictionary), lumo.cpp (module body), lumo_engine.cpp (engine entry).
#pragma once

#include <pybind11/pybind11.h>

#include "files/files.h"

namespace qx::api {

namespace py = pybind11;

// The module `lumo`, looked up at call time.
py::module_ lumo_module();

// The module `quarvo`, which binds the public call and the readers of data files, looked up at call time.
py::module_ quarvo_module();

// What the reading of files reads with: the names of the module `quarvo` (`m`) as they stand now.
files::Readers readers_of(py::handle m);

// --- quarvo_records.cpp ---

// Bound record numbers: a range whose upper end is above `max_row` is not expanded. With `bounded` false
// every range is expanded; with `bounded` true and `max_row` a null object no range is expanded.
struct RowBound {
    bool bounded = false;
    py::object max_row;
};

// get_records_list: a list of ints (repeats removed when any item is a range, first occurrences kept in
// order) or the int -1 for an item with an inner blank. A range a-b that is not expanded because of
// `bound` contributes a and, for b, the first number of the range beyond `max_row` (b itself when
// `max_row` is unknown): the row-count check that follows refuses the list either way, and finds the same
// first 0 or number beyond the rows (so a text like "1-10000000000" costs nothing).
py::object records_list(py::handle record_number, const RowBound& bound);
py::object get_records_list(py::object record_number);

// --- quarvo_request.cpp ---

// The documentation text of qv_explain.
extern const char* const QV_EXPLAIN_DOC;
py::dict qv_explain(py::object auth_token, py::object mode, py::object outcome, py::object train_file_path,
                    py::object test_file_path, py::object model, py::object options);
py::object call_explainable_ai(py::object train_data, py::object outcome, py::object test_data, py::object model,
                               py::object scaler, py::object criterion, py::object record_numbers,
                               py::object extra_info);
py::object call_lumo_post(py::object body);

// --- lumo_engine.cpp ---

py::object get_explainable_ai(py::object input_object);
py::object get_explanation_bulk(py::object train_data, py::object outcome, py::object mode, py::object test_point,
                                py::object test_point_pred, py::object raw_test_point, py::object extra_info);
py::list get_explanations_all_records(py::object train_data, py::object outcome, py::object mode,
                                      py::object test_point, py::object test_point_pred,
                                      py::object raw_test_point, py::object extra_info);

}  // namespace qx::api
