#pragma once

#include <memory>
#include <string>

#include "zendra/apps/system/models/user.hpp"
#include "zendra/common/core/db.hpp"
#include "zendra/i18n/i18n.hpp"
#include "zendra/web/application.hpp"

namespace zendra::common::core::deps {

using apps::system::models::user::UserModel;
using Trans = i18n::Translator;

// SessionDep: the request's database session, opened at first use and closed (uncommitted work rolled back)
// with the request.
db::Session& session(web::Request& request);

// CurrentUser: the user whose access token authenticated the request. Throws HTTPException 401 on a route
// that is served without a token.
const UserModel& current_user(const web::Request& request);

// The current user when it is the administrator account: 401 as current_user without a token, 403 with a
// translated detail for any other user.
const UserModel& admin_user(const web::Request& request);

// Trans: the translator of the request's Accept-Language (en when none fits).
Trans trans(const web::Request& request);

// Requires a valid access token ("Authorization: Bearer <token>") on every route whose path starts with
// `prefix`, except routes declared public. The token must be signed by this server and unexpired, and its
// user must still exist and be enabled; otherwise the answer is 401 with a translated detail.
void install_authentication(web::Application& app, const std::string& prefix = "/api/v1");

}  // namespace zendra::common::core::deps
