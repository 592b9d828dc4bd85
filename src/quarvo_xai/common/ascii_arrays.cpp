/*
 * Converts one-dimensional numpy text ('U') arrays to bytes ('S') arrays and back when every
 * character is ASCII, and returns None otherwise so that the caller can fall back to numpy's cast.
 * Text items store four bytes per character, and bytes items store one. Strides are honoured, so
 * non-contiguous views are read correctly.
 */
#include "common/ascii_arrays.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace qx {

py::object ascii_text_to_bytes(const py::array& a) {
    py::dtype dt = a.dtype();
    // Code points are read in native order, so a byte-swapped array would be misread.
    if (dt.kind() != 'U' || a.ndim() != 1 || !py::bool_(dt.attr("isnative"))) return py::none();
    // Each character takes 4 bytes, so an itemsize of 12 gives "S3".
    const std::size_t chars = static_cast<std::size_t>(dt.itemsize()) / 4;
    if (chars == 0) return py::none();
    const py::ssize_t n = a.shape(0), stride = a.strides(0);
    const auto* base = static_cast<const unsigned char*>(a.data());
    // The whole array is checked before the output is allocated, so a non-ASCII item costs no
    // copy.
    for (py::ssize_t i = 0; i < n; ++i) {
        const auto* item = base + i * stride;
        for (std::size_t k = 0; k < chars; ++k) {
            std::uint32_t c;
            std::memcpy(&c, item + 4 * k, 4);
            if (c >= 0x80) return py::none();
        }
    }
    py::array out(py::dtype("S" + std::to_string(chars)), std::vector<py::ssize_t>{n});
    auto* o = static_cast<unsigned char*>(out.mutable_data());
    for (py::ssize_t i = 0; i < n; ++i) {
        const auto* item = base + i * stride;
        for (std::size_t k = 0; k < chars; ++k) {
            std::uint32_t c;
            std::memcpy(&c, item + 4 * k, 4);
            // A code point below 0x80 fits in one byte. Trailing zero code points become the NUL
            // padding of 'S'.
            o[static_cast<std::size_t>(i) * chars + k] = static_cast<unsigned char>(c);
        }
    }
    return std::move(out);
}

py::object ascii_bytes_to_text(const py::array& a, std::size_t width) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return py::none();  // "<U" items are little-endian
#endif
    if (a.dtype().kind() != 'S' || a.ndim() != 1 || width == 0) return py::none();
    const std::size_t size = static_cast<std::size_t>(a.itemsize());
    const py::ssize_t n = a.shape(0), stride = a.strides(0);
    const auto* base = static_cast<const unsigned char*>(a.data());
    py::array out(py::dtype("<U" + std::to_string(width)), std::vector<py::ssize_t>{n});
    auto* o = static_cast<std::uint32_t*>(out.mutable_data());
    // Zeroing leaves unused characters as NUL, which 'U' reads as padding.
    std::memset(o, 0, static_cast<std::size_t>(n) * width * 4);
    for (py::ssize_t i = 0; i < n; ++i) {
        const auto* item = base + i * stride;
        std::size_t len = size;
        while (len > 0 && item[len - 1] == 0) --len;
        // An item longer than width returns None rather than being truncated. For example, width 2
        // with b"abc" returns None.
        if (len > width) return py::none();
        for (std::size_t k = 0; k < len; ++k) {
            if (item[k] >= 0x80) return py::none();
            o[static_cast<std::size_t>(i) * width + k] = item[k];
        }
    }
    return std::move(out);
}

}  // namespace qx
