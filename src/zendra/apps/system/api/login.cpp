#include "zendra/apps/system/api/login.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <stdexcept>

#include "zendra/apps/system/api/user.hpp"
#include "zendra/apps/system/crud/user.hpp"
#include "zendra/common/core/config.hpp"
#include "zendra/common/core/deps.hpp"
#include "zendra/common/core/schemas.hpp"
#include "zendra/common/core/security.hpp"
#include "zendra/common/logging.hpp"
#include "zendra/web/blocking.hpp"
#include "zendra/common/utf8.hpp"

namespace zendra::apps::system::api::login {

namespace db = common::core::db;
namespace deps = common::core::deps;
namespace security = common::core::security;

namespace {

std::string generated_password() {
    unsigned char raw[18];
    if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("no secure random source");
    unsigned char text[32];
    int n = EVP_EncodeBlock(text, raw, sizeof raw);
    std::string out(reinterpret_cast<char*>(text), static_cast<std::size_t>(n));
    for (char& c : out) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    return out;
}

// A hash to check against when the account does not exist, so that both failures take the same time.
const std::string& decoy_hash() {
    static const std::string hash = security::hash_password(generated_password());
    return hash;
}

web::Response access_token(web::Request& request) {
    auto trans = deps::trans(request);
    const std::string account = request.param_text("username");
    const std::string password = request.param_text("password");
    // The name and the password come as sent. A name that is not UTF-8 or holds a NUL belongs to no account
    // (and must never reach a database that would cut it into another account's name); no password holds a
    // NUL either (PBKDF2's HMAC would take "pw\0" for "pw"). Either is answered as a wrong name is, after
    // the same work.
    const bool possible =
        zendra::text_fault(account) == zendra::TextFault::none && password.find('\0') == std::string::npos;
    auto user = possible ? crud::user::get_user_by_account(deps::session(request), account) : nullptr;
    // In the hashing pool: a flood of logins cannot take the threads that other requests need.
    bool matches = web::run_hashing([&] {
        const std::string* stored = user && user->password->has_value() ? &**user->password : &decoy_hash();
        return security::verify_password(password, *stored);
    });
    if (!user || !user->password->has_value() || !matches) {
        throw web::HTTPException(401, trans("i18n_login.account_pwd_error"),
                                 {{"WWW-Authenticate", "Bearer"}});
    }
    if (*user->status != 1) {
        throw web::HTTPException(400, trans("i18n_login.user_disable", trans("i18n_concat_admin")));
    }
    common::core::schemas::Token token;
    token.access_token = security::create_access_token(user->to_dict(), security::access_token_lifetime());
    return web::Response::json(token.to_json());
}

}  // namespace

const web::Router& router() {
    static const web::Router r = [] {
        web::Router router("/login", {"login"});
        router.post(
            "/access-token", access_token,
            {.params = {web::form_bytes("username"), web::form_bytes("password")}, .is_public = true});
        return router;
    }();
    return r;
}

void ensure_admin() {
    db::Session session(db::engine());
    const std::string account(models::user::ADMIN_ACCOUNT);
    if (crud::user::get_user_by_account(session, account)) return;
    const auto& configured = common::core::config::settings().ADMIN_PASSWORD;
    const std::string password = configured.empty() ? generated_password() : configured;
    schemas::system_schema::UserCreator creator;
    creator.account = account;
    creator.name = "Administrator";
    creator.oid = 1;
    creator.oid_list = std::vector<std::int64_t>{1};
    creator.password = password;
    try {
        user::create(session, creator, i18n::Translator("en"));
    } catch (const web::HTTPException&) {
        return;  // another server process created it first
    }
    auto log = zendra::logging::get("zendra.server");
    if (configured.empty()) {
        log->warn(
            "created the administrator account 'admin' with the generated password {} "
            "(shown this once; set ADMIN_PASSWORD to choose it)",
            password);
    } else {
        log->info("created the administrator account 'admin' with the password of ADMIN_PASSWORD");
    }
}

}  // namespace zendra::apps::system::api::login
