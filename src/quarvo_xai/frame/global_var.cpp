/*
 * Declares the global_var module through QX_MODULE, with an empty body.
 */
#include "frame/module.h"

QX_MODULE(global_var, m) {}
