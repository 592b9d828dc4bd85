// The multinomial histogram of a numeric table and the sampling of points inside its cells.
//
// Bin numbers and cell bookkeeping run over the table's buffer; the uniform draws inside the cells come
// from numpy's global generator as one random_sample call per sampling, which yields the very values
// (low + (high - low) * u) and the final state that one np.random.uniform call per cell and column,
// in the same order, would.
#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/bind.h"
#include "common/gc_pause.h"
#include "common/index.h"
#include "common/pyops.h"
#include "driver/lumo_main.h"
#include "local/lue.h"

namespace qx::lm {

using namespace pybind11::literals;

namespace {


bool is_real_kind(char kind) { return kind == 'f' || kind == 'i' || kind == 'u' || kind == 'b'; }

// numpy's ordering of doubles for sorting and searching: NaN after everything.
inline bool np_less(double a, double b) { return a < b || (b != b && a == a); }

// np.searchsorted(edges, column, side="right"), then one bin lower for every value equal to the last edge.
py::array_t<std::int64_t> bin_numbers(py::handle column, py::handle column_edges) {
    using dense = py::array_t<double, py::array::c_style | py::array::forcecast>;
    dense values(py::reinterpret_borrow<py::object>(column));
    dense edge_values(py::reinterpret_borrow<py::object>(column_edges));
    const double* v = values.data();
    const double* e = edge_values.data();
    const py::ssize_t n = values.size(), m = edge_values.size();
    py::array_t<std::int64_t> out(n);
    std::int64_t* o = out.mutable_data();
    for (py::ssize_t j = 0; j < n; ++j) {
        py::ssize_t lo = 0, hi = m;
        while (lo < hi) {
            const py::ssize_t mid = lo + ((hi - lo) >> 1);
            if (np_less(v[j], e[mid])) hi = mid;
            else lo = mid + 1;
        }
        o[j] = lo - (m > 0 && v[j] == e[m - 1] ? 1 : 0);
    }
    return out;
}

// The same through numpy, for columns or edges that are not real numbers.
py::array_t<std::int64_t> bin_numbers_numpy(py::handle column, py::handle column_edges) {
    py::module_ np = numpy();
    py::object bins = np.attr("searchsorted")(column_edges, column, "side"_a = "right");
    py::object last = column_edges[py::int_(-1)];
    py::object on_last_edge = steal(PyObject_RichCompare(column.ptr(), last.ptr(), Py_EQ));
    py::object lowered = bins[on_last_edge];
    bins[on_last_edge] = lowered - py::int_(1);
    return py::array_t<std::int64_t>(bins);
}

// Bin numbers and edges of the first D columns of `sample` (numpy_histdd).
struct Binned {
    py::list ncount;  // per column, an intp array of bin numbers
    py::list edges;   // per column, the float64 edge array
};

Binned histdd(py::handle D, py::object bins, py::handle sample) {
    py::module_ np = numpy();
    const std::int64_t columns = std::max<std::int64_t>(0, as_int64(D));
    Py_ssize_t number_of_counts = PyObject_Length(bins.ptr());
    if (number_of_counts < 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        // D * [bins], allocated whole before it is filled: a count too large to hold fails at once with
        // MemoryError, as the list repeat does
        PyObject* same = PyList_New(static_cast<Py_ssize_t>(columns));
        if (!same) throw py::error_already_set();
        auto repeated = py::reinterpret_steal<py::list>(same);
        for (std::int64_t i = 0; i < columns; ++i) {
            Py_INCREF(bins.ptr());
            PyList_SET_ITEM(same, static_cast<Py_ssize_t>(i), bins.ptr());
        }
        bins = repeated;
    } else if (py::int_(number_of_counts).not_equal(D)) {
        throw py::value_error("The dimension of bins must be equal" + std::string(29, ' ') +
                              "to the dimension of the sample x.");
    }

    Binned out;
    std::vector<py::object> column_values;
    const py::object all = py::slice(py::none(), py::none(), py::none());
    for (std::int64_t i = 0; i < columns; ++i) {
        py::int_ pos(i);
        py::object count = bins[pos];
        if (np.attr("ndim")(count).not_equal(py::int_(0)))
            throw py::value_error(py::str("`bins[{}]` must be a scalar").format(pos).cast<std::string>());
        if (count < py::int_(1))
            throw py::value_error(
                py::str("`bins[{}]` must be positive," + std::string(33, ' ') + "when an integer").format(pos).cast<std::string>());
        py::object column = sample[py::make_tuple(all, pos)];
        py::tuple outer = _get_outer_edges(column, py::none());
        PyObject* n = PyNumber_Index(count.ptr());
        if (!n) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
            PyErr_Clear();
            throw py::type_error(
                py::str("`bins[{}]` must be an integer," + std::string(32, ' ') + "when a scalar").format(pos).cast<std::string>());
        }
        py::object bin_count = steal(n);
        out.edges.append(np.attr("linspace")(outer[0], outer[1], bin_count + py::int_(1)));
        column_values.push_back(column);
    }
    for (std::int64_t i = 0; i < columns; ++i) {
        py::object column_edges = out.edges[static_cast<std::size_t>(i)];
        const py::object& column = column_values[i];
        const bool native = is_real_kind(array_kind(column)) && is_real_kind(array_kind(column_edges)) &&
                            py::reinterpret_borrow<py::array>(column).ndim() == 1;
        out.ncount.append(native ? bin_numbers(column, column_edges) : bin_numbers_numpy(column, column_edges));
    }
    return out;
}

// Number of distinct values of column d of a row-major table, as np.unique counts them (NaNs as one), or 3
// for "more than two".
template <typename T>
int distinct_up_to_three(const T* data, py::ssize_t rows, py::ssize_t cols, py::ssize_t d) {
    T seen[2];
    int found = 0;
    for (py::ssize_t j = 0; j < rows; ++j) {
        const T v = data[j * cols + d];
        bool known = false;
        for (int k = 0; k < found && !known; ++k) known = (v == seen[k]) || (v != v && seen[k] != seen[k]);
        if (known) continue;
        if (found == 2) return 3;
        seen[found++] = v;
    }
    return found;
}

// Open-addressing table of cells: each cell is a row of `width` key elements; cells keep their order of
// first occurrence.
class CellTable {
public:
    CellTable(std::size_t expected, std::size_t width) : width_(width) {
        std::size_t cap = 16;
        while (cap < 2 * expected + 1) cap <<= 1;
        slots_.assign(cap, -1);
    }

