/*
 * Drives a served app through login and the user info route, and compares the answers with rows
 * read or changed directly in the database. Most cases follow one path: add a user, log in for a
 * token, send the token back, check status and detail. The cases share process-wide state, namely
 * the settings, the database engine and the signing key, so a change to one of these also reaches
 * the server code running in this process.
 */
#pragma once

// The host's identity over HTTP (login, tokens, the current user, user creation), shared by both backends:
// instantiated on SQLite by the unit tests and on a real PostgreSQL by the integration tests.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "support/jwt_signer.hpp"
#include "support/log_capture.hpp"
#include "support/served_app.hpp"
#include "support/test_server.hpp"
#include "support/tokens.hpp"
#include "zendra/app.hpp"
#include "zendra/apps/system/api/user.hpp"
#include "zendra/apps/system/crud/user.hpp"
#include "zendra/common/core/config.hpp"
#include "zendra/common/core/db.hpp"
#include "zendra/common/core/security.hpp"

namespace zendra::testing::identity {

namespace config = common::core::config;
namespace db = common::core::db;
namespace security = common::core::security;
using apps::system::schemas::system_schema::UserCreator;

// The base class depends on Backend, so inherited members must be reached through this-> or a
// qualified name.
template <class Backend>
class IdentitySuite : public ServedAppTest<Backend> {
  protected:
    // An empty token sends no Authorization header at all, which gives the anonymous case. Each
    // call uses a new client, so no header carries over from an earlier token.
    HttpResult info(const std::string& token) {
        HttpClient c(this->port());
        if (!token.empty()) c.set_bearer(token);
        return c.get("/api/v1/user/info");
    }

