// Two candidate names and a class that a scan would find first: the first candidate name wins.
#include "plugins/wystrel_bases.hpp"
#include "zendra_vantel/plugin.hpp"

using namespace wystrel_test;

ZENDRA_VANTEL_PLUGIN(module) {
    module.add_class<Named<"CustomImpl">, Harrier>("CustomImpl");
    module.add_class<Named<"CustomHarrier">, Harrier>("CustomHarrier");
    module.add_class<Named<"Aardvark">, Harrier>("Aardvark");
}
