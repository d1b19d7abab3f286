// Only a class under the factory's default class name.
#include "plugins/wystrel_bases.hpp"
#include "zendra_vantel/plugin.hpp"

using namespace wystrel_test;

ZENDRA_VANTEL_PLUGIN(module) {
    module.add_class<Named<"CustomImplementation">, Harrier>("CustomImplementation");
}