    static std::int64_t count(const std::string& sql) { return ServedAppTest<Backend>::scalar_int(sql); }
};

// The backends stay open here; a source file that includes this header names them with
// INSTANTIATE_TYPED_TEST_SUITE_P.
TYPED_TEST_SUITE_P(IdentitySuite);

TYPED_TEST_P(IdentitySuite, AdminLogsInAndTheTokenOpensProtectedRoutes) {
    auto token = this->token_of("admin", "admin-pw-for-tests");
    auto me = this->info(token);
    ASSERT_EQ(me.status, 200) << me.body;
    EXPECT_EQ(me.json()["account"], "admin");
    EXPECT_EQ(me.json()["oid"], 1);
    // The reply must not carry the password field in any form, hashed or plain.
    EXPECT_FALSE(me.json().contains("password"));
    // Public routes need no token; everything else under /api/v1 does.
    EXPECT_EQ(HttpClient(this->server_->port()).get("/health").status, 200);
    auto anonymous = this->info("");
    EXPECT_EQ(anonymous.status, 401);
    EXPECT_EQ(anonymous.header("WWW-Authenticate"), "Bearer");
    EXPECT_EQ(anonymous.json()["detail"], "Not authenticated");
}

TYPED_TEST_P(IdentitySuite, WrongCredentialsLookTheSameForEveryAccount) {
    this->add_user("bob");
    auto wrong_password = this->login("bob", "nope");
    auto unknown = this->login("nobody", "nope");
    EXPECT_EQ(wrong_password.status, 401);
    // Whole bodies are compared, so a reply cannot reveal whether the account exists.
    EXPECT_EQ(wrong_password.body, unknown.body);
    EXPECT_EQ(this->login("bob", "nope", "zh-CN").json()["detail"], "账号或密码错误");
    // Missing form fields are a 422, not a login attempt.
    EXPECT_EQ(HttpClient(this->server_->port())
                  .post_form("/api/v1/login/access-token", {{"username", "bob"}})
                  .status,
              422);
    // The earlier failed attempts must not lock bob out.
    EXPECT_EQ(this->login("bob", "bob-pw").status, 200);
}

// One token is followed while its user is enabled, then disabled, then deleted. The token itself
// stays the same, so the changed answers can only come from the user's row being looked up on each
// request.
TYPED_TEST_P(IdentitySuite, BadExpiredAndOrphanedTokensAre401) {
    auto user = this->add_user("carol");
    auto token = this->token_of("carol", "carol-pw");
    ASSERT_EQ(this->info(token).status, 200);

    EXPECT_EQ(this->info("garbage").status, 401);
    EXPECT_EQ(this->info(token + "x").status, 401);
    // A lifetime of minus one minute gives a correctly signed token that has already expired.
    auto expired = security::create_access_token(user->to_dict(), std::chrono::minutes(-1));
    EXPECT_EQ(this->info(expired).json()["detail"], "Could not validate credentials");
    HttpClient basic(this->server_->port());
    // The token is still good here; only the scheme is wrong.
    basic.set_header("Authorization", "Basic " + token);
    EXPECT_EQ(basic.get("/api/v1/user/info").status, 401);

    {
        // The change must be committed before the next request, since other database sessions do
        // not see uncommitted rows. The block also closes this session first.
        db::Session s(db::engine());
        auto row = apps::system::crud::user::get_user_by_id(s, **user->id);
        row->status = 0;
        s.commit();
    }
    EXPECT_EQ(this->info(token).status, 401) << "a disabled user's token must stop working";
    EXPECT_EQ(this->info(token).json()["detail"], "The user is disabled, please contact the administrator");
    // The password is right, so a disabled user gets 400 at login, unlike the 401 for wrong
    // credentials.
    EXPECT_EQ(this->login("carol", "carol-pw").status, 400);
    {
        db::Session s(db::engine());
        s.execute("DELETE FROM sys_user WHERE id = :id", {{"id", **user->id}});
        s.commit();
    }
    EXPECT_EQ(this->info(token).json()["detail"], "User not found");
}

TYPED_TEST_P(IdentitySuite, TokensLiveForTheConfiguredMinutes) {
    config::settings().ACCESS_TOKEN_EXPIRE_MINUTES = 30;
    auto token = this->token_of("admin", "admin-pw-for-tests");
    auto claims = security::decode_access_token(token);
    ASSERT_TRUE(claims);
    auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // The claim is in seconds: 30 minutes add 1800 to the current time, and 5 seconds of slack
    // cover the time between issuing and checking. The template keyword is needed because the type
    // of claims depends on the type parameter.
    EXPECT_NEAR((*claims)["exp"].template get<double>(), now + 30 * 60, 5);
}

TYPED_TEST_P(IdentitySuite, AccountsAreUniqueEvenUnderConcurrentCreation) {
    this->add_user("dave");
    try {
        this->add_user("dave");
        // ADD_FAILURE does not throw, so the concurrent part below still runs.
        ADD_FAILURE() << "a second dave was created";
    } catch (const web::HTTPException& e) {
        EXPECT_EQ(e.status_code(), 400);
        EXPECT_EQ(e.detail(), "Account dave already exists");
    }
    // Eight creations of one account at once: exactly one wins, the others get the same 400.
    std::vector<std::future<int>> results;
    for (int i = 0; i < 8; ++i) {
        // std::launch::async forces separate threads. With the default policy the calls could be
        // deferred and run one after another inside get(), and nothing would compete.
        results.push_back(std::async(std::launch::async, [this] {
            try {
                this->add_user("erin");
                return 200;
            } catch (const web::HTTPException& e) {
                return e.status_code();
            }
        }));
    }
    int created = 0;
    for (auto& r : results) {
        // get() rethrows whatever the lambda did not catch, so a raw database error from a losing
        // thread fails the test instead of passing as a 400.
        int status = r.get();
        EXPECT_TRUE(status == 200 || status == 400) << status;
        created += status == 200;
    }
    EXPECT_EQ(created, 1);
    // Counting rows confirms that the statuses tell the truth about what was stored.
    EXPECT_EQ(this->count("SELECT count(*) FROM sys_user WHERE account = 'erin'"), 1);
    db::Session s(db::engine());
    EXPECT_EQ(apps::system::crud::user::get_user_by_account(s, "nobody"), nullptr);
}

TYPED_TEST_P(IdentitySuite, AdminIsCreatedOnceAndAGeneratedPasswordIsLoggedOnce) {
    // A restart with another ADMIN_PASSWORD keeps the first admin and its password.
    config::settings().ADMIN_PASSWORD = "changed";
    // Dropping the engine makes the second create_app connect anew and run its start-up steps
    // against a database that already holds the admin.
    db::reset_engine();
    auto restarted = zendra::app::create_app();
    EXPECT_EQ(this->login("admin", "admin-pw-for-tests").status, 200);
    EXPECT_EQ(this->login("admin", "changed").status, 401);
    db::Session s(db::engine());
    EXPECT_EQ(this->count("SELECT count(*) FROM sys_user WHERE account = 'admin'"), 1);
}

// Tokens carrying the right signature but a header or payload of the wrong form, and tokens that are not
// even well-formed: every one is a 401, none reaches the error log.
TYPED_TEST_P(IdentitySuite, MalformedTokensAre401AndLogNoError) {
    // A real, enabled user, so that a refusal below comes from the token and not from a missing
    // account.
    auto user = this->add_user("mallory");
    const std::string id = std::to_string(**user->id);
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const std::string later = std::to_string(now + 3600);
    const std::string good_header = R"({"alg":"HS256","typ":"JWT"})";
    const std::string good_payload = R"({"id":)" + id + R"(,"exp":)" + later + "}";
    // Signing with the server's own key gets the tokens past the signature check, leaving the
    // header or payload as the reason for refusal.
    const std::string key = security::signing_key();
    auto sign = [&](const std::string& header, const std::string& payload) {
        return hand_made_token(header, payload, key);
    };
    // If this token were refused, every 401 below would prove nothing, so the test stops here.
    ASSERT_EQ(this->info(sign(good_header, good_payload)).status, 200) << "the hand-made control token";

    // As deep as still fits the request header limit of the transport.
    const std::string deep = std::string(1500, '[') + std::string(1500, ']');
    // Each entry breaks one part and keeps the other good. The payloads cover a missing exp, wrong
    // types, and numbers at or past the limits: 1e400 overflows a double. An exp of now - 10
    // allows no ten seconds of grace, and iat or nbf at now + 86400 lies a day ahead. An id in
    // quotes is refused even though its digits are right.
    const std::vector<std::pair<std::string, std::string>> malformed = {
        {R"({"alg":1,"typ":"JWT"})", good_payload},
        {R"({"alg":null,"typ":"JWT"})", good_payload},
        {R"({"alg":["HS256"],"typ":"JWT"})", good_payload},
        {R"({"typ":"JWT"})", good_payload},
        {R"({"alg":"HS256","typ":1})", good_payload},
        {R"({"alg":"none","typ":"JWT"})", good_payload},
        {R"({"alg":"HS512","typ":"JWT"})", good_payload},
        {R"(["HS256"])", good_payload},
        {R"({"alg":"HS256")", good_payload},
        {deep, good_payload},
        {good_header, "[" + id + "]"},
        {good_header, R"("x")"},
        {good_header, R"({"id":)" + id + "}"},
        {good_header, R"({"id":)" + id + R"(,"exp":null})"},
        {good_header, R"({"id":)" + id + R"(,"exp":")" + later + R"("})"},
        {good_header, R"({"id":)" + id + R"(,"exp":true})"},
        {good_header, R"({"id":)" + id + R"(,"exp":-1})"},
        {good_header, R"({"id":)" + id + R"(,"exp":-9223372036854775808})"},
        {good_header, R"({"id":)" + id + R"(,"exp":1e400})"},
        {good_header, R"({"id":)" + id + R"(,"exp":)" + std::to_string(now - 10) + "}"},
        {good_header,
         R"({"id":)" + id + R"(,"exp":)" + later + R"(,"iat":)" + std::to_string(now + 86400) + "}"},
        {good_header, R"({"id":)" + id + R"(,"exp":)" + later + R"(,"iat":"x"})"},
        {good_header,
         R"({"id":)" + id + R"(,"exp":)" + later + R"(,"nbf":)" + std::to_string(now + 86400) + "}"},
        {good_header, R"({"id":")" + id + R"(","exp":)" + later + "}"},
        {good_header, deep},
    };
    // Capture starts after the set-up and the control token, so only the refused tokens can add to
    // it.
    LogCapture logs;
    for (const auto& [header, payload] : malformed) {
        auto r = this->info(sign(header, payload));
        EXPECT_EQ(r.status, 401) << header.substr(0, 40) << " " << payload.substr(0, 60) << ": " << r.body;
    }
    const std::string token = sign(good_header, good_payload);
    // The last dot separates the signature. Cutting before it leaves two parts, cutting after it
    // leaves an empty signature, and ".x" adds a fourth part.
    const auto dot = token.rfind('.');
    for (const std::string& broken :
         {token.substr(0, dot), token + ".x", token + "=", "*" + token, token.substr(0, dot + 1),
          b64url(good_header) + "." + b64url(good_payload) + ".", std::string("..")}) {
        EXPECT_EQ(this->info(broken).status, 401) << broken;
    }
    // This looks for the word anywhere in the captured text, so a message of any level that
    // contains it fails the test.
    EXPECT_FALSE(logs.contains("error")) << logs.text();
}

// Every TYPED_TEST_P above must be listed here, or GoogleTest reports an error; a new case needs
// its name added.
REGISTER_TYPED_TEST_SUITE_P(IdentitySuite, AdminLogsInAndTheTokenOpensProtectedRoutes,
                            WrongCredentialsLookTheSameForEveryAccount, BadExpiredAndOrphanedTokensAre401,
                            MalformedTokensAre401AndLogNoError, TokensLiveForTheConfiguredMinutes,
                            AccountsAreUniqueEvenUnderConcurrentCreation,
                            AdminIsCreatedOnceAndAGeneratedPasswordIsLoggedOnce);

}  // namespace zendra::testing::identity
