#include "frame/module.h"

#include "common/pyops.h"

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

namespace qx {

namespace {

// Every module record of this image, in the order the records were constructed.
std::vector<ModuleRecord*>& all_records() {
    static std::vector<ModuleRecord*> records;
    return records;
}

ModuleRecord* record_of(PyModuleDef* def) { return reinterpret_cast<ModuleRecord*>(def); }

const char* const INTERPRETER_CHANGE =
    "Interpreter change detected - this module can only be loaded into one interpreter per process.";

// True in the process's main interpreter. Only that one may load the library: pybind11's GIL handling
// (PyGILState_*) and numpy know the main interpreter alone, so a module made in a sub-interpreter
// would deadlock in its body, or share objects across interpreters. Sets the ImportError otherwise.
bool in_main_interpreter() {
    PyThreadState* ts = PyThreadState_Get();
    if (ts->interp == PyInterpreterState_Main()) return true;
    PyErr_SetString(PyExc_ImportError, INTERPRETER_CHANGE);
    return false;
}

// Warns when the running interpreter is not the version the library was built for.
int warn_on_version_change() {
    const char* running = Py_GetVersion();
    std::string built = std::to_string(QX_BUILT_PY_MAJOR) + "." + std::to_string(QX_BUILT_PY_MINOR);
    std::string prefix(running, std::strcspn(running, " "));
    // "3.11.7" belongs to 3.11, "3.110" would not
    bool same = prefix.compare(0, built.size(), built) == 0 &&
                (prefix.size() == built.size() || prefix[built.size()] == '.' ||
                 !std::isdigit(static_cast<unsigned char>(prefix[built.size()])));
    if (same) return 0;
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                            "compiletime version %s of module quarvo_xai does not match runtime version %s",
                            built.c_str(), prefix.c_str());
}

PyObject* create_slot(PyObject* spec, PyModuleDef* def) {
    // before anything else, in particular before pybind11 touches the GIL state
    if (!in_main_interpreter()) return nullptr;
    ModuleRecord* rec = record_of(def);
    if (rec->made) {
        Py_INCREF(rec->made);
        return rec->made;
    }
    if (warn_on_version_change() < 0) return nullptr;

    PyObject* name = PyObject_GetAttrString(spec, "name");
    if (!name) return nullptr;
    PyObject* module = PyModule_NewObject(name);
    Py_DECREF(name);
    if (!module) return nullptr;
    rec->made = module;
    Py_INCREF(module);
    rec->executed = false;
    return module;
}

// Forgets a module whose body failed, so that the next import makes a new one.
void forget(ModuleRecord* rec) {
    Py_CLEAR(rec->made);
    rec->executed = false;
}

int exec_slot(PyObject* module) {
    if (!in_main_interpreter()) return -1;
    PyModuleDef* def = PyModule_GetDef(module);
    if (!def) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "module definition not found");
        return -1;
    }
    ModuleRecord* rec = record_of(def);
    if (module == rec->made && rec->executed) return 0;
    if (module != rec->made) {
        PyObject* name = PyModule_GetNameObject(module);
        if (!name) return -1;
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%U' has already been imported. Re-initialisation is not supported.", name);
        Py_DECREF(name);
        return -1;
    }
    try {
        pybind11::detail::get_internals();
        auto m = pybind11::reinterpret_borrow<pybind11::module_>(module);
        rec->body(m);
    } catch (pybind11::error_already_set& e) {
        forget(rec);
        e.restore();
        return -1;
    } catch (pybind11::builtin_exception& e) {
        forget(rec);
        e.set_error();
        return -1;
    } catch (std::exception& e) {
        forget(rec);
        PyErr_SetString(PyExc_ImportError, e.what());
        return -1;
    } catch (...) {  // nothing may leave a C API slot as a C++ exception
        forget(rec);
        PyErr_SetString(PyExc_ImportError, "unknown C++ exception in the module body");
        return -1;
    }
    rec->executed = true;
    return 0;
}

}  // namespace

ModuleRecord::ModuleRecord(const char* name, ModuleBody body_fn)
    : body(body_fn) {
    slots[0] = {Py_mod_create, reinterpret_cast<void*>(&create_slot)};
    slots[1] = {Py_mod_exec, reinterpret_cast<void*>(&exec_slot)};
    slots[2] = {0, nullptr};
    def = PyModuleDef{PyModuleDef_HEAD_INIT, name, nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr};
    all_records().push_back(this);
    // the records are made as the image loads: from then on the common helpers find the modules here
    set_own_module_lookup(&held_module);
}

PyObject* held_module(const char* name) {
    static const char prefix[] = "quarvo_xai.";
    const std::size_t n = sizeof prefix - 1;
    // a submodule's record carries its short name; the package entry's record carries the package name
    const char* short_name = std::strncmp(name, prefix, n) == 0 ? name + n : name;
    for (ModuleRecord* rec : all_records()) {
        if (rec->made && std::strcmp(rec->def.m_name, short_name) == 0) {
            Py_INCREF(rec->made);
            return rec->made;
        }
    }
    return nullptr;
}

PyObject* ModuleRecord::init() { return PyModuleDef_Init(&def); }

}  // namespace qx
