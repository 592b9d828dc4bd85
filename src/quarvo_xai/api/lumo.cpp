#include "frame/module.h"

QX_MODULE(lumo, m) {}
