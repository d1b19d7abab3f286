#pragma once

#include "zendra/app.hpp"

namespace zendra_vantel {

// How the host serves the add-on: the add-on's schema steps (versions 2000-2999) and the routers the host
// mounts.
zendra::app::Extensions host_extensions();

}  // namespace zendra_vantel
