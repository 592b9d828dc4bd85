#include "frame/module.h"
#include "driver/lumo_main_side.h"

QX_MODULE(lumo_main, m) {
    qx::driver::bind_side(m);
}
