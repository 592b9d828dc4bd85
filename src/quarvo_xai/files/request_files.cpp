// The request's data files: each read in its role, what makes one unusable, and the reading of both in the order of
// the request's checks, ending in the frames as the engine takes them.
#include "files/files.h"
#include "common/cause_text.h"
#include "common/columns.h"
#include "common/errors.h"
#include "common/pyops.h"

#include <string>
#include <utility>

namespace qx::files {

InputFile::InputFile(const Readers& readers, py::object path_, Role role_, const char* parameter)
    : path(path_), role(role_) {
    try {
        data = read_data_file(readers, path, py::str("system"), py::bool_(false), py::none(), true);
    } catch (py::error_already_set& e) {
        if (PyUnicode_Check(path.ptr()) || !e.matches(PyExc_Exception)) throw;
        raise_from(PyExc_TypeError, not_str_path(parameter, path), e);
    }
}

std::string InputFile::unusable() const {
    if (data.names_refused) return refused_labels_cause(path, role, data);
    if (data.frame.is_none()) return unread_cause(data, named());
    return std::string();
}

// The request fails where it first uses a frame that cannot be used.
py::object InputFile::usable() const {
    const std::string why = unusable();
    if (!why.empty()) {
        // a Python error, so that a caller that holds back the read's failure (the row count) holds this one too
        PyErr_SetString(PyExc_ValueError, why.c_str());
        throw py::error_already_set();
    }
    return data.frame;
}

py::object numbered(const Readers& readers, py::object frame) {
    if (frame.is_none()) return frame;
    if (rows_numbered(readers, frame)) return frame;
    return frame.attr("reset_index")(py::arg("drop") = true);
}

namespace {

// Where the test data carries what the test file's first lines show of its numbers' marks (DataFrame.attrs).
const char* const MARKS_KEY = "quarvo_xai.test_file_marks";

}  // namespace

void Refusal::print() const {
    if (error) {
        try {
            throw *error;
        } catch (...) {
            print_caught_exception();
        }
        return;
    }
    if (!cause.empty()) print_cause(cause);
}

RequestFiles::RequestFiles(const Readers& readers, py::object train_path, py::object test_path)
    : readers_(readers), train_(readers, train_path, Role::training, "train_file_path"),
      test_(readers, test_path, Role::test, "test_file_path") {
    read_savetxt_headers(train_, test_);
}

std::optional<Refusal> RequestFiles::outcome_missing(py::handle outcome) const {
    // a .csv or .tsv file written with another delimiter answers alike whether it is read as fewer columns or not
    // read at all
    if (train_.unread_at_another_delimiter()) return Refusal{train_.unusable(), {}};
    if (contains(train_.usable().attr("columns"), outcome)) return std::nullopt;
    return Refusal{or_nothing([&] { return missing_outcome(train_, outcome); }), {}};
}

std::optional<Refusal> RequestFiles::test_delimiter_refused() const {
    if (!test_.unread_at_another_delimiter()) return std::nullopt;
    return Refusal{test_.unusable(), {}};
}

py::object RequestFiles::test_rows() const { return test_.usable().attr("shape")[py::int_(0)]; }

std::string RequestFiles::test_named() const { return test_.named(); }

Frames RequestFiles::frames(py::handle outcome, py::handle mode, py::handle model, py::handle scaler,
                            bool default_record) {
    Frames read;
    auto refused = [&](std::string cause) {
        read.refused = Refusal{std::move(cause), {}};
        return read;
    };
    // With the default record no row count was taken: a test file that was not read, or whose column label was
    // refused, fails here, as the engine would fail on the test data it is not given.
    const std::string unusable = test_.unusable();
    if (!unusable.empty()) return refused(unusable);
    // a training file without rows is told so before its header is paired with the test file's
    const std::string no_rows = no_training_rows(train_);
    if (!no_rows.empty()) return refused(no_rows);
    const RequestEvidence evidence(readers_, outcome, mode, model, scaler);
    // an index written in front of the training file's columns, which the model was fitted without, is no feature
    read_index_column(train_, test_, evidence);
    // A ValueError from the reading of the files' columns, thrown in C++ or raised by a Python call it makes, is its
    // refusal: headers one cell short (a training file's first), training columns that share a name, a test file at
    // another delimiter, and the pairing.
    PairedTest paired;
    try {
        read_short_header(train_, test_, evidence);
        refuse_shared_names(train_);
        refuse_another_delimiter(train_, test_, outcome);
        read_short_header(test_, train_, evidence);
        paired = paired_test_data(train_, test_, evidence);
    } catch (py::value_error& e) {
        e.set_error();
        read.refused = Refusal{{}, py::error_already_set()};
        return read;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        read.refused = Refusal{{}, std::move(e)};
        return read;
    }
    py::object train_data = train_.data.frame, test_data = paired.frame;

    // values that the reader takes for others, and a test file without rows to explain
    const MarkReading marks = read_decimal_marks(train_, test_, paired, evidence);
    std::string unfit = marks.refused;
    if (unfit.empty()) unfit = without_rows(test_, test_data, default_record);
    if (!unfit.empty()) return refused(unfit);

    // the columns whose '.' groups thousands, read so
    read.train = numbered(readers_, with_columns(train_data, marks.training));
    read.test = numbered(readers_, with_columns(test_data, marks.test));
    read.test.attr("attrs")[py::str(MARKS_KEY)] = shown_marks(test_.data, test_.named());
    return read;
}

void RequestFiles::print_refused_features(py::handle model, py::handle scaler, py::handle outcome) const {
    or_nothing([&] { name_refused_features(model, scaler, train_, outcome); });
}

py::object marks_of(py::handle test_data) {
    py::object attrs = py::getattr(test_data, "attrs", py::none());
    if (!PyDict_Check(attrs.ptr())) return py::none();
    PyObject* marks = PyDict_GetItemString(attrs.ptr(), MARKS_KEY);  // borrowed
    return marks ? py::reinterpret_borrow<py::object>(marks) : py::object(py::none());
}

}  // namespace qx::files