    // The cell id of `key` (width elements), added when new.
    std::int64_t find_or_add(const std::int64_t* key) {
        std::uint64_t h = 1469598103934665603ull;
        for (std::size_t d = 0; d < width_; ++d) {
            h ^= static_cast<std::uint64_t>(key[d]) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
            h *= 1099511628211ull;
        }
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t s = h & mask;; s = (s + 1) & mask) {
            std::int64_t c = slots_[s];
            if (c < 0) {
                c = static_cast<std::int64_t>(count_.size());
                slots_[s] = c;
                keys_.insert(keys_.end(), key, key + width_);
                count_.push_back(0);
                return c;
            }
            if (width_ == 0 || std::memcmp(&keys_[c * width_], key, width_ * sizeof(std::int64_t)) == 0) return c;
        }
    }

    std::vector<std::int64_t> keys_;   // cells x width
    std::vector<std::int64_t> count_;  // rows per cell

private:
    std::size_t width_;
    std::vector<std::int64_t> slots_;
};

// --- sampling inside cells ---

// The edge arrays of a sampling call, as float64 arrays.
class EdgeTable {
public:
    explicit EdgeTable(py::handle edges) {
        for (py::handle e : edges) {
            arrays_.emplace_back(py::array_t<double, py::array::c_style | py::array::forcecast>(
                py::reinterpret_borrow<py::object>(e)));
            if (arrays_.back().ndim() != 1) throw py::value_error("every edge sequence must be one-dimensional");
        }
    }
    std::size_t size() const { return arrays_.size(); }
    const py::array_t<double, py::array::c_style | py::array::forcecast>& operator[](std::size_t d) const {
        return arrays_[d];
    }

private:
    std::vector<py::array_t<double, py::array::c_style | py::array::forcecast>> arrays_;
};

