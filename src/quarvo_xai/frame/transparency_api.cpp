/*
 * Defines the transparency_api module, whose body binds nothing of its own.
 */
#include "frame/module.h"

QX_MODULE(transparency_api, m) {}
