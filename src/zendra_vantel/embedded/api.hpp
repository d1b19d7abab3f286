#pragma once

// The API that a page embedding the assistant asks first: which add-on answers and in which version.
//
// Routes, under the router prefix "/system/embedded" (tag "system/embedded"):
//   GET /info  {"name": "zendra-vantel", "version": the add-on's version}; needs a signed-in user where the
//              host guards its API prefix
//
// The add-on's own mounting loads this router but does not mount it; a host that serves embedded pages
// includes it itself.

#include "zendra/web/routing.hpp"

namespace zendra_vantel::embedded::api {

const zendra::web::Router& router();

}  // namespace zendra_vantel::embedded::api
