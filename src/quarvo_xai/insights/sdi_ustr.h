// Text helpers of the insight rule units: Python's str operations on code-point strings, so that offsets,
// slices and white space are exactly those of the interpreter's str (every character one position, the
// interpreter's notion of white space).
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qx::sdi {

namespace py = pybind11;

using ustr = std::u32string;

// The code points of a str; TypeError naming `what` for anything else.
ustr to_ustr(py::handle s, const char* what = "argument");
// A str from code points.
py::str to_py(const ustr& s);
// A literal (ASCII) as code points.
ustr U(const char* ascii);

bool contains(const ustr& s, const ustr& sub);
bool ends_with(const ustr& s, const ustr& suffix);
// str.find / str.rfind: the position of the first / last occurrence, -1 when there is none.
std::int64_t find(const ustr& s, const ustr& sub);
std::int64_t rfind(const ustr& s, const ustr& sub);
// s[start:stop] with Python's slice rules (negative positions count from the end, clipped to the ends).
ustr slice(const ustr& s, std::int64_t start, std::int64_t stop);
ustr slice_from(const ustr& s, std::int64_t start);
// str.replace(old, new[, count]); count < 0 replaces every occurrence.
ustr replace(const ustr& s, const ustr& old, const ustr& repl, std::int64_t count = -1);
// str.strip() (the interpreter's white space).
ustr strip(const ustr& s);
// str.split(sep) with a non-empty separator; ValueError "empty separator" for an empty one.
std::vector<ustr> split(const ustr& s, const ustr& sep);
// `a, b = s.rsplit(sep, 1)`: ValueError with the unpacking text when sep does not occur.
std::pair<ustr, ustr> rsplit_pair(const ustr& s, const ustr& sep);
// re.sub(r"\s+", " ", s)
ustr collapse_whitespace(const ustr& s);
ustr join(const std::vector<ustr>& parts, const ustr& sep);

// float(s) of the interpreter, with its ValueError text.
double to_float(const ustr& s);
// str(round(x, 2)) of a Python float.
ustr number_text(double x);

// The text of a configuration value as str.format writes it (str() of the value).
ustr conf_text(const char* name);

// The text form in which insights write a value: a tuple as "(" + its items joined by ", " + ")", a list
// the same between "[" and "]", a number in its shortest decimal form (numpy numbers too), a bool as
// True / False, an array as the list of its items, a text between single quotes when `quoted` (inside a
// tuple or list) and unchanged otherwise, anything else as str() gives it.
ustr item_text(py::handle x, bool quoted);
// item_text(x, true): the tuple text of a tuple or list.
inline ustr tuple_text(py::handle x) { return item_text(x, true); }

}  // namespace qx::sdi
