#include "zendra/app.hpp"

namespace zendra::app {

std::shared_ptr<web::Application> create_app() {
    auto app = std::make_shared<web::Application>();
    app->get("/health",
             [](web::Request&) {
                 return web::Response::json({{"status", "ok"}});
             },
             {.name = "health", .is_public = true});
    return app;
}

}  // namespace zendra::app
