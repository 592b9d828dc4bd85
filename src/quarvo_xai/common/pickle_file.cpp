#include "common/pickle_file.h"

#include "common/cause_text.h"
#include "common/errors.h"
#include "common/pyops.h"

#include <algorithm>
#include <string>
#include <string_view>

namespace qx {

using namespace pybind11::literals;

py::object open_path(py::handle path, const char* mode) {
    py::object fspath = py::module_::import("os").attr("fspath")(path);
    return py::module_::import("builtins").attr("open")(fspath, mode);
}

Closing::~Closing() {
    if (!file_) return;
    py::error_scope keep_error;
    PyObject* r = PyObject_CallMethod(file_.ptr(), method_, nullptr);
    if (r) Py_DECREF(r);
    else PyErr_Clear();
}

void Closing::close() {
    if (!file_) return;
    py::object file = std::move(file_);
    file.attr(method_)();
}

namespace {

// How many bytes of a file (or of its decompressed data) show what it is.
constexpr size_t PICKLE_FILE_HEAD = 512;
// How many characters of a text file's first line a cause quotes.
constexpr size_t PICKLE_FILE_QUOTED_LINE = 40;

std::string bytes_text(py::handle bytes) { return py::cast<std::string>(py::reinterpret_borrow<py::bytes>(bytes)); }

// The first `n` bytes of the binary file `file`, read from its start.
std::string head_of(py::handle file, size_t n) {
    file.attr("seek")(0);
    return bytes_text(file.attr("read")(n));
}

// Whether `head` begins a pickle stream of protocol 2 or later (PROTO), as pickle.dump and joblib.dump write them.
bool begins_pickle(std::string_view head) {
    return head.size() >= 2 && head[0] == '\x80' && head[1] >= 2 && head[1] <= 5;
}

// A compression that joblib.dump(obj, path, compress=...) writes, by the magic bytes its data begins with.
struct JoblibCompression {
    const char* name;
    std::string_view magic;
};
const JoblibCompression JOBLIB_ZLIB = {"zlib", {"x", 1}};
const JoblibCompression JOBLIB_COMPRESSIONS[] = {
    {"gzip", {"\x1f\x8b", 2}},
    {"bz2", {"BZh", 3}},
    {"xz", {"\xfd" "7zXZ\x00", 6}},
    {"lzma", {"]\x00\x00", 3}},  // the .lzma ("alone") header: its properties byte 0x5d, then the dictionary size
    {"lz4", {"\x04\x22\x4d\x18", 4}},  // an LZ4 frame
};

// The compression whose magic bytes begin `head`; nullptr for none.
const JoblibCompression* compression_of(std::string_view head) {
    // a zlib stream: 0x78 (deflate, 32 KiB window), then a flag byte without a preset dictionary that makes the two
    // bytes a multiple of 31 ("x^", "x\x01", "x\x9c", "x\xda")
    if (head.size() >= 2 && head[0] == 'x') {
        const unsigned flags = static_cast<unsigned char>(head[1]);
        if (!(flags & 0x20) && (0x7800 + flags) % 31 == 0) return &JOBLIB_ZLIB;
    }
    for (const JoblibCompression& c : JOBLIB_COMPRESSIONS) {
        if (head.substr(0, c.magic.size()) != c.magic) continue;
        if (c.name == std::string_view("bz2") && (head.size() < 4 || head[3] < '1' || head[3] > '9')) continue;
        return &c;
    }
    return nullptr;
}

// The first PICKLE_FILE_HEAD bytes of the decompressed data of `file`, compressed with `c`; an error of the
// decompressor (or of its import) reaches the caller.
std::string decompressed_head(const JoblibCompression& c, py::handle file) {
    file.attr("seek")(0);
    const std::string_view name = c.name;
    if (name == "zlib") {
        py::object inflate = py::module_::import("zlib").attr("decompressobj")();
        return bytes_text(inflate.attr("decompress")(file.attr("read")(1 << 16), PICKLE_FILE_HEAD));
    }
    py::object reader;
    if (name == "gzip") reader = py::module_::import("gzip").attr("GzipFile")("fileobj"_a = file, "mode"_a = "rb");
    else if (name == "bz2") reader = py::module_::import("bz2").attr("BZ2File")(file);
    else if (name == "lz4") reader = py::module_::import("lz4.frame").attr("LZ4FrameFile")(file);
    else reader = py::module_::import("lzma").attr("LZMAFile")(file);  // xz and lzma alike
    Closing closing(reader);  // the reader leaves `file` open
    return bytes_text(reader.attr("read")(PICKLE_FILE_HEAD));
}

// The text of `error` as a cause quotes it: "OSError: Not a gzipped file (b'..')".
std::string error_text(const py::error_already_set& error) {
    const std::string type = py::cast<std::string>(error.type().attr("__name__"));
    const std::string text = py::cast<std::string>(py::str(error.value()));
    return text.empty() ? type : type + ": " + text;
}

// Whether the binary file `file` ends with `last`.
bool file_ends_with(py::handle file, std::string_view last) {
    const size_t size = py::cast<size_t>(file.attr("seek")(0, 2));
    if (size < last.size()) return false;
    file.attr("seek")(size - last.size());
    return bytes_text(file.attr("read")(last.size())) == last;
}

// What `head` shows where it is UTF-8 text (a byte order mark dropped, the last character possibly cut) without
// control characters other than line breaks and tabs: its first line, quoted; an empty text where it is not.
// `whole`: `head` holds every byte of the data.
std::string text_shown(std::string_view head, bool whole) {
    if (head.substr(0, 3) == "\xEF\xBB\xBF") head.remove_prefix(3);
    py::object decoder = py::module_::import("codecs").attr("getincrementaldecoder")("utf-8")("strict");
    py::str text;
    try {
        text = decoder.attr("decode")(py::bytes(head.data(), head.size()), py::bool_(whole));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_UnicodeDecodeError)) throw;
        return {};
    }
    const Py_ssize_t n = PyUnicode_GetLength(text.ptr());
    Py_ssize_t line_end = -1;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = PyUnicode_ReadChar(text.ptr(), i);
        if (c == '\n' || c == '\r') {
            if (line_end < 0) line_end = i;
            continue;
        }
        if (c == '\t' || c == '\f' || c == '\v') continue;
        if (c < 0x20 || (c >= 0x7f && c < 0xa0)) return {};
    }
    const bool complete = line_end >= 0 || whole;
    const Py_ssize_t length = line_end >= 0 ? line_end : n;
    const auto quoted_length = static_cast<Py_ssize_t>(PICKLE_FILE_QUOTED_LINE);
    if (complete && length <= quoted_length)
        return "text whose first line is " + quoted(text[py::slice(0, length, 1)]);
    return "text whose first line begins " + quoted(text[py::slice(0, std::min(length, quoted_length), 1)]);
}

