/*
 * Describes an object read from a model or scaler file for error messages, and checks that the
 * object can serve its role. as_model and as_scaler return the loaded object unchanged when it has
 * the methods they check for. Otherwise refuse raises a ValueError that combines the file's path,
 * object_shown's description of the object and advice chosen by role. object_shown tries dict,
 * list or tuple, pandas DataFrame and Series, and numpy array in that order, and falls back to the
 * type's name.
 */
#include "common/model_file.h"

#include "common/cause_text.h"
#include "common/pyops.h"

#include <vector>

namespace qx {

namespace {

// How many items of a list or a tuple a cause names by their type, and how many keys of a dict.
constexpr size_t NAMED_ITEMS = 3;
constexpr size_t NAMED_KEYS = 5;

// `n` as a word up to ten, else in digits.
std::string count_text(size_t n) {
    static const char* const words[] = {"no", "one", "two", "three", "four", "five",
                                        "six", "seven", "eight", "nine", "ten"};
    // words holds eleven entries, so 0 to 10 give a word and 11 gives "11".
    return n < sizeof words / sizeof *words ? words[n] : std::to_string(n);
}

// The type's bare __name__ is used, without its module, so a cause reads "RandomForestClassifier".
std::string type_name(py::handle obj) { return py::cast<std::string>(py::type::handle_of(obj).attr("__name__")); }

// Whether `obj` is an instance of pandas' class `name` (pandas not imported: no object is).
bool pandas_object(py::handle obj, const char* name) {
    // PyImport_GetModule only looks up an already imported module, so pandas is never imported
    // just for this check. A null result without an error means pandas is not loaded.
    PyObject* pandas = PyImport_GetModule(py::str("pandas").ptr());
    if (!pandas) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    // A new reference, hence steal. A pandas without the class yields None and the check answers
    // false.
    py::object cls = py::getattr(steal(pandas), name, py::none());
    return !cls.is_none() && py::isinstance(obj, cls);
}

std::string unfit_advice(const char* role) {
    // Any role other than "model" gets the scaler advice.
    if (std::string(role) == "model")
        return "Save the fitted model alone into the model file, with pickle.dump(model, f) into a file f opened "
               "\"wb\" or with joblib.dump(model, path), and its scaler, if any, into a file of its own named by "
               "options[\"scaler\"]";
    return "Save the fitted scaler alone into a file of its own named by options[\"scaler\"], with "
           "pickle.dump(scaler, f) into a file f opened \"wb\" or with joblib.dump(scaler, path), and the model "
           "alone into the model file";
}

[[noreturn]] void refuse(py::handle path, py::handle loaded, const char* role, const char* expected) {
    // os.fspath turns a pathlib path into its text before it is quoted.
    const std::string file = quoted(py::module_::import("os").attr("fspath")(path));
    throw py::value_error("The " + std::string(role) + " file " + file + " holds " + object_shown(loaded) + ", not " +
                          expected + ". " + unfit_advice(role));
}

}  // namespace

std::string object_shown(py::handle obj) {
    if (PyDict_Check(obj.ptr())) {
        const size_t n = py::len(obj);
        if (n == 0) return "an empty dict";
        // Building a list from a dict takes its keys in insertion order.
        py::list keys(py::reinterpret_borrow<py::object>(obj));
        return std::string("a dict with ") + (n == 1 ? "the key " : "keys ") + listed(keys, NAMED_KEYS);
    }
    if (PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr())) {
        const std::string kind = PyList_Check(obj.ptr()) ? "list" : "tuple";
        const size_t n = py::len(obj);
        if (n == 0) return "an empty " + kind;
        py::list items(py::reinterpret_borrow<py::object>(obj));
        if (n == 1) return "a " + kind + " of one " + type_name(items[0]);
        std::vector<std::string> types;
        // Example: a tuple of five items names three types, then "2 more", giving "a tuple of
        // five: A, B, C and 2 more" (as joined writes it).
        for (size_t i = 0; i < n && i < NAMED_ITEMS; ++i) types.push_back(type_name(items[i]));
        if (n > NAMED_ITEMS) types.push_back(std::to_string(n - NAMED_ITEMS) + " more");
        return "a " + kind + " of " + count_text(n) + ": " + joined(types);
    }
    if (pandas_object(obj, "DataFrame")) {
        py::tuple shape = obj.attr("shape");
        const size_t rows = py::cast<size_t>(shape[0]), columns = py::cast<size_t>(shape[1]);
        return "a DataFrame of " + std::to_string(rows) + (rows == 1 ? " row and " : " rows and ") +
               std::to_string(columns) + (columns == 1 ? " column" : " columns");
    }
    if (pandas_object(obj, "Series")) {
        const size_t n = py::len(obj);
        return "a Series of " + std::to_string(n) + (n == 1 ? " value" : " values");
    }
    if (array_kind(obj)) return "a numpy array of shape " + py::cast<std::string>(py::str(obj.attr("shape")));
    return "an object of type " + type_name(obj);
}

py::object as_model(py::handle path, py::object loaded) {
    // Only predict is checked.
    if (!py::hasattr(loaded, "predict")) refuse(path, loaded, "model", "a fitted model (an object with predict)");
    return loaded;
}

py::object as_scaler(py::handle path, py::object loaded) {
    // Both methods must be present, since scaling and unscaling call them.
    if (!py::hasattr(loaded, "transform") || !py::hasattr(loaded, "inverse_transform"))
        refuse(path, loaded, "scaler",
               "a fitted scaler (an object with transform and inverse_transform, such as a StandardScaler)");
    return loaded;
}

}  // namespace qx
