// The reading of a request's data files, as the request API and the engine use it: the request's two files read one
// way, in the order of the request's checks (RequestFiles), ending in the frames as the engine takes them or a refusal
// with its cause; the bodies of the module functions that read a data file; and the texts that the engine's own
// causes share with the reading. What only the units of files/ use is declared in their internal header,
// files/reading.h, which the request API does not include.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <string>

namespace qx::files {

namespace py = pybind11;

// What the reading of files reads with, handed in by the module that binds the readers as it stands when a call
// begins: the pandas, numpy, regular expressions and islice it names, its settings `g`, and the functions it binds
// that the reading calls through it (secure_filename, get_extension, find_delimiter). A name replaced on that module
// before a call holds in every step of the call.
struct Readers {
    py::object pd, np, re, islice, g, secure_filename, get_extension, find_delimiter;

    // g.<name>: a setting's value.
    py::object setting(const char* name) const { return g.attr(name); }
};

// --- request_files.cpp: the entry ---

// Why the request's files cannot be explained as they are: a cause, printed as the traceback of a ValueError, or the
// error a step raised, printed as it is. Nothing is printed where the cause could not be built.
struct Refusal {
    std::string cause;
    std::optional<py::error_already_set> error;

    // Prints it on standard error.
    void print() const;
};

// A data file of the request as read (files/reading.h).
struct InputFile;

// The frames as the engine takes them: the training data, and the test data (paired_test_data), each column whose '.'
// groups thousands read so, rows numbered 0 to n - 1; the test data carries what the test file's first lines show of
// its numbers' marks (marks_of). None of them where the reading is refused.
struct Frames {
    py::object train = py::none(), test = py::none();
    std::optional<Refusal> refused;
    // The training file as the frames were read from it, for the causes printed after the engine refused them.
    std::shared_ptr<const InputFile> training_file;

    // After the engine refused these frames: prints what the model (and the scaler, None for none) refuses of the
    // training file's features (name_refused_features); nothing where they refuse none, or where that cannot be told.
    void print_refused_features(py::handle model, py::handle scaler, py::handle outcome) const;
};

// The request's data files, read in their roles. Each step is one of the request's checks, asked in the request's
// order; a step that refuses the files gives the refusal, which the caller prints beside its reply. The last step,
// frames(), reads the files on (an index left out, a header one cell short, decimal marks) and consumes them: a step
// asked after it is an internal fault (a RuntimeError).
class RequestFiles {
public:
    // Both files read, the training file first (a path that is not a str fails where it fails its reader: a TypeError
    // that names the parameter, train_file_path or test_file_path), and numpy's "# " header prefix read where the
    // other file's names show it.
    RequestFiles(const Readers& readers, py::object train_path, py::object test_path);
    RequestFiles(RequestFiles&&) noexcept;
    RequestFiles& operator=(RequestFiles&&) noexcept;
    ~RequestFiles();

    // Why the training file holds no column `outcome` as read: written with another delimiter than its extension's, or
    // the outcome is none of its columns as read (the cause names its columns, a cleaned name, the delimiters of a .txt
    // file). Nothing where it holds the outcome. A training file that gave no frame otherwise raises the ValueError
    // that says why.
    std::optional<Refusal> outcome_missing(py::handle outcome) const;

    // Why the test file, written with another delimiter than its extension's, gave no frame; nothing otherwise.
    std::optional<Refusal> test_delimiter_refused() const;

    // How many rows the test file holds, or the ValueError that says why its frame cannot be used.
    py::object test_rows() const;

    // "the test file 'test.csv'": the test file as a cause names it.
    std::string test_named() const;

    // The rest of the reading, for a request that names records, or names none (`default_record`, record 1): the
    // frames, or the first refusal, in this order: a test file that gave no frame or whose column name is refused, a
    // training file without rows, the test file's columns paired with the training file's (after the training file's
    // index that the model was fitted without, and headers one cell short), the decimal marks of both files, and a
    // test file without rows. It consumes the files (std::move(files).frames(...)): the training file goes with the
    // frames.
    Frames frames(py::handle outcome, py::handle mode, py::handle model, py::handle scaler, bool default_record) &&;

private:
    struct Read;  // the readers and both files as read
    // The files as read; an internal fault where frames() consumed them.
    Read& read() const;

    std::unique_ptr<Read> read_;
};

// What the test file's first lines show of its numbers' marks, as file_marks takes them, carried by the test data of
// RequestFiles::frames; None for any other data.
py::object marks_of(py::handle test_data);

// --- reader.cpp: the bodies of the module functions of the same names ---

py::object get_extension(py::object filename);
py::object find_delimiter(const Readers& readers, py::object lst);
py::tuple get_df(const Readers& readers, py::object uploaded_file, py::object data_source, py::object is_api,
                 py::object ip_fname, py::object full_path);

// --- what the engine's causes share with the reading ---

// The test file's optional column of per-record confidences, passed back in each record's answer (column_pairing.cpp).
extern const char* const CONFIDENCE_SCORE;

// The columns of `columns` (a frame's labels, or a list of them) in a new list, the first equal to `outcome`
// removed: the features (reader.cpp).
py::list feature_columns(py::handle columns, py::handle outcome);

// "<test> lacks the outcome column 'y', which ...": the cause of test data without the outcome column (causes.cpp).
std::string lacks_outcome(const std::string& test, py::handle outcome);

// Why the test data, whose columns are `held`, fails to hold every training feature column of `features`: the
// cause names `test` (how the cause calls the data: "the test data", or the test file by its path) and the
// columns it lacks, and the outcome column too when it lacks that as well; empty when it lacks none. An outcome
// column missing alone is a cause too when `outcome_alone` is true; the engine leaves it to fail at the first
// record. When a lacking column is named by its position, the cause says how such a column is matched:
// `by_position` lists those names, or is None for every name that starts with "Unnamed: " (causes.cpp).
std::string missing_features(py::handle held, py::handle features, py::handle outcome, const std::string& test,
                             bool outcome_alone, py::handle by_position);

// Why a data file's path that is not a str fails the request: the parameter, what it got and what to pass
// (causes.cpp).
std::string not_str_path(const char* parameter, py::handle path);

// What a number written with other marks than a plain decimal point is, said for a cell that is not read as a
// number ('0,5488', '1.500.000', '1,698', '1.234,5'): ". The numbers are written with a decimal comma: ...", or
// what else the cell can be and how to write it plainly; empty for any other cell (number_text.cpp).
std::string number_marks(py::handle cell);

// For a cell that is not read as a number and holds a decimal comma or thousands separators, where the file's first
// lines show the other of the two marks as well, a sentence that names the file (`shown`, as marks_of gives it),
// every such mark of the cell and of the file, and what to do; empty for any other cell, and where `shown` is None
// (number_text.cpp).
std::string file_marks(py::handle cell, py::handle shown);

}  // namespace qx::files
