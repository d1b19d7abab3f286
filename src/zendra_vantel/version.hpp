#pragma once

namespace zendra_vantel {

// The add-on's version, as built.
const char* version() noexcept;

}  // namespace zendra_vantel
