#pragma once

// The add-on's names for the shared types and failure kinds of the host layer.
#include "zendra/common/errors.hpp"
#include "zendra/common/json.hpp"

namespace zendra_vantel {
using zendra::Error;
using zendra::GeneralError;
using zendra::is_empty;
using zendra::Json;
using zendra::KeyError;
using zendra::raise_from;
using zendra::RuntimeError;
using zendra::TypeError;
using zendra::ValueError;
}  // namespace zendra_vantel

namespace zv = zendra_vantel;
