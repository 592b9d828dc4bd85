// A pandas frame's columns as the library reads and replaces them.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <utility>
#include <vector>

namespace qx {

namespace py = pybind11;

// The column of `frame` at position `j` (frame.iloc[:, j]).
py::object column_at(py::handle frame, std::size_t j);

// The values of `column` (a Series) as a float64 array (to_numpy), a missing value of a nullable column as NaN; `np` is
// numpy as the caller names it. A column of another dtype is copied into a new array.
py::object float64_values(py::handle np, py::handle column);

// A copy of `frame` whose columns at the positions that `columns` gives hold the values beside them instead (isetitem:
// a name that other columns share is no matter); `frame` itself where `columns` is empty. A frame that pandas handed
// out is never written into.
py::object with_columns(py::handle frame, const std::vector<std::pair<std::size_t, py::object>>& columns);

}  // namespace qx
