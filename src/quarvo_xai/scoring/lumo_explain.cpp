#include "frame/module.h"

QX_MODULE(lumo_explain, m) {}
