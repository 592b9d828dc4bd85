#include "common/pickle_file.h"

#include "common/cause_text.h"
#include "common/errors.h"
#include "common/pyops.h"

#include <algorithm>
#include <memory>
#include <optional>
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
// How many bytes of a file tell a pickle stream and compressed data by their magic bytes.
constexpr size_t MAGIC_BYTES = 8;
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

// Raises pickle.UnpicklingError "The file '<path>' <what>", chained from `cause`, the error of its reading.
[[noreturn]] void raise_about_file(py::handle path, const std::string& what, const py::error_already_set& cause) {
    raise_from(py::module_::import("pickle").attr("UnpicklingError").ptr(),
               "The file " + quoted(py::module_::import("os").attr("fspath")(path)) + " " + what, cause);
}

// Raises the error that the file at `path` is read neither by pickle nor by joblib: what its bytes show (`shown`) and
// how to save an object so that it is read. Chained from `cause`, the error of its reading.
[[noreturn]] void raise_unreadable(py::handle path, const std::string& shown, const py::error_already_set& cause) {
    raise_about_file(path,
                     "is read neither by pickle.load nor by joblib.load: it is " + shown +
                         ". Save the fitted model (or scaler) with pickle.dump(model, f) into a file f opened \"wb\", "
                         "or with joblib.dump(model, path)",
                     cause);
}

// What decompresses of `data`, compressed with `c`, and whether its compressed stream reaches its end-of-stream marker
// (data cut short does not); nothing where the data does not decompress (or the decompressor cannot be imported).
struct Decompressed {
    py::bytes data;
    bool complete = false;
};
std::optional<Decompressed> decompressed_all(const JoblibCompression& c, py::handle data) {
    const std::string_view name = c.name;
    try {
        py::object decompressor;
        if (name == "zlib") decompressor = py::module_::import("zlib").attr("decompressobj")();
        else if (name == "gzip") decompressor = py::module_::import("zlib").attr("decompressobj")(16 + 15);
        else if (name == "bz2") decompressor = py::module_::import("bz2").attr("BZ2Decompressor")();
        else if (name == "lz4") decompressor = py::module_::import("lz4.frame").attr("LZ4FrameDecompressor")();
        else decompressor = py::module_::import("lzma").attr("LZMADecompressor")();  // xz and lzma alike
        py::bytes out = decompressor.attr("decompress")(data);
        return Decompressed{out, truth(decompressor.attr("eof"))};
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return std::nullopt;
    }
}

// How reading a pickle stream again from memory went: read whole, failed after asking for bytes past the stream's end,
// or failed otherwise.
enum class Replay { read, failed_past_end, failed };

// The size a read asks for: -1 for all there is (a negative size, or None).
py::ssize_t size_asked(py::handle size) {
    if (size.is_none()) return -1;
    const Py_ssize_t n = PyNumber_AsSsize_t(size.ptr(), nullptr);  // past the range: its bound
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    return std::max<py::ssize_t>(-1, n);
}

// Reads the object of the pickle stream `stream` again, by joblib.load where `by_joblib`, else by pickle.load, through
// a reader that notes a read asking for bytes past the stream's end.
Replay read_again(py::bytes stream, bool by_joblib) {
    struct Reads {
        py::object stream;
        bool past_end = false;
    };
    auto reads = std::make_shared<Reads>();
    reads->stream = py::module_::import("io").attr("BytesIO")(stream);
    auto read = [reads](py::object size) {
        const py::ssize_t asked = size_asked(size);
        py::bytes got = reads->stream.attr("read")(size);
        if (asked >= 0 && static_cast<py::ssize_t>(py::len(got)) < asked) reads->past_end = true;
        return got;
    };
    auto readline = [reads](py::object size) {
        const py::ssize_t asked = size_asked(size);
        py::bytes got = reads->stream.attr("readline")(size);
        const auto n = static_cast<py::ssize_t>(py::len(got));
        // a line without its line break, shorter than asked for: the stream ended
        if ((n == 0 || PyBytes_AS_STRING(got.ptr())[n - 1] != '\n') && (asked < 0 || n < asked))
            reads->past_end = true;
        return got;
    };
    auto seek = [reads](py::object offset, py::object whence) { return reads->stream.attr("seek")(offset, whence); };
    auto tell = [reads]() { return reads->stream.attr("tell")(); };
    py::object reader = py::module_::import("types").attr("SimpleNamespace")(
        "read"_a = py::cpp_function(read, py::arg("size") = -1),
        "readline"_a = py::cpp_function(readline, py::arg("size") = -1),
        "seek"_a = py::cpp_function(seek, py::arg("offset"), py::arg("whence") = 0), "tell"_a = py::cpp_function(tell));
    try {
        if (by_joblib) py::module_::import("joblib").attr("load")(reader, "mmap_mode"_a = py::none());
        else py::module_::import("pickle").attr("load")(reader);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return reads->past_end ? Replay::failed_past_end : Replay::failed;
    }
    return Replay::read;
}

