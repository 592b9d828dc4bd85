// Module `lumo_main`: the entries outside the request road (units lumo_main_presampled.cpp and
// lumo_main_parallel.cpp). Every function here is the C++ body of the Python function of the same name.
#pragma once

#include <pybind11/pybind11.h>

namespace qx::driver {

namespace py = pybind11;

// Binds the entries below into module `lumo_main` (called once from the module body).
void bind_side(py::module_& m);

// --- lumo_main_presampled.cpp ---

// A headerless tab-separated data file with its column names read from a schema file (one name a line);
// the outcome column made text (is_clf true) or numbers rounded to 4 decimals.
py::object get_df_from_files(py::object data_file_path, py::object schema_path, py::object outcome,
                             py::object is_clf);
// pandas get_dummies of `df` on the columns `cat_cols`, prefixed with the column name and "_".
py::object create_dummy_train_features(py::object df, py::object cat_cols);
// Explains record `record_number` (1-based) of the raw `test_data` from the caller's labelled point sets
// N1, N2 and M1 (data frames holding the outcome column); returns the reply dictionary.
py::object get_explanations_pdf_api(py::object uid, py::object mode, py::object outcome, py::object N1,
                                    py::object N2, py::object M1, py::object test_data,
                                    py::object record_number, py::object scaler, py::object extra_info);

// --- lumo_main_parallel.cpp ---

// Worker entries: one unit of the explanation work from one packed argument tuple.
void get_parallel_error(py::object idx, py::object chunks, py::object args, py::object retlist);
py::object get_parallel_explanations_pool(py::object args);
void get_parallel_explanations(py::object rec_num, py::object chunks, py::object args, py::object retlist);
void bind_parallel(py::module_& m);

}  // namespace qx::driver
