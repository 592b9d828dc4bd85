// The configuration object and text transliteration.
//
// config_global_var answers every attribute read from the defaults module quarvo_xai.global_var, None
// for a name the defaults do not define. Built with an INI file, it takes bool, int and float settings
// from the file where the file names them. Only its five own attribute names are real attributes;
// every other name, "__dict__" and "__class__" included, is answered by the defaults module, so dir()
// of an instance lists the defaults (the request API snapshots the configuration that way).
#include "common/bind.h"
#include "common/errors.h"
#include "common/index.h"
#include "common/pyops.h"
#include "frame/module.h"
#include "frame/pyclass.h"

namespace py = pybind11;

namespace {

// The instance's own attribute names, in the order they are tested.
const char* const OWN_NAMES[] = {"filename", "parser", "config_json", "module", "variables"};

bool is_own_name(const py::handle& item) {
    if (!PyUnicode_Check(item.ptr())) return false;
    for (const char* name : OWN_NAMES)
        if (PyUnicode_CompareWithASCIIString(item.ptr(), name) == 0) return true;
    return false;
}

// The new reference `value` of an attribute lookup; a null object when the lookup failed with
// AttributeError (cleared). Other errors are raised.
py::object present_or_null(PyObject* value) {
    if (value) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::object();
}

// object.__getattribute__(self, name)
py::object own_attribute(const py::handle& self, const py::handle& name) {
    PyObject* value = PyObject_GenericGetAttr(self.ptr(), name.ptr());
    if (!value) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

py::object own_attribute(const py::handle& self, const char* name) { return own_attribute(self, py::str(name)); }

// hasattr(self, name) for an own attribute
bool has_own_attribute(const py::handle& self, const char* name) {
    return bool(present_or_null(PyObject_GenericGetAttr(self.ptr(), py::str(name).ptr())));
}

// getattr(obj, name, None)
py::object attribute_or_none(const py::handle& obj, const py::handle& name) {
    py::object value = present_or_null(PyObject_GetAttr(obj.ptr(), name.ptr()));
    return value ? value : py::none();
}

py::object apply_unidecoding(const py::module_& mod, py::object object, int depth);

// One nested call of apply_unidecoding, under the interpreter's recursion limit: a list or dict that holds
// itself, or one nested past the limit, gets the RecursionError that the interpreter raises for a Python
// function calling itself that deep (the caller's guard catches it as any other error).
py::object apply_unidecoding_call(const py::module_& mod, py::object object, int depth) {
    if (depth >= Py_GetRecursionLimit()) qx::raise(PyExc_RecursionError, "maximum recursion depth exceeded");
#if PY_VERSION_HEX < 0x03090000
    // Python 3.8, after a RecursionError, lets calls go 50 levels deeper unchecked and then aborts the
    // process; an item caught failing must not let the walk go on downwards, so no level starts until
    // the interpreter has recovered.
    if (PyThreadState_Get()->overflowed) qx::raise(PyExc_RecursionError, "maximum recursion depth exceeded");
#endif
    if (Py_EnterRecursiveCall("")) throw py::error_already_set();
    struct Leave {
        ~Leave() { Py_LeaveRecursiveCall(); }
    } leave;
    return apply_unidecoding(mod, std::move(object), depth + 1);
}

// Transliterates every text inside `object` to ASCII: a text gives a new text, a dict's values and a
// list's items are converted in place, an int or float (bool too) becomes its str(); anything else is
// returned unchanged. Each level catches its own Exception, prints the traceback and returns what it
// has: a failing item stays as it was and the loop goes on; a failing loop ends early.
py::object apply_unidecoding(const py::module_& mod, py::object object, int depth) {
    try {
        PyObject* o = object.ptr();
        if (PyUnicode_Check(o)) return mod.attr("unidecode")(object);
        if (PyDict_Check(o)) {
            for (py::handle key : object) object[key] = apply_unidecoding_call(mod, object[key], depth);
        } else if (PyList_Check(o)) {
            Py_ssize_t n = py::len(object);
            for (Py_ssize_t i = 0; i < n; ++i) {
                py::int_ index(i);
                object[index] = apply_unidecoding_call(mod, object[index], depth);
            }
        } else if (PyLong_Check(o) || PyFloat_Check(o)) {
            object = py::str(object);
        }
    } catch (...) {
        qx::print_caught_exception();
    }
    return object;
}

// config_global_var.__init__(self, filename=None)
void config_init(const py::module_& mod, py::object self, py::object filename) {
    py::list variables;
    py::setattr(self, "variables", variables);
    if (!filename.is_none()) {
        py::setattr(self, "filename", filename);
        py::object parser = mod.attr("ConfigParser")();
        py::setattr(self, "parser", parser);
        parser.attr("read")(filename);
        py::dict config_json;
        py::setattr(self, "config_json", config_json);
        for (py::handle section : parser.attr("sections")()) {
            py::object names = apply_unidecoding_call(mod, parser.attr("options")(section), 0);
            for (py::handle name : names) {
                py::object upper = name.attr("upper")();
                config_json[upper] = section;
                variables.append(upper);
            }
        }
    }
    py::setattr(self, "module", qx::loaded_module("quarvo_xai.global_var"));
}

// The value of a bool, int or float setting read from the file; None for text that does not convert to
// the default's type, and for a default of any other numeric type.
py::object file_value(const py::handle& parser, const py::object& section, const py::object& item,
                      const py::object& default_value) {
    const char* reader = PyBool_Check(default_value.ptr())    ? "getboolean"
                         : PyLong_Check(default_value.ptr())  ? "getint"
                         : PyFloat_Check(default_value.ptr()) ? "getfloat"
                                                              : nullptr;
    if (!reader) return py::none();
    try {
        return parser.attr(reader)(section, item);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return py::none();
    }
}

// config_global_var.__getattribute__(self, item)
py::object config_getattribute(py::object self, py::object item) {
    if (is_own_name(item)) return own_attribute(self, item);
    py::object result = attribute_or_none(own_attribute(self, "module"), item);
    PyObject* r = result.ptr();
    bool numeric = PyLong_Check(r) || PyFloat_Check(r) || PyComplex_Check(r);
    if (result.is_none() || !numeric || !has_own_attribute(self, "config_json")) return result;
    py::object config_json = own_attribute(self, "config_json");
    py::object upper = item.attr("upper")();
    if (!config_json.contains(upper)) return result;
    return file_value(own_attribute(self, "parser"), config_json[upper], item, result);
}

// class config_global_var(object), a plain class of this module
py::object make_config_class(const py::module_& m) {
    py::module_ builtins = py::module_::import("builtins");
    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = "config_global_var";
    // The first line is the text signature that inspect.signature(config_global_var) reads.
    ns["__doc__"] = "config_global_var(filename=None)\n--\n\n"
                    "Configuration: the library's defaults, bool, int and float settings optionally read from an "
                    "INI file.";
    return builtins.attr("type")("config_global_var", py::make_tuple(builtins.attr("object")), ns);
}

}  // namespace

QX_MODULE(globals, m) {
    m.attr("os") = py::module_::import("os");
    m.attr("sys") = py::module_::import("sys");
    m.attr("ConfigParser") = py::module_::import("configparser").attr("ConfigParser");
    m.attr("importlib") = py::module_::import("importlib");
    m.attr("unidecode") = py::module_::import("unidecode").attr("unidecode");
    m.attr("traceback") = py::module_::import("traceback");

    py::module_ mod = m;
    qx::def(m, "apply_unidecoding", [mod](py::object object) { return apply_unidecoding_call(mod, object, 0); },
            py::arg("object"));

    py::object cls = make_config_class(m);
    qx::def_init(cls, [mod](py::object self, py::object filename) { config_init(mod, self, filename); },
                 py::arg("self"), py::arg("filename") = py::none());
    qx::def_method(cls, "__getattribute__", config_getattribute, py::arg("self"), py::arg("item"));
    m.attr("config_global_var") = cls;
    m.attr("g") = cls();
}
