#include "common/engine_lock.h"

#include "common/pyops.h"

namespace qx {

namespace {

const char* const NOT_READY = "quarvo_xai.libquarvoxai has not finished its import";

EngineLockState& state_of(py::handle module) {
    void* state = PyModule_GetState(module.ptr());
    if (!state && PyErr_Occurred()) throw py::error_already_set();
    if (!state) throw py::import_error(NOT_READY);
    return *static_cast<EngineLockState*>(state);
}

// The process's lock, from the loader module's state.
PyObject* process_lock() {
    PyObject* lock = state_of(loaded_module("quarvo_xai.libquarvoxai")).lock;
    if (!lock) throw py::import_error(NOT_READY);
    return lock;
}

void renew(py::handle module, const py::object& rlock) {
    EngineLockState& state = state_of(module);
    PyObject* old = state.lock;
    state.lock = rlock().release().ptr();
    Py_XDECREF(old);
}

}  // namespace

void free_engine_lock_state(void* module) {
    void* state = PyModule_GetState(static_cast<PyObject*>(module));
    if (state) Py_CLEAR(static_cast<EngineLockState*>(state)->lock);
}

void install_engine_lock(py::module_& m) {
    py::object rlock = py::module_::import("_thread").attr("RLock");
    renew(m, rlock);
    // A child forked while another thread held the lock would wait for it forever. A thread of the child
    // still inside a call releases the object it took, not the new one.
    py::cpp_function after_fork([m, rlock]() { renew(m, rlock); }, py::name("renew_engine_lock"));
    py::module_ os = py::module_::import("os");
    if (py::hasattr(os, "register_at_fork")) os.attr("register_at_fork")(py::arg("after_in_child") = after_fork);
}

EngineLockHold::EngineLockHold() {
    auto held = py::reinterpret_borrow<py::object>(process_lock());
    // RLock.acquire() releases the GIL while it blocks
    held.attr("acquire")();
    lock_ = std::move(held);
}

EngineLockHold::~EngineLockHold() {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyObject* done = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
    if (done) Py_DECREF(done);
    else PyErr_WriteUnraisable(lock_.ptr());
    PyErr_Restore(type, value, tb);
}

}  // namespace qx
