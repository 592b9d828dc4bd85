// Module constants written as data: a table of names and values that a module body binds in order.
// Used by the defaults module (global_var) and the reply-text module (transparency_api).
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

namespace qx {

namespace py = pybind11;

// One constant's value, of the Python type named by `kind`.
struct ConstValue {
    enum class Kind { Bool, Int, Float, Str, List, Dict, Set };
    Kind kind;
    long long integer = 0;               // Bool (0 or 1), Int
    double real = 0.0;                   // Float
    std::string_view text;               // Str (may hold NUL characters)
    std::vector<std::string_view> items; // List and Set: the texts; Dict: key, value, key, value, ...
};

inline ConstValue Bool(bool v) { return {ConstValue::Kind::Bool, v ? 1 : 0}; }
inline ConstValue Int(long long v) { return {ConstValue::Kind::Int, v}; }
inline ConstValue Float(double v) { return {ConstValue::Kind::Float, 0, v}; }
inline ConstValue Str(std::string_view v) { return {ConstValue::Kind::Str, 0, 0.0, v}; }
inline ConstValue List(std::initializer_list<std::string_view> v) {
    return {ConstValue::Kind::List, 0, 0.0, {}, std::vector<std::string_view>(v)};
}
inline ConstValue Set(std::initializer_list<std::string_view> v) {
    return {ConstValue::Kind::Set, 0, 0.0, {}, std::vector<std::string_view>(v)};
}
// Entries in insertion order.
inline ConstValue Dict(std::initializer_list<std::pair<std::string_view, std::string_view>> v) {
    ConstValue c{ConstValue::Kind::Dict};
    for (const auto& [key, value] : v) {
        c.items.push_back(key);
        c.items.push_back(value);
    }
    return c;
}

// A module-level name and the value bound to it.
struct Constant {
    const char* name;
    ConstValue value;
};

// A new Python object of the constant's type and value (a new list, dict or set on every call).
py::object to_python(const ConstValue& value);

// Binds every constant of `table` as an attribute of `m`, in table order.
void bind_constants(py::module_& m, const std::vector<Constant>& table);

}  // namespace qx
