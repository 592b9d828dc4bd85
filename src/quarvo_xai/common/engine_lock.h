// The engine's process-wide re-entrant lock.
//
// The engine keeps the configuration of the running call in module holders and draws from numpy's global
// generator, which it seeds per request and per step; two calls that overlapped would mix both. Every
// entry that reads or writes that state, itself or through what it calls, is bound with the tag
// qx::serialised and runs holding this lock:
//   qx::def(m, "qv_explain", qv_explain, qx::serialised, py::arg("auth_token"), ...);
// The entries call one another through module attributes, so a thread that holds the lock takes it again.
// The lock is a `_thread.RLock` kept in the interpreter's own dict under a private key: the modules may be
// dropped from sys.modules and imported or reloaded again, and each new load hands back the same module
// objects with a new, zeroed state block, but the interpreter's dict lasts as long as the process (only
// the main interpreter loads the library). A thread waits for the lock with the GIL released, and on the
// main thread a signal (Ctrl-C) ends the wait with its exception. A forked child gets a new, free lock.
#pragma once

#include <pybind11/pybind11.h>

namespace qx {

namespace py = pybind11;

// Tag among the parameters of qx::def / qx::def_method: the bound function runs holding the engine lock.
struct serialised_t {};
inline constexpr serialised_t serialised{};

// Last paragraph of the docstring of every function bound with qx::serialised (and only of those), so
// that a reader of help() and a test can tell which functions wait for the lock.
inline constexpr const char* SERIALISED_NOTE = "Runs holding the engine lock: calls from other threads wait.";

// The process's engine lock. The first call makes it and has every forked child replace it with a new
// one; later calls, from any load of the modules, return the same object.
py::object engine_lock();

// Holds the engine lock from construction to destruction. The constructor waits for the lock and lets
// an exception raised while waiting (KeyboardInterrupt) pass; the destructor releases the lock object
// it took (not a newer one) and leaves any pending Python error as it was.
//
// The outermost hold of a thread also runs the joblib work started inside the call one task after another
// in the calling thread (joblib's sequential backend, set for that thread only, and the thread's own setting
// put back at the end). A scikit-learn forest given n_jobs, or called under a host's joblib setting, adds its
// trees' answers into one array in the order its worker threads finish; float sums depend on that order, and
// the order on the machine's load and on what other threads do with the GIL. In order, the answers are those
// of the same model with n_jobs=1.
class EngineLockHold {
public:
    EngineLockHold();
    ~EngineLockHold();
    EngineLockHold(const EngineLockHold&) = delete;
    EngineLockHold& operator=(const EngineLockHold&) = delete;

private:
    py::object lock_;
    py::object in_order_;  // the joblib setting that the outermost hold entered; unset in a nested hold
};

}  // namespace qx
