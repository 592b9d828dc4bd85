/*
 * Builds the pieces of a cause's text: the repr of a value, a long text cell cut to its first 40
 * characters plus its length with thousands separators, and a bounded list of quoted items.
 * print_cause raises the text as a ValueError and hands it to print_caught_exception, which prints
 * it as a traceback.
 */
#include "common/cause_text.h"

#include "common/errors.h"
#include "common/pyops.h"

#include <vector>

namespace qx {

std::string quoted(py::handle obj) { return py::cast<std::string>(py::repr(obj)); }

std::string quoted_cell(py::handle cell) {
    if (!PyUnicode_Check(cell.ptr()) || static_cast<size_t>(PyUnicode_GetLength(cell.ptr())) <= LONG_CELL)
        return quoted(cell);
    py::object start = py::reinterpret_borrow<py::str>(cell)[py::slice(0, 40, 1)];
    const std::string length = py::cast<std::string>(py::str("{:,}").attr("format")(py::len(cell)));
    return quoted(start) + "... (a cell of " + length + " characters)";
}

std::string listed(py::handle items, size_t limit) {
    std::vector<std::string> parts;
    const size_t n = py::len(items);
    for (py::handle item : items) {
        if (parts.size() == limit) break;
        parts.push_back(quoted(item));
    }
    // Example: five items with limit 3 give three quoted items plus "2 more"; with no limit,
    // nothing is appended.
    if (parts.size() < n) parts.push_back(std::to_string(n - parts.size()) + " more");
    return joined(parts);
}

void print_cause(const std::string& cause) {
    try {
        throw py::value_error(cause);
    } catch (...) {
        print_caught_exception();
    }
}

}  // namespace qx
