/*
 * Helpers over ustr, a string of 32-bit code points, that reproduce Python str behaviour for the
 * rule-text code. They cover conversion to and from Python str, find and rfind giving -1 when
 * absent, slicing with Python's negative-index rules, replace with an optional count, white space
 * as Python's isspace defines it, splitting, and float parsing and formatting done through Python
 * itself. Failures raise Python exceptions that carry Python's own messages.
 */
#include "insights/sdi_ustr.h"

#include "common/numeric.h"
#include "insights/sdi.h"

#include <Python.h>

#include <algorithm>

namespace qx::sdi {

// The code points are copied out of a temporary UCS4 buffer and the buffer is freed. The length
// comes from the str itself, so embedded NUL characters are kept.
ustr to_ustr(py::handle s, const char* what) {
    if (!PyUnicode_Check(s.ptr()))
        throw py::type_error(std::string(what) + " must be str, not " + Py_TYPE(s.ptr())->tp_name);
    Py_UCS4* data = PyUnicode_AsUCS4Copy(s.ptr());
    if (!data) throw py::error_already_set();
    ustr out(reinterpret_cast<const char32_t*>(data), static_cast<std::size_t>(PyUnicode_GetLength(s.ptr())));
    PyMem_Free(data);
    return out;
}

py::str to_py(const ustr& s) {
    PyObject* o = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, s.data(), static_cast<Py_ssize_t>(s.size()));
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(o);
}

// Each byte is widened to one code point, so only ASCII input gives the same text.
ustr U(const char* ascii) {
    ustr out;
    for (const char* p = ascii; *p; ++p) out.push_back(static_cast<char32_t>(static_cast<unsigned char>(*p)));
    return out;
}

bool contains(const ustr& s, const ustr& sub) { return s.find(sub) != ustr::npos; }

bool ends_with(const ustr& s, const ustr& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::int64_t find(const ustr& s, const ustr& sub) {
    auto p = s.find(sub);
    return p == ustr::npos ? -1 : static_cast<std::int64_t>(p);
}

std::int64_t rfind(const ustr& s, const ustr& sub) {
    auto p = s.rfind(sub);
    return p == ustr::npos ? -1 : static_cast<std::int64_t>(p);
}

namespace {

// Applies Python's slice-index rule: a negative index counts from the end, then the result is
// clamped to [0, n]. For n = 5, -1 gives 4, -9 gives 0 and 7 gives 5.
std::int64_t clip(std::int64_t i, std::int64_t n) {
    if (i < 0) i += n;
    return std::min(std::max<std::int64_t>(i, 0), n);
}

bool is_space(char32_t c) { return Py_UNICODE_ISSPACE(static_cast<Py_UCS4>(c)); }

}  // namespace

// Returns empty when the clipped stop is not past the clipped start, e.g. slice("abc", 2, 1) is
// "".
ustr slice(const ustr& s, std::int64_t start, std::int64_t stop) {
    const auto n = static_cast<std::int64_t>(s.size());
    const std::int64_t a = clip(start, n), b = clip(stop, n);
    return b > a ? s.substr(static_cast<std::size_t>(a), static_cast<std::size_t>(b - a)) : ustr();
}

ustr slice_from(const ustr& s, std::int64_t start) {
    return slice(s, start, static_cast<std::int64_t>(s.size()));
}

// A negative count replaces every match. For example, replace("a_b_c", "_", "", 1) gives "ab_c".
ustr replace(const ustr& s, const ustr& old, const ustr& repl, std::int64_t count) {
    ustr out;
    if (old.empty()) {
        // Python inserts the replacement before every character and at the end
        std::int64_t done = 0;
        for (char32_t c : s) {
            if (count < 0 || done < count) {
                out += repl;
                ++done;
            }
            out.push_back(c);
        }
        if (count < 0 || done < count) out += repl;
        return out;
    }
    std::size_t pos = 0;
    std::int64_t done = 0;
    while (count < 0 || done < count) {
        std::size_t hit = s.find(old, pos);
        if (hit == ustr::npos) break;
        out.append(s, pos, hit - pos);
        out += repl;
        pos = hit + old.size();
        ++done;
    }
    out.append(s, pos, ustr::npos);
    return out;
}

ustr strip(const ustr& s) {
    std::size_t a = 0, b = s.size();
    while (a < b && is_space(s[a])) ++a;
    while (b > a && is_space(s[b - 1])) --b;
    return s.substr(a, b - a);
}

// Works like str.split with an explicit separator, so empty pieces are kept: "a,,b" gives ["a",
// "", "b"], and an empty input gives [""].
std::vector<ustr> split(const ustr& s, const ustr& sep) {
    if (sep.empty()) throw py::value_error("empty separator");
    std::vector<ustr> out;
    std::size_t pos = 0;
    for (;;) {
        std::size_t hit = s.find(sep, pos);
        if (hit == ustr::npos) break;
        out.push_back(s.substr(pos, hit - pos));
        pos = hit + sep.size();
    }
    out.push_back(s.substr(pos));
    return out;
}

// Splits at the last occurrence of the separator, like str.rsplit(sep, 1) unpacked into two names.
std::pair<ustr, ustr> rsplit_pair(const ustr& s, const ustr& sep) {
    std::size_t hit = s.rfind(sep);
    if (hit == ustr::npos) throw py::value_error("not enough values to unpack (expected 2, got 1)");
    return {s.substr(0, hit), s.substr(hit + sep.size())};
}

// Each run of white space becomes one space, and leading and trailing runs are not removed.
ustr collapse_whitespace(const ustr& s) {
    ustr out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        if (is_space(s[i])) {
            out.push_back(U' ');
            while (i < s.size() && is_space(s[i])) ++i;
        } else {
            out.push_back(s[i++]);
        }
    }
    return out;
}

ustr join(const std::vector<ustr>& parts, const ustr& sep) {
    ustr out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

// Parses with Python's float() rules, which accept surrounding white space and "inf"/"nan";
// anything else raises ValueError.
double to_float(const ustr& s) {
    PyObject* f = PyFloat_FromString(to_py(s).ptr());
    if (!f) throw py::error_already_set();
    double v = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    return v;
}

// Rounds to two places with py_round, then renders the result with float_repr.
ustr number_text(double x) { return U(float_repr(py_round(x, 2)).c_str()); }

// Uses format(value), so any configured type yields text, unlike to_ustr, which accepts only str.
ustr conf_text(const char* name) {
    py::object v = conf(name);
    PyObject* s = PyObject_Format(v.ptr(), nullptr);
    if (!s) throw py::error_already_set();
    return to_ustr(py::reinterpret_steal<py::object>(s));
}

}  // namespace qx::sdi
