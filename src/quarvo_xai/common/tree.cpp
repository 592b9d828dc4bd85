#include "common/tree.h"

#include "common/numeric.h"

#include <string>

namespace qx {

namespace {

template <typename A>
A checked(const py::object& tree, const char* name) {
    py::object arr = tree.attr(name);
    if (!py::isinstance<A>(arr))
        throw py::type_error(std::string("tree array '") + name + "' does not have the tree's native dtype");
    return py::reinterpret_borrow<A>(arr);
}

}  // namespace

TreeArrays tree_arrays(py::handle obj) {
    TreeArrays t;
    py::object o = py::reinterpret_borrow<py::object>(obj);
    if (py::hasattr(o, "tree_")) {
        t.estimator = o;
        t.tree = o.attr("tree_");
        t.classifier = py::module_::import("sklearn.base").attr("is_classifier")(o).cast<bool>();
    } else {
        t.estimator = py::none();
        t.tree = o;
        t.classifier = py::cast<std::int64_t>(o.attr("max_n_classes")) > 1;
    }
    t.node_count = t.tree.attr("node_count").cast<std::int64_t>();
    t.n_outputs = t.tree.attr("n_outputs").cast<std::int64_t>();
    t.n_classes = t.tree.attr("max_n_classes").cast<std::int64_t>();
    t.children_left = checked<intp_array>(t.tree, "children_left");
    t.children_right = checked<intp_array>(t.tree, "children_right");
    t.feature = checked<intp_array>(t.tree, "feature");
    t.threshold = checked<double_array>(t.tree, "threshold");
    t.value = checked<double_array>(t.tree, "value");
    t.n_node_samples = checked<intp_array>(t.tree, "n_node_samples");
    t.weighted_n_node_samples = checked<double_array>(t.tree, "weighted_n_node_samples");
    return t;
}

namespace {

void fill_counts(const TreeArrays& t, std::int64_t output, double* out) {
    auto v = t.val();
    auto w = t.weighted();
    const std::int64_t k = t.n_classes;
    std::vector<double> row(k);
    for (std::int64_t n = 0; n < t.node_count; ++n) {
        for (std::int64_t c = 0; c < k; ++c) row[c] = v(n, output, c);
        node_class_counts(row.data(), k, 1, w(n), out + n * k);
    }
}

}  // namespace

void node_class_counts(const double* row, std::int64_t k, std::ptrdiff_t stride, double weighted, double* out) {
    const double total = np_pairwise_sum(row, k, stride);
    for (std::int64_t c = 0; c < k; ++c) out[c] = np_round(row[c * stride] / total * weighted, 9);
}

std::vector<double> class_counts(const TreeArrays& t) {
    std::vector<double> out(static_cast<std::size_t>(t.node_count * t.n_classes));
    fill_counts(t, 0, out.data());
    return out;
}

py::array_t<double> class_counts_array(const TreeArrays& t) {
    py::array_t<double> out({t.node_count, t.n_outputs, t.n_classes});
    std::vector<double> one(static_cast<std::size_t>(t.node_count * t.n_classes));
    auto o = out.mutable_unchecked<3>();
    for (std::int64_t q = 0; q < t.n_outputs; ++q) {
        fill_counts(t, q, one.data());
        for (std::int64_t n = 0; n < t.node_count; ++n)
            for (std::int64_t c = 0; c < t.n_classes; ++c) o(n, q, c) = one[n * t.n_classes + c];
    }
    return out;
}

}  // namespace qx