// The bounds of a cell, column by column: key element k of column d addresses edges[d][k - 1] and
// edges[d][k] (numpy's index rules). A lookup that fails keeps its error and the column it failed at.
struct CellBounds {
    std::vector<double> low, high;
    std::int64_t failed = -1;
    std::exception_ptr error;
};

// Key elements as integers. A histogram's keys share one object per value, so a short list of the
// objects already read saves most conversions.
class ElementReader {
public:
    Py_ssize_t operator()(py::handle element, std::int64_t size) {
        for (const auto& seen : seen_)
            if (seen.first == element.ptr()) return seen.second;
        if (!PyIndex_Check(element.ptr())) np_index(element, size);  // numpy's IndexError for a non-integer
        Py_ssize_t k = PyNumber_AsSsize_t(element.ptr(), PyExc_IndexError);
        if (k == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (seen_.size() < 64) {
            keep_.push_back(py::reinterpret_borrow<py::object>(element));
            seen_.emplace_back(element.ptr(), k);
        }
        return k;
    }

private:
    std::vector<std::pair<PyObject*, Py_ssize_t>> seen_;
    std::vector<py::object> keep_;  // holds the objects whose addresses are listed
};

CellBounds resolve(py::handle key, const EdgeTable& edges, ElementReader& read) {
    CellBounds b;
    std::size_t d = 0;
    try {
        // a tuple's items directly; any other key through the iterator protocol
        py::object items = PyTuple_Check(key.ptr()) ? py::reinterpret_borrow<py::object>(key)
                                                    : py::object(py::tuple(py::reinterpret_borrow<py::object>(key)));
        const Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::handle element = PyTuple_GET_ITEM(items.ptr(), i);
            if (d == edges.size()) break;
            const auto& e = edges[d];
            const std::int64_t size = e.size();
            const Py_ssize_t k = read(element, size);
            if (k == PY_SSIZE_T_MIN) throw py::index_error("cannot fit 'int' into an index-sized integer");
            const double low = e.data()[wrap_index(static_cast<std::int64_t>(k) - 1, size)];
            const double high = e.data()[wrap_index(k, size)];
            b.low.push_back(low);
            b.high.push_back(high);
            ++d;
        }
    } catch (...) {
        b.failed = static_cast<std::int64_t>(d);
        b.error = std::current_exception();
    }
    return b;
}

// One pair of an allocation list: `count` points inside the cell `cell` (an index into the caller's cells).
struct Allocation {
    std::size_t cell;
    std::int64_t count;
};

// Draws the points of allocation lists in order, as sample_points would with one np.random.uniform
// call per pair and column. A pair whose call numpy would refuse (an edge lookup that fails, a
// non-finite range, a negative size) ends the run with that error, after the draws before it.
class PointDrawer {
public:
    static constexpr std::size_t kMaxDraws = std::size_t(1) << 56;

    PointDrawer(std::vector<py::object> keys, const EdgeTable& edges)
        : keys_(std::move(keys)), edges_(edges), bounds_(keys_.size()), resolved_(keys_.size(), false) {}

