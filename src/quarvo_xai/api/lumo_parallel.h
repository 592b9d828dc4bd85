// Module `lumo`: the process-pool wrapper of the record fan-out (unit lumo_parallel.cpp).
#pragma once

#include <pybind11/pybind11.h>

namespace qx::api {

namespace py = pybind11;

// Binds `get_parallel_explanations_pool` (imported from lumo_main) and the class `ParallelWrapper` into
// module `lumo` (called once from the module body, after lumo_main is importable).
void bind_parallel_wrapper(py::module_& m);

}  // namespace qx::api
