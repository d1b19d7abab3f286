#include "zendra_vantel/bootstrap/galdrun.hpp"

#include <algorithm>
#include <string>

#include "zendra_vantel/authentication/api.hpp"
#include "zendra_vantel/config/tembrel.hpp"
#include "zendra_vantel/embedded/api.hpp"
#include "zendra_vantel/permissions/api/permission.hpp"
#include "zendra_vantel/velmark/api/velmark.hpp"

namespace zendra_vantel::bootstrap::galdrun {

namespace web = zendra::web;

// The sign-on router builds its callback URL from where it is mounted.
static_assert(authentication::api::MOUNT_PREFIX == MOUNT_PREFIX);

namespace {

// The routers, taken once and in this order; a router that fails to build fails the first use of the
// module, and the next use tries again.
struct Routers {
    const web::Router& row_permission_router;
    const web::Router& arg_router;
    const web::Router& velmark_router;
    const web::Router& embedded_router;
    const web::Router& authentication_router;
};

const Routers& routers() {
    static const Routers r{
        permissions::api::permission::router(), config::tembrel::router(),
        velmark::api::velmark::router(),        embedded::api::router(),
        authentication::api::router(),
    };
    return r;
}

bool serves_vantel(const web::RouteList& current_routers) {
    for (const auto& route : current_routers) {
        for (std::string_view fragment : vantel_path_list) {
            if (route->path().find(fragment) != std::string::npos) return true;
        }
    }
    return false;
}

}  // namespace

const web::Router& row_permission_router() {
    return routers().row_permission_router;
}
const web::Router& arg_router() {
    return routers().arg_router;
}
const web::Router& velmark_router() {
    return routers().velmark_router;
}
const web::Router& embedded_router() {
    return routers().embedded_router;
}
const web::Router& authentication_router() {
    return routers().authentication_router;
}

MountedRouters mounted_routers() {
    return {arg_router(), velmark_router(), authentication_router()};
}

void dynamic_fix_router(web::Application& app) {
    dynamic_fix_router(app, mounted_routers());
}

void dynamic_fix_router(web::Application& app, const MountedRouters& routers) {
    if (!serves_vantel(app.routes())) dynamic_add_router(app, routers);
}

void dynamic_add_router(web::Application& app) {
    dynamic_add_router(app, mounted_routers());
}

void dynamic_add_router(web::Application& app, const MountedRouters& routers) {
    const std::size_t origin_len = app.route_count();
    const std::string prefix(MOUNT_PREFIX);
    app.include_router(routers.arg, prefix);
    app.include_router(routers.velmark, prefix);
    app.include_router(routers.authentication, prefix);
    const std::size_t dynamic_len = routers.arg.routes().size() + routers.velmark.routes().size() +
                                    routers.authentication.routes().size();

    const web::RouteList all = app.routes();
    // With nothing added the tail of the added routes is empty (not the whole list), so no route is doubled.
    const std::size_t append_begin = all.size() - std::min(dynamic_len, all.size());
    // Bounds kept within the list even if someone shortened it meanwhile.
    const std::size_t origin_end = std::min(origin_len, all.size());
    const std::size_t core_end = origin_end < 3 ? 0 : origin_end - 3;
    web::RouteList rebuilt;
    rebuilt.reserve(all.size());
    rebuilt.insert(rebuilt.end(), all.begin(), all.begin() + static_cast<std::ptrdiff_t>(core_end));
    rebuilt.insert(rebuilt.end(), all.begin() + static_cast<std::ptrdiff_t>(append_begin), all.end());
    rebuilt.insert(rebuilt.end(), all.begin() + static_cast<std::ptrdiff_t>(core_end),
                   all.begin() + static_cast<std::ptrdiff_t>(origin_end));
    app.set_routes(std::move(rebuilt));
}

}  // namespace zendra_vantel::bootstrap::galdrun
