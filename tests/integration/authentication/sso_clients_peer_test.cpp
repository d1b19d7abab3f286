// The OAuth 2.0 and OpenID Connect clients against a real OpenID provider on loopback
// (scripts/peers/oidc-provider): discovery, keys, the authorization-code flow with a browserless login,
// the grants, introspection, revocation, user info and logout, with client authentication by HTTP Basic and
// by form fields.
#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <string>

#include "support/peers.hpp"
#include "support/sso_browser.hpp"
#include "zendra/common/core/zendra_cache.hpp"
#include "zendra/common/form_encoding.hpp"
#include "zendra/common/utils/http_client.hpp"
#include "zendra_vantel/authentication/kestrova.hpp"
#include "zendra_vantel/authentication/pravenik.hpp"
#include "zendra_vantel/authentication/utils.hpp"

namespace {

namespace http = zendra::common::utils::http_client;
namespace kestrova = zendra_vantel::authentication::kestrova;
namespace pravenik = zendra_vantel::authentication::pravenik;
namespace zc = zendra::common::core::zendra_cache;
using zendra::Json;
using zendra::testing::oidc_browser_login;
using zendra::testing::OidcPeer;
using zendra::testing::query_value;

constexpr const char* kRedirect = "http://127.0.0.1:9/sso/callback";

class SsoClientsPeerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        zc::set_default_cache(std::make_shared<zc::Cache>(std::make_shared<zc::MemoryBackend>()));
    }
    void TearDown() override { zc::set_default_cache(nullptr); }

    Json discovery() const { return http::fetch({.url = peer.value("DISCOVERY_URL")}).json(); }

    OidcPeer peer{{kRedirect}};
};

TEST_F(SsoClientsPeerTest, OpenIdConnectCodeFlowWithPkce) {
    const Json config = {{"metadata_url", peer.value("DISCOVERY_URL")},
                         {"client_id", peer.value("CLIENT_ID_POST")},
                         {"client_secret", peer.client_secret()},
                         {"redirect_uri", kRedirect}};
    const auto client = pravenik::get_oidc_instance(config);
    EXPECT_TRUE(client->validate_oidc());
    EXPECT_EQ(client->discover_config()["issuer"], peer.issuer());

    const std::string verifier = "verifier-with-enough-entropy-0123456789-abcdefghij";
    const std::string url = client->get_authorization_url({{"code_verifier", verifier}});
    const std::string callback = oidc_browser_login(peer, url);
    ASSERT_EQ(callback.rfind(std::string(kRedirect) + "?", 0), 0u) << callback;
    const std::string state = query_value(callback, "state");
    EXPECT_TRUE(zendra_vantel::authentication::utils::check_state(state, "oidc_state")) << state;

    const Json tokens =
        client->get_tokens({{"code", query_value(callback, "code")}, {"code_verifier", verifier}});
    ASSERT_TRUE(tokens.contains("id_token")) << tokens.dump();
    const Json claims = client->validate_id_token(tokens["id_token"].get<std::string>());
    EXPECT_EQ(claims["iss"], peer.issuer());
    EXPECT_EQ(claims["aud"], peer.value("CLIENT_ID_POST"));
    EXPECT_EQ(claims["sub"], peer.value("USER_SUB"));
    EXPECT_EQ(client->issuer_url, peer.issuer());

    const Json user = client->get_userinfo(tokens["access_token"].get<std::string>());
    EXPECT_EQ(user["sub"], peer.value("USER_SUB"));
    EXPECT_EQ(user["email"], peer.value("USER_EMAIL"));

    // The provider's ID token names another client: refused.
    Json other = config;
    other["client_id"] = peer.client_id();
    try {
        (void)pravenik::get_oidc_instance(other)->validate_id_token(tokens["id_token"].get<std::string>());
        FAIL() << "a token for another client was accepted";
    } catch (const zendra::ValueError& e) {
        EXPECT_STREQ(e.what(), "ID令牌验证失败: Audience doesn't match");
    }

    // The provider checks the verifier: the code of a second login with a wrong one buys nothing.
    const std::string again =
        oidc_browser_login(peer, client->get_authorization_url({{"code_verifier", verifier}}));
    try {
        (void)client->get_tokens({{"code", query_value(again, "code")}, {"code_verifier", verifier + "x"}});
        FAIL() << "a wrong code verifier was accepted";
    } catch (const http::HTTPStatusError& e) {
        EXPECT_EQ(e.status_code(), 400);
        EXPECT_EQ(e.response().json()["error"], "invalid_grant");
    }

    const auto end = client->logout(tokens["id_token"]);
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->rfind(discovery()["end_session_endpoint"].get<std::string>() + "?id_token_hint=", 0), 0u)
        << *end;
    EXPECT_EQ(http::send({.url = *end}).status, 200) << "the provider takes the end-session URL";
}

