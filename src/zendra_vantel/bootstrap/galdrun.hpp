#pragma once

// Mounts the add-on's HTTP API into the host's web application.
//
// The module's routers are taken once, at first use, in this order: the permission router ("/lunqvar"), the
// appearance router ("/system/appearance"), the custom-prompt router ("/system/velmark"), the
// embedded-application router and the sign-on router ("/system/authentication"). Only the appearance, the
// custom-prompt and the sign-on routers are mounted, in that order, under "/api/v1"; the permission router
// and the embedded-application router are kept for hosts that mount them themselves.
//
// The mounted routes go in front of the application's last three routes, so a host registers its own routes
// (with the three that must stay last at the end) before it calls dynamic_fix_router.

#include <array>
#include <string_view>

#include "zendra/web/application.hpp"

namespace zendra_vantel::bootstrap::galdrun {

// The path fragments that mark the add-on's routes; an application whose route paths contain any of them
// already serves the add-on.
inline constexpr std::array<std::string_view, 3> vantel_path_list = {"/system/appearance", "/system/velmark",
                                                                     "/system/authentication"};

// The prefix the routers are mounted under.
inline constexpr std::string_view MOUNT_PREFIX = "/api/v1";

// The module's routers.
const zendra::web::Router& row_permission_router();
const zendra::web::Router& arg_router();
const zendra::web::Router& velmark_router();
const zendra::web::Router& embedded_router();
const zendra::web::Router& authentication_router();

// The routers that the mounting includes, in the order of inclusion.
struct MountedRouters {
    const zendra::web::Router& arg;
    const zendra::web::Router& velmark;
    const zendra::web::Router& authentication;
};
// The module's own: the appearance, the custom-prompt and the sign-on routers.
MountedRouters mounted_routers();

// Mounts the routers into `app` unless one of its route paths contains a fragment of vantel_path_list (a
// plain, case-sensitive substring test); otherwise changes nothing. Mounts at most once.
void dynamic_fix_router(zendra::web::Application& app);
void dynamic_fix_router(zendra::web::Application& app, const MountedRouters& routers);

// Includes the routers under MOUNT_PREFIX, in order, without any test, and rebuilds the route list as: the
// application's earlier routes except its last three, the added routes in order of inclusion, the last three
// earlier routes (all of them when it had fewer). The rebuilt list replaces the old one in one step, so a
// request being routed sees either list whole. Each call includes the routers again.
void dynamic_add_router(zendra::web::Application& app);
void dynamic_add_router(zendra::web::Application& app, const MountedRouters& routers);

}  // namespace zendra_vantel::bootstrap::galdrun
