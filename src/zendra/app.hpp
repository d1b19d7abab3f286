#pragma once

#include <memory>

#include "zendra/web/application.hpp"

namespace zendra::app {

// The host application as zendra-server serves it: its own routes and everything mounted into it.
// Tests build the same application to serve it in-process.
std::shared_ptr<web::Application> create_app();

}  // namespace zendra::app
