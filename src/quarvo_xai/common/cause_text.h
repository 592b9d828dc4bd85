// How a cause (the text of a refusal, printed on standard error) names what it speaks of: a file, a column, a
// value, a cell, a list of them.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>

namespace qx {

namespace py = pybind11;

// Past this many characters, a cell is quoted by its beginning and its length.
constexpr size_t LONG_CELL = 48;

// repr() of `obj` as text: how a cause names a file, a column or a value.
std::string quoted(py::handle obj);

// repr() of a cell's value for a cause: past LONG_CELL characters, the first 40 and how long the cell is.
std::string quoted_cell(py::handle cell);

// The items of `items` quoted and joined (qx::joined): "'a' and 'b'"; past `limit` items, the first `limit`
// and "N more".
std::string listed(py::handle items, size_t limit = static_cast<size_t>(-1));

// Prints `cause` on standard error as the traceback of a ValueError: how a reply that fails without an
// exception of its own states why.
void print_cause(const std::string& cause);

}  // namespace qx
