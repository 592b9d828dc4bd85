#include "frame/module.h"

QX_MODULE(sylo_dtree_utils, m) {}
