#pragma once

#include <memory>

#include "zendra/apps/system/models/user.hpp"
#include "zendra/apps/system/schemas/system_schema.hpp"
#include "zendra/common/core/db.hpp"
#include "zendra/i18n/i18n.hpp"
#include "zendra/web/routing.hpp"

namespace zendra::apps::system::api::user {

using models::user::UserModel;
using schemas::system_schema::UserCreator;

// Creates a user and commits. A taken account is refused with HTTP 400 and the translated
// "i18n_user.account_exists", also when another request takes it at the same moment.
std::shared_ptr<UserModel> create(common::core::db::Session& session, const UserCreator& creator,
                                  const i18n::Translator& trans);

// The user routes: GET /user/info answers the current user.
const web::Router& router();

}  // namespace zendra::apps::system::api::user
