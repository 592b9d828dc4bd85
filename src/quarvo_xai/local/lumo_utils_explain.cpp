#include "frame/module.h"

QX_MODULE(lumo_utils_explain, m) {}
