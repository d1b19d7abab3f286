// Entry points written by hand; the initialisation answers a failure status.
#include "zendra_vantel/plugin.hpp"

extern "C" const char* zendra_vantel_plugin_interface() {
    return ZENDRA_VANTEL_PLUGIN_INTERFACE;
}

extern "C" int zendra_vantel_plugin_init(zendra_vantel::factory::wystrel::Module*) {
    return 7;
}
