#include "frame/module.h"

QX_MODULE(sylo_data_insights, m) {}
