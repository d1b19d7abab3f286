// Two derived classes under FIRST_NAME and SECOND_NAME and no candidate name: the scan decides.
#include "plugins/wystrel_bases.hpp"
#include "zendra_vantel/plugin.hpp"

using namespace wystrel_test;

ZENDRA_VANTEL_PLUGIN(module) {
    module.add_class<Named<FIRST_NAME>, Harrier>(FIRST_NAME);
    module.add_class<Named<SECOND_NAME>, Harrier>(SECOND_NAME);
    module.add("Harrier", zendra_vantel::plugin::class_of<Harrier>());
}