// Whether the bytes `data` hold `name`.
bool bytes_hold(py::handle data, const char* name) { return contains(data, py::bytes(name)); }

// The first `n` bytes of `data` (all of them where it holds fewer).
std::string first_bytes(py::handle data, size_t n) {
    const size_t size = static_cast<size_t>(PyBytes_GET_SIZE(data.ptr()));
    return std::string(PyBytes_AS_STRING(data.ptr()), std::min(n, size));
}

// What the data of the binary file `file`, whose reading failed, is where it ends before its object does: a pickle
// stream (or compressed data that holds one) whose reading asks for bytes past its end, or compressed data that ends
// before its end-of-stream marker with nothing, or the start of a pickle stream, decompressed; nothing otherwise (the
// data reads whole, or fails before its end).
std::optional<std::string> cut_short(py::handle file) {
    const std::string head = head_of(file, PICKLE_FILE_HEAD);
    const JoblibCompression* c = compression_of(head);
    if (!c && !begins_pickle(head)) return std::nullopt;
    file.attr("seek")(0);
    py::bytes data = file.attr("read")();
    if (!c) {
        const bool by_joblib = bytes_hold(data, "joblib.numpy_pickle");
        if (read_again(data, by_joblib) != Replay::failed_past_end) return std::nullopt;
        return by_joblib ? "a pickle stream that joblib.dump wrote (numpy arrays stored inside it)" : "a pickle stream";
    }
    const std::optional<Decompressed> inner = decompressed_all(*c, data);
    if (!inner) return std::nullopt;
    const std::string kind = std::string(c->name) + "-compressed data";
    if (py::len(inner->data) == 0) return inner->complete ? std::nullopt : std::optional<std::string>(kind);
    if (!begins_pickle(first_bytes(inner->data, 2))) return std::nullopt;
    const Replay replay = read_again(inner->data, true);
    if (replay == Replay::failed_past_end || (replay == Replay::read && !inner->complete)) return kind;
    return std::nullopt;
}

// Raises the error that the file at `path` (opened as `file`) is cut short, where its data ends before its object
// does (see cut_short), chained from `cause`, the error of its reading; returns otherwise.
void refuse_cut_short(py::handle path, py::handle file, const py::error_already_set& cause) {
    const std::optional<std::string> kind = cut_short(file);
    if (!kind) return;
    raise_about_file(path,
                     "is cut short: it is " + *kind + " that ends before the object pickled in it does, as a copy or a "
                     "download that broke off leaves a file. Save the file again, or copy it again whole",
                     cause);
}

// An object read from a file, and whether joblib.load read it.
struct Read {
    py::object object;
    bool by_joblib = false;
};

// The object in `file` (opened from `path`), on which pickle.load failed with `error`: joblib.load's, where its bytes
// are a file that joblib wrote (compressed, or a pickle stream with numpy arrays stored inside it). Otherwise an
// error: for data that ends before its object does, UnpicklingError saying that the file is cut short; that of
// pickle.load (or, where it names joblib's wrappers, of joblib.load) for a pickle stream, and of joblib.load for
// compressed data that holds one; for a file that is neither, UnpicklingError saying what it is.
Read load_otherwise(py::handle path, py::handle file, const py::error_already_set& error) {
    if (!truth(file.attr("seekable")())) throw error;
    const std::string head = head_of(file, PICKLE_FILE_HEAD);
    const JoblibCompression* compression = compression_of(head);
    bool pickled = begins_pickle(head);
    std::optional<py::error_already_set> undecompressed;
    if (compression) {
        try {
            pickled = begins_pickle(decompressed_head(*compression, file));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            compression = nullptr;  // its magic bytes alone make no compressed data
            undecompressed.emplace(std::move(e));
        }
    }
    if (!compression && !pickled) {
        if (undecompressed) refuse_cut_short(path, file, *undecompressed);
        raise_unreadable(path, kind_shown(head, file), error);
    }
    try {
        file.attr("seek")(0);
        return {py::module_::import("joblib").attr("load")(file, "mmap_mode"_a = py::none()), true};
    } catch (py::error_already_set& joblib_error) {
        if (!joblib_error.matches(PyExc_Exception)) throw;
        if (compression && !pickled) {
            refuse_cut_short(path, file, joblib_error);
            raise_unreadable(path, kind_shown(head, file), joblib_error);
        }
        const py::error_already_set& shown = compression || names_joblib_wrapper(file) ? joblib_error : error;
        refuse_cut_short(path, file, shown);
        throw shown;
    }
}