// A kind of file told by the bytes it begins with.
struct KnownFileKind {
    std::string_view magic;
    const char* what;
};
const KnownFileKind KNOWN_FILE_KINDS[] = {
    {{"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1", 8}, "a compound document, as an .xls workbook is"},
    {{"\x89HDF\r\n\x1a\n", 8}, "an HDF5 file"},
    {{"\x93NUMPY", 6}, "a numpy array file (.npy)"},
};

// The zip archive that `head` begins: with `file` (the archive itself; None for decompressed data), what its
// members show.
std::string zip_shown(std::string_view head, py::handle file) {
    const std::string begins = " (it begins with " + quoted(py::bytes(std::string(head.substr(0, 4)))) + ")";
    if (file.is_none()) return "a zip archive" + begins;
    py::list names;
    try {
        file.attr("seek")(0);
        py::object archive = py::module_::import("zipfile").attr("ZipFile")(file);
        Closing closing(archive);  // an archive opened on a file object leaves it open
        names = archive.attr("namelist")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return "a zip archive" + begins + " that zipfile cannot read: " + error_text(e);
    }
    if (contains(names, py::str("xl/workbook.xml"))) return "an .xlsx workbook (a zip archive)";
    if (py::len(names) == 0) return "an empty zip archive";
    return "a zip archive holding " + listed(names, 3);
}

// What the bytes `head` (the first PICKLE_FILE_HEAD bytes of a file or of its decompressed data) show the data is,
// after "it is": empty, text, a zip archive, ... With `file` (the file itself; None for decompressed data), the
// file's members and end are looked at too.
std::string kind_shown(std::string_view head, py::handle file) {
    const bool whole = head.size() < PICKLE_FILE_HEAD;
    if (head.empty()) return "empty (no bytes)";
    // a zip archive's local file header, the end record of an empty archive, or a spanned archive's marker
    for (const std::string_view zip : {std::string_view("PK\x03\x04", 4), std::string_view("PK\x05\x06", 4),
                                       std::string_view("PK\x07\x08", 4)})
        if (head.substr(0, 4) == zip) return zip_shown(head, file);
    for (const KnownFileKind& kind : KNOWN_FILE_KINDS)
        if (head.substr(0, kind.magic.size()) == kind.magic) return kind.what;
    // a text file can begin with "PAR1" too, a column named so
    if (head.substr(0, 4) == "PAR1" && !file.is_none() && file_ends_with(file, "PAR1")) return "a parquet file";
    if (const JoblibCompression* c = compression_of(head)) {
        if (file.is_none()) return std::string(c->name) + "-compressed data";
        try {
            const std::string inner = decompressed_head(*c, file);
            if (inner.empty()) return std::string(c->name) + "-compressed data holding no bytes";
            return std::string(c->name) + "-compressed data holding " + kind_shown(inner, py::none());
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            // the magic bytes alone, such as "x^" at the start of a text, make no compressed data
            const std::string text = text_shown(head, whole);
            if (!text.empty()) return text;
            return std::string("data that begins as ") + c->name + "-compressed data does (" +
                   quoted(py::bytes(std::string(c->magic))) + ") but does not decompress: " + error_text(e);
        }
    }
    const std::string text = text_shown(head, whole);
    if (!text.empty()) return text;
    return "binary data beginning " + quoted(py::bytes(std::string(head.substr(0, 16))));
}

