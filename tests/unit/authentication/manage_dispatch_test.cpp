// The dispatch by platform code (configuration check, login URL, logout) against loopback stand-in providers,
// and the logout's platform rows on SQLite.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/backends.hpp"
#include "support/database_test.hpp"
#include "support/stand_in.hpp"
#include "unit/authentication/sso_test_support.hpp"
#include "zendra/apps/system/models/system_model.hpp"
#include "zendra/common/core/zendra_cache.hpp"
#include "zendra_vantel/authentication/kestrova.hpp"
#include "zendra_vantel/authentication/manage.hpp"
#include "zendra_vantel/authentication/platform_secrets.hpp"

namespace zendra_vantel::authentication::manage {
namespace {

namespace db = zendra::common::core::db;
namespace zc = zendra::common::core::zendra_cache;
using sso_test::kDeadAddress;
using sso_test::split_state;
using zendra::apps::system::models::system_model::AuthenticationModel;
using zendra::testing::Answer;
using zendra::testing::StandInServer;

// Drives validate_config, login_url and logout by platform code, with each expected address
// derived from provider.url(), so the assertions hold wherever the local provider listens. SetUp
// publishes the discovery document before a test body runs, because the code 2 calls take their
// endpoints from it. The logout tests first commit a platform row through store; logout_of then
// runs logout in a session of its own and sees only committed data. The validation and login URL
// tests pass the configuration directly and need no row.
class ManageDispatch : public zendra::testing::DatabaseTest<zendra::testing::SqliteBackend> {
  protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        // Each test gets an empty memory cache, so nothing cached by an earlier test can answer
        // for this test's provider.
        zc::set_default_cache(std::make_shared<zc::Cache>(std::make_shared<zc::MemoryBackend>()));
        // The tests rely on two of these entries by value: /auth is the base of the code 2 login
        // URL and /session/end the base of its logout address.
        provider.answer("GET", "/.well-known/openid-configuration",
                        Answer::json({{"issuer", provider.url()},
                                      {"authorization_endpoint", provider.url("/auth")},
                                      {"token_endpoint", provider.url("/token")},
                                      {"userinfo_endpoint", provider.url("/me")},
                                      {"jwks_uri", provider.url("/jwks")},
                                      {"end_session_endpoint", provider.url("/session/end")}}));
    }
    void TearDown() override {
        // The default cache is shared beyond the fixture, so it is dropped here, before the base
        // class takes the database down.
        zc::set_default_cache(nullptr);
        DatabaseTest::TearDown();
    }

    // The trailing slash of idpUri is there to be removed: the tests expect /cas/login and
    // /cas/logout, where plain joining would give /cas//login.
    Json cas() const { return {{"idpUri", provider.url("/cas/")}, {"casCallbackDomain", "http://app/cb"}}; }
    Json oidc() const {
        return {{"metadata_url", provider.url("/.well-known/openid-configuration")},
                {"client_id", "app"},
                {"redirect_uri", "http://app/cb"}};
    }
    Json oauth2() const {
        return {{"authorize_url", provider.url("/authorize")},
                {"client_id", "cid"},
                {"client_secret", "s3cret"},
                {"redirect_url", "http://app/cb"},
                {"revoke_url", provider.url("/revoke")},
                {"logout_redirect_url", "http://app/bye"}};
    }

    // A platform row as the sign-on API stores it: its secrets sealed.
    static void store(std::int64_t code, const std::string& config_text) {
        db::Session s(db::engine());
        // The id and the type both carry the code, so a test can name its row by the platform code
        // alone.
        AuthenticationModel row;
        row.id = code;
        row.type = static_cast<std::int32_t>(code);
        row.name = "p" + std::to_string(code);
        row.config = config_text;
        row.enable = true;
        s.add(std::move(row));
        s.commit();
    }
    // Only this overload seals. The text overload above writes its string unchanged, which lets a
    // test store text that is not JSON.
    static void store(std::int64_t code, const Json& config) {
        store(code, platform_secrets::seal(config).dump());
    }

