// Signing on over HTTP end to end, on SQLite and on PostgreSQL, against the real peers: the OpenID provider
// (OpenID Connect and OAuth 2.0 code flows, logout with revocation), OpenLDAP's slapd and the CAS server. The
// browser's part is played by the peers' browserless logins; the provider's redirect back is sent to the
// served application as a browser would send it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "support/backends.hpp"
#include "support/log_capture.hpp"
#include "support/peers.hpp"
#include "support/served_app.hpp"
#include "support/sso_browser.hpp"
#include "zendra/common/core/zendra_cache.hpp"
#include "zendra/common/form_encoding.hpp"
#include "zendra/common/utils/http_client.hpp"
#include "zendra_vantel/authentication/kestrova.hpp"

namespace zendra::testing {
namespace {

namespace http = common::utils::http_client;
namespace zc = common::core::zendra_cache;
namespace kestrova = zendra_vantel::authentication::kestrova;

constexpr const char* kBase = "/api/v1/system/authentication";
// Where the server says it is reached; the providers send browsers back there, and the test carries the
// redirect to the served application's port.
constexpr const char* kPublic = "http://127.0.0.1:9";
// Registered with the OpenID provider when the peer starts, and required as the prefix of each
// redirect the tests follow, so it has to equal the address the server builds from
// PUBLIC_BASE_URL.
const std::string kCallback = std::string(kPublic) + "/api/v1/system/authentication/callback";
// Each key is a field of the user and each value the provider's claim that fills it, so account
// comes from preferred_username. The OpenID Connect test sends this as an object, the OAuth test
// as JSON text; both forms have to work.
const Json kOidcMapping = {{"account", "preferred_username"}, {"email", "email"}, {"name", "name"}};

// A test stores a platform with save, asks login_url for the provider's address, lets a
// browserless login produce the redirect and passes that to follow; user_info and logout then work
// from the sign-on's answer. LDAP skips the redirect and posts a form. The static peers exist once
// per backend type, so the SQLite and PostgreSQL runs each start their own.
template <class Backend>
class SsoEndToEnd : public ServedAppTest<Backend> {
  protected:
    // Resetting leaves the pointers null, so a later suite on the same fixture type starts new
    // peers through the accessors instead of using stopped ones.
    static void TearDownTestSuite() {
        oidc_.reset();
        slapd_.reset();
        cas_.reset();
        ServedAppTest<Backend>::TearDownTestSuite();
    }
    void SetUp() override {
        ServedAppTest<Backend>::SetUp();
        // A new in-memory cache for each test, so nothing cached by an earlier test can affect
        // this one.
        zc::set_default_cache(std::make_shared<zc::Cache>(std::make_shared<zc::MemoryBackend>()));
        // Has to be set before the first login_url call, because the callback address in the login
        // URL is compared with kCallback.
        common::core::config::settings().PUBLIC_BASE_URL = kPublic;
        admin_ = this->token_of("admin", this->kAdminPassword);
    }
    void TearDown() override {
        zc::set_default_cache(nullptr);
        ServedAppTest<Backend>::TearDown();
    }

    // The peers a test needs, started on first use and kept for the suite.
    static OidcPeer& oidc() {
        if (!oidc_) oidc_ = std::make_unique<OidcPeer>(std::vector<std::string>{kCallback});
        return *oidc_;
    }
    static SlapdPeer& slapd() {
        if (!slapd_) slapd_ = std::make_unique<SlapdPeer>();
        return *slapd_;
    }
    static CasPeer& cas() {
        if (!cas_) cas_ = std::make_unique<CasPeer>();
        return *cas_;
    }

