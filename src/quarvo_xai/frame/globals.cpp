#include "frame/module.h"

QX_MODULE(globals, m) {}