    // No data and empty data are different inputs to logout, hence the optional string instead of
    // a plain one.
    static std::optional<std::string> logout_of(int origin, std::optional<std::string> data) {
        LogoutSchema dto;
        dto.origin = origin;
        dto.data = std::move(data);
        db::Session s(db::engine());
        return logout(s, nullptr, &dto);
    }

    // A member of the fixture, which is built anew for each test, so the request counts of one
    // test don't leak into the next.
    StandInServer provider;
};

TEST_F(ManageDispatch, ValidateConfigAsksTheClientOfEachCode) {
    EXPECT_EQ(validate_config(1, cas(), nullptr), true);
    EXPECT_EQ(validate_config(2, oidc(), nullptr), true);
    EXPECT_EQ(validate_config(4, oauth2(), nullptr), true);
    // Code 5 accepts an empty object as well as unknown keys; what it refuses is a value that is
    // not an object, as the end of this test shows.
    EXPECT_EQ(validate_config(5, Json::object(), nullptr), true);
    EXPECT_EQ(validate_config(5, {{"anything", 1}}, nullptr), true);
    EXPECT_TRUE(validate_saml2(Json::object()));
    // No client is built for a code without a check: nothing reaches the provider.
    const std::size_t seen = provider.seen().size();
    EXPECT_EQ(validate_config(0, cas(), nullptr), false);
    EXPECT_EQ(validate_config(6, oauth2(), nullptr), false);
    EXPECT_EQ(provider.seen().size(), seen);

    // An unreachable directory is an answer (false); an unreachable address of the others is the client's
    // error.
    EXPECT_EQ(validate_config(3, {{"server_address", "ldap://127.0.0.1:1"}}, nullptr), false);
    // Only the start of each message is compared, since the rest depends on the connection error.
    // The last row has no address at all, so its message names the missing key without the address
    // prefix.
    const struct {
        int code;
        Json config;
        std::string message_start;
    } dead[] = {
        {1, {{"idpUri", kDeadAddress}, {"casCallbackDomain", "http://app/cb"}}, "CAS 服务器地址验证失败: "},
        {2, {{"metadata_url", kDeadAddress}}, "OIDC 服务器地址验证失败: "},
        {4, {{"authorize_url", kDeadAddress}}, "OAuth2 服务器地址验证失败: "},
        {4, Json::object(), "authorize_url is required"},
    };
    for (const auto& c : dead) {
        try {
            (void)validate_config(c.code, c.config, nullptr);
            // A non-fatal failure, so that the remaining rows are still tried.
            ADD_FAILURE() << "accepted " << c.config.dump();
        } catch (const ValueError& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with(c.message_start)) << e.what();
        }
    }
    // The address here belongs to the running provider, and the missing key raises TypeError,
    // unlike the ValueError of the dead addresses.
    EXPECT_THROW((void)validate_config(1, {{"idpUri", provider.url()}}, nullptr), TypeError)
        << "a CAS configuration without casCallbackDomain";
    // The third value is a JSON string that merely contains braces; it is not parsed into an
    // object. Code 3 has no login URL, yet login_url still throws here, so the shape is checked
    // for such codes too.
    for (const Json& not_a_dictionary : {Json(), Json::array(), Json("{}")}) {
        EXPECT_THROW((void)validate_config(5, not_a_dictionary, nullptr), TypeError);
        EXPECT_THROW((void)validate_saml2(not_a_dictionary), TypeError);
        EXPECT_THROW((void)login_url(nullptr, 3, not_a_dictionary), TypeError);
    }
}

TEST_F(ManageDispatch, LoginUrlIsBuiltFromTheConfigurationAlone) {
    EXPECT_EQ(login_url(nullptr, 1, cas()),
              provider.url("/cas") + "/login?service=http%3A%2F%2Fapp%2Fcb%3Fstate%3Dcas");
    // The state value is split off and STATE stands in its place, so the rest of the address can
    // be compared exactly.
    EXPECT_EQ(
        split_state(login_url(nullptr, 2, oidc())).url,
        provider.url("/auth") +
            "?client_id=app&response_type=code&scope=openid+profile+email&redirect_uri=http%3A%2F%2Fapp%2Fcb"
            "&state=STATE");
    const auto oauth = split_state(login_url(nullptr, 4, oauth2()));
    EXPECT_EQ(oauth.url,
              provider.url("/authorize") +
                  "?response_type=code&client_id=cid&redirect_uri=http%3A%2F%2Fapp%2Fcb&state=STATE");
    EXPECT_TRUE(oauth.state.starts_with("oauth2_state_")) << oauth.state;
    // Codes without a login URL build no client, whatever the configuration holds.
    for (int code : {0, 3, 5, 6, -1})
        EXPECT_EQ(login_url(nullptr, code, {{"authorize_url", 5}}), "") << code;
}

