// Small Python-level operations that several modules need with the interpreter's exact behaviour.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>
#include <vector>

namespace qx {

namespace py = pybind11;

// `a, b, ... = obj` for n targets: the items of any iterable, or ValueError with CPython's texts
// ("not enough values to unpack (expected 4, got 3)", "too many values to unpack (expected 4)").
std::vector<py::object> unpack(py::handle obj, std::size_t n);

// Parts of a message as it lists them: "a", "a and b", "a, b and c".
std::string joined(const std::vector<std::string>& parts);

// `base ** exp` (numpy arrays and scalars keep numpy's own power).
py::object power(py::handle base, py::handle exp);

// `a == b` as an `if` tests it.
bool equals(py::handle a, const char* text);

// The new reference a C-API call returned, or its pending exception raised.
py::object steal(PyObject* obj);

// Python's truth test of `obj` (`if obj:`).
bool truth(py::handle obj);

// Python's `item in container`.
bool contains(py::handle container, py::handle item);

// Python's `a < b` (op Py_LT) and friends, as an `if` tests the result.
bool compare(py::handle a, py::handle b, int op);

// `container[key] = value`.
void set_item(py::handle container, py::handle key, py::handle value);

// The one-character dtype kind of a numpy array ('f', 'i', 'S', ...), or 0 for anything that is not one.
char array_kind(py::handle obj);

// A list of one-dimensional float64 arrays of one length as one C-contiguous rows x length float64
// matrix (a copy, the same values as numpy's asarray of the list), or None for anything else.
py::object float64_rows(py::handle points);

// The labels of `columns` (a pandas Index) equal, one by one, to `fitted` (an estimator's feature_names_in_),
// every one of them a str: the names scikit-learn's check accepts without a word.
bool same_names(const py::object& columns, const py::object& fitted);

// float(value): the interpreter's float of a number or text, with its own error wording (a float
// subclass becomes a plain float).
py::object to_float(py::handle value);

// A module of this package as this image made it (held, whatever sys.modules holds now); any other module
// from sys.modules, imported when absent.
py::module_ loaded_module(const char* name);
// numpy and pandas, as loaded_module finds them.
inline py::module_ numpy() { return loaded_module("numpy"); }
inline py::module_ pandas() { return loaded_module("pandas"); }

// How loaded_module finds the modules this image made ("quarvo_xai" or "quarvo_xai.<module>"): a new
// reference, or nullptr (no exception set) for one not made. The layer that makes the modules hands its
// lookup in as the image loads, so that this layer does not depend on it.
using OwnModuleLookup = PyObject* (*)(const char* name);
void set_own_module_lookup(OwnModuleLookup lookup);

}  // namespace qx
