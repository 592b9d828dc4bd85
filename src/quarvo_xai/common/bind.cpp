#include "common/bind.h"

#include <cmath>

namespace qx {

namespace {

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'", as CPython lists missing arguments.
std::string name_list(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            if (names.size() == 2) out += " and ";
            else out += (i + 1 == names.size()) ? ", and " : ", ";
        }
        out += "'" + names[i] + "'";
    }
    return out;
}

}  // namespace

std::vector<py::object> Signature::bind(const py::args& args, const py::kwargs& kwargs) const {
    const std::size_t n = params.size();
    const std::size_t given = args.size();
    std::vector<py::object> bound(n);
    for (std::size_t i = 0; i < given && i < n; ++i) bound[i] = py::reinterpret_borrow<py::object>(args[i]);

    // Keyword arguments first, as the interpreter checks them before counting positionals.
    // Keys are compared as Python strings: a key that is no valid UTF-8 (a lone surrogate) still names
    // no parameter and gets the interpreter's TypeError.
    for (auto item : kwargs) {
        PyObject* key = item.first.ptr();
        std::size_t j = 0;
        while (j < n && PyUnicode_CompareWithASCIIString(key, params[j].name.c_str()) != 0) ++j;
        if (j == n) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", qualname.c_str(), key);
            throw py::error_already_set();
        }
        if (bound[j])
            throw py::type_error(qualname + "() got multiple values for argument '" + params[j].name + "'");
        bound[j] = py::reinterpret_borrow<py::object>(item.second);
    }

    if (given > n) {
        std::size_t defaults = 0;
        for (const Param& p : params) defaults += p.default_value ? 1 : 0;
        std::string takes;
        bool plural;
        if (defaults) {
            takes = "from " + std::to_string(n - defaults) + " to " + std::to_string(n);
            plural = true;
        } else {
            takes = std::to_string(n);
            plural = n != 1;
        }
        throw py::type_error(qualname + "() takes " + takes + " positional argument" + (plural ? "s" : "") +
                             " but " + std::to_string(given) + (given == 1 ? " was" : " were") + " given");
    }

    std::vector<std::string> missing;
    for (std::size_t i = 0; i < n; ++i) {
        if (bound[i]) continue;
        if (params[i].default_value) bound[i] = params[i].default_value;
        else missing.push_back(params[i].name);
    }
    if (!missing.empty()) {
        throw py::type_error(qualname + "() missing " + std::to_string(missing.size()) +
                             " required positional argument" + (missing.size() > 1 ? "s" : "") + ": " +
                             name_list(missing));
    }
    return bound;
}

namespace {

// Default value as text that inspect can read back: repr, except that an infinite float (whose repr "inf"
// names nothing) is written as a literal that evaluates to it.
std::string default_text(const py::object& value) {
    if (PyFloat_Check(value.ptr()) && std::isinf(PyFloat_AS_DOUBLE(value.ptr())))
        return PyFloat_AS_DOUBLE(value.ptr()) > 0 ? "1e309" : "-1e309";
    return py::cast<std::string>(py::repr(value));
}

}  // namespace

std::string Signature::text_signature() const {
    std::string out = "(";
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (i) out += ", ";
        if (i == 0 && method) out += "$";
        out += params[i].name;
        if (params[i].default_value) out += "=" + default_text(params[i].default_value);
    }
    return out + ")";
}

std::string Signature::docstring(const char* doc) const {
    std::string out = name + text_signature() + "\n--\n\n";
    if (doc) out += doc;
    return out;
}

}  // namespace qx
