/*
 * Turns caller-supplied indices into checked positions and raises the errors that numpy and the
 * interpreter would raise. np_index ends in wrap_index, so an index object and a C++ integer are
 * checked and worded alike.
 */
#include "common/index.h"

#include <string>

namespace qx {

std::int64_t wrap_index(std::int64_t i, std::int64_t size) {
    // i + size cannot overflow: size is never negative
    std::int64_t j = i < 0 ? i + size : i;
    // Example: i = -7 with size 5 gives j = -2, which fails, and the message names -7 as given.
    if (j < 0 || j >= size) raise_out_of_bounds(i, size);
    return j;
}

void raise_out_of_bounds(std::int64_t index, std::int64_t size, int axis) {
    throw py::index_error("index " + std::to_string(index) + " is out of bounds for axis " + std::to_string(axis) +
                          " with size " + std::to_string(size));
}

std::int64_t as_int64(py::handle obj) {
    auto index = py::reinterpret_steal<py::object>(PyNumber_Index(obj.ptr()));
    if (!index) throw py::error_already_set();
    const long long v = PyLong_AsLongLong(index.ptr());
    // -1 is also a valid result, so only a pending error marks failure.
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

std::int64_t np_index(py::handle index, std::int64_t size) {
    if (!PyIndex_Check(index.ptr()))
        throw py::index_error(
            "only integers, slices (`:`), ellipsis (`...`), numpy.newaxis (`None`) and integer or boolean "
            "arrays are valid indices");
    // Passing IndexError makes an integer beyond Py_ssize_t raise IndexError, not OverflowError.
    Py_ssize_t i = PyNumber_AsSsize_t(index.ptr(), PyExc_IndexError);
    if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
    return wrap_index(i, size);
}

void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw py::error_already_set();
}

}  // namespace qx
