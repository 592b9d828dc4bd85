// Binding of C++ functions as Python functions with the interpreter's own calling behaviour.
//
// qx::def(m, "name", fn, py::arg("x"), py::arg("y") = 1) binds fn with the parameter names and defaults
// given, exactly as a Python function `def name(x, y=1)` would take them:
//   - positional or keyword arguments, defaults made once (when the module body runs) and shared by calls;
//   - a bad call raises TypeError with CPython's texts ("name() missing 1 required positional argument:
//     'x'", "name() takes from 1 to 2 positional arguments but 3 were given", "name() got an unexpected
//     keyword argument 'z'", "name() got multiple values for argument 'x'");
//   - a text signature, so that inspect.signature() and help() read "(x, y=1)".
// fn takes one parameter per py::arg, each of a type pybind11 can cast to (py::object as a rule).
// The tag qx::serialised among the parameters makes fn run holding the engine lock (common/engine_lock.h)
// and ends its docstring with SERIALISED_NOTE.
#pragma once

#include <pybind11/pybind11.h>

#include "common/engine_lock.h"
#include "common/errors.h"

#include <functional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace qx {

namespace py = pybind11;

// One parameter of a bound function: its name and, when it has one, its default value.
struct Param {
    std::string name;
    py::object default_value;  // null handle: no default
};

// The parameter table of a bound function and the name it reports in error texts.
struct Signature {
    std::string name;      // function name
    std::string qualname;  // name used in error texts ("Class.method" for methods)
    std::vector<Param> params;
    bool method = false;   // the first parameter is the instance

    // Binds a call's arguments to the parameters as CPython does; raises TypeError on a bad call.
    std::vector<py::object> bind(const py::args& args, const py::kwargs& kwargs) const;
    // "(x, y=1)"
    std::string text_signature() const;
    // Docstring that carries the text signature: "name(x, y=1)\n--\n\n" followed by doc.
    std::string docstring(const char* doc) const;
};

namespace detail {

inline void add_param(Signature& sig, const py::arg_v& a) {
    sig.params.push_back({a.name, a.value});
}
inline void add_param(Signature& sig, const py::arg& a) { sig.params.push_back({a.name, py::object()}); }
inline void add_param(Signature&, const py::doc&) {}
inline void add_param(Signature&, const serialised_t&) {}

inline const char* doc_of(const py::arg&) { return nullptr; }
inline const char* doc_of(const py::doc& d) { return d.value; }
inline const char* doc_of(const serialised_t&) { return nullptr; }

// Whether the tag qx::serialised is among a binding's extras.
template <typename... Extra>
inline constexpr bool is_serialised = (std::is_same_v<Extra, serialised_t> || ...);

template <typename T>
struct fn_traits : fn_traits<decltype(&std::decay_t<T>::operator())> {};
template <typename R, typename... A>
struct fn_traits<R (*)(A...)> {
    using result = R;
    using args = std::tuple<A...>;
};
template <typename R, typename... A>
struct fn_traits<R(A...)> : fn_traits<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct fn_traits<R (C::*)(A...) const> : fn_traits<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct fn_traits<R (C::*)(A...)> : fn_traits<R (*)(A...)> {};

template <typename F, std::size_t... I>
py::object invoke(F& f, std::vector<py::object>& bound, std::index_sequence<I...>) {
    using Args = typename fn_traits<F>::args;
    using R = typename fn_traits<F>::result;
    if constexpr (std::is_void_v<R>) {
        f(py::cast<std::tuple_element_t<I, Args>>(std::move(bound[I]))...);
        return py::none();
    } else if constexpr (std::is_base_of_v<py::handle, std::decay_t<R>>) {
        return py::reinterpret_borrow<py::object>(f(py::cast<std::tuple_element_t<I, Args>>(std::move(bound[I]))...));
    } else {
        return py::cast(f(py::cast<std::tuple_element_t<I, Args>>(std::move(bound[I]))...),
                        py::return_value_policy::move);
    }
}

// A Python callable that binds its arguments through `sig` and calls `f`, holding the engine lock when
// `Serialised`.
template <bool Serialised, typename F>
py::cpp_function make(Signature sig, F f, const char* doc, const py::handle& scope, bool method) {
    constexpr std::size_t n = std::tuple_size_v<typename fn_traits<F>::args>;
    if (sig.params.size() != n)
        throw std::logic_error("binding of " + sig.name + ": parameter table does not match the function");
    std::string docstring = sig.docstring(doc);
    if constexpr (Serialised) docstring += std::string(doc && *doc ? "\n\n" : "") + SERIALISED_NOTE;
    std::string name = sig.name;
    auto call = [sig = std::move(sig), f = std::move(f)](py::args args, py::kwargs kwargs) mutable -> py::object {
        try {
            std::vector<py::object> bound = sig.bind(args, kwargs);
            if constexpr (Serialised) {
                EngineLockHold hold;
                return invoke(f, bound, std::make_index_sequence<n>{});
            } else {
                return invoke(f, bound, std::make_index_sequence<n>{});
            }
        } catch (py::error_already_set&) {
            throw;
        } catch (...) {
            raise_caught_exception();
        }
    };
    py::options options;
    options.disable_function_signatures();
    if (method)
        return py::cpp_function(std::move(call), py::name(name.c_str()), py::is_method(scope),
                                py::doc(docstring.c_str()));
    return py::cpp_function(std::move(call), py::name(name.c_str()), py::scope(scope),
                            py::doc(docstring.c_str()));
}

}  // namespace detail

// Binds `f` as module function `name` with the parameters `extra` (py::arg / py::arg_v, optionally a
// py::doc and qx::serialised).
template <typename F, typename... Extra>
py::object def(py::module_& m, const char* name, F&& f, const Extra&... extra) {
    Signature sig{name, name, {}};
    (detail::add_param(sig, extra), ...);
    const char* doc = nullptr;
    ((doc = doc ? doc : detail::doc_of(extra)), ...);
    py::cpp_function fn =
        detail::make<detail::is_serialised<Extra...>>(std::move(sig), std::forward<F>(f), doc, m, false);
    m.add_object(name, fn, true);
    return std::move(fn);
}

// Binds `f` as method `name` of the Python class `cls` (a plain class, not a pybind11 one). The first
// parameter is the instance ("self"). For __init__ use qx::def_init (frame/pyclass.h).
template <typename F, typename... Extra>
py::object def_method(py::handle cls, const char* name, F&& f, const Extra&... extra) {
    std::string qual = py::cast<std::string>(cls.attr("__qualname__")) + "." + name;
    Signature sig{name, qual, {}, true};
    (detail::add_param(sig, extra), ...);
    const char* doc = nullptr;
    ((doc = doc ? doc : detail::doc_of(extra)), ...);
    py::cpp_function fn =
        detail::make<detail::is_serialised<Extra...>>(std::move(sig), std::forward<F>(f), doc, cls, true);
    py::setattr(cls, name, fn);
    return std::move(fn);
}

}  // namespace qx
