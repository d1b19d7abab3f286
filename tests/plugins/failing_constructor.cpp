// A custom class whose constructor fails.
#include "plugins/wystrel_bases.hpp"
#include "zendra_vantel/plugin.hpp"

using namespace wystrel_test;

namespace {
class Refusing : public Harrier {
  public:
    explicit Refusing(const zendra::Json& cfg) : Harrier(cfg) {
        // Harrier is already built here, so a configuration that sets "refuse" fails earlier, with
        // the base's ValueError instead.
        throw zendra::RuntimeError("custom constructor refused");
    }
};
}  // namespace

ZENDRA_VANTEL_PLUGIN(module) {
    module.add_class<Refusing, Harrier>("CustomImplementation");
}
