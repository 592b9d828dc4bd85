/*
 * Turns each ConstValue into a new Python object of its kind, and binds a table of them onto a
 * module under their names, so that a module body can declare its constants as data.
 */
#include "frame/constants.h"

namespace qx {

namespace {

// Built from the pointer and size, so a view needs no terminating NUL and a NUL inside the text is
// kept.
py::str text_of(std::string_view s) { return py::str(s.data(), s.size()); }

}  // namespace

py::object to_python(const ConstValue& value) {
    using Kind = ConstValue::Kind;
    switch (value.kind) {
        case Kind::Bool:
            return py::bool_(value.integer != 0);
        case Kind::Int:
            return py::int_(value.integer);
        case Kind::Float:
            return py::float_(value.real);
        case Kind::Str:
            return text_of(value.text);
        case Kind::List: {
            py::list out;
            for (std::string_view item : value.items) out.append(text_of(item));
            return std::move(out);
        }
        case Kind::Set: {
            py::set out;
            for (std::string_view item : value.items) out.add(text_of(item));
            return std::move(out);
        }
        case Kind::Dict: {
            py::dict out;
            // Items are read as key, value pairs; with an odd count the last key has no value and
            // is skipped, so 5 items give 2 entries.
            for (std::size_t i = 0; i + 1 < value.items.size(); i += 2)
                out[text_of(value.items[i])] = text_of(value.items[i + 1]);
            return std::move(out);
        }
    }
    throw std::logic_error("unknown constant kind");
}

void bind_constants(py::module_& m, const std::vector<Constant>& table) {
    for (const Constant& c : table) m.attr(c.name) = to_python(c.value);
}

}  // namespace qx
