// The request's data files: each read in its role, what makes one unusable, and the reading of both in the order of
// the request's checks, ending in the frames as the engine takes them.
#include "files/reading.h"
#include "common/cause_text.h"
#include "common/columns.h"
#include "common/errors.h"
#include "common/pyops.h"

#include <memory>
#include <stdexcept>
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

struct RequestFiles::Read {
    Readers readers;
    InputFile train, test;
};

RequestFiles::RequestFiles(const Readers& readers, py::object train_path, py::object test_path)
    : read_(new Read{readers, InputFile(readers, train_path, Role::training, "train_file_path"),
                     InputFile(readers, test_path, Role::test, "test_file_path")}) {
    read_savetxt_headers(read_->train, read_->test);
}

RequestFiles::RequestFiles(RequestFiles&&) noexcept = default;
RequestFiles& RequestFiles::operator=(RequestFiles&&) noexcept = default;
RequestFiles::~RequestFiles() = default;

RequestFiles::Read& RequestFiles::read() const {
    if (!read_) throw std::logic_error("the request's files were asked for after frames() consumed them");
    return *read_;
}

std::optional<Refusal> RequestFiles::outcome_missing(py::handle outcome) const {
    const InputFile& train = read().train;
    // a .csv or .tsv file written with another delimiter answers alike whether it is read as fewer columns or not
    // read at all
    if (train.unread_at_another_delimiter()) return Refusal{train.unusable(), {}};
    if (contains(train.usable().attr("columns"), outcome)) return std::nullopt;
    return Refusal{or_nothing([&] { return missing_outcome(train, outcome); }), {}};
}

std::optional<Refusal> RequestFiles::test_delimiter_refused() const {
    const InputFile& test = read().test;
    if (!test.unread_at_another_delimiter()) return std::nullopt;
    return Refusal{test.unusable(), {}};
}

py::object RequestFiles::test_rows() const { return read().test.usable().attr("shape")[py::int_(0)]; }

std::string RequestFiles::test_named() const { return read().test.named(); }

Frames RequestFiles::frames(py::handle outcome, py::handle mode, py::handle model, py::handle scaler,
                            bool default_record) && {
    // the files are read on here, held apart from this object, which no later step can ask; the training file goes
    // with the frames
    read();  // an internal fault where they were consumed already
    const std::shared_ptr<Read> files(std::move(read_));
    const Readers& readers = files->readers;
    InputFile &train = files->train, &test = files->test;
    Frames found;
    found.training_file = std::shared_ptr<const InputFile>(files, &train);
    auto refused = [&](std::string cause) {
        found.refused = Refusal{std::move(cause), {}};
        return found;
    };
    // With the default record no row count was taken: a test file that was not read, or whose column label was
    // refused, fails here, as the engine would fail on the test data it is not given.
    const std::string unusable = test.unusable();
    if (!unusable.empty()) return refused(unusable);
    // a training file without rows is told so before its header is paired with the test file's
    const std::string no_rows = no_training_rows(train);
    if (!no_rows.empty()) return refused(no_rows);
    const RequestEvidence evidence(readers, outcome, mode, model, scaler);
    // an index written in front of the training file's columns, which the model was fitted without, is no feature
    read_index_column(train, test, evidence);
    // A ValueError from the reading of the files' columns, thrown in C++ or raised by a Python call it makes, is its
    // refusal: headers one cell short (a training file's first), training columns that share a name, a test file at
    // another delimiter, and the pairing.
    PairedTest paired;
    try {
        read_short_header(train, test, evidence);
        refuse_shared_names(train);
        refuse_another_delimiter(train, test, outcome);
        read_short_header(test, train, evidence);
        paired = paired_test_data(train, test, evidence);
    } catch (py::value_error& e) {
        e.set_error();
        found.refused = Refusal{{}, py::error_already_set()};
        return found;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        found.refused = Refusal{{}, std::move(e)};
        return found;
    }
    py::object train_data = train.data.frame, test_data = paired.frame;

    // values that the reader takes for others, and a test file without rows to explain
    const MarkReading marks = read_decimal_marks(train, test, paired, evidence);
    std::string unfit = marks.refused;
    if (unfit.empty()) unfit = without_rows(test, test_data, default_record);
    if (!unfit.empty()) return refused(unfit);

    // the columns whose '.' groups thousands, read so
    found.train = numbered(readers, with_columns(train_data, marks.training));
    found.test = numbered(readers, with_columns(test_data, marks.test));
    found.test.attr("attrs")[py::str(MARKS_KEY)] = shown_marks(test.data, test.named());
    return found;
}

void Frames::print_refused_features(py::handle model, py::handle scaler, py::handle outcome) const {
    if (training_file) or_nothing([&] { name_refused_features(model, scaler, *training_file, outcome); });
}

py::object marks_of(py::handle test_data) {
    py::object attrs = py::getattr(test_data, "attrs", py::none());
    if (!PyDict_Check(attrs.ptr())) return py::none();
    PyObject* marks = PyDict_GetItemString(attrs.ptr(), MARKS_KEY);  // borrowed
    return marks ? py::reinterpret_borrow<py::object>(marks) : py::object(py::none());
}

}  // namespace qx::files
