// Record numbers: single numbers, comma lists and inclusive ranges written with a hyphen.
#include "api/api.h"
#include "common/pyops.h"

namespace qx::api {

namespace {

// int(x)
py::object to_int(py::handle x) { return steal(PyNumber_Long(x.ptr())); }

// len(text.strip().split(" ")): the pieces of a stripped text split at every single blank.
py::ssize_t pieces(py::handle text) { return py::len(text.attr("strip")().attr("split")(" ")); }

py::ssize_t str_pieces(py::handle item) { return pieces(py::str(item)); }

// A Python int as long long; OverflowError when it does not fit.
long long as_long_long(py::handle x) {
    long long v = PyLong_AsLongLong(x.ptr());
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// [lo, lo + 1, ..., hi] (lo <= hi) as a new list, allocated whole before it is filled, as
// list.extend(range(lo, hi + 1)) sizes its list: a range too long to hold fails at once with MemoryError
// instead of growing until memory runs out.
py::list range_items(long long lo, long long hi) {
    const unsigned long long span = static_cast<unsigned long long>(hi) - static_cast<unsigned long long>(lo);
    // a length past the index range is range's own OverflowError
    if (span >= static_cast<unsigned long long>(PY_SSIZE_T_MAX)) {
        PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C ssize_t");
        throw py::error_already_set();
    }
    const Py_ssize_t n = static_cast<Py_ssize_t>(span) + 1;
    PyObject* list = PyList_New(n);
    if (!list) throw py::error_already_set();
    auto items = py::reinterpret_steal<py::list>(list);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* value = PyLong_FromLongLong(lo + static_cast<long long>(i));  // at most hi: no overflow
        if (!value) throw py::error_already_set();
        PyList_SET_ITEM(list, i, value);
    }
    return items;
}

// The result list without repeats, in linear time: Python ints hash by value, so a set finds the equal
// item that stands before.
class Unique {
  public:
    void add(py::object value) {
        if (contains(seen_, value)) return;
        seen_.add(value);
        out_.append(value);
    }
    py::list result() { return out_; }

  private:
    py::set seen_;
    py::list out_;
};

}  // namespace

py::object records_list(py::handle record_number, const RowBound& bound) {
    py::str dash("-");
    bool range_mode = false;
    for (py::handle item : record_number) {
        if (contains(py::str(item), dash)) {
            range_mode = true;
            break;
        }
    }
    if (range_mode) {
        Unique unique;
        for (py::handle item_h : record_number) {
            py::object item = py::reinterpret_borrow<py::object>(item_h);
            if (!contains(item, dash) && pieces(item) == 1) {
                unique.add(to_int(item));
            } else if (str_pieces(item) == 1) {
                py::object parts = item.attr("split")(dash);
                py::object a = to_int(parts[py::int_(0)]);
                py::object b = to_int(parts[py::int_(1)]);
                if (compare(a, b, Py_GT)) continue;
                if (bound.bounded && (!bound.max_row || compare(b, bound.max_row, Py_GT))) {
                    unique.add(a);
                    const bool from_inside = bound.max_row && !compare(a, bound.max_row, Py_GT);
                    unique.add(from_inside ? steal(PyNumber_Add(bound.max_row.ptr(), py::int_(1).ptr())) : b);
                    continue;
                }
                const long long lo = as_long_long(a), hi = as_long_long(b);
                py::list span = range_items(lo, hi);
                for (py::handle v : span) unique.add(py::reinterpret_borrow<py::object>(v));
            } else {
                return py::int_(-1);
            }
        }
        return unique.result();
    }
    for (py::handle item : record_number)
        if (str_pieces(item) > 1) return py::int_(-1);
    py::list out;
    for (py::handle item : record_number) out.append(to_int(item));
    return std::move(out);
}

py::object get_records_list(py::object record_number) { return records_list(record_number, RowBound{}); }

}  // namespace qx::api