    // An empty token sends no bearer at all, which is how the login and callback requests are
    // made: the browser has no session yet.
    HttpResult get(const std::string& target, const std::string& token = "") {
        HttpClient c(this->port());
        if (!token.empty()) c.set_bearer(token);
        return c.get(target);
    }
    HttpResult post(const std::string& target, const Json& body, const std::string& token) {
        HttpClient c(this->port());
        if (!token.empty()) c.set_bearer(token);
        return c.post_json(target, body);
    }
    // The type is 1 for CAS, 2 for OpenID Connect, 3 for LDAP and 4 for OAuth 2.0 in the tests
    // below; login_url and logout take the same number as origin.
    void save(int type, const Json& config) {
        const HttpResult r = post(std::string(kBase) + "/platform",
                                  {{"type", type}, {"config", config}, {"enable", true}}, admin_);
        // A fatal assertion in a helper returns from the helper only: the test is marked as failed
        // but carries on after save.
        ASSERT_EQ(r.status, 200) << r.body;
    }
    std::string login_url(int origin) {
        const HttpResult r = get(std::string(kBase) + "/login/" + std::to_string(origin));
        EXPECT_EQ(r.status, 200) << r.body;
        // An error answer yields an empty URL, so the failure is reported by the check above and
        // not by reading a missing field.
        return r.status == 200 ? r.json()["url"].template get<std::string>() : std::string();
    }
    // The provider's redirect back, as the browser follows it to the served application.
    HttpResult follow(const std::string& redirect) {
        EXPECT_EQ(redirect.rfind(kCallback + "?", 0), 0u) << redirect;
        return get(path_and_query(redirect));
    }
    // Reads the user with the access token just issued, which also proves that the token opens a
    // session. A failed sign-on gives an empty object, since its body has no token to read.
    Json user_info(const HttpResult& signed_on) {
        EXPECT_EQ(signed_on.status, 200) << signed_on.body;
        if (signed_on.status != 200) return Json::object();
        return get("/api/v1/user/info", signed_on.json()["access_token"].template get<std::string>()).json();
    }
    // The platform's data travels as JSON text inside the JSON body, not as a nested object; a
    // null platform_info is therefore sent as the string "null".
    HttpResult logout(const std::string& token, int origin, const Json& platform_info) {
        return post(std::string(kBase) + "/logout", {{"origin", origin}, {"data", platform_info.dump()}},
                    token);
    }
    // Counted in the database itself. Tests compare it with an earlier count, because the table
    // already holds other users such as the administrator.
    static std::int64_t users() {
        return ServedAppTest<Backend>::scalar_int("select count(*) from sys_user");
    }

