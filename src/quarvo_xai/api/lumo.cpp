#include "frame/module.h"
#include "api/lumo_parallel.h"

QX_MODULE(lumo, m) {
    qx::api::bind_parallel_wrapper(m);
}