TEST_F(ManageDispatch, LogoutReadsTheStoredRowOfThePlatform) {
    // Nothing to do for a local login: no row is looked for.
    EXPECT_EQ(logout_of(0, R"({"access_token": "at"})"), std::nullopt);
    {
        db::Session s(db::engine());
        EXPECT_EQ(logout(s, nullptr, nullptr), std::nullopt);
    }
    // No row is stored yet at this point. The error carries an empty message, so a caller can tell
    // it only by its type.
    try {
        (void)logout_of(4, std::nullopt);
        FAIL() << "a platform without a row";
    } catch (const GeneralError& e) {
        EXPECT_STREQ(e.what(), "");
    }

    store(1, cas());
    // The token text plays no part in a CAS logout, so text that does not parse does no harm here.
    EXPECT_EQ(logout_of(1, "not even JSON"), provider.url("/cas") + "/logout?service=http%3A%2F%2Fapp%2Fcb");

    store(3, Json{{"server_address", "ldap://127.0.0.1:1"}});
    EXPECT_EQ(logout_of(3, "{}"), std::nullopt);
    // The explicit std::string selects the overload that stores text as it is. The stored text is
    // parsed even though this logout brings no token data.
    store(5, std::string("{not json"));
    EXPECT_THROW((void)logout_of(5, std::nullopt), zendra::JsonReadError) << "stored text that is not JSON";

    store(2, oidc());
    EXPECT_EQ(logout_of(2, std::nullopt), std::nullopt) << "no ID token";
    EXPECT_EQ(logout_of(2, ""), std::nullopt);
    EXPECT_EQ(logout_of(2, R"({"access_token": "at"})"), std::nullopt);
    // The redirect_uri of the configuration returns as post_logout_redirect_uri, and the extra key
    // in the token data is ignored.
    EXPECT_EQ(
        logout_of(2, R"({"id_token": "it", "other": 1})"),
        provider.url("/session/end") + "?id_token_hint=it&post_logout_redirect_uri=http%3A%2F%2Fapp%2Fcb");
    // Four of these are valid JSON but not objects, and {broken does not parse; both kinds end in
    // the same message. Empty text is not among them, as it counts as no token.
    for (const char* bad : {"null", "[]", "\"text\"", "{broken", "5"}) {
        try {
            (void)logout_of(2, bad);
            ADD_FAILURE() << bad;
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), "Invalid token data format") << bad;
        }
    }
}

TEST_F(ManageDispatch, OAuthLogoutRevokesWithTheOpenedSecret) {
    provider.answer("POST", "/revoke", Answer::text("", 200));
    store(4, oauth2());
    EXPECT_EQ(logout_of(4, R"({"refresh_token": "rt", "access_token": "at-1"})"), "http://app/bye");
    // Fatal on purpose: the next line takes the first recorded request and must not index an empty
    // list.
    ASSERT_EQ(provider.count("/revoke"), 1u);
    const auto revoke = provider.seen("/revoke")[0];
    // The access token is sent twice, as token and as access_token, and the refresh token is not
    // sent at all.
    EXPECT_EQ(revoke.body, "token=at-1&token_type_hint=access_token&access_token=at-1");
    // The row holds the sealed configuration, so a header built from the plain s3cret proves that
    // logout opened the secret first.
    EXPECT_EQ(revoke.header("Authorization"), kestrova::Kestrova::basic_auth_header("cid", "s3cret"));
    EXPECT_THROW((void)logout_of(4, "[1]"), ValueError);
    EXPECT_EQ(provider.count("/revoke"), 1u) << "a refused token text revokes nothing";
}

}  // namespace
}  // namespace zendra_vantel::authentication::manage
