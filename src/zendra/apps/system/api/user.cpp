/*
 * Creates user accounts and serves the current user's own record. Creation looks the account up,
 * copies the request into a row, then inserts and commits, with a second lookup if the insert
 * breaks a constraint.
 */
#include "zendra/apps/system/api/user.hpp"

#include "zendra/apps/system/crud/user.hpp"
#include "zendra/common/core/deps.hpp"
#include "zendra/common/core/security.hpp"

namespace zendra::apps::system::api::user {

namespace db = common::core::db;
namespace deps = common::core::deps;

std::shared_ptr<UserModel> create(db::Session& session, const UserCreator& creator,
                                  const i18n::Translator& trans) {
    // Refers into creator rather than user, so it stays valid for the later refusal after user has
    // been moved into the session.
    const std::string& account = *creator.account;
    auto refuse = [&] { return web::HTTPException(400, trans("i18n_user.account_exists", account)); };
    if (crud::user::get_user_by_account(session, account)) throw refuse();
    UserModel user;
    user.account = account;
    user.name = *creator.name;
    user.email = *creator.email;
    user.status = *creator.status;
    user.origin = *creator.origin;
    user.oid = *creator.oid;
    user.oid_list = *creator.oid_list;
    // Without a password the field is left unset, and the login route answers such an account with
    // 401.
    if (creator.password->has_value())
        user.password = common::core::security::hash_password(**creator.password);
    user.create_time = common::core::model::DateTime::now();
    try {
        auto stored = session.add(std::move(user));
        session.commit();
        return stored;
    } catch (const db::IntegrityError&) {
        // Another request created the account between the check and the insert; any other broken constraint
        // (a value too long, ...) is not "account exists" and goes to the caller as it is.
        session.rollback();
        // A hit means the insert lost the race and gets the same 400 as the early check; a miss
        // rethrows the original error.
        if (crud::user::get_user_by_account(session, account)) throw refuse();
        throw;
    }
}

const web::Router& router() {
    // Built once, on the first call, and shared by later ones.
    static const web::Router r = [] {
        web::Router router("/user", {"user"});
        router.get("/info", [](web::Request& request) {
            return web::Response::json(deps::current_user(request).to_dict());
        });
        return router;
    }();
    return r;
}

}  // namespace zendra::apps::system::api::user