// Whether pickle.load, which read an object from the seekable binary file `file`, left part of a stream that names
// joblib's array wrappers unread: joblib (before 1.5) pickles an object array inside its stream as a whole pickle of
// its own, which pickle.load reads as the file's object.
bool partly_read(py::handle file) {
    const size_t read = py::cast<size_t>(file.attr("tell")());
    return read != py::cast<size_t>(file.attr("seek")(0, 2)) && names_joblib_wrapper(file);
}

// joblib.load's object of the stream in the seekable binary file `file` (opened from `path`), which pickle.load read
// only in part; its error, or for data that ends before its object does, UnpicklingError saying so.
Read read_by_joblib(py::handle path, py::handle file) {
    try {
        file.attr("seek")(0);
        return {py::module_::import("joblib").attr("load")(file, "mmap_mode"_a = py::none()), true};
    } catch (py::error_already_set& joblib_error) {
        if (!joblib_error.matches(PyExc_Exception)) throw;
        refuse_cut_short(path, file, joblib_error);
        throw;
    }
}

// The object in the binary file `file`, opened from `path` and seekable where pickle.load leaves part of it unread.
Read read_object(py::handle path, py::handle file) {
    py::object loaded;
    try {
        loaded = py::module_::import("pickle").attr("load")(file);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
        return load_otherwise(path, file, error);
    }
    if (!truth(file.attr("seekable")()) || !partly_read(file)) return {loaded};
    return read_by_joblib(path, file);
}

// How many files the cache of joblib's objects keeps: a request's model and scaler, and another pair.
constexpr size_t CACHED_FILES = 4;

// The cache of the objects that joblib.load read from files: the dict `_model_files` of the loader module, by the path
// as os.fspath gives it, of (the file's bytes, a pickle of the object read from them), oldest first; None where there
// is none. joblib reads through Python's own unpickler, many times slower than pickle.loads of the same object.
py::object joblib_cache() {
    py::object cache = py::getattr(loaded_module("quarvo_xai.libquarvoxai"), "_model_files", py::none());
    return PyDict_CheckExact(cache.ptr()) ? cache : py::object(py::none());
}

// Keeps `entry` under `key` in `cache` as its newest, the oldest entries dropped past CACHED_FILES.
void keep_entry(py::handle cache, py::handle key, py::handle entry) {
    if (PyDict_SetItem(cache.ptr(), key.ptr(), entry.ptr()) < 0) throw py::error_already_set();
    while (static_cast<size_t>(PyDict_Size(cache.ptr())) > CACHED_FILES) {
        Py_ssize_t pos = 0;
        PyObject *oldest, *value;
        if (!PyDict_Next(cache.ptr(), &pos, &oldest, &value)) break;
        py::object held = py::reinterpret_borrow<py::object>(oldest);
        if (PyDict_DelItem(cache.ptr(), held.ptr()) < 0) throw py::error_already_set();
    }
}

// The protocol of the pickles the cache keeps: protocol 5 (in-band) hands each array's bytes to numpy as a bytearray
// of its own, which loads slower than protocol 4's.
constexpr int CACHED_PROTOCOL = 4;

// The cache's entry for `key` in `cache` (None for no cache), where there is one, a tuple of two bytes objects; a null
// object otherwise.
py::object entry_of(py::handle cache, py::handle key) {
    if (cache.is_none()) return py::object();
    PyObject* found = PyDict_GetItemWithError(cache.ptr(), key.ptr());  // borrowed
    if (!found) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::object();
    }
    if (!PyTuple_CheckExact(found) || PyTuple_GET_SIZE(found) != 2 || !PyBytes_CheckExact(PyTuple_GET_ITEM(found, 0)) ||
        !PyBytes_CheckExact(PyTuple_GET_ITEM(found, 1)))
        return py::object();
    return py::reinterpret_borrow<py::object>(found);
}

