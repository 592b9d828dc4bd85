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
                    unique.add(b);
                    continue;
                }
                long long lo = as_long_long(a), hi = as_long_long(b);
                for (long long v = lo;; ++v) {
                    unique.add(steal(PyLong_FromLongLong(v)));
                    if (v == hi) break;
                }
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
