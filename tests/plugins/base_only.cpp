// Takes in the base class and defines nothing derived from it.
#include "plugins/wystrel_bases.hpp"
#include "zendra_vantel/plugin.hpp"

using namespace wystrel_test;

ZENDRA_VANTEL_PLUGIN(module) {
    module.add("Harrier", zendra_vantel::plugin::class_of<Harrier>());
    module.add("Implementation", zendra::Json("not a class"));
}
