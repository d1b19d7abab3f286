/*
 * Keeps per-request objects in the request's state and checks access tokens in a guard. The guard
 * decodes the token, loads the user through the request's session and stores it, after which
 * current_user and admin_user only read it. Later calls to session() for the same request get the
 * session the guard opened.
 */
#include "zendra/common/core/deps.hpp"

#include <strings.h>

#include "zendra/apps/system/crud/user.hpp"
#include "zendra/common/core/security.hpp"

namespace zendra::common::core::deps {
namespace {

constexpr const char* kSessionKey = "zendra.session";
constexpr const char* kUserKey = "zendra.current_user";

[[noreturn]] void unauthorized(const web::Request& request, const std::string& key,
                               const std::string& msg = "") {
    const auto t = trans(request);
    // msg is itself a translation key, translated first and then passed as the argument of the
    // main text.
    throw web::HTTPException(401, msg.empty() ? t(key) : t(key, t(msg)), {{"WWW-Authenticate", "Bearer"}});
}

}  // namespace

db::Session& session(web::Request& request) {
    if (const auto* existing = request.state<std::shared_ptr<db::Session>>(kSessionKey)) return **existing;
    auto fresh = std::make_shared<db::Session>(db::engine());
    request.set_state(kSessionKey, fresh);
    return *fresh;
}

const UserModel& current_user(const web::Request& request) {
    const auto* user = request.state<std::shared_ptr<UserModel>>(kUserKey);
    if (user == nullptr || !*user) unauthorized(request, "i18n_login.not_authenticated");
    return **user;
}

const UserModel& admin_user(const web::Request& request) {
    // current_user comes first, so a request without a user gets 401 and not 403.
    const UserModel& user = current_user(request);
    if (*user.account != apps::system::models::user::ADMIN_ACCOUNT) {
        throw web::HTTPException(403, trans(request)("i18n_permission.admin_only"));
    }
    return user;
}

Trans trans(const web::Request& request) {
    return Trans(i18n::pick_language(request.header("Accept-Language").value_or("")));
}

void install_authentication(web::Application& app, const std::string& prefix) {
    app.add_guard([prefix](web::Request& request, const web::Route& route) {
        // The prefix is compared as plain text: with /api/v1, a route under /api/v10 is guarded as
        // well.
        if (route.options().is_public || route.path().rfind(prefix, 0) != 0) return;
        auto header = request.header("Authorization");
        if (!header || header->size() < 7 || strncasecmp(header->c_str(), "Bearer ", 7) != 0) {
            unauthorized(request, "i18n_login.not_authenticated");
        }
        auto claims = security::decode_access_token(header->substr(7));
        if (!claims || !claims->contains("id") || !(*claims)["id"].is_number_integer()) {
            unauthorized(request, "i18n_login.invalid_token");
        }
        // The user is looked up for each guarded request, so an unexpired token stops working once
        // its account is gone or disabled.
        auto user =
            apps::system::crud::user::get_user_by_id(session(request), (*claims)["id"].get<std::int64_t>());
        if (!user) unauthorized(request, "i18n_login.user_not_found");
        if (*user->status != 1) unauthorized(request, "i18n_login.user_disable", "i18n_concat_admin");
        request.set_state(kUserKey, user);
    });
}

}  // namespace zendra::common::core::deps