// The bytes of the file that a cache entry (see entry_of) was made from.
py::handle entry_bytes(py::handle entry) { return PyTuple_GET_ITEM(entry.ptr(), 0); }

// The object in `data`, the bytes of the file at `path` (`key`, as os.fspath gives it). Where joblib read the same
// bytes last time from that path, pickle.loads makes the object again from the pickle of it kept then; otherwise they
// are read as a file of those bytes, and where joblib reads them, a pickle of its object is kept in `cache` (None for
// no cache).
py::object load_bytes(py::handle path, py::handle key, py::handle cache, py::bytes data) {
    py::object pickle = py::module_::import("pickle");
    if (py::object entry = entry_of(cache, key)) {
        // taken out while it is used: a stale or failing entry is dropped, a good one kept again as the newest
        if (PyDict_DelItem(cache.ptr(), key.ptr()) < 0) PyErr_Clear();  // another thread may have taken it
        if (entry_bytes(entry).equal(data)) {
            try {
                py::object loaded = pickle.attr("loads")(py::handle(PyTuple_GET_ITEM(entry.ptr(), 1)));
                keep_entry(cache, key, entry);
                return loaded;
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                // a class that the pickle names may be gone since: the file is read as it is, with its own error
            }
        }
    }
    Read read = read_object(path, py::module_::import("io").attr("BytesIO")(data));
    // joblib's old format reads arrays from files beside this one, which its bytes do not show
    if (!read.by_joblib || cache.is_none() || bytes_hold(data, "joblib.numpy_pickle_compat")) return read.object;
    py::object plain;
    try {
        plain = pickle.attr("dumps")(read.object, CACHED_PROTOCOL);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return read.object;  // not picklable: read by joblib each time
    }
    keep_entry(cache, key, py::make_tuple(data, plain));
    return read.object;
}

// Whether the binary file `file` is a regular file, which is read whole into memory where joblib may read it: a device
// or a pipe may never end, and is read as a stream.
bool regular_file(py::handle file) {
    py::object mode = py::module_::import("os").attr("fstat")(file.attr("fileno")()).attr("st_mode");
    return truth(py::module_::import("stat").attr("S_ISREG")(mode));
}

// All the bytes of the binary file `file`.
py::bytes whole(py::handle file) {
    file.attr("seek")(0);
    return file.attr("read")();
}

}  // namespace

py::object load_pickle(py::handle path) {
    py::object file = open_path(path, "rb");
    Closing closing(file);
    if (!truth(file.attr("seekable")())) return read_object(path, file).object;
    // the first bytes, left in the file's buffer: enough for the magic bytes of a pickle stream or compressed data
    const std::string head = first_bytes(file.attr("peek")(MAGIC_BYTES), MAGIC_BYTES);
    const bool pickled = begins_pickle(head);
    if (!pickled && !compression_of(head)) return read_object(path, file).object;
    py::object key = py::module_::import("os").attr("fspath")(path);
    py::object cache = joblib_cache();
    // compressed data, or a pickle stream as long as the bytes that joblib read last time from this path, is read
    // whole into memory and compared with them
    if (!pickled) {
        if (!regular_file(file)) return read_object(path, file).object;
        return load_bytes(path, key, cache, file.attr("read")());
    }
    if (py::object entry = entry_of(cache, key)) {
        const size_t size = py::cast<size_t>(file.attr("seek")(0, 2));
        if (size == static_cast<size_t>(PyBytes_GET_SIZE(entry_bytes(entry).ptr())) && regular_file(file))
            return load_bytes(path, key, cache, whole(file));
        if (PyDict_DelItem(cache.ptr(), key.ptr()) < 0) PyErr_Clear();  // the file no longer holds those bytes
        file.attr("seek")(0);
    }
    // any other pickle stream: pickle.load reads a plain pickle from the file itself
    py::object loaded;
    try {
        loaded = py::module_::import("pickle").attr("load")(file);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
        if (!regular_file(file)) return load_otherwise(path, file, error).object;
        return load_bytes(path, key, cache, whole(file));
    }
    if (!partly_read(file)) return loaded;
    return regular_file(file) ? load_bytes(path, key, cache, whole(file)) : read_by_joblib(path, file).object;
}

void dump_pickle(py::handle pickle, py::handle obj, py::handle path) {
    py::object file = open_path(path, "wb");
    Closing closing(file);
    pickle.attr("dump")(obj, file);
    closing.close();
}

}  // namespace qx
