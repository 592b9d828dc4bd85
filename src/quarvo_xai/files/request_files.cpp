// The request's data files: each read in its role, and what makes one unusable.
#include "files/reading.h"
#include "common/errors.h"

#include <string>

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

}  // namespace qx::files
