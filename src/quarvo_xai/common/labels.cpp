#include "common/labels.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/pyops.h"

namespace qx {

namespace {


// The content of a bytes object (numpy's bytes scalar is one).
std::string bytes_content(py::handle b) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(b.ptr(), &data, &size) != 0) throw py::error_already_set();
    return std::string(data, static_cast<std::size_t>(size));
}

// A bytes array of `shape` holding `items` in C order, as wide as the longest item (at least one byte, as
// numpy makes an array of empty bytes).
py::array bytes_array_of(const std::vector<std::string>& items, std::vector<py::ssize_t> shape) {
    std::size_t width = 1;
    for (const std::string& s : items) width = std::max(width, s.size());
    py::array out(py::dtype("S" + std::to_string(width)), shape);
    auto* o = static_cast<char*>(out.mutable_data());
    std::memset(o, 0, items.size() * width);
    for (std::size_t i = 0; i < items.size(); ++i)
        if (!items[i].empty()) std::memcpy(o + i * width, items[i].data(), items[i].size());
    return out;
}

// Appends the UTF-8 encoding of the Unicode scalar value c.
void append_utf8(std::string& out, std::uint32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// A code point that UTF-8 encodes: not a surrogate, at most U+10FFFF.
bool scalar_value(std::uint32_t c) { return c < 0xD800 || (c > 0xDFFF && c <= 0x10FFFF); }

// A one-dimensional text array in native byte order whose items are `chars` (>= 1) characters wide, as
// bytes. All ASCII: numpy's cast, filled natively (numpy's own string casts go element by element
// through its generic casting machinery, slow on the label arrays converted at every step of the
// explanation search). Otherwise each item's UTF-8 encoding, natively; an item holding a surrogate goes
// through the interpreter, which raises its own error. (A value beyond U+10FFFF, which only a raw view can
// put in a text array, passes through the interpreter unchecked, as numpy's own tolist() takes it.)
py::array text_to_bytes(const py::array& a, std::size_t chars) {
    const py::ssize_t n = a.shape(0), stride = a.strides(0);
    const auto* base = static_cast<const unsigned char*>(a.data());
    auto char_at = [&](py::ssize_t i, std::size_t k) {
        std::uint32_t c;
        std::memcpy(&c, base + i * stride + 4 * k, 4);
        return c;
    };
    bool ascii = true;
    for (py::ssize_t i = 0; i < n && ascii; ++i)
        for (std::size_t k = 0; k < chars && ascii; ++k) ascii = char_at(i, k) < 0x80;
    if (ascii) {
        py::array out(py::dtype("S" + std::to_string(chars)), std::vector<py::ssize_t>{n});
        auto* o = static_cast<unsigned char*>(out.mutable_data());
        for (py::ssize_t i = 0; i < n; ++i)
            for (std::size_t k = 0; k < chars; ++k)
                o[static_cast<std::size_t>(i) * chars + k] = static_cast<unsigned char>(char_at(i, k));
        return out;
    }
    std::vector<std::string> items(static_cast<std::size_t>(n));
    std::vector<Py_UCS4> text;
    for (py::ssize_t i = 0; i < n; ++i) {
        std::size_t len = chars;
        while (len > 0 && char_at(i, len - 1) == 0) --len;  // numpy's text ends at its trailing NULs
        std::string& s = items[static_cast<std::size_t>(i)];
        bool encodable = true;
        for (std::size_t k = 0; k < len && encodable; ++k) encodable = scalar_value(char_at(i, k));
        if (encodable) {
            for (std::size_t k = 0; k < len; ++k) append_utf8(s, char_at(i, k));
            continue;
        }
        text.resize(len);
        for (std::size_t k = 0; k < len; ++k) text[k] = char_at(i, k);
        py::object item = steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, text.data(),
                                                          static_cast<Py_ssize_t>(len)));
        s = bytes_content(steal(PyUnicode_AsUTF8String(item.ptr())));
    }
    return bytes_array_of(items, {n});
}

}  // namespace