    void add(const Allocation& a) {
        const CellBounds& b = bounds(a.cell);
        const std::size_t dims = b.failed >= 0 ? static_cast<std::size_t>(b.failed) + 1 : b.low.size();
        for (std::size_t d = 0; d < dims; ++d) {
            if (static_cast<std::int64_t>(d) == b.failed) {
                draw();
                std::rethrow_exception(b.error);
            }
            if (a.count < 0 || !std::isfinite(b.high[d] - b.low[d])) {
                draw();
                numpy().attr("random").attr("uniform")(b.low[d], b.high[d], a.count);
                throw py::value_error("invalid uniform draw");  // not reached: numpy refuses the call
            }
            if (static_cast<std::size_t>(a.count) > kMaxDraws - draws_) {
                draw();
                PyErr_NoMemory();  // numpy could not allocate the draws either
                throw py::error_already_set();
            }
            draws_ += static_cast<std::size_t>(a.count);
        }
        planned_.push_back({a, b.low.size(), offset_});
        offset_ = draws_;
    }

    // Makes the pending draws (one random_sample call) and returns the points of every pair added.
    SampledPoints finish() {
        std::vector<double> u = draw();
        SampledPoints out;
        std::int64_t dim = -2;
        for (const auto& p : planned_) {
            if (p.alloc.count <= 0) continue;
            const std::int64_t d = static_cast<std::int64_t>(p.dims);
            dim = (dim == -2 || dim == d) ? d : -1;
        }
        out.dim = dim == -2 ? -1 : dim;
        for (const auto& p : planned_) {
            const CellBounds& b = bounds_[p.alloc.cell];
            const std::int64_t n = p.alloc.count;
            for (std::int64_t j = 0; j < n; ++j) {
                py::array_t<double> point(static_cast<py::ssize_t>(p.dims));
                double* x = point.mutable_data();
                for (std::size_t d = 0; d < p.dims; ++d) {
                    x[d] = b.low[d] + (b.high[d] - b.low[d]) * u[p.offset + d * n + j];
                    if (out.dim >= 0) out.values.push_back(x[d]);
                }
                out.points.append(std::move(point));
            }
        }
        return out;
    }

private:
    struct Planned {
        Allocation alloc;
        std::size_t dims;
        std::size_t offset;
    };

    const CellBounds& bounds(std::size_t cell) {
        if (!resolved_[cell]) {
            bounds_[cell] = resolve(keys_[cell], edges_, read_);
            resolved_[cell] = true;
        }
        return bounds_[cell];
    }

    // The pending draws, made once.
    std::vector<double> draw() {
        std::vector<double> u;
        if (draws_ > drawn_) {
            py::array_t<double, py::array::c_style | py::array::forcecast> a(
                numpy().attr("random").attr("random_sample")(draws_ - drawn_));
            u.assign(a.data(), a.data() + a.size());
            drawn_ = draws_;
        }
        return u;
    }

    std::vector<py::object> keys_;
    const EdgeTable& edges_;
    ElementReader read_;
    std::vector<CellBounds> bounds_;
    std::vector<bool> resolved_;
    std::vector<Planned> planned_;
    std::size_t draws_ = 0, drawn_ = 0, offset_ = 0;
};

// int() of a float, with the interpreter's errors for NaN and infinity.
std::int64_t truncate(double x) {
    if (std::isnan(x)) throw py::value_error("cannot convert float NaN to integer");
    if (std::isinf(x)) raise(PyExc_OverflowError, "cannot convert float infinity to integer");
    if (std::fabs(x) >= 9.2e18) throw py::value_error("Maximum allowed dimension exceeded");
    return static_cast<std::int64_t>(x);
}

}  // namespace

py::object SampledPoints::as_matrix() const {
    const py::ssize_t n = py::len(points);
    if (dim < 0 || n == 0) return points;
    py::array_t<double> matrix({n, static_cast<py::ssize_t>(dim)});
    std::copy(values.begin(), values.end(), matrix.mutable_data());
    return std::move(matrix);
}

