// Module definition for every module of the library.
//
// Each module of the package is an init function PyInit_<name> in this one library, using the C API's
// multi-phase initialisation: the init function returns a module definition whose create slot makes
// the module object and whose exec slot runs the module body (a function that uses pybind11).
// Every module gets the same guards:
//   - create refuses any interpreter but the process's main one (a sub-interpreter gets an ImportError
//     whether or not the main interpreter loaded the library first), and hands back the module already
//     made, if any;
//   - exec is a no-op for that same object and refuses any other object (a second initialisation);
//   - a RuntimeWarning when the running interpreter's version is not the one built for;
//   - a body that fails leaves nothing behind, so a later import can try again.
// No module has a C state block: when a module is dropped from sys.modules and imported again, create
// hands back the same object and the interpreter gives it a new, zeroed block, so what was kept there
// would be lost. State lives in module attributes (or, for the engine lock, in the interpreter's dict).
//
//   QX_MODULE(sylo_dtree_utils, m) {
//       m.attr("g") = py::none();
//       qx::def(m, "prune", prune, py::arg("dtree"), ...);
//   }
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

namespace qx {

namespace py = pybind11;

using ModuleBody = void (*)(py::module_&);

// Guard state of one module. The definition is the first member so that the slots, which are handed
// the definition, find the record it belongs to.
struct ModuleRecord {
    PyModuleDef def;
    PyModuleDef_Slot slots[3];
    ModuleBody body;
    PyObject* made = nullptr;       // the module object once created (strong reference)
    bool executed = false;          // its body has run to the end

    ModuleRecord(const char* name, ModuleBody body);
    PyObject* init();
};

// The module object made for `name` (the package's own name, "quarvo_xai", or "quarvo_xai.<module>") by
// this loaded image, as a new reference; nullptr (no exception set) when it has not been made. A call looks
// its sibling modules up here, never by name in sys.modules: a host may drop the package's keys from
// sys.modules while a call runs, and importing them again from inside the call would run module bodies.
PyObject* held_module(const char* name);

}  // namespace qx

#if defined(_WIN32)
#define QX_EXPORT __declspec(dllexport)
#else
#define QX_EXPORT __attribute__((visibility("default")))
#endif

#define QX_MODULE(name, m)                                                             \
    static void qx_body_##name(::pybind11::module_& m);                                \
    static ::qx::ModuleRecord qx_record_##name(#name, qx_body_##name);                 \
    extern "C" QX_EXPORT PyObject* PyInit_##name() { return qx_record_##name.init(); } \
    static void qx_body_##name(::pybind11::module_& m)
