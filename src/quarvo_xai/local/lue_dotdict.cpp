// DotDict: the attribute view of a configuration snapshot.
//
// A plain Python class (made with `type`), so that copy.deepcopy and pickle treat it as any class
// written in Python: its instances keep their attributes in their __dict__, and the class is found again
// by module and name. Its two methods are C++ functions.
#include "local/lue.h"

#include "common/bind.h"
#include "common/pyops.h"
#include "frame/pyclass.h"

namespace qx::lue {

namespace {

PyObject* dunder() {
    static PyObject* text = PyUnicode_InternFromString("__");
    return text;
}

// DotDict.__init__(self, user_dict): one attribute per key, in the dictionary's order, holding the
// value object itself.
void dotdict_init(py::object self, py::object user_dict) {
    // A plain dict whose keys are plain texts that name no special attribute goes straight into the
    // instance dictionary: with no __setattr__ of the class and no descriptor under such names, that is
    // what setting the attributes one by one gives, at a fraction of the cost.
    if (PyDict_CheckExact(user_dict.ptr())) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        bool plain = true;
        while (plain && PyDict_Next(user_dict.ptr(), &pos, &key, &value))
            plain = PyUnicode_CheckExact(key) && PyUnicode_Tailmatch(key, dunder(), 0, 2, -1) == 0;
        if (plain) {
            py::object d = py::reinterpret_steal<py::object>(PyObject_GenericGetDict(self.ptr(), nullptr));
            if (!d) throw py::error_already_set();
            if (PyDict_Update(d.ptr(), user_dict.ptr()) != 0) throw py::error_already_set();
            return;
        }
    }
    for (py::handle key : user_dict) py::setattr(self, key, user_dict[key]);
}

// Runs only for a name the instance does not hold. The special names that deep copy and pickling probe
// must not be found, so "__" names fail, with no message at all (as a bare `raise AttributeError`).
py::object dotdict_getattr(py::object, py::object attr) {
    if (truth(attr.attr("startswith")("__"))) {
        PyErr_SetNone(PyExc_AttributeError);
        throw py::error_already_set();
    }
    return py::none();
}

}  // namespace

py::object make_dotdict_class(const py::module_& m) {
    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = "DotDict";
    // The first line is the text signature that inspect.signature(DotDict) reads.
    ns["__doc__"] = "DotDict(user_dict)\n--\n\nAttribute view of a configuration dictionary: absent names read as None.";
    auto type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    auto object = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    py::object cls = type("DotDict", py::make_tuple(object), ns);

    def_init(cls, dotdict_init, py::arg("self"), py::arg("user_dict"));
    def_method(cls, "__getattr__", dotdict_getattr, py::arg("self"), py::arg("attr"));
    return cls;
}

py::module_ module() { return loaded_module("quarvo_xai.lumo_utils_explain"); }

py::object new_dotdict(py::handle user_dict) { return module().attr("DotDict")(user_dict); }

py::object set_holder(py::handle extra_info) {
    py::module_ m = module();
    py::object view = m.attr("DotDict")(extra_info[py::str("g")]);
    m.attr("g") = view;
    return view;
}

}  // namespace qx::lue
