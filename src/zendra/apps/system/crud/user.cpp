/*
 * Finds one user through the caller's session: by account with a select that takes the first
 * match, by id with the session's get by primary key.
 */
#include "zendra/apps/system/crud/user.hpp"

namespace zendra::apps::system::crud::user {

using common::core::db::col;

std::shared_ptr<UserModel> get_user_by_account(common::core::db::Session& session,
                                               const std::string& account) {
    return session.select<UserModel>().where(col(&UserModel::account) == account).first();
}

std::shared_ptr<UserModel> get_user_by_id(common::core::db::Session& session, std::int64_t id) {
    return session.get<UserModel>(id);
}

}  // namespace zendra::apps::system::crud::user
