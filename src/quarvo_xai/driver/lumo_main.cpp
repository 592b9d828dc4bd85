#include "frame/module.h"

QX_MODULE(lumo_main, m) {}
