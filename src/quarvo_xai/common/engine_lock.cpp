#include "common/engine_lock.h"

#include "common/pyops.h"

namespace qx {

namespace {

const char* const HOLDER_MODULE = "quarvo_xai.libquarvoxai";
const char* const LOCK_NAME = "engine_lock";

}  // namespace

EngineLockHold::EngineLockHold() {
    py::object lock = loaded_module(HOLDER_MODULE).attr(LOCK_NAME);
    // RLock.acquire() releases the GIL while it blocks
    lock.attr("acquire")();
    lock_ = std::move(lock);
}

EngineLockHold::~EngineLockHold() {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyObject* done = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
    if (done) Py_DECREF(done);
    else PyErr_WriteUnraisable(lock_.ptr());
    PyErr_Restore(type, value, tb);
}

void install_engine_lock(py::module_& m) {
    py::object rlock = py::module_::import("_thread").attr("RLock");
    m.attr(LOCK_NAME) = rlock();
    // A child forked while another thread held the lock would wait for it forever. A thread of the child
    // still inside a call releases the object it took, not the new one.
    py::cpp_function renew([m, rlock]() { m.attr(LOCK_NAME) = rlock(); }, py::name("renew_engine_lock"));
    py::module_ os = py::module_::import("os");
    if (py::hasattr(os, "register_at_fork")) os.attr("register_at_fork")(py::arg("after_in_child") = renew);
}

}  // namespace qx
