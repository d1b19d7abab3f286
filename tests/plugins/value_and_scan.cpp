// For Harrier: "Implementation" is a plain value and "CustomImpl" derives from another base, so the scan
// finds Zeta. For Osprey: "CustomImpl" qualifies by name.
#include "plugins/wystrel_bases.hpp"
#include "zendra_vantel/plugin.hpp"

using namespace wystrel_test;

ZENDRA_VANTEL_PLUGIN(module) {
    module.add("Implementation", zendra::Json(42));
    module.add_class<NamedOsprey<"CustomImpl">, Osprey>("CustomImpl");
    module.add_class<Named<"Zeta">, Harrier>("Zeta");
}