py::tuple _get_outer_edges(py::object a, py::object range) {
    py::module_ np = numpy();
    py::object first_edge, last_edge;
    if (!range.is_none()) {
        std::vector<py::object> bounds = unpack(range, 2);
        first_edge = bounds[0];
        last_edge = bounds[1];
        if (first_edge > last_edge) throw py::value_error("max must be larger than min in range parameter.");
        if (!(truth(np.attr("isfinite")(first_edge)) && truth(np.attr("isfinite")(last_edge))))
            throw py::value_error(
                py::str("supplied range of [{}, {}] is not finite").format(first_edge, last_edge).cast<std::string>());
    } else if (py::int_(a.attr("size")).equal(py::int_(0))) {
        first_edge = py::int_(0);
        last_edge = py::int_(1);
    } else {
        first_edge = np.attr("min")(a);
        last_edge = np.attr("max")(a);
        if (!(truth(np.attr("isfinite")(first_edge)) && truth(np.attr("isfinite")(last_edge))))
            throw py::value_error(
                py::str("autodetected range of [{}, {}] is not finite").format(first_edge, last_edge).cast<std::string>());
    }
    if (first_edge.equal(last_edge)) {
        first_edge = first_edge - py::float_(0.5);
        last_edge = last_edge + py::float_(0.5);
    }
    return py::make_tuple(first_edge, last_edge);
}

py::tuple numpy_histdd(py::object D, py::object bins, py::object sample) {
    Binned b = histdd(D, bins, sample);
    return py::make_tuple(py::tuple(b.ncount), b.edges);
}

py::tuple multinomial_histogram(py::object train_data, py::object bins_index) {
    GcPause pause;  // one tuple and one list per cell, none of them in a cycle
    py::module_ np = numpy();
    py::object sample = train_data.attr("to_numpy")();
    std::vector<py::object> shape = unpack(sample.attr("shape"), 2);
    const std::int64_t rows = as_int64(shape[0]), cols = as_int64(shape[1]);

    // bins per column: 10 for more than two distinct values, else their number
    py::tuple bins(cols);
    const char kind = array_kind(sample);
    if (kind == 'f') {
        py::array_t<double, py::array::c_style | py::array::forcecast> v(sample);
        for (std::int64_t d = 0; d < cols; ++d) {
            const int k = distinct_up_to_three(v.data(), rows, cols, d);
            bins[d] = py::int_(k > 2 ? 10 : k);
        }
    } else if (kind == 'i' || kind == 'u' || kind == 'b') {
        py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> v(sample);
        for (std::int64_t d = 0; d < cols; ++d) {
            const int k = distinct_up_to_three(v.data(), rows, cols, d);
            bins[d] = py::int_(k > 2 ? 10 : k);
        }
    } else {
        const py::object all = py::slice(py::none(), py::none(), py::none());
        for (std::int64_t d = 0; d < cols; ++d) {
            const std::size_t k = py::len(np.attr("unique")(sample[py::make_tuple(all, py::int_(d))]));
            bins[d] = py::int_(k > 2 ? 10 : k);
        }
    }
    Binned binned = histdd(shape[1], bins, sample);

    py::object offset_obj = py::int_(10) * bins_index + bins_index;
    const std::int64_t offset = as_int64(offset_obj);

    std::vector<py::array_t<std::int64_t>> ncount;
    for (py::handle c : binned.ncount) ncount.push_back(py::reinterpret_borrow<py::array_t<std::int64_t>>(c));
    CellTable cells(static_cast<std::size_t>(rows), static_cast<std::size_t>(cols));
    std::vector<std::int64_t> row_cell(rows), key(cols);
    for (std::int64_t j = 0; j < rows; ++j) {
        for (std::int64_t d = 0; d < cols; ++d) {
            const std::int64_t b = ncount[d].data()[j];
            if ((offset > 0 && b > INT64_MAX - offset) || (offset < 0 && b < INT64_MIN - offset))
                raise(PyExc_OverflowError, "Python integer out of bounds for int64");
            key[d] = b + offset;
        }
        const std::int64_t c = cells.find_or_add(key.data());
        row_cell[j] = c;
        ++cells.count_[c];
    }

    // rows grouped by cell, ascending within a cell
    const std::size_t n_cells = cells.count_.size();
    std::vector<std::int64_t> start(n_cells + 1, 0);
    for (std::size_t c = 0; c < n_cells; ++c) start[c + 1] = start[c] + cells.count_[c];
    std::vector<std::int64_t> fill(start.begin(), start.end() - 1), grouped(rows);
    for (std::int64_t j = 0; j < rows; ++j) grouped[fill[row_cell[j]]++] = j;

    py::object intp = np.attr("intp");
    std::unordered_map<std::int64_t, py::object> elements;  // one numpy integer per key value
    py::dict csr_dict, csr_ind;
    for (std::size_t c = 0; c < n_cells; ++c) {
        py::tuple cell_key(cols);
        for (std::int64_t d = 0; d < cols; ++d) {
            const std::int64_t v = cells.keys_[c * cols + d];
            auto it = elements.find(v);
            if (it == elements.end()) it = elements.emplace(v, intp(v)).first;
            cell_key[d] = it->second;
        }
        py::list positions(cells.count_[c]);
        for (std::int64_t i = start[c]; i < start[c + 1]; ++i)
            positions[i - start[c]] = py::int_(grouped[i]);
        csr_dict[cell_key] = py::int_(cells.count_[c]);
        csr_ind[cell_key] = positions;
    }
    return py::make_tuple(csr_dict, binned.edges, csr_ind);
}

