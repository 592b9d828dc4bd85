// Pauses the interpreter's cyclic garbage collector while a function builds many containers that cannot
// form cycles (the collector would otherwise walk the whole heap several times over).
#pragma once

#include <Python.h>

namespace qx {

class GcPause {
public:
    GcPause();
    ~GcPause();
    GcPause(const GcPause&) = delete;
    GcPause& operator=(const GcPause&) = delete;

private:
    bool was_enabled_;
};

}  // namespace qx
