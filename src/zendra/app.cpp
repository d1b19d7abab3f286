#include "zendra/app.hpp"

#include "zendra/apps/system/api/login.hpp"
#include "zendra/apps/system/api/user.hpp"
#include "zendra/common/core/config.hpp"
#include "zendra/common/core/db.hpp"
#include "zendra/common/core/deps.hpp"
#include "zendra/common/core/security.hpp"
#include "zendra/common/logging.hpp"
#include "zendra/host_migrations.hpp"

namespace zendra::app {

std::shared_ptr<web::Application> create_app(const Extensions& extensions) {
    // Settings that would make every token guessable or wrong stop the start, before anything is opened.
    common::core::security::check_settings();
    for (const auto& warning : common::core::config::startup_warnings(common::core::config::settings()))
        logging::get("zendra.config")->warn("{}", warning);
    register_host_migrations();
    for (const auto& registration : extensions.register_migrations)
        registration();
    common::core::db::engine();  // opens the database and applies pending migrations
    apps::system::api::login::ensure_admin();

    auto app = std::make_shared<web::Application>();
    common::core::deps::install_authentication(*app, "/api/v1");
    for (const auto& mount : extensions.mount)
        mount(*app);
    // The host's own three routes come last, and stay last when the add-on mounts itself: routers mounted
    // later go in front of them (see the README's route list).
    app->get("/health",
             [](web::Request&) {
                 return web::Response::json({{"status", "ok"}});
             },
             {.name = "health", .is_public = true, .quick = true});
    app->include_router(apps::system::api::login::router(), "/api/v1");
    app->include_router(apps::system::api::user::router(), "/api/v1");
    for (const auto& ready : extensions.routes_ready)
        ready(*app);
    return app;
}

}  // namespace zendra::app
