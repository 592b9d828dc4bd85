#include "common/engine_lock.h"

namespace qx {

namespace {

// Key of the lock in the interpreter's dict.
const char* const LOCK_KEY = "quarvo_xai.engine_lock";

// The running interpreter's dict (borrowed).
PyObject* interpreter_dict() {
#if PY_VERSION_HEX >= 0x03090000
    PyInterpreterState* interp = PyInterpreterState_Get();
#else
    PyInterpreterState* interp = PyThreadState_Get()->interp;
#endif
    PyObject* dict = PyInterpreterState_GetDict(interp);
    if (!dict) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "the interpreter has no dict for the engine lock");
        throw py::error_already_set();
    }
    return dict;
}

py::object new_lock() { return py::module_::import("_thread").attr("RLock")(); }

// In a forked child: the lock may be held by a thread the child does not have. A thread of the child
// still inside a call releases the object it took, not this one.
void renew_in_child() {
    py::object lock = new_lock();
    if (PyDict_SetItemString(interpreter_dict(), LOCK_KEY, lock.ptr()) < 0) throw py::error_already_set();
}

// joblib's setting for the calling thread that runs parallel work one task after another in that thread,
// entered; its __exit__ puts the thread's previous setting back. parallel_config from joblib 1.3 on,
// parallel_backend before.
py::object enter_in_order() {
    py::module_ joblib = py::module_::import("joblib");
    py::object setting = py::hasattr(joblib, "parallel_config")
                             ? joblib.attr("parallel_config")(py::arg("backend") = "sequential")
                             : joblib.attr("parallel_backend")("sequential");
    setting.attr("__enter__")();
    return setting;
}

// `obj.name(*args)` with any pending Python error set aside and put back after; a failure of the call is reported as
// unraisable.
template <class... Args>
void call_quietly(const py::object& obj, const char* name, const char* format, Args... args) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyObject* done = PyObject_CallMethod(obj.ptr(), name, format, args...);
    if (done) Py_DECREF(done);
    else PyErr_WriteUnraisable(obj.ptr());
    PyErr_Restore(type, value, tb);
}

void release(const py::object& lock) { call_quietly(lock, "release", nullptr); }

}  // namespace

py::object engine_lock() {
    PyObject* dict = interpreter_dict();
    py::str key(LOCK_KEY);
    PyObject* found = PyDict_GetItemWithError(dict, key.ptr());
    if (found) return py::reinterpret_borrow<py::object>(found);
    if (PyErr_Occurred()) throw py::error_already_set();

    py::object made = new_lock();
    PyObject* kept = PyDict_SetDefault(dict, key.ptr(), made.ptr());
    if (!kept) throw py::error_already_set();
    if (kept != made.ptr()) return py::reinterpret_borrow<py::object>(kept);
    // Registered once per process, by the load that made the lock.
    try {
        py::module_ os = py::module_::import("os");
        if (py::hasattr(os, "register_at_fork")) {
            py::cpp_function renew(&renew_in_child, py::name("renew_engine_lock"));
            os.attr("register_at_fork")(py::arg("after_in_child") = renew);
        }
    } catch (...) {
        // the next call tries again
        py::error_scope keep_error;
        if (PyDict_DelItem(dict, key.ptr()) < 0) PyErr_Clear();
        throw;
    }
    return made;
}

EngineLockHold::EngineLockHold() {
    py::object held = engine_lock();
    const bool nested = py::bool_(held.attr("_is_owned")());
    // RLock.acquire() releases the GIL while it blocks
    held.attr("acquire")();
    lock_ = std::move(held);
    if (nested) return;
    try {
        in_order_ = enter_in_order();
    } catch (...) {
        release(lock_);  // no destructor runs for a constructor that throws
        throw;
    }
}

EngineLockHold::~EngineLockHold() {
    if (in_order_) call_quietly(in_order_, "__exit__", "OOO", Py_None, Py_None, Py_None);
    release(lock_);
}

}  // namespace qx