py::list sample_points(py::object csr, py::object edges) {
    EdgeTable table(edges);
    std::vector<py::object> keys;
    std::vector<Allocation> allocations;
    for (py::handle pair : csr) {
        std::vector<py::object> kc = unpack(pair, 2);
        keys.push_back(kc[0]);
        allocations.push_back({keys.size() - 1, 0});
        allocations.back().count = as_int64(kc[1]);
    }
    PointDrawer drawer(keys, table);
    for (const Allocation& a : allocations) drawer.add(a);
    return drawer.finish().points;
}

SampledPoints sample_histogram(py::handle csr_dict, py::handle num_samples, py::handle edges) {
    GcPause pause;  // many small tuples and arrays, none of them in a cycle
    py::module_ builtins = py::module_::import("builtins");
    EdgeTable table(edges);

    // cells by count, largest first; the sort is stable, so equal counts keep the dictionary's order
    py::list entries = builtins.attr("sorted")(csr_dict.attr("items")(),
                                               "key"_a = py::module_::import("operator").attr("itemgetter")(1),
                                               "reverse"_a = true);
    const std::size_t n_entries = py::len(entries);
    std::vector<py::object> keys;
    std::vector<std::size_t> key_dims;
    py::list counts;
    for (py::handle item : entries) {
        if (PyTuple_Check(item.ptr()) && PyTuple_GET_SIZE(item.ptr()) == 2) {
            keys.push_back(py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(item.ptr(), 0)));
            counts.append(py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(item.ptr(), 1)));
        } else {
            std::vector<py::object> kc = unpack(item, 2);
            keys.push_back(kc[0]);
            counts.append(kc[1]);
        }
        const Py_ssize_t len = PyObject_Length(keys.back().ptr());
        if (len < 0) throw py::error_already_set();
        key_dims.push_back(std::min<std::size_t>(static_cast<std::size_t>(len), table.size()));
    }
    py::object total = builtins.attr("sum")(counts);
    py::float_ total_float(steal(PyNumber_Float(total.ptr())));
    const double tf = total_float;
    std::vector<double> shares(n_entries);
    for (std::size_t i = 0; i < n_entries; ++i) {
        py::handle count = counts[i];
        if (PyLong_CheckExact(count.ptr())) {
            const double c = PyLong_AsDouble(count.ptr());
            if (c == -1.0 && PyErr_Occurred()) throw py::error_already_set();
            if (tf == 0.0) raise(PyExc_ZeroDivisionError, "float division by zero");
            shares[i] = c / tf;
        } else {
            shares[i] = py::float_(steal(PyNumber_TrueDivide(count.ptr(), total_float.ptr())));
        }
    }

    // the allocation passes; a pass that numpy or the interpreter would refuse ends the planning, and its
    // error is raised after the draws of the passes before it
    const bool integral = PyIndex_Check(num_samples.ptr()) && !PyFloat_Check(num_samples.ptr());
    std::int64_t wanted_int = 0;
    double wanted;
    if (integral) {
        wanted_int = as_int64(num_samples);
        wanted = static_cast<double>(wanted_int);
    } else {
        wanted = PyFloat_AsDouble(num_samples.ptr());
        if (wanted == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    }
    auto unmet = [&](std::int64_t produced) {
        return integral ? produced < wanted_int : static_cast<double>(produced) < wanted;
    };

    std::vector<Allocation> plan;
    std::exception_ptr planning_error;
    std::int64_t produced = 0;
    bool refused = false;  // a pass holds a negative size: numpy refuses it
    auto add_pass = [&](const std::vector<Allocation>& pass) {
        for (const Allocation& a : pass) {
            plan.push_back(a);
            if (a.count < 0 && key_dims[a.cell] > 0) refused = true;
            if (a.count > 0 && __builtin_add_overflow(produced, a.count, &produced))
                throw py::value_error("Maximum allowed dimension exceeded");
        }
    };
    std::vector<Allocation> previous;
    for (std::size_t i = 0; i < n_entries; ++i) previous.push_back({i, truncate(shares[i] * wanted)});
    add_pass(previous);
    std::size_t kept = n_entries;
    while (!refused && unmet(produced)) {
        try {
            if (!integral)
                throw py::type_error("slice indices must be integers or None or have an __index__ method");
            const std::int64_t tot = wanted_int - produced;
            kept = std::min<std::size_t>(kept, static_cast<std::size_t>(tot));
            if (previous.empty()) throw py::index_error("list index out of range");
            std::vector<Allocation> pass;
            if (previous[0].count == 0) {
                pass.push_back({0, tot});
            } else {
                for (std::size_t i = 0; i < kept; ++i)
                    pass.push_back({i, truncate(shares[i] * static_cast<double>(tot))});
            }
            add_pass(pass);
            previous = std::move(pass);
        } catch (...) {
            planning_error = std::current_exception();
            break;
        }
    }

    PointDrawer drawer(std::move(keys), table);
    for (const Allocation& a : plan) drawer.add(a);
    SampledPoints out = drawer.finish();
    if (planning_error) std::rethrow_exception(planning_error);
    return out;
}

py::list sampling_from_multinomial_histogram(py::object csr_dict, py::object num_samples, py::object edges) {
    return sample_histogram(csr_dict, num_samples, edges).points;
}

void bind_histogram(py::module_& m) {
    qx::def(m, "_get_outer_edges", _get_outer_edges, py::arg("a"), py::arg("range"));
    qx::def(m, "numpy_histdd", numpy_histdd, py::arg("D"), py::arg("bins"), py::arg("sample"));
    qx::def(m, "multinomial_histogram", multinomial_histogram, py::arg("train_data"), py::arg("bins_index") = 0);
    qx::def(m, "sample_points", sample_points, qx::serialised, py::arg("csr"), py::arg("edges"));
    qx::def(m, "sampling_from_multinomial_histogram", sampling_from_multinomial_histogram, qx::serialised,
            py::arg("csr_dict"),
            py::arg("num_samples"), py::arg("edges"));
}

}  // namespace qx::lm
