// DotDict: the attribute view of a configuration snapshot.
//
// A plain Python class (made with `type`), so that copy.deepcopy and pickle treat it as any class
// written in Python: its instances keep their attributes in their __dict__, and the class is found again
// by module and name. Its two methods are C++ functions.
#include "local/lue.h"

#include "common/bind.h"

namespace qx::lue {

namespace {

// DotDict.__init__(self, user_dict): one attribute per key, in the dictionary's order, holding the
// value object itself. Written with the C API: pybind11 would take a function named __init__ for a
// constructor of one of its own classes.
PyObject* dotdict_init(PyObject*, PyObject* args, PyObject* kwargs) {
    try {
        Signature sig{"__init__", "DotDict.__init__", {{"self", {}}, {"user_dict", {}}}, true};
        auto bound = sig.bind(py::reinterpret_borrow<py::args>(args),
                              kwargs ? py::reinterpret_borrow<py::kwargs>(kwargs) : py::kwargs());
        const py::object& self = bound[0];
        const py::object& user_dict = bound[1];
        for (py::handle key : user_dict) py::setattr(self, key, user_dict[key]);
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    } catch (py::builtin_exception& e) {
        e.set_error();
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyMethodDef dotdict_init_def = {"__init__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(dotdict_init)),
                                METH_VARARGS | METH_KEYWORDS, "__init__($self, user_dict)\n--\n\n"};

// Runs only for a name the instance does not hold. The special names that deep copy and pickling probe
// must not be found, so "__" names fail, with no message at all (as a bare `raise AttributeError`).
py::object dotdict_getattr(py::object, py::object attr) {
    if (py::cast<bool>(attr.attr("startswith")("__"))) {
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

    py::object init = py::reinterpret_steal<py::object>(PyCFunction_NewEx(&dotdict_init_def, nullptr, nullptr));
    if (!init) throw py::error_already_set();
    py::object init_method = py::reinterpret_steal<py::object>(PyInstanceMethod_New(init.ptr()));
    if (!init_method) throw py::error_already_set();
    py::setattr(cls, "__init__", init_method);

    def_method(cls, "__getattr__", dotdict_getattr, py::arg("self"), py::arg("attr"));
    return cls;
}

py::module_ module() { return py::module_::import("quarvo_xai.lumo_utils_explain"); }

py::object new_dotdict(py::handle user_dict) { return module().attr("DotDict")(user_dict); }

py::object set_holder(py::handle extra_info) {
    py::module_ m = module();
    py::object view = m.attr("DotDict")(extra_info[py::str("g")]);
    m.attr("g") = view;
    return view;
}

}  // namespace qx::lue
