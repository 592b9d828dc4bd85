// A pandas frame's columns as the library reads and replaces them.
#include "common/columns.h"

namespace qx {

py::object column_at(py::handle frame, std::size_t j) {
    // A full row slice paired with j selects by position, whatever the column labels are.
    return frame.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), j)];
}

py::object float64_values(py::handle np, py::handle column) {
    return column.attr("to_numpy")(py::arg("dtype") = "float64", py::arg("na_value") = np.attr("nan"));
}

py::object with_columns(py::handle frame, const std::vector<std::pair<std::size_t, py::object>>& columns) {
    // The borrow adds a reference, so the caller owns the returned handle just as it owns a copy.
    if (columns.empty()) return py::reinterpret_borrow<py::object>(frame);
    py::object copy = frame.attr("copy")();
    // Writes go only into the copy, by position.
    for (const auto& [j, values] : columns) copy.attr("isetitem")(j, values);
    return copy;
}

}  // namespace qx
