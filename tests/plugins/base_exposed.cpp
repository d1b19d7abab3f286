// The base class itself under a candidate name.
#include "plugins/wystrel_bases.hpp"
#include "zendra_vantel/plugin.hpp"

using namespace wystrel_test;

ZENDRA_VANTEL_PLUGIN(module) {
    module.add("CustomImpl", zendra_vantel::plugin::class_of<Harrier>());
}
