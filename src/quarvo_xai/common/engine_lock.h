// The engine's process-wide re-entrant lock.
//
// The engine keeps the configuration of the running call in module holders and draws from numpy's global
// generator, which it seeds per request and per step; two calls that overlapped would mix both. Every
// entry that reads or writes that state is bound with the tag qx::serialised and runs holding this lock:
//   qx::def(m, "qv_explain", qv_explain, qx::serialised, py::arg("auth_token"), ...);
// The entries call one another through module attributes, so a thread that holds the lock takes it again.
// The lock is a `_thread.RLock` kept in the state block of the loader module (module state, shared by every
// loaded image of the library, and no name in its namespace): a thread waits for it with the GIL released,
// and on the main thread a signal (Ctrl-C) ends the wait with its exception. A forked child gets a new,
// free lock.
#pragma once

#include <pybind11/pybind11.h>

namespace qx {

namespace py = pybind11;

// Tag among the parameters of qx::def / qx::def_method: the bound function runs holding the engine lock.
struct serialised_t {};
inline constexpr serialised_t serialised{};

// The loader module's state block.
struct EngineLockState {
    PyObject* lock;  // strong reference; null until install_engine_lock
};

// Frees the lock with the loader module (its m_free).
void free_engine_lock_state(void* module);

// Makes the lock in the state block of the loader module `m` and has every forked child replace it with
// a new one. Called once, by the loader module's body.
void install_engine_lock(py::module_& m);

// Holds the engine lock from construction to destruction. The constructor waits for the lock and lets
// an exception raised while waiting (KeyboardInterrupt) pass; the destructor releases the lock object
// it took and leaves any pending Python error as it was.
class EngineLockHold {
public:
    EngineLockHold();
    ~EngineLockHold();
    EngineLockHold(const EngineLockHold&) = delete;
    EngineLockHold& operator=(const EngineLockHold&) = delete;

private:
    py::object lock_;
};

}  // namespace qx
