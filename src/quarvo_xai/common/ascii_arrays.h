// Casts between numpy's fixed-width text ('U') and bytes ('S') arrays for ASCII content, filled
// natively: numpy's own string casts go element by element through its generic casting machinery,
// which is slow on the label arrays the explanation search converts at every step.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>

namespace qx {

namespace py = pybind11;

// a.astype("S") for a one-dimensional text array in native byte order whose characters are all
// ASCII; None for any other array (numpy's cast raises UnicodeEncodeError on the rest).
py::object ascii_text_to_bytes(const py::array& a);

// a.astype("<U{width}") for a one-dimensional bytes array whose bytes are all ASCII and whose items,
// without trailing NUL bytes, fit in width characters (width >= 1).
py::object ascii_bytes_to_text(const py::array& a, std::size_t width);

}  // namespace qx
