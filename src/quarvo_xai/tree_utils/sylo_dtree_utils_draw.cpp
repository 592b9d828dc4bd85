// Drawing of a tree with its thresholds in the features' own units, and textual traces of the decision
// paths of sampled points.
#include "common/index.h"
#include "common/numeric.h"
#include "common/pickle_file.h"
#include "common/scaling.h"
#include "common/tree.h"
#include "tree_utils/sylo_dtree_utils.h"

#include <optional>

namespace qx::dtree {

namespace {

// Puts the tree's thresholds back to the values they had before the drawing, on every way out. It
// writes through a view that was already checked writable, so its destructor cannot throw.
class ThresholdRestore {
public:
    using View = py::detail::unchecked_mutable_reference<double, 1>;
    explicit ThresholdRestore(View threshold) : threshold_(threshold) {}
    ThresholdRestore(const ThresholdRestore&) = delete;
    ThresholdRestore& operator=(const ThresholdRestore&) = delete;
    ~ThresholdRestore() {
        for (auto [node, value] : saved_) threshold_(node) = value;
    }
    void save(std::int64_t node, double value) { saved_.emplace_back(node, value); }

private:
    View threshold_;
    std::vector<std::pair<std::int64_t, double>> saved_;
};

}  // namespace

void print_tree(py::object dtree, py::object columns, py::object scaler_path, py::object /*distribution*/,
                py::object graph_file) {
    py::object mul_factor, add_factor;
    const bool scaled = !scaler_path.is_none();
    if (scaled) {
        UnscaleFactors factors = unscale_factors(load_pickle(scaler_path));
        mul_factor = factors.scale;
        add_factor = factors.mean;
    }
    TreeArrays t = tree_arrays(dtree.attr("tree_"));
    std::optional<ThresholdRestore> restore;  // declared after `t`, whose array it writes, so it ends first
    if (scaled) {
        // all converted values first, so that a bad scaler array changes nothing
        auto feature = t.feat();
        require_writeable(t.threshold);
        auto th = t.threshold.mutable_unchecked<1>();
        restore.emplace(th);
        std::vector<std::pair<std::int64_t, double>> unscaled;
        f64_view mul, add;
        bool read = false;  // the scaler's arrays are read at the first split node
        for (std::int64_t i = 0; i < t.node_count; ++i) {
            if (feature(i) == -2) continue;
            if (!read) {
                mul = array_1d<double>(mul_factor);
                add = array_1d<double>(add_factor);
                read = true;
            }
            const double m = mul.at(wrap_index(feature(i), mul.size()));
            const double a = add.at(wrap_index(feature(i), add.size()));
            unscaled.emplace_back(i, np_round(th(i) * m + a, 3));
        }
        for (auto [node, value] : unscaled) {
            restore->save(node, th(node));
            th(node) = value;
        }
    }
    if (py::bool_(graph_file))
        module_attr("export_graphviz")(dtree, py::arg("out_file") = graph_file, py::arg("node_ids") = true,
                                       py::arg("filled") = true, py::arg("feature_names") = columns);
}

py::str trace(py::object sample_id, py::object paths, py::object leaves, py::object feature,
              py::object combined_near_points, py::object threshold, py::object columns, py::object /*cat_cols*/,
              py::object scaler) {
    py::object indptr = paths.attr("indptr");
    py::object start = indptr[sample_id];
    py::object stop = indptr[sample_id + py::int_(1)];
    i64_view node_index = array_1d<std::int64_t>(paths.attr("indices")[py::slice(start, stop, py::none())]);
    UnscaleFactors factors = unscale_factors(scaler);
    f64_view add_factor = array_1d<double>(factors.mean);
    f64_view mul_factor = array_1d<double>(factors.scale);
    const std::int64_t leaf = py::int_(leaves[sample_id]);
    i64_view features = array_1d<std::int64_t>(feature);
    f64_view thresholds = array_1d<double>(threshold);

    py::object exp_str = py::str("");
    for (py::ssize_t i = 0; i < node_index.size(); ++i) {
        const std::int64_t node = node_index.at(i);
        if (node == leaf) continue;
        const std::int64_t f = features.at(wrap_index(node, features.size()));
        const double v = py::float_(combined_near_points[py::make_tuple(sample_id, f)]);
        const double limit = thresholds.at(wrap_index(node, thresholds.size()));
        const double mul = mul_factor.at(wrap_index(f, mul_factor.size()));
        const double add = add_factor.at(wrap_index(f, add_factor.size()));
        const char* sign = v <= limit ? "<=" : ">";
        const std::string value = float_repr(np_round(v * mul + add, 2));
        const std::string bound = float_repr(np_round(limit * mul + add, 2));
        // the separator is read before the feature's name, so a missing holder is the first error
        py::object head = py::str(" ") + module_attr("g").attr("EXP_SEP");
        exp_str = exp_str + head + py::str("{} (={}) {} {}").format(columns[py::int_(f)], value, sign, bound);
    }
    return exp_str[py::slice(2, std::nullopt, std::nullopt)];
}

py::str print_trace(py::object paths, py::object leaves, py::object feature, py::object combined_near_points,
                    py::object /*combined_near_points_outcome*/, py::object threshold, py::object columns,
                    py::object cat_cols, py::object scaler) {
    const std::int64_t rows = as_int64(paths.attr("shape")[py::int_(0)]);
    py::object exp_str = py::str("");
    for (std::int64_t i = 0; i < rows; ++i) {
        py::object sep = module_attr("g").attr("EXP_SEP");
        exp_str = exp_str + py::str(" ") + sep + py::str(" ") +
                  trace(py::int_(i), paths, leaves, feature, combined_near_points, threshold, columns, cat_cols, scaler);
    }
    return exp_str[py::slice(2, std::nullopt, std::nullopt)];
}

}  // namespace qx::dtree
