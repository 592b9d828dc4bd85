// Class labels as bytes and back. The explanation steps compare a model's labels as numpy bytes, so every
// label is turned into bytes here, in one way: a label's bytes are the UTF-8 encoding of its text. For an
// ASCII label those are the bytes numpy's own cast (astype(np.bytes_)) gives; numpy's cast stops at the
// first character beyond ASCII (UnicodeEncodeError), UTF-8 encodes every text. UTF-8 keeps distinct texts
// distinct, and a text's trailing NUL characters become trailing NUL bytes, which numpy's fixed-width
// bytes drop just as its fixed-width text drops the characters.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace qx {

namespace py = pybind11;

// One label as numpy's bytes scalar: a numpy bytes scalar stays as it is, plain bytes become the scalar,
// anything else is the UTF-8 encoding of str(label) (so the integer 1 gives b"1", the float 1.0 b"1.0").
// A text that UTF-8 cannot encode (a lone surrogate) raises UnicodeEncodeError.
py::object label_bytes(py::handle label);

// An array of labels as a numpy bytes array of the same shape, each item as label_bytes gives it.
// - A bytes array is returned as it is.
// - A one-dimensional text array in native byte order is converted natively: all ASCII, as many bytes per
//   item as the text dtype has characters (numpy's cast); otherwise each item's UTF-8 encoding.
// - Any other array gets numpy's astype(np.bytes_) (numbers by their text, as numpy writes them); where
//   that cast meets a text beyond ASCII, the items are encoded one by one with label_bytes.
// - Anything that is not an array gets its own astype(np.bytes_).
// Items encoded as UTF-8 are as wide as the longest encoding (at least one byte), not as the text's
// character count: one character can take up to four bytes.
py::object label_bytes_array(py::handle labels);

// One label's bytes (numpy's bytes scalar or plain bytes) decoded as UTF-8 into a str; UnicodeDecodeError
// on bytes that are not UTF-8.
py::object label_text(py::handle label);

// A one-dimensional bytes array decoded as UTF-8 into a text array of the same length, as wide as its
// longest text (at least one character); ASCII items are copied natively. None when an item is not
// valid UTF-8, or for any other array.
py::object label_text_array(py::handle labels);

}  // namespace qx
