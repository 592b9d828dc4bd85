// __init__ of a plain Python class (one made by calling a metaclass) written in C++.
//
// pybind11 takes any function named __init__ for a constructor of one of its own classes and fails on a
// plain class, so the method is a C API function: a trampoline that hands its arguments to a pybind11
// function of another name, which binds them like qx::def (CPython's TypeError texts) and calls `f`.
//
//   qx::def_init(cls, config_init, py::arg("self"), py::arg("filename") = py::none());
#pragma once

#include "common/bind.h"

#include <string>

namespace qx {

namespace detail {

// Installs `impl` (called with the instance and the call's arguments) as cls.__init__, a method with
// the docstring `doc` (whose first line is the text signature).
void set_init(py::handle cls, py::cpp_function impl, std::string doc);

}  // namespace detail

// Binds `f` as method __init__ of the plain class `cls`; the first parameter is the instance. The
// result of `f` is dropped: __init__ returns None.
template <typename F, typename... Extra>
void def_init(py::handle cls, F&& f, const Extra&... extra) {
    std::string qual = py::cast<std::string>(cls.attr("__qualname__")) + ".__init__";
    Signature sig{"__init__", qual, {}};
    (detail::add_param(sig, extra), ...);
    const char* doc = nullptr;
    ((doc = doc ? doc : detail::doc_of(extra)), ...);
    std::string docstring = sig.docstring(doc);
    constexpr std::size_t n = std::tuple_size_v<typename detail::fn_traits<std::decay_t<F>>::args>;
    if (sig.params.size() != n)
        throw std::logic_error("binding of " + qual + ": parameter table does not match the function");
    auto call = [sig = std::move(sig), f = std::forward<F>(f)](py::args args, py::kwargs kwargs) mutable {
        try {
            std::vector<py::object> bound = sig.bind(args, kwargs);
            detail::invoke(f, bound, std::make_index_sequence<n>{});
        } catch (py::error_already_set&) {
            throw;
        } catch (...) {
            raise_caught_exception();
        }
    };
    detail::set_init(cls, py::cpp_function(std::move(call), py::name("__init_impl__")), std::move(docstring));
}

}  // namespace qx
