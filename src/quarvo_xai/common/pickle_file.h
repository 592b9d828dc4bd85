// Reading a pickled object from a file, as `with open(path, "rb") as f: pickle.load(f)` does.
#pragma once

#include <pybind11/pybind11.h>

namespace qx {

namespace py = pybind11;

// The one object pickled in the file at `path`; the file is closed on every way out, and an error of
// open or load reaches the caller.
py::object load_pickle(py::handle path);

}  // namespace qx
