#include "frame/module.h"
#include "scoring/lumo_explain_lime.h"

QX_MODULE(lumo_explain, m) {
    qx::lex::bind_lime(m);
}