// Whether the binary file `file` names joblib's array wrappers (joblib.numpy_pickle.NumpyArrayWrapper), as a stream
// that joblib.dump wrote without compression does wherever the object holds a numpy array.
bool names_joblib_wrapper(py::handle file) {
    const std::string name = "joblib.numpy_pickle";
    file.attr("seek")(0);
    std::string carried;
    for (;;) {
        const std::string chunk = bytes_text(file.attr("read")(1 << 20));
        if (chunk.empty()) return false;
        const std::string seen = carried + chunk;
        if (seen.find(name) != std::string::npos) return true;
        carried = seen.substr(seen.size() - std::min(seen.size(), name.size() - 1));
    }
}

// Raises the error that the file at `path` is read neither by pickle nor by joblib: what its bytes show (`shown`) and
// how to save an object so that it is read. Chained from `cause`, the error of its reading.
[[noreturn]] void raise_unreadable(py::handle path, const std::string& shown, const py::error_already_set& cause) {
    const std::string message =
        "The file " + quoted(py::module_::import("os").attr("fspath")(path)) +
        " is read neither by pickle.load nor by joblib.load: it is " + shown +
        ". Save the fitted model (or scaler) with pickle.dump(model, f) into a file f opened \"wb\", or with "
        "joblib.dump(model, path)";
    raise_from(py::module_::import("pickle").attr("UnpicklingError").ptr(), message, cause);
}

// The object in `file` (opened from `path`), on which pickle.load failed with `error`: joblib.load's, where its bytes
// are a file that joblib wrote (compressed, or a pickle stream with numpy arrays stored inside it). Otherwise an
// error: that of pickle.load (or, where it names joblib's wrappers, of joblib.load) for a pickle stream, and of
// joblib.load for compressed data that holds one; for a file that is neither, UnpicklingError saying what it is.
py::object load_otherwise(py::handle path, py::handle file, const py::error_already_set& error) {
    if (!truth(file.attr("seekable")())) throw error;
    const std::string head = head_of(file, PICKLE_FILE_HEAD);
    const JoblibCompression* compression = compression_of(head);
    bool pickled = begins_pickle(head);
    if (compression) {
        try {
            pickled = begins_pickle(decompressed_head(*compression, file));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            compression = nullptr;  // its magic bytes alone make no compressed data
        }
    }
    if (!compression && !pickled) raise_unreadable(path, kind_shown(head, file), error);
    try {
        file.attr("seek")(0);
        return py::module_::import("joblib").attr("load")(file, "mmap_mode"_a = py::none());
    } catch (py::error_already_set& joblib_error) {
        if (!joblib_error.matches(PyExc_Exception)) throw;
        if (compression && pickled) throw;
        if (compression) raise_unreadable(path, kind_shown(head, file), joblib_error);
        throw names_joblib_wrapper(file) ? joblib_error : error;
    }
}

}  // namespace

py::object load_pickle(py::handle path) {
    py::object file = open_path(path, "rb");
    Closing closing(file);
    py::object loaded;
    try {
        loaded = py::module_::import("pickle").attr("load")(file);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
        return load_otherwise(path, file, error);
    }
    // joblib (before 1.5) pickles an object array inside its stream as a whole pickle of its own, which pickle.load
    // reads as the file's object, leaving the rest of the stream unread
    if (!truth(file.attr("seekable")())) return loaded;
    const size_t read = py::cast<size_t>(file.attr("tell")());
    if (read == py::cast<size_t>(file.attr("seek")(0, 2)) || !names_joblib_wrapper(file)) return loaded;
    file.attr("seek")(0);
    return py::module_::import("joblib").attr("load")(file, "mmap_mode"_a = py::none());
}

void dump_pickle(py::handle pickle, py::handle obj, py::handle path) {
    py::object file = open_path(path, "wb");
    Closing closing(file);
    pickle.attr("dump")(obj, file);
    closing.close();
}

}  // namespace qx
