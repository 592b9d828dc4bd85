/*
 * Turns the cyclic collector off for the lifetime of a GcPause, and turns it back on at
 * destruction only if it was on at construction, so an outer pause is left alone. Before Python
 * 3.10 it calls the gc module instead.
 */
#include "common/gc_pause.h"

namespace qx {

#if PY_VERSION_HEX >= 0x030A0000
GcPause::GcPause() : was_enabled_(PyGC_Disable() == 1) {}
GcPause::~GcPause() {
    if (was_enabled_) PyGC_Enable();
}
#else
namespace {
// gc.isenabled() / gc.enable() / gc.disable() for interpreters without the C API (before 3.10)
bool call_gc(const char* name) {
    PyObject* gc = PyImport_ImportModule("gc");
    PyObject* r = gc ? PyObject_CallMethod(gc, name, nullptr) : nullptr;
    // A failed import or call counts as false, so the pause then changes nothing.
    bool truth = r && PyObject_IsTrue(r) == 1;
    Py_XDECREF(r);
    Py_XDECREF(gc);
    return truth;
}
}  // namespace

GcPause::GcPause() : was_enabled_(false) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    was_enabled_ = call_gc("isenabled");
    if (was_enabled_) call_gc("disable");
    // Drops whatever the gc calls raised before the caller's set-aside error is put back.
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
}
GcPause::~GcPause() {
    if (!was_enabled_) return;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    call_gc("enable");
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
}
#endif

}  // namespace qx
