// The reading of a request's data files, as the request API and the engine use it: the request's two files read one
// way, in the order of the request's checks (RequestFiles), ending in the frames as the engine takes them or a refusal
// with its cause; and the texts that the engine's own causes share with the reading.
#pragma once

#include "files/reading.h"

#include <optional>
#include <string>

namespace qx::files {

// Why the request's files cannot be explained as they are: a cause, printed as the traceback of a ValueError, or the
// error a step raised, printed as it is. Nothing is printed where the cause could not be built.
struct Refusal {
    std::string cause;
    std::optional<py::error_already_set> error;

    // Prints it on standard error.
    void print() const;
};

// The frames as the engine takes them: the training data, and the test data (paired_test_data), each column whose '.'
// groups thousands read so, rows numbered 0 to n - 1; the test data carries what the test file's first lines show of
// its numbers' marks (marks_of). None of them where the reading is refused.
struct Frames {
    py::object train = py::none(), test = py::none();
    std::optional<Refusal> refused;
};

// The request's data files, read in their roles. Each step is one of the request's checks, asked in the request's
// order; a step that refuses the files gives the refusal, which the caller prints beside its reply.
class RequestFiles {
public:
    // Both files read, the training file first (a path that is not a str fails where it fails its reader: a TypeError
    // that names the parameter, train_file_path or test_file_path), and numpy's "# " header prefix read where the
    // other file's names show it.
    RequestFiles(const Readers& readers, py::object train_path, py::object test_path);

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
    // test file without rows.
    Frames frames(py::handle outcome, py::handle mode, py::handle model, py::handle scaler, bool default_record);

    // After a request failed: prints what the model (and the scaler, None for none) refuses of the training file's
    // features (name_refused_features); nothing where they refuse none, or where that cannot be told.
    void print_refused_features(py::handle model, py::handle scaler, py::handle outcome) const;

private:
    Readers readers_;
    InputFile train_, test_;
};

// What the test file's first lines show of its numbers' marks, as file_marks takes them, carried by the test data of
// RequestFiles::frames; None for any other data.
py::object marks_of(py::handle test_data);

}  // namespace qx::files