TEST_F(SsoClientsPeerTest, OAuthLoginTokensIntrospectionAndRevocationWithBasicAuthentication) {
    const Json d = discovery();
    const Json config = {
        {"authorize_url", d["authorization_endpoint"]},    {"token_url", d["token_endpoint"]},
        {"introspect_url", d["introspection_endpoint"]},   {"revoke_url", d["revocation_endpoint"]},
        {"userinfo_url", d["userinfo_endpoint"]},          {"client_id", peer.client_id()},
        {"client_secret", peer.client_secret()},           {"redirect_url", kRedirect},
        {"logout_redirect_url", "http://127.0.0.1:9/bye"}, {"default_scope", "openid email profile"}};
    const auto client = kestrova::get_instance(config);
    EXPECT_TRUE(client->validate_oauth2());

    const std::string callback = oidc_browser_login(peer, client->build_authorize_url(Json::object()));
    const std::string code = query_value(callback, "code");
    ASSERT_FALSE(code.empty()) << callback;
    const Json user = client->sso_login({{"code", code}});
    EXPECT_EQ(user["sub"], peer.value("USER_SUB"));
    EXPECT_EQ(user["preferred_username"], peer.value("USER_LOGIN"));
    const Json& tokens = user["token_data"];
    const std::string access = tokens["access_token"];
    ASSERT_TRUE(tokens.contains("refresh_token")) << tokens.dump();

    EXPECT_EQ(client->get_userinfo(access, {{"userinfo_auth_method", "query"}})["email"],
              peer.value("USER_EMAIL"));
    const Json active = client->introspect_token(access);
    EXPECT_EQ(active["active"], true);
    EXPECT_EQ(active["client_id"], peer.client_id());

    const Json refreshed = client->refresh_token(tokens["refresh_token"].get<std::string>());
    ASSERT_TRUE(refreshed.contains("access_token")) << refreshed.dump();
    EXPECT_NE(refreshed["access_token"], access);

    EXPECT_EQ(client->introspect_token(access)["active"], true);
    EXPECT_TRUE(client->revoke_token(access));
    EXPECT_EQ(client->introspect_token(access)["active"], false);
    try {
        (void)client->get_userinfo(access);
        FAIL() << "a revoked token read user info";
    } catch (const zendra::RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Userinfo request failed: Request failed with status 401");
    }

    // Logout revokes the token it is given and answers the configured address.
    const Json service = client->client_credentials({{"scope", "api:read"}});
    const std::string service_token = service["access_token"];
    EXPECT_EQ(client->introspect_token(service_token)["active"], true);
    EXPECT_EQ(client->logout(service_token), "http://127.0.0.1:9/bye");
    EXPECT_EQ(client->introspect_token(service_token)["active"], false);

    // A code is good once.
    try {
        (void)client->fetch_token({{"code", code}});
        FAIL() << "a used code was exchanged again";
    } catch (const http::HTTPStatusError& e) {
        EXPECT_EQ(e.status_code(), 400);
    }
}

TEST_F(SsoClientsPeerTest, OAuthClientAuthenticatedByFormFieldsAndWrongSecrets) {
    const Json d = discovery();
    const Json config = {
        {"authorize_url", d["authorization_endpoint"]},  {"token_url", d["token_endpoint"]},
        {"introspect_url", d["introspection_endpoint"]}, {"revoke_url", d["revocation_endpoint"]},
        {"client_id", peer.value("CLIENT_ID_POST")},     {"client_secret", peer.client_secret()},
        {"token_auth_method", "client_secret_post"},     {"redirect_url", kRedirect}};
    const auto client = kestrova::get_instance(config);
    const Json service = client->client_credentials({{"scope", "api:read"}});
    ASSERT_TRUE(service.contains("access_token")) << service.dump();
    EXPECT_EQ(service["scope"], "api:read");
    const std::string service_token = service["access_token"];
    EXPECT_EQ(client->introspect_token(service_token)["scope"], "api:read");

    const std::string callback =
        oidc_browser_login(peer, client->build_authorize_url({{"scope", "openid email"}}));
    const Json tokens = client->fetch_token({{"code", query_value(callback, "code")}});
    ASSERT_TRUE(tokens.contains("access_token")) << tokens.dump();
    EXPECT_TRUE(client->revoke_token(tokens["access_token"].get<std::string>()));
    EXPECT_EQ(client->introspect_token(tokens["access_token"].get<std::string>())["active"], false);
    EXPECT_EQ(client->introspect_token(service_token)["active"], true);

    // Wrong secrets, by form and by Basic: the provider's 401 reaches the caller with its answer.
    for (const char* method : {"client_secret_post", "basic"}) {
        Json wrong = config;
        wrong["client_secret"] = "not-the-secret";
        wrong["token_auth_method"] = method;
        if (std::string(method) == "basic") wrong["client_id"] = peer.client_id();
        const auto refused = kestrova::get_instance(wrong);
        try {
            (void)refused->client_credentials();
            ADD_FAILURE() << method << ": a wrong secret got a token";
        } catch (const http::HTTPStatusError& e) {
            EXPECT_EQ(e.status_code(), 401) << method;
            EXPECT_EQ(e.response().json()["error"], "invalid_client") << method;
        }
        EXPECT_THROW((void)refused->introspect_token(service_token), http::HTTPStatusError) << method;
    }
}

}  // namespace