py::object label_bytes(py::handle label) {
    py::object bytes_ = numpy().attr("bytes_");
    if (py::isinstance(label, bytes_)) return py::reinterpret_borrow<py::object>(label);
    if (PyBytes_Check(label.ptr())) return bytes_(label);
    py::object text = steal(PyObject_Str(label.ptr()));
    return bytes_(steal(PyUnicode_AsUTF8String(text.ptr())));
}

py::object label_bytes_array(py::handle labels) {
    py::object bytes_ = numpy().attr("bytes_");
    if (!py::isinstance<py::array>(labels)) return labels.attr("astype")(bytes_);
    auto a = py::reinterpret_borrow<py::array>(labels);
    py::dtype dt = a.dtype();
    if (dt.kind() == 'S') return std::move(a);
    const std::size_t chars = static_cast<std::size_t>(dt.itemsize()) / 4;
    if (dt.kind() == 'U' && a.ndim() == 1 && chars > 0 && py::bool_(dt.attr("isnative")))
        return text_to_bytes(a, chars);
    try {
        return a.attr("astype")(bytes_);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_UnicodeEncodeError)) throw;
    }
    py::list values = a.attr("ravel")().attr("tolist")();
    std::vector<std::string> items;
    items.reserve(py::len(values));
    for (py::handle v : values) items.push_back(bytes_content(label_bytes(v)));
    return bytes_array_of(items, std::vector<py::ssize_t>(a.shape(), a.shape() + a.ndim()));
}

py::object label_text(py::handle label) {
    std::string b = bytes_content(label);
    return steal(PyUnicode_DecodeUTF8(b.data(), static_cast<Py_ssize_t>(b.size()), nullptr));
}

py::object label_text_array(py::handle labels) {
    if (array_kind(labels) != 'S') return py::none();
    auto a = py::reinterpret_borrow<py::array>(labels);
    if (a.ndim() != 1) return py::none();
    const auto size = static_cast<std::size_t>(a.itemsize());
    const py::ssize_t n = a.shape(0), stride = a.strides(0);
    const auto* base = static_cast<const unsigned char*>(a.data());
    std::vector<std::size_t> lengths(static_cast<std::size_t>(n));
    bool ascii = true;
    std::size_t longest = 0;
    for (py::ssize_t i = 0; i < n; ++i) {
        const unsigned char* item = base + i * stride;
        std::size_t len = size;
        while (len > 0 && item[len - 1] == 0) --len;  // numpy's bytes end at their trailing NULs
        for (std::size_t k = 0; k < len && ascii; ++k) ascii = item[k] < 0x80;
        lengths[static_cast<std::size_t>(i)] = len;
        longest = std::max(longest, len);
    }

    // ASCII bytes decode to the same characters, one per byte
    std::size_t width = std::max<std::size_t>(longest, 1);
    std::vector<py::object> texts;
    if (!ascii) {
        texts.resize(static_cast<std::size_t>(n));
        width = 1;
        for (py::ssize_t i = 0; i < n; ++i) {
            PyObject* t = PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(base + i * stride),
                                               static_cast<Py_ssize_t>(lengths[static_cast<std::size_t>(i)]),
                                               nullptr);
            if (!t) {
                if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) throw py::error_already_set();
                PyErr_Clear();
                return py::none();
            }
            texts[static_cast<std::size_t>(i)] = py::reinterpret_steal<py::object>(t);
            width = std::max(width, static_cast<std::size_t>(PyUnicode_GET_LENGTH(t)));
        }
    }
    py::array out(py::dtype("U" + std::to_string(width)), std::vector<py::ssize_t>{n});
    auto* o = static_cast<Py_UCS4*>(out.mutable_data());
    std::memset(o, 0, static_cast<std::size_t>(n) * width * sizeof(Py_UCS4));
    for (py::ssize_t i = 0; i < n; ++i) {
        Py_UCS4* slot = o + static_cast<std::size_t>(i) * width;
        if (ascii) {
            const unsigned char* item = base + i * stride;
            for (std::size_t k = 0; k < lengths[static_cast<std::size_t>(i)]; ++k) slot[k] = item[k];
        } else if (!PyUnicode_AsUCS4(texts[static_cast<std::size_t>(i)].ptr(), slot,
                                     static_cast<Py_ssize_t>(width), 0)) {
            throw py::error_already_set();
        }
    }
    return std::move(out);
}

}  // namespace qx