    std::string admin_;
    static inline std::unique_ptr<OidcPeer> oidc_;
    static inline std::unique_ptr<SlapdPeer> slapd_;
    static inline std::unique_ptr<CasPeer> cas_;
};

using Backends = ::testing::Types<SqliteBackend, PostgresBackend>;
// Puts the backend into the test names, as in SsoEndToEnd/Sqlite. Whatever is not SQLite is called
// Postgres, so a third backend would need a branch here.
class BackendNames {
  public:
    template <class T>
    static std::string GetName(int) {
        return std::is_same_v<T, SqliteBackend> ? "Sqlite" : "Postgres";
    }
};
TYPED_TEST_SUITE(SsoEndToEnd, Backends, BackendNames);

TYPED_TEST(SsoEndToEnd, OpenIdConnectCodeFlow) {
    OidcPeer& peer = this->oidc();
    this->save(2, {{"metadata_url", peer.value("DISCOVERY_URL")},
                   {"client_id", peer.value("CLIENT_ID_POST")},
                   {"client_secret", peer.client_secret()},
                   {"mapping", kOidcMapping}});
    const std::int64_t before = this->users();

    const std::string url = this->login_url(2);
    EXPECT_EQ(query_value(url, "redirect_uri"), kCallback);
    // The nonce's value cannot be known beforehand, so the test asks only that there is one.
    EXPECT_FALSE(query_value(url, "nonce").empty()) << url;
    // Kept in a variable because the same redirect is sent a second time below.
    const std::string back = oidc_browser_login(peer, url);
    const HttpResult first = this->follow(back);
    const Json user = this->user_info(first);
    EXPECT_EQ(user["account"], peer.value("USER_LOGIN"));
    EXPECT_EQ(user["name"], "Alice Archer");
    EXPECT_EQ(user["email"], peer.value("USER_EMAIL"));
    EXPECT_EQ(user["origin"], 2);
    EXPECT_EQ(this->users(), before + 1);

    // The redirect replayed: refused, nothing written.
    const HttpResult replayed = this->follow(back);
    EXPECT_EQ(replayed.status, 400);
    EXPECT_EQ(replayed.json()["detail"], "The sign-on request is unknown, expired or already used");

    // A second sign-on finds the same user.
    const HttpResult second = this->follow(oidc_browser_login(peer, this->login_url(2)));
    // Starts from a new login URL, since the replay has just shown that a sign-on request is good
    // for one use.
    EXPECT_EQ(this->user_info(second)["id"], user["id"]);
    EXPECT_EQ(this->users(), before + 1);

    const Json info = second.json()["platform_info"];
    ASSERT_TRUE(info.contains("id_token")) << info.dump();
    const HttpResult out = this->logout(second.json()["access_token"], 2, info);
    ASSERT_EQ(out.status, 200) << out.body;
    // Taken from the provider's discovery document, as the peer's address is not fixed. The prefix
    // check below also requires id_token_hint to be the first parameter.
    const std::string end_session =
        http::fetch({.url = peer.value("DISCOVERY_URL")}).json()["end_session_endpoint"];
    EXPECT_EQ(out.json()["url"].template get<std::string>().rfind(end_session + "?id_token_hint=", 0), 0u)
        << out.body;
}

TYPED_TEST(SsoEndToEnd, OAuthCodeFlowAndLogoutWithRevocation) {
    OidcPeer& peer = this->oidc();
    // This platform type is given each endpoint separately, so the discovery document is read here
    // to fill them in.
    const Json d = http::fetch({.url = peer.value("DISCOVERY_URL")}).json();
    const Json config = {{"authorize_url", d["authorization_endpoint"]},
                         {"token_url", d["token_endpoint"]},
                         {"userinfo_url", d["userinfo_endpoint"]},
                         {"revoke_url", d["revocation_endpoint"]},
                         {"introspect_url", d["introspection_endpoint"]},
                         {"client_id", peer.client_id()},
                         {"client_secret", peer.client_secret()},
                         {"default_scope", "openid email profile"},
                         {"logout_redirect_url", std::string(kPublic) + "/bye"},
                         {"mapping", kOidcMapping.dump()}};
    this->save(4, config);

    const HttpResult signed_on = this->follow(oidc_browser_login(peer, this->login_url(4)));
    EXPECT_EQ(this->user_info(signed_on)["email"], peer.value("USER_EMAIL"));
    const Json info = signed_on.json()["platform_info"];
    const std::string access = info["access_token"];
    // A client built from the same configuration but used outside the served application, to ask
    // the provider directly. The token has to be active before logout for the inactive answer
    // afterwards to mean anything.
    const auto provider = kestrova::get_instance(config);
    EXPECT_EQ(provider->introspect_token(access)["active"], true);

    const HttpResult out = this->logout(signed_on.json()["access_token"], 4, info);
    ASSERT_EQ(out.status, 200) << out.body;
    // Logout leads to the configured logout_redirect_url, where the OpenID Connect test is sent to
    // the provider's end-session address.
    EXPECT_EQ(out.json(), (Json{{"url", std::string(kPublic) + "/bye"}}));
    EXPECT_EQ(provider->introspect_token(access)["active"], false) << "revoked at the provider";
}

TYPED_TEST(SsoEndToEnd, LdapLoginReachesOneUserByEitherFilter) {
    SlapdPeer& peer = this->slapd();
    // The filter names two attributes, so the name typed may match either uid or mail.
    this->save(3, {{"server_address", peer.uri()},
                   {"bind_dn", peer.bind_dn()},
                   {"bind_pwd", peer.bind_password()},
                   {"ou", peer.value("USERS_DN")},
                   {"user_filter", "uid | mail"},
                   {"mapping", R"({"account": "uid", "name": "cn", "email": "mail"})"}});
    const auto attempt = [&](const std::string& user, const std::string& password) {
        return HttpClient(this->port())
            .post_form(std::string(kBase) + "/ldap/login", {{"username", user}, {"password", password}});
    };
    const std::string password = peer.value("USER_PASSWORD");
    const Json by_uid = this->user_info(attempt(peer.value("USER_UID"), password));
    EXPECT_EQ(by_uid["account"], "alice");
    EXPECT_EQ(by_uid["name"], "Alice Archer");
    EXPECT_EQ(by_uid["email"], peer.value("USER_MAIL"));
    const Json by_mail = this->user_info(attempt(peer.value("USER_MAIL"), password));
    // Signing in by mail address must find the user created by uid, not add a second one.
    EXPECT_EQ(by_mail["id"], by_uid["id"]);
    // Counted after both good logins, so any growth would come from the refused attempts.
    const std::int64_t after = this->users();

    LogCapture log;
    // The last three pair the right password with a name that must not be found. In the last two
    // the name holds LDAP filter syntax and has to be taken literally: as a wildcard, * would
    // match existing entries.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"alice", "wrong"}, {"alice", ""}, {"nobody", password}, {"*", password}, {"alice)(uid=*", password}};
    for (const auto& [user, pw] : refused) {
        const HttpResult r = attempt(user, pw);
        EXPECT_EQ(r.status, 400) << user;
        // The caller gets the same words for a wrong password and an unknown name; only the log
        // checked below tells them apart.
        EXPECT_EQ(r.json()["detail"], "Incorrect account or password") << user;
    }
    EXPECT_EQ(this->users(), after);
    EXPECT_TRUE(log.contains("LDAP login refused for alice: LDAP 密码错误！")) << log.text();
    EXPECT_TRUE(log.contains("LDAP login refused for nobody: 未找到用户: nobody")) << log.text();
    EXPECT_TRUE(log.contains("LDAP login refused for alice)(uid=*: 未找到用户: alice)(uid=*")) << log.text();
    // Three of the refused attempts carried the real password, so this would catch it being logged
    // with the request.
    EXPECT_FALSE(log.contains(password)) << log.text();

    // The stored password, sent back masked, checks the directory.
    const Json listed = this->get(std::string(kBase) + "/platform", this->admin_).json()[0];
    EXPECT_EQ(this->post(std::string(kBase) + "/validate", {{"type", 3}, {"config", listed["config"]}},
                         this->admin_)
                  .json(),
              (Json{{"valid", true}}));
}

TYPED_TEST(SsoEndToEnd, CasLoginWithATicketValidatedOnce) {
    CasPeer& peer = this->cas();
    // Dotted names reach into nested data: attributes.email is the email inside the attributes
    // object that ticket validation returns next to username.
    this->save(
        1, {{"idpUri", peer.url() + "/"},
            {"mapping",
             {{"account", "username"}, {"email", "attributes.email"}, {"name", "attributes.displayName"}}}});
    const CasLogin login = cas_browser_login(peer, this->login_url(1));
    EXPECT_EQ(login.service, kCallback + "?state=cas");
    // Fatal, since without a redirect there is no location to follow.
    ASSERT_EQ(login.status, 302);
    const HttpResult signed_on = this->follow(login.location);
    const Json user = this->user_info(signed_on);
    EXPECT_EQ(user["account"], peer.user());
    EXPECT_EQ(user["email"], peer.value("USER_MAIL"));
    EXPECT_EQ(user["name"], peer.value("USER_NAME"));
    const std::int64_t after = this->users();

    // The state here is the constant cas, so the replay is stopped by the server refusing the
    // ticket. That is why the message differs from the one for a replayed OpenID Connect redirect.
    const HttpResult again = this->follow(login.location);
    EXPECT_EQ(again.status, 400) << "the server validates a ticket once";
    EXPECT_EQ(again.json()["detail"], "Signing on through the platform failed");
    EXPECT_EQ(this->users(), after);

    const HttpResult out = this->logout(signed_on.json()["access_token"], 1, nullptr);
    // The service is the bare callback without state=cas, encoded because it is a URL inside a
    // query value. The idpUri was saved with a trailing slash, yet only one slash may stand before
    // logout.
    EXPECT_EQ(out.json(), (Json{{"url", peer.url() + "/logout?service=" + quote_plus(kCallback)}}));
}

// The configuration check of every code, with reachable and unreachable providers.
using SsoValidate = SsoEndToEnd<SqliteBackend>;

// Uses the same fixture type as the SQLite runs above. An unreachable CAS, OpenID or OAuth
// provider is answered with 400, while an unreachable directory or a wrong bind password gives 200
// with valid set to false.
TEST_F(SsoValidate, EachCodeAgainstReachableAndUnreachableProviders) {
    // Nothing is expected to listen on port 1 of the loopback address, so a connection there fails
    // without leaving the machine.
    const std::string dead = "http://127.0.0.1:1";
    const Json d = http::fetch({.url = oidc().value("DISCOVERY_URL")}).json();
    const struct {
        int type;
        Json config;
        int status;
        // Compared for status 200 only; the rows that expect 400 hold null as a filler.
        Json valid;
    } cases[] = {
        {1, {{"idpUri", cas().url()}, {"casCallbackDomain", kCallback}}, 200, true},
        {1, {{"idpUri", dead}, {"casCallbackDomain", kCallback}}, 400, nullptr},
        {2, {{"metadata_url", oidc().value("DISCOVERY_URL")}}, 200, true},
        {2, {{"metadata_url", dead}}, 400, nullptr},
        {3,
         {{"server_address", slapd().uri()},
          {"bind_dn", slapd().bind_dn()},
          {"bind_pwd", slapd().bind_password()}},
         200,
         true},
        {3,
         {{"server_address", slapd().uri()}, {"bind_dn", slapd().bind_dn()}, {"bind_pwd", "wrong"}},
         200,
         false},
        {3, {{"server_address", "ldap://127.0.0.1:1"}}, 200, false},
        {4, {{"authorize_url", d["authorization_endpoint"]}}, 200, true},
        {4, {{"authorize_url", dead}}, 400, nullptr},
        {5, Json::object(), 200, true},
        {0, {{"authorize_url", dead}}, 200, false},
    };
    for (const auto& c : cases) {
        const HttpResult r =
            post(std::string(kBase) + "/validate", {{"type", c.type}, {"config", c.config}}, admin_);
        // Not fatal, so one failing row does not hide the rest; the type and configuration printed
        // tell which row it was.
        EXPECT_EQ(r.status, c.status) << c.type << " " << c.config.dump() << " " << r.body;
        if (c.status == 200) {
            EXPECT_EQ(r.json(), (Json{{"valid", c.valid}})) << c.config.dump();
        }
    }
}

}  // namespace
}  // namespace zendra::testing
