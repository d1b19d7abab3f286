#include "zendra_vantel/host_extensions.hpp"

namespace zendra_vantel {

zendra::app::Extensions host_extensions() {
    zendra::app::Extensions ext;
    return ext;
}

}  // namespace zendra_vantel
