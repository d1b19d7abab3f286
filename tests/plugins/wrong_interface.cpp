// Built for another plug-in interface.
#include "plugins/wystrel_bases.hpp"
#include "zendra_vantel/plugin.hpp"

using namespace wystrel_test;

extern "C" const char* zendra_vantel_plugin_interface() {
    return "zendra-vantel-plugin/0";
}

// Registers a class derived from Harrier and answers 0, so the interface string above is what sets
// this plug-in apart.
extern "C" int zendra_vantel_plugin_init(zendra_vantel::factory::wystrel::Module* module) {
    module->add_class<Named<"CustomImplementation">, Harrier>("CustomImplementation");
    return 0;
}
