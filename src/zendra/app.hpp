#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "zendra/web/application.hpp"

namespace zendra::app {

// What a host application is extended with (the add-on): schema steps to register before the database opens,
// routers that the host mounts itself (in front of its own routes), and what runs once all of the host's own
// routes are registered (the add-on's own mounting, which places its routes in front of the host's last
// three).
struct Extensions {
    std::vector<std::function<void()>> register_migrations;
    std::vector<std::function<void(web::Application&)>> mount;
    std::vector<std::function<void(web::Application&)>> routes_ready;
};

// The host application as zendra-server serves it: its database opened and migrated, the administrator
// account made, its own routes, then what the extensions mount. Tests build the same application to serve it
// in-process.
std::shared_ptr<web::Application> create_app(const Extensions& extensions = {});

}  // namespace zendra::app
