/*
 * Returns the add-on's version from a string literal, valid for the whole run.
 */
#include "zendra_vantel/version.hpp"

namespace zendra_vantel {

const char* version() noexcept {
    return "0.1.0";
}

}  // namespace zendra_vantel
