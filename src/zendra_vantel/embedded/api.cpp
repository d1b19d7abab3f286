/*
 * Builds the router for the embedded info route once, on first use, and answers GET /info with a
 * small JSON object holding the add-on's name and version.
 */
#include "zendra_vantel/embedded/api.hpp"

#include "zendra_vantel/version.hpp"

namespace zendra_vantel::embedded::api {

namespace web = zendra::web;

const web::Router& router() {
    // The static local is initialised once even under concurrent first calls, so callers share one
    // router.
    static const web::Router r = [] {
        web::Router router("/system/embedded", {"system/embedded"});
        router.get("/info",
                   [](web::Request&) {
                       zendra::Json body = zendra::Json::object();
                       body["name"] = "zendra-vantel";
                       body["version"] = version();
                       return web::Response::json(body);
                   },
                   {.name = "info"});
        return router;
    }();
    return r;
}

}  // namespace zendra_vantel::embedded::api
