// Opening the files a caller names, and reading a pickled object from one, as
// `with open(path, "rb") as f: pickle.load(f)` does, or as joblib.load does a file that joblib.dump wrote.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

namespace qx {

namespace py = pybind11;

// open(path, mode) for a path a caller gives: str, bytes or os.PathLike, else os.fspath's TypeError. The
// built-in open also takes an integer as a file descriptor and closes it with the file, which would read
// and then close a descriptor of the host process that a bad argument happens to name.
py::object open_path(py::handle path, const char* mode);

// Calls the method `method` of `file` (its close(), or detach() for a text view over a buffer that stays open)
// when the scope that holds it ends, on every way out: an error in flight stays the one the caller sees, and an
// error of the call itself is dropped (a file that was only read loses nothing by it). A file written to is
// closed by close() at the end of its writes instead, whose error reaches the caller: a failing close of a
// written file can mean that its last bytes never reached it.
class Closing {
public:
    explicit Closing(py::object file, const char* method = "close") : file_(std::move(file)), method_(method) {}
    Closing(const Closing&) = delete;
    Closing& operator=(const Closing&) = delete;
    ~Closing();

    // Calls the method now, unless it was called already; its error is raised.
    void close();

private:
    py::object file_;
    const char* method_;
};

// The one object pickled in the file at `path`: pickle.load's; where that fails, or leaves part of a stream that
// names joblib's array wrappers unread, joblib.load's (no memory mapping) for a file that joblib.dump wrote, compressed
// (told by the compressor's magic bytes: zlib, gzip, bz2, xz, lzma, lz4) or not (a pickle stream with numpy arrays
// stored inside it). The file is read anew at every call, and each call gives an object of its own. A plain pickle is
// read by pickle.load from the file itself; a file that joblib reads is read whole into memory, and where joblib read
// the same bytes from the same path before, the object is made by pickle.loads from a pickle of it kept then (the
// loader module's `_model_files`, a few files' worth): joblib reads through Python's own unpickler, many times
// slower. The file is closed on every way out.
// An error of open reaches the caller as it is, and so does the error of reading a pickle stream (joblib.load's
// where the stream names joblib's array wrappers, pickle.load's otherwise) or compressed data that holds one, but for
// data that ends before its object does (a copy or a download broken off): pickle.UnpicklingError, chained from the
// error of its reading, naming the file and saying that it is cut short and to save it again.
// A file that is neither raises pickle.UnpicklingError, chained from the error of its reading, naming the file by
// its path, what its bytes show (empty, text with the start of its first line, a zip archive, an .xlsx workbook,
// compressed data and what it holds, ...) and how to save an object so that it is read.
py::object load_pickle(py::handle path);

// pickle.dump(obj, file) into the file at `path`, opened "wb", through `pickle` (the pickle module as the
// caller finds it); the file is closed on every way out, and an error of open, dump or close reaches the caller.
void dump_pickle(py::handle pickle, py::handle obj, py::handle path);

}  // namespace qx
