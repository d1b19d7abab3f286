#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "zendra/apps/system/models/user.hpp"
#include "zendra/common/core/db.hpp"

namespace zendra::apps::system::crud::user {

using models::user::UserModel;

// The user with this account, or a null pointer.
std::shared_ptr<UserModel> get_user_by_account(common::core::db::Session& session,
                                               const std::string& account);
std::shared_ptr<UserModel> get_user_by_id(common::core::db::Session& session, std::int64_t id);

}  // namespace zendra::apps::system::crud::user
