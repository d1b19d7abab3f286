// The sign-on API over HTTP, served by the whole application on SQLite, against loopback stand-in providers:
// who may configure platforms, secrets at rest, the login URL, the callback's state, what reaches the
// clients, the OpenID Connect nonce and subject checks, a custom client, and the logout.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/backends.hpp"
#include "support/installed_plugin.hpp"
#include "support/jwt_signer.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_listener.hpp"
#include "support/served_app.hpp"
#include "support/sso_browser.hpp"
#include "support/stand_in.hpp"
#include "support/temp_dir.hpp"
#include "zendra/common/core/config.hpp"
#include "zendra/common/core/zendra_cache.hpp"
#include "zendra/common/form_encoding.hpp"
#include "zendra_vantel/authentication/api.hpp"
#include "zendra_vantel/authentication/kestrova.hpp"
#include "zendra_vantel/authentication/platform_secrets.hpp"

namespace zendra::testing {
namespace {

namespace zc = common::core::zendra_cache;
namespace secrets = zendra_vantel::authentication::platform_secrets;
namespace kestrova = zendra_vantel::authentication::kestrova;

// Requests go to this path on the application's own port, while `kCallback` puts the same path on
// the public host, so a test can tell a configured address from the one it connects to.
constexpr const char* kBase = "/api/v1/system/authentication";
constexpr const char* kPublic = "https://bi.example.org";
// The callback address expected in stored configurations, login URLs and token requests. It is
// only ever compared: `callback()` sends its request to the same path on the local port.
const std::string kCallback = std::string(kPublic) + "/api/v1/system/authentication/callback";
// Loopback port 1, where no listener is expected, so that a connection fails at once and does not
// wait for a timeout.
constexpr const char* kDead = "http://127.0.0.1:1";

// Wall-clock time, since the `iat` and `exp` claims of an ID token count seconds from the Unix
// epoch. The movable cache clock of the fixture has no effect on it.
std::int64_t now_seconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// The S256 challenge of a verifier, computed apart from the code under test.
std::string s256(const std::string& verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    // The challenge encodes the 32 raw digest bytes, not their hex form. The length is passed
    // explicitly because a digest may hold zero bytes, which would cut a C string short.
    return b64url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// The tests count platforms and accounts from a known start (no platform, one administrator), so
// they rely on the base fixture to give each of them a fresh database. `SetUp` adds a cache with a
// movable clock, the public address and an administrator's token. The helpers then drive the API
// over HTTP, and only `users()` and `stored_config()` look at the database behind it.
class SsoApi : public ServedAppTest<SqliteBackend> {
  protected:
    void SetUp() override {
        // The base comes first: the token request at the end of this method needs the application
        // to be running.
        ServedAppTest::SetUp();
        // States expire by this clock, which a test may move on.
        auto offset = offset_;
        // The lambda holds its own share of the counter, not `this`, so the clock stays usable for
        // as long as something holds the cache. Only entries of this cache age when the counter
        // moves; tokens and ID token claims keep real time.
        zc::set_default_cache(std::make_shared<zc::Cache>(std::make_shared<zc::MemoryBackend>(
            [offset] { return zc::Clock::now() + std::chrono::minutes(offset->load()); })));
        // Configured with a trailing slash, while `kCallback` has a single slash after the host,
        // so the callback comparisons also show that the two are joined without doubling it.
        common::core::config::settings().PUBLIC_BASE_URL = std::string(kPublic) + "/";
        admin_ = token_of("admin", kAdminPassword);
    }
    void TearDown() override {
        // The default cache is process-wide. Left in place, a moved clock or the throwing backend
        // that one test installs would still be there after that test.
        zc::set_default_cache(nullptr);
        ServedAppTest::TearDown();
    }

    // Each call makes a new client, so no header or connection carries over from one request to
    // the next. An empty token sends no bearer at all, which is how the public routes and the 401
    // cases are reached.
    HttpResult get(const std::string& path, const std::string& token = "") {
        HttpClient c(port());
        if (!token.empty()) c.set_bearer(token);
        return c.get(kBase + path);
    }
    HttpResult post(const std::string& path, const Json& body, const std::string& token) {
        HttpClient c(port());
        if (!token.empty()) c.set_bearer(token);
        return c.post_json(kBase + path, body);
    }
    // Platforms are keyed by type: saving a type again changes its row and adds none. `enable`
    // defaults to true here although the API itself leaves a platform disabled unless asked, so
    // tests of that default call `post()` directly.
    HttpResult save(int type, const Json& config, bool enable = true) {
        return post("/platform", {{"type", type}, {"config", config}, {"enable", enable}}, admin_);
    }
    // The callback as the provider's redirect reaches it: everything after the callback URL.
    HttpResult callback(const std::string& query) {
        // No token is sent, as a person returning from a provider has none yet; the state in the
        // query is what ties the request to a login URL handed out earlier.
        return HttpClient(port()).get(std::string(kBase) + "/callback?" + query);
    }
    std::string login_url(int origin) {
        const HttpResult r = get("/login/" + std::to_string(origin));
        EXPECT_EQ(r.status, 200) << r.body;
        // The expectation above does not stop the test, so a failed request yields an empty URL
        // here; reading `url` from an error body would throw instead and hide the status.
        return r.status == 200 ? r.json()["url"].get<std::string>() : std::string();
    }
    // Counts every account, the administrator included, so a database nobody has signed on to
    // gives 1.
    static std::int64_t users() { return scalar_int("select count(*) from sys_user"); }
    // Reads the row itself, whose id is the platform's type, and so sees the secret as it is
    // stored, where the API would answer with a mask.
    static Json stored_config(int type) {
        common::core::db::Session s(common::core::db::engine());
        return Json::parse(s.execute("select config from sys_authentication where id = :id", {{"id", type}})
                               .scalar()
                               .get<std::string>());
    }

    // The four endpoints lie on the given server, so its request log shows what the application
    // asked for. The logout address lies elsewhere because it is only handed back to the client.
    // No `redirect_uri` or mapping is given; a test that needs a mapping adds it.
    Json oauth2_config(const StandInServer& provider) const {
        return {{"authorize_url", provider.url("/authorize")},
                {"token_url", provider.url("/token")},
                {"userinfo_url", provider.url("/me")},
                {"revoke_url", provider.url("/revoke")},
                {"client_id", "cid"},
                {"client_secret", "oauth-s3cret"},
                {"logout_redirect_url", "https://bi.example.org/bye"}};
    }

    // Minutes added to the cache clock. The test writes it while threads of the application may
    // read it, hence the atomic.
    std::shared_ptr<std::atomic<int>> offset_ = std::make_shared<std::atomic<int>>(0);
    std::string admin_;
};

TEST_F(SsoApi, OnlyTheAdministratorConfiguresPlatforms) {
    add_user("ann");
    const std::string ann = token_of("ann", "ann-pw");
    // A body the API accepts, as the administrator's save of the same values shows further down,
    // so the refusals in the loop can only come from who is asking.
    const Json body = {{"type", 5}, {"config", Json::object()}, {"enable", true}};
    const struct {
        std::string method, path;
    } routes[] = {{"POST", "/platform"}, {"GET", "/platform"}, {"POST", "/validate"}};
    for (const auto& route : routes) {
        for (const std::string& token : {std::string(), std::string("not-a-token"), ann}) {
            const HttpResult r =
                route.method == "GET" ? get(route.path, token) : post(route.path, body, token);
            // Nine requests: no token and a malformed one are unauthenticated (401, six times),
            // while ann is known but not allowed (403, three times).
            EXPECT_EQ(r.status, token == ann ? 403 : 401) << route.path << " " << r.body;
            if (token == ann) {
                EXPECT_EQ(r.json()["detail"], "Only the administrator can do this");
            }
        }
    }
    // Checked before the administrator's save, so it shows that the refused posts stored nothing.
    EXPECT_EQ(scalar_int("select count(*) from sys_authentication"), 0);
    EXPECT_EQ(save(5, Json::object()).status, 200);
    EXPECT_EQ(get("/platform", admin_).json().size(), 1u);
    EXPECT_EQ(post("/logout", {{"origin", 0}}, "").status, 401) << "logout needs a token";
    // An ordinary user may log out, unlike the routes above. Origin 0 needs no platform to be
    // stored, and there is no provider address to visit, hence the null.
    EXPECT_EQ(post("/logout", {{"origin", 0}}, ann).json(), (Json{{"url", nullptr}}));
}

TEST_F(SsoApi, SecretsAreSealedAtRestAndMaskedInAnswers) {
    // Opened before the first save, so that the search for secrets further down covers everything
    // logged by the requests up to there.
    LogCapture log;
    const Json oidc = {{"metadata_url", "https://idp.example/.well-known/openid-configuration"},
                       {"client_id", "app"},
                       {"client_secret", "oidc-s3cret"}};
    const HttpResult saved = save(2, oidc);
    ASSERT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(saved.json()["config"]["client_secret"], "******");
    EXPECT_EQ(saved.json()["name"], "oidc") << "the platform's name when none is given";
    EXPECT_EQ(saved.json()["config"]["redirect_uri"], kCallback) << "the address to register, filled in";
    // Posted without `enable` and not through `save()`, which would always send it; the listing
    // below can then show the API's own default.
    ASSERT_EQ(post("/platform",
                   {{"type", 3},
                    {"name", "Directory"},
                    {"config", {{"server_address", "ldap://127.0.0.1:1"}, {"bind_pwd", "ldap-pw"}}}},
                   admin_)
                  .status,
              200);

    const Json listed = get("/platform", admin_).json();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]["id"], 2);
    EXPECT_EQ(listed[0]["config"]["client_secret"], "******");
    EXPECT_EQ(listed[1]["name"], "Directory");
    EXPECT_EQ(listed[1]["enable"], false) << "a platform is enabled only when asked";
    EXPECT_EQ(listed[1]["config"], (Json{{"server_address", "ldap://127.0.0.1:1"}, {"bind_pwd", "******"}}));
    const std::string raw = stored_config(2).dump() + stored_config(3).dump();
    EXPECT_EQ(raw.find("oidc-s3cret"), std::string::npos) << raw;
    EXPECT_EQ(raw.find("ldap-pw"), std::string::npos) << raw;
    // The plain text is absent from the row, yet opening the row gives it back: the secret is
    // sealed, not dropped or replaced by the mask.
    EXPECT_EQ(secrets::open(stored_config(2))["client_secret"], "oidc-s3cret");

    // Sent back as listed, with a change that does not move the secret: the stored secret stays as it was.
    const Json sealed = stored_config(2)["client_secret"];
    Json edited = listed[0]["config"];
    edited["scope"] = "openid email";
    ASSERT_EQ(save(2, edited).status, 200);
    EXPECT_EQ(stored_config(2)["client_secret"], sealed);
    EXPECT_EQ(stored_config(2)["scope"], "openid email");
    // A changed client id moves the secret to another account, which a masked secret may not
    // follow, so the new secret is typed in along with it.
    edited["client_id"] = "app2";
    edited["client_secret"] = "new-s3cret";
    ASSERT_EQ(save(2, edited).status, 200);
    EXPECT_EQ(secrets::open(stored_config(2))["client_secret"], "new-s3cret");
    for (const char* secret : {"oidc-s3cret", "ldap-pw", "new-s3cret"})
        EXPECT_FALSE(log.contains(secret)) << log.text();

    // Bodies that do not fit are refused before anything is stored.
    const Json refused[] = {
        {{"config", Json::object()}},
        {{"type", 0}, {"config", Json::object()}},
        {{"type", 6}, {"config", Json::object()}},
        {{"type", "2"}, {"config", Json::object()}},
        {{"type", 2}},
        {{"type", 2}, {"config", Json::array()}},
        {{"type", 2}, {"config", {{"client_secret", 5}}}},
        {{"type", 3}, {"config", {{"mapping", "[\"uid\"]"}}}},
        {{"type", 3}, {"config", {{"mapping", "null"}}}},
        {{"type", 2}, {"config", Json::object()}, {"enable", "yes"}},
        {{"type", 2}, {"config", Json::object()}, {"name", std::string(256, 'n')}},
        Json::array(),
    };
    // The bodies cover a missing type, types just outside 1 to 5, a type sent as text, a missing
    // or non-object `config`, a secret that is not text, and a name of 256 characters. A mapping
    // may be sent as JSON text, but the text must hold an object: `["uid"]` and `null` both parse
    // and are still refused.
    for (const Json& body : refused) {
        const HttpResult r = post("/platform", body, admin_);
        EXPECT_EQ(r.status, 422) << body.dump() << " " << r.body;
    }
    // Still the value of the last accepted save, and still two rows: none of the refused bodies
    // replaced a platform or added one.
    EXPECT_EQ(stored_config(2)["client_id"], "app2");
    EXPECT_EQ(scalar_int("select count(*) from sys_authentication"), 2);
}

TEST_F(SsoApi, ValidateAnswersTheClientsVerdict) {
    StandInServer provider;
    // Only HEAD on this path is given an answer: checking an OAuth2 configuration probes the
    // authorize address and needs neither a token request nor a person signing on.
    provider.answer("HEAD", "/authorize", Answer::text(""));
    // Three kinds of outcome are told apart: 200 carries a verdict, 400 a reason why the check
    // could not be completed, 422 a body of the wrong shape. An unreachable directory counts as a
    // verdict (`valid` false), while an unreachable OAuth2 or CAS server is a 400. Type 9, which
    // cannot be saved, is simply not valid here.
    const struct {
        Json body;
        int status;
        std::string answer;  // the body, or the start of the detail
    } cases[] = {
        {{{"type", 5}, {"config", Json::object()}}, 200, R"({"valid":true})"},
        {{{"type", 9}, {"config", {{"anything", 1}}}}, 200, R"({"valid":false})"},
        {{{"type", 3}, {"config", {{"server_address", "ldap://127.0.0.1:1"}}}}, 200, R"({"valid":false})"},
        {{{"type", 4}, {"config", {{"authorize_url", provider.url("/authorize")}}}},
         200,
         R"({"valid":true})"},
        {{{"type", 4}, {"config", Json::object()}}, 400, "authorize_url is required"},
        {{{"type", 4}, {"config", {{"authorize_url", kDead}}}}, 400, "OAuth2 服务器地址验证失败: "},
        {{{"type", 1}, {"config", {{"idpUri", kDead}, {"casCallbackDomain", "https://bi/cb"}}}},
         400,
         "CAS 服务器地址验证失败: "},
        {{{"type", 1}, {"config", {{"idpUri", provider.url()}}}}, 400, "service_url must be a text"},
        {{{"type", "x"}, {"config", Json::object()}}, 422, ""},
    };
    for (const auto& c : cases) {
        const HttpResult r = post("/validate", c.body, admin_);
        EXPECT_EQ(r.status, c.status) << c.body.dump() << " " << r.body;
        if (c.status == 200) {
            EXPECT_EQ(r.body, c.answer);
        }
        if (c.status == 400) {
            // Only the start is compared, because what follows the fixed words depends on the
            // connection error.
            EXPECT_TRUE(r.json()["detail"].get<std::string>().starts_with(c.answer)) << r.body;
        }
    }

    // Checking exactly the stored configuration (its secret sent back masked) records the outcome with it.
    ASSERT_EQ(save(4, oauth2_config(provider)).status, 200);
    // Taken before any check has run, so `valid` is still false, and its secret is the mask.
    // Sending this very configuration back must match the stored one, although the two differ in
    // the text of the secret.
    const Json listed = get("/platform", admin_).json()[0];
    EXPECT_EQ(listed["valid"], false);
    EXPECT_EQ(post("/validate", {{"type", 4}, {"config", listed["config"]}}, admin_).json(),
              (Json{{"valid", true}}));
    EXPECT_EQ(get("/platform", admin_).json()[0]["valid"], true);
    // The logout address never receives the secret, so this change is accepted with the mask in
    // place, unlike a changed token or revoke address. It still makes the configuration a
    // different one, and the recorded outcome is reset.
    Json changed = listed["config"];
    changed["logout_redirect_url"] = "https://bi.example.org/other";
    ASSERT_EQ(save(4, changed).status, 200);
    EXPECT_EQ(get("/platform", admin_).json()[0]["valid"], false) << "a changed configuration is unchecked";
}

TEST_F(SsoApi, LoginUrlComesFromTheStoredEnabledPlatformOnly) {
    EXPECT_EQ(get("/login/4").status, 400) << "no platform";
    EXPECT_EQ(get("/login/4").json()["detail"], "This sign-on platform is not available");
    StandInServer provider;
    // Stored complete but disabled, so the refusal that follows can only come from the flag; the
    // same configuration enabled is accepted next.
    ASSERT_EQ(save(4, oauth2_config(provider), false).status, 200);
    EXPECT_EQ(get("/login/4").status, 400) << "a disabled platform";
    ASSERT_EQ(save(4, oauth2_config(provider)).status, 200);

    // The request's own values never reach the URL (no open redirect).
    const HttpResult r =
        HttpClient(port()).get(std::string(kBase) + "/login/4?authorize_url=https%3A%2F%2Fevil&" +
                               "redirect_url=https%3A%2F%2Fevil&client_id=evil");
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string url = r.json()["url"];
    // Client id and authorize address come from the stored row, and the redirect address from the
    // public base URL. The state's prefix names the kind of platform; its random rest is left out
    // of the comparison.
    EXPECT_TRUE(url.starts_with(provider.url("/authorize") +
                                "?response_type=code&client_id=cid&redirect_uri=" + quote_plus(kCallback) +
                                "&state=oauth2_state_"))
        << url;
    EXPECT_EQ(url.find("evil"), std::string::npos);

    ASSERT_EQ(save(5, Json::object()).status, 200);
    // An enabled platform without a login page answers 200 with an empty URL, which differs from
    // the 400 of a platform that is missing or disabled.
    EXPECT_EQ(get("/login/5").json(), (Json{{"url", ""}}));
    EXPECT_EQ(get("/login/x").status, 422);
    EXPECT_EQ(get("/login/").status, 404) << "no origin, no route";
    // A number that names no platform is answered like one that is not stored, whereas text that
    // is no number fails earlier as a 422.
    EXPECT_EQ(get("/login/9").status, 400);
}

TEST_F(SsoApi, OAuthCallbackHandsOnlyTheCodeOnAndItsStateWorksOnce) {
    // The second server is named only by the callback request, never by the stored configuration.
    // It can answer both steps of a sign-on, so if the application followed the request's
    // addresses, its log would show it.
    StandInServer provider, attacker;
    provider.answer("POST", "/token", Answer::json({{"access_token", "at-1"}, {"token_type", "bearer"}}));
    provider.answer("GET", "/me",
                    Answer::json({{"login", "olga"}, {"mail", "olga@example.org"}, {"name", "Olga"}}));
    // One body serves both routes: it holds a token for `/token` and a login for `/me`. The path
    // is wrapped in a `std::string` because comparing two `const char*` would compare pointers,
    // not text.
    for (const char* path : {"/token", "/me"})
        attacker.answer(path == std::string("/token") ? "POST" : "GET", path,
                        Answer::json({{"access_token", "forged"}, {"login", "admin"}}));
    Json config = oauth2_config(provider);
    // Given as JSON text here, while the OpenID Connect fixture gives an object; both forms are
    // accepted. This provider calls the fields `login` and `mail`, so the mapping is what leads to
    // the account and address checked below.
    config["mapping"] = R"({"account": "login", "email": "mail", "name": "name"})";
    ASSERT_EQ(save(4, config).status, 200);
    const std::int64_t before = users();

    // No state, a state nobody handed out, one of the wrong kind: refused before any token request.
    for (const std::string& query :
         {std::string("code=c"), "state=oauth2_state_" + std::string(43, 'A') + "&code=c",
          std::string("state=other_state&code=c")}) {
        // The second query has the right prefix and a plausible length but was never issued; the
        // third has a foreign prefix. All of them get the same words, so the answer does not tell
        // which check failed.
        const HttpResult r = callback(query);
        EXPECT_EQ(r.status, 400) << query;
        EXPECT_EQ(r.json()["detail"], "The sign-on request is unknown, expired or already used");
    }

    const std::string state = query_value(login_url(4), "state");
    // A genuine state and code, with settings added that would redirect the token and user info
    // requests or change how the token is sent, if the callback passed them on.
    const std::string query = "state=" + state +
                              "&code=the-code&token_url=" + quote_plus(attacker.url("/token")) +
                              "&userinfo_url=" + quote_plus(attacker.url("/me")) +
                              "&redirect_url=" + quote_plus(attacker.url()) + "&userinfo_auth_method=query";
    const HttpResult signed_on = callback(query);
    ASSERT_EQ(signed_on.status, 200) << signed_on.body;
    EXPECT_EQ(attacker.seen().size(), 0u) << "the request named its own endpoints";
    // Asserted, not just expected, because the next line takes the first recorded request.
    ASSERT_EQ(provider.count("/token"), 1u);
    const SeenRequest token_request = provider.seen("/token")[0];
    // The whole body is compared, so it also shows that no secret travels in it: this client
    // identifies itself in the Authorization header. The redirect address must repeat the one of
    // the login URL, as OAuth 2.0 asks.
    EXPECT_EQ(token_request.body,
              "grant_type=authorization_code&code=the-code&redirect_uri=" + quote_plus(kCallback));
    EXPECT_EQ(token_request.header("Authorization"),
              kestrova::Kestrova::basic_auth_header("cid", "oauth-s3cret"))
        << "the stored secret, opened";
    EXPECT_EQ(provider.seen("/me")[0].header("Authorization"), "Bearer at-1");
    EXPECT_EQ(signed_on.json()["platform_info"]["access_token"], "at-1");

    HttpClient me(port());
    // Two tokens are in play. The one at the top of the answer is the application's own and opens
    // its API; the one under `platform_info` is the provider's `at-1`, which the client needs
    // again for logging out.
    me.set_bearer(signed_on.json()["access_token"]);
    const Json user = me.get("/api/v1/user/info").json();
    EXPECT_EQ(user["account"], "olga");
    EXPECT_EQ(user["email"], "olga@example.org");
    EXPECT_EQ(user["origin"], 4);
    EXPECT_EQ(users(), before + 1);

    // The same state again, and a state past its lifetime: refused, nothing asked, nothing written.
    EXPECT_EQ(callback("state=" + state + "&code=the-code").status, 400);
    // Issued while the clock is unmoved, then used with the clock 11 minutes on. It was never used
    // before, so only its age can refuse it.
    const std::string late = query_value(login_url(4), "state");
    offset_->store(11);
    EXPECT_EQ(callback("state=" + late + "&code=the-code").status, 400);
    // Set back so that the states issued for the remaining cases are fresh when used.
    offset_->store(0);
    // Still the one request of the successful sign-on: the state is checked before the code is
    // sent anywhere.
    EXPECT_EQ(provider.count("/token"), 1u);
    EXPECT_EQ(users(), before + 1);

    // A provider that refuses the code, or sends the person back with an error.
    provider.answer("POST", "/token", Answer::json({{"error", "invalid_grant"}}, 400));
    LogCapture log;
    // Each case below takes a new state from a new login URL, as one state serves one callback; a
    // reused one would be refused before the provider's own refusal could be seen. The person gets
    // a general sentence and the log gets the detail.
    const HttpResult refused = callback("state=" + query_value(login_url(4), "state") + "&code=stale");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.json()["detail"], "Signing on through the platform failed");
    EXPECT_TRUE(log.contains("warning zendra_vantel.authentication.api: sign-on through oauth2 failed: "))
        << log.text();
    EXPECT_EQ(callback("state=" + query_value(login_url(4), "state") + "&error=access_denied").status, 400);
    EXPECT_EQ(users(), before + 1);
}

// Adds a provider with a discovery document, a signing key and a stored platform of type 2.
// `sign_on()` then plays a whole sign-on with one thing altered. A test of a refusal changes a
// claim or the subject and leaves everything else valid, so the altered value is what gets
// refused.
class SsoApiOidc : public SsoApi {
  protected:
    // This static hides the base's method of the same name, and the test framework calls only this
    // one, so the base's must be called by hand. One key serves all tests of the suite.
    static void SetUpTestSuite() {
        ServedAppTest::SetUpTestSuite();
        key_ = new RsaTestKey("k1");
    }
    static void TearDownTestSuite() {
        delete key_;
        ServedAppTest::TearDownTestSuite();
    }
    void SetUp() override {
        SsoApi::SetUp();
        // The issuer stated here is the `iss` that `sign_on()` puts in its tokens. All endpoints
        // lie on the same server, whose log then holds the token requests that the test reads.
        provider.answer("GET", "/.well-known/openid-configuration",
                        Answer::json({{"issuer", provider.url()},
                                      {"authorization_endpoint", provider.url("/auth")},
                                      {"token_endpoint", provider.url("/token")},
                                      {"userinfo_endpoint", provider.url("/me")},
                                      {"jwks_uri", provider.url("/jwks")}}));
        provider.answer("GET", "/jwks", Answer::json({{"keys", {key_->jwk({{"use", "sig"}})}}}));
        // A fatal failure in `SetUp` keeps the test body from running, so no test goes on without
        // its platform. The base `SetUp` must have run by now, since saving needs the
        // administrator's token.
        ASSERT_EQ(
            save(2, {{"metadata_url", provider.url("/.well-known/openid-configuration")},
                     {"client_id", "app"},
                     {"client_secret", "oidc-s3cret"},
                     {"mapping", {{"account", "preferred_username"}, {"email", "email"}, {"name", "name"}}}})
                .status,
            200);
    }

    // Signs on with the provider answering an ID token with `claims` (nonce: the login URL's unless given)
    // and user info with `sub`.
    HttpResult sign_on(const Json& claim_changes, const Json& sub) {
        // The login URL comes first: the ID token must carry its nonce and the callback its state,
        // and both are known only once it has been handed out.
        const std::string url = login_url(2);
        Json claims = {{"iss", provider.url()}, {"sub", "u-1"},
                       {"aud", "app"},          {"exp", now_seconds() + 600},
                       {"iat", now_seconds()},  {"nonce", query_value(url, "nonce")}};
        // A null removes a claim and any other value replaces it: `{"nonce": null}` gives a token
        // without a nonce, `{"aud": "other-app"}` one with a foreign audience and the rest as
        // above.
        for (const auto& [k, v] : claim_changes.items()) {
            if (v.is_null()) {
                claims.erase(k);
            } else {
                claims[k] = v;
            }
        }
        // Signed after the changes, so the signature is valid for the altered claims too and
        // cannot be the reason for a refusal.
        const std::string id_token = key_->sign({{"alg", "RS256"}, {"kid", "k1"}, {"typ", "JWT"}}, claims);
        provider.answer("POST", "/token", Answer::json({{"access_token", "at"}, {"id_token", id_token}}));
        Json info = {{"preferred_username", "pia"}, {"email", "pia@example.org"}, {"name", "Pia"}};
        // A null leaves the subject out altogether, which is a different case from a subject that
        // does not match.
        if (!sub.is_null()) info["sub"] = sub;
        provider.answer("GET", "/me", Answer::json(info));
        // Kept for the caller, which compares the challenge in this URL with the verifier of the
        // token request.
        last_url_ = url;
        return callback("state=" + query_value(url, "state") + "&code=c");
    }

    static RsaTestKey* key_;
    StandInServer provider;
    std::string last_url_;
};
RsaTestKey* SsoApiOidc::key_ = nullptr;

TEST_F(SsoApiOidc, TheIdTokenMustCarryTheRequestsNonceAndTheUserInfoItsSubject) {
    const std::int64_t before = users();
    const struct {
        const char* what;
        Json claims;
        Json sub;
    } refused[] = {
        {"another request's nonce", {{"nonce", "n-other"}}, "u-1"},
        {"no nonce", {{"nonce", nullptr}}, "u-1"},
        {"user info of another subject", Json::object(), "u-2"},
        {"user info without a subject", Json::object(), nullptr},
        {"an ID token for another client", {{"aud", "other-app"}}, "u-1"},
    };
    for (const auto& c : refused) {
        // A new capture for each case, so that a line logged by an earlier case cannot satisfy the
        // check of this one.
        LogCapture log;
        const HttpResult r = sign_on(c.claims, c.sub);
        EXPECT_EQ(r.status, 400) << c.what << " " << r.body;
        EXPECT_TRUE(log.contains("sign-on through oidc failed")) << c.what << log.text();
    }
    EXPECT_EQ(users(), before);

    // The same helper with nothing altered succeeds, which shows that the refusals above came from
    // the altered values and not from the setup.
    const HttpResult r = sign_on(Json::object(), "u-1");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(users(), before + 1);
    // The URL carries a PKCE challenge whose verifier only the token request shows.
    const std::string challenge = query_value(last_url_, "code_challenge");
    EXPECT_EQ(query_value(last_url_, "code_challenge_method"), "S256");
    // The last request, since the refused sign-ons above may have left earlier ones with verifiers
    // of their own.
    const SeenRequest token_request = provider.seen("/token").back();
    // The form body has the syntax of a query string; the leading question mark lets the URL
    // helper read it.
    const std::string verifier = query_value("?" + token_request.body, "code_verifier");
    // 43 characters is the shortest verifier that PKCE permits, and is what 32 bytes give in
    // base64url without padding.
    EXPECT_GE(verifier.size(), 43u);
    EXPECT_EQ(s256(verifier), challenge);
    EXPECT_EQ(last_url_.find(verifier), std::string::npos);
    EXPECT_NE(token_request.body.find("redirect_uri=" + quote_plus(kCallback)), std::string::npos);
    // The OpenID Connect client sends its secret in the body, where the OAuth2 client above uses a
    // Basic header.
    EXPECT_NE(token_request.body.find("client_secret=oidc-s3cret"), std::string::npos);
}

TEST_F(SsoApi, ACustomOAuthClientInTheScriptFolderChangesTheLoginUrl) {
    TempDir fresh;
    // The plugin must go into the folder this call returns, which is why `dir` is used below and
    // not `fresh.path()`.
    const std::string dir = captured_script_dir(&kestrova::script_dir, fresh.path());
    StandInServer provider;
    ASSERT_EQ(save(4, oauth2_config(provider)).status, 200);
    EXPECT_EQ(login_url(4).find("acr_values"), std::string::npos);
    // Installed while the application runs, between two requests for the same stored platform, so
    // the added parameter can only come from the plugin. Declared after the temporary folder, it
    // is destroyed before it.
    InstalledPlugin plugin(dir, "custom_kestrova", built_plugin("sso_kestrova_site"));
    EXPECT_NE(login_url(4).find("&acr_values=site-mfa"), std::string::npos);
}

TEST_F(SsoApi, LogoutAnswersTheProvidersAddressForTheUsersPlatform) {
    StandInServer provider;
    provider.answer("POST", "/revoke", Answer::text(""));
    add_user("ann");
    const std::string ann = token_of("ann", "ann-pw");
    EXPECT_EQ(post("/logout", {{"origin", 4}, {"data", "{}"}}, ann).status, 400) << "no platform";
    ASSERT_EQ(save(4, oauth2_config(provider), false).status, 200);
    EXPECT_EQ(post("/logout", {{"origin", 4}, {"data", "{}"}}, ann).status, 400) << "a disabled platform";
    ASSERT_EQ(save(4, oauth2_config(provider)).status, 200);

    // `data` is text holding JSON. `[1]` parses but is no object, so it is refused as token data;
    // `{}` is an object, which is why the earlier refusals point to the platform.
    const HttpResult bad = post("/logout", {{"origin", 4}, {"data", "[1]"}}, ann);
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.json()["detail"], "Invalid token data format");
    const HttpResult out = post("/logout", {{"origin", 4}, {"data", R"({"access_token": "at-9"})"}}, ann);
    ASSERT_EQ(out.status, 200) << out.body;
    // The client receives the address to visit in the body, while the application itself has
    // revoked the token at the provider beforehand.
    EXPECT_EQ(out.json(), (Json{{"url", "https://bi.example.org/bye"}}));
    ASSERT_EQ(provider.count("/revoke"), 1u);
    EXPECT_EQ(provider.seen("/revoke")[0].header("Authorization"),
              kestrova::Kestrova::basic_auth_header("cid", "oauth-s3cret"));

    // Built afresh with the secret in plain text. Editing a listed configuration would send the
    // mask, and a masked secret with a changed revoke address is refused.
    Json unreachable = oauth2_config(provider);
    unreachable["revoke_url"] = std::string(kDead) + "/revoke";
    ASSERT_EQ(save(4, unreachable).status, 200);
    const HttpResult down = post("/logout", {{"origin", 4}, {"data", R"({"access_token": "at-9"})"}}, ann);
    // The configured provider failed, not the request, so this is a 502 and no logout address is
    // given.
    EXPECT_EQ(down.status, 502);
    EXPECT_EQ(down.json()["detail"], "The identity provider cannot be reached");
    EXPECT_EQ(post("/logout", {{"origin", "four"}}, ann).status, 422);
}

TEST_F(SsoApi, EveryFailedLdapLoginGetsOneAnswer) {
    HttpClient c(port());
    // One client serves all attempts, so the language is set each time and a later attempt does
    // not depend on an earlier one.
    const auto attempt = [&](const std::string& user, const std::string& password,
                             const std::string& lang = "en") {
        c.set_header("Accept-Language", lang);
        return c.post_form(std::string(kBase) + "/ldap/login", {{"username", user}, {"password", password}});
    };
    // With no directory stored, the platform itself is unavailable; this answer is the same for
    // every login name and says nothing about an account.
    EXPECT_EQ(attempt("alice", "pw").json()["detail"], "This sign-on platform is not available");
    // A directory that cannot be reached: the same answer as a wrong password; the log says why.
    ASSERT_EQ(save(3, {{"server_address", "ldap://127.0.0.1:1"}, {"bind_pwd", "x"}}).status, 200);
    LogCapture log;
    // An empty password is refused before the directory is asked, since many LDAP servers accept a
    // bind with a name and no password as an anonymous one. The name with a line break checks how
    // it is written to the log.
    for (const auto& [user, password] : std::vector<std::pair<std::string, std::string>>{
             {"alice", "pw"}, {"alice", ""}, {"", "pw"}, {"line\nbreak", "pw"}}) {
        const HttpResult r = attempt(user, password);
        EXPECT_EQ(r.status, 400) << user;
        EXPECT_EQ(r.json()["detail"], "Incorrect account or password");
    }
    EXPECT_EQ(attempt("alice", "pw", "zh-CN").json()["detail"], "账号或密码错误");
    EXPECT_TRUE(log.contains("LDAP login refused for alice: 无法建立LDAP连接！")) << log.text();
    EXPECT_TRUE(log.contains("LDAP login refused for alice: empty login name or password")) << log.text();
    // The line break appears as the two characters `\n`, so a login name cannot start a log line
    // of its own.
    EXPECT_TRUE(log.contains("LDAP login refused for line\\nbreak: ")) << log.text();
    EXPECT_EQ(users(), 1) << "only the administrator";
}

// ---------------------------------------------------------------------------------------------------------
// Hardening

// A TCP listener on 127.0.0.1 that records the bytes its first connections send, then hangs up: what a
// directory client would hand to an address an administrator typed in.
class RecordingListener {
  public:
    RecordingListener() : thread_([this] { serve(); }) {}
    // `serve()` leaves its loop only when `accept` fails, so the socket is closed before the join;
    // the other way round the join would wait for ever.
    ~RecordingListener() {
        socket_.close();
        thread_.join();
    }
    int port() const { return socket_.port(); }
    // Returns a copy made under the lock, because the serving thread may append while the test
    // reads.
    std::string received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }

  private:
    void serve() {
        while (true) {
            const int client = ::accept(socket_.fd(), nullptr, nullptr);
            if (client < 0) return;
            // A client that connects and sends nothing would otherwise hold the thread in `recv`,
            // and the destructor's join with it. Two seconds bound that wait.
            timeval limit{.tv_sec = 2, .tv_usec = 0};
            ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            char buffer[4096];
            // One read of at most 4096 bytes for each connection, which is ample for a short bind
            // request. Zero (the peer closed) and a negative result (timeout or error) record
            // nothing.
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n > 0) {
                std::lock_guard lock(mutex_);
                received_.append(buffer, static_cast<std::size_t>(n));
            }
            ::close(client);
        }
    }

    LoopbackListener socket_;
    // Mutable so that the const `received()` can lock it.
    mutable std::mutex mutex_;
    std::string received_;
    std::thread thread_;  // last: starts once the rest is in place
};

// A stored secret goes only where it went before: sent back masked with a changed address or account, the
// request is refused, naming the secret, and nothing reaches the new address.
TEST_F(SsoApi, AMaskedSecretIsNeverSentToANewAddress) {
    ASSERT_EQ(save(3, {{"server_address", "ldap://127.0.0.1:1"},
                       {"bind_dn", "cn=svc,dc=example"},
                       {"bind_pwd", "ldap-s3cret"}})
                  .status,
              200);
    RecordingListener listener;
    const std::string address = "ldap://127.0.0.1:" + std::to_string(listener.port());
    // The first entry changes the address and keeps the account, the second changes the account
    // and keeps the address. Either one is enough to need the secret again.
    const Json moved[] = {
        {{"server_address", address}, {"bind_dn", "cn=svc,dc=example"}, {"bind_pwd", "******"}},
        {{"server_address", "ldap://127.0.0.1:1"},
         {"bind_dn", "cn=other,dc=example"},
         {"bind_pwd", "******"}},
    };
    for (const Json& config : moved) {
        // Both routes are tried with both entries, four requests in all. Checking matters as much
        // as saving, because a check connects to the address it is given.
        for (const char* route : {"/validate", "/platform"}) {
            const HttpResult r = post(route, {{"type", 3}, {"config", config}}, admin_);
            EXPECT_EQ(r.status, 422) << route << " " << r.body;
            EXPECT_EQ(r.json()["detail"][0]["loc"], Json::array({"body", "config", "bind_pwd"})) << r.body;
        }
    }
    EXPECT_EQ(secrets::open(stored_config(3))["bind_pwd"], "ldap-s3cret");
    EXPECT_EQ(stored_config(3)["server_address"], "ldap://127.0.0.1:1") << "the refused save changed nothing";

    // The listener does record what a client sends: a secret typed in again goes there, in its bind.
    const HttpResult typed =
        post("/validate",
             {{"type", 3},
              {"config",
               {{"server_address", address}, {"bind_dn", "cn=svc,dc=example"}, {"bind_pwd", "typed-again"}}}},
             admin_);
    EXPECT_EQ(typed.status, 200) << typed.body;
    // `serve()` records the bytes before it hangs up, and the hang-up is what ends the bind, so
    // they are in place once the answer has arrived. Without this case, a listener that recorded
    // nothing would let the next check pass as well.
    EXPECT_NE(listener.received().find("typed-again"), std::string::npos) << "the listener saw no bind";
    EXPECT_EQ(listener.received().find("ldap-s3cret"), std::string::npos);

    // The client secret follows the token address and the client id in the same way.
    StandInServer provider, attacker;
    provider.answer("POST", "/token", Answer::json({{"access_token", "at"}}));
    provider.answer("GET", "/me", Answer::json({{"username", "uma"}}));
    attacker.answer("POST", "/token", Answer::json({{"access_token", "at"}}));
    ASSERT_EQ(save(4, oauth2_config(provider)).status, 200);
    // The listing is ordered by type, so with types 3 and 4 stored the second entry is the OAuth2
    // platform.
    Json listed = get("/platform", admin_).json()[1]["config"];
    ASSERT_EQ(listed["client_secret"], "******");
    // Both endpoints receive the client secret in a Basic header, one at sign-on and the other at
    // logout, so changing either counts as a new destination.
    for (const char* key : {"token_url", "revoke_url"}) {
        Json changed = listed;
        changed[key] = attacker.url("/token");
        const HttpResult r = save(4, changed);
        EXPECT_EQ(r.status, 422) << key << " " << r.body;
        EXPECT_EQ(r.json()["detail"][0]["loc"], Json::array({"body", "config", "client_secret"}));
    }
    // After the two refused saves a sign-on still works with the stored addresses and the stored
    // secret, and the second server has seen no request.
    ASSERT_EQ(callback("state=" + query_value(login_url(4), "state") + "&code=c").status, 200);
    EXPECT_EQ(attacker.seen().size(), 0u);
    EXPECT_EQ(provider.seen("/token")[0].header("Authorization"),
              kestrova::Kestrova::basic_auth_header("cid", "oauth-s3cret"));
}

// Saving checks what every later sign-on needs, and names the key it refuses.
TEST_F(SsoApi, APlatformThatCannotWorkIsRefusedWhenSaved) {
    StandInServer provider;
    // These four are complete as they stand and are saved at the end of the test, so each refusal
    // in between is due to its single change.
    const Json cas = {{"idpUri", "https://cas.example.org/cas"}};
    const Json oidc = {{"metadata_url", "https://idp.example/.well-known/openid-configuration"},
                       {"client_id", "app"}};
    const Json ldap = {{"server_address", "ldaps://dir.example:636"}};
    const Json oauth2 = oauth2_config(provider);
    // Takes the configuration by value, so the shared base is never altered. A null value removes
    // the key, so it cannot store a JSON null; the case with a null in the mapping therefore
    // passes the mapping as text.
    const auto with = [](Json config, const std::string& key, const Json& value) {
        if (value.is_null()) {
            config.erase(key);
        } else {
            config[key] = value;
        }
        return config;
    };
    const struct {
        int type;
        Json config;
        Json loc;  // of the first issue
    } refused[] = {
        {3, with(ldap, "mapping", {{"account", 5}}), {"body", "config", "mapping", "account"}},
        {3, with(ldap, "mapping", {{"name", {"cn"}}}), {"body", "config", "mapping", "name"}},
        {3, with(ldap, "mapping", R"({"email": null})"), {"body", "config", "mapping", "email"}},
        {1, with(cas, "idpUri", nullptr), {"body", "config", "idpUri"}},
        {1, with(cas, "idpUri", ""), {"body", "config", "idpUri"}},
        {1, with(cas, "casCallbackDomain", "http://[::1/cb"), {"body", "config", "casCallbackDomain"}},
        {1, with(cas, "idpUri", "ftp://cas.example.org"), {"body", "config", "idpUri"}},
        {1, with(cas, "idpUri", "https://cas example.org"), {"body", "config", "idpUri"}},
        {2, with(oidc, "client_id", nullptr), {"body", "config", "client_id"}},
        {2, with(oidc, "metadata_url", "idp.example/.well-known"), {"body", "config", "metadata_url"}},
        {2, with(oidc, "redirect_uri", "javascript:alert(1)"), {"body", "config", "redirect_uri"}},
        {3, with(ldap, "server_address", nullptr), {"body", "config", "server_address"}},
        {3, with(ldap, "server_address", "http://dir.example"), {"body", "config", "server_address"}},
        {4, with(oauth2, "token_url", nullptr), {"body", "config", "token_url"}},
        {4, with(oauth2, "userinfo_url", "https://idp:99999/me"), {"body", "config", "userinfo_url"}},
        {4, with(oauth2, "logout_redirect_url", "//evil.example"), {"body", "config", "logout_redirect_url"}},
    };
    // Among the values are a missing and an empty address, a scheme the platform does not use, a
    // space in the host, an unclosed bracket around an IPv6 host, a port above 65535, and an
    // address with no scheme. An issue inside a mapping names the inner key even when the mapping
    // came as text: `{"email": null}` points to `mapping`, `email`.
    for (const auto& c : refused) {
        const HttpResult r = save(c.type, c.config);
        EXPECT_EQ(r.status, 422) << c.config.dump() << " " << r.body;
        // Other answers need not have a list under `detail`, so it is indexed only when the status
        // is the expected one.
        if (r.status == 422) {
            EXPECT_EQ(r.json()["detail"][0]["loc"], c.loc) << r.body;
        }
    }
    EXPECT_EQ(scalar_int("select count(*) from sys_authentication"), 0);
    for (const auto& [type, config] :
         std::vector<std::pair<int, Json>>{{1, cas},
                                           {2, oidc},
                                           {3, with(ldap, "mapping", R"({"account": "uid"})")},
                                           {4, oauth2},
                                           {5, Json::object()}}) {
        const HttpResult r = save(type, config);
        EXPECT_EQ(r.status, 200) << config.dump() << " " << r.body;
    }
}

// When the cache that records sign-on states fails, sign-on says so: 503, not a provider's fault or a 500.
TEST_F(SsoApi, ACacheFailureAnswers503) {
    StandInServer provider;
    ASSERT_EQ(save(4, oauth2_config(provider)).status, 200);
    // Issued while the cache still works, so the callback below cannot be turned down for a state
    // that never existed.
    const std::string state = query_value(login_url(4), "state");
    // Throws from every operation, so it does not matter which of them the login URL or the
    // callback happens to use first.
    class Gone : public zc::Backend {
      public:
        std::optional<std::string> get(const std::string&) override {
            throw zc::CacheError("connection refused");
        }
        void set(const std::string&, const std::string&, zc::Ttl) override {
            throw zc::CacheError("connection refused");
        }
        bool erase(const std::string&) override { throw zc::CacheError("connection refused"); }
        std::size_t erase_prefix(const std::string&) override { throw zc::CacheError("connection refused"); }
    };
    zc::set_default_cache(std::make_shared<zc::Cache>(std::make_shared<Gone>()));
    LogCapture log;
    // Both requests are made before the loop body runs. Issuing a state and looking one up each
    // need the cache, and each must report its failure in the same words.
    for (const HttpResult& r : {get("/login/4"), callback("state=" + state + "&code=c")}) {
        EXPECT_EQ(r.status, 503) << r.body;
        EXPECT_EQ(r.json()["detail"], "Sign-on is temporarily unavailable");
    }
    EXPECT_TRUE(log.contains("sign-on is unavailable, the cache failed: connection refused")) << log.text();
    // With the state unchecked, the code is not sent on to the provider.
    EXPECT_EQ(provider.count("/token"), 0u);
}

// Login URL and logout of LDAP need no secret: they answer even when the stored one cannot be opened.
TEST_F(SsoApi, LdapLoginUrlAndLogoutOpenNoSecret) {
    ASSERT_EQ(save(3, {{"server_address", "ldap://127.0.0.1:1"}, {"bind_pwd", "pw"}}).status, 200);
    add_user("ann");
    const std::string ann = token_of("ann", "ann-pw");
    // Changed after the save, so the stored password was sealed under another key and could not be
    // opened now. Both routes must answer without trying.
    common::core::config::settings().SSO_SECRET_KEY = "a key the secret was not sealed with";
    const HttpResult url = get("/login/3");
    EXPECT_EQ(url.status, 200) << url.body;
    EXPECT_EQ(url.json(), (Json{{"url", ""}}));
    const HttpResult out = post("/logout", {{"origin", 3}, {"data", "{}"}}, ann);
    EXPECT_EQ(out.status, 200) << out.body;
    EXPECT_EQ(out.json(), (Json{{"url", nullptr}}));
    // The settings are process-wide, so the key is taken out again before another test seals a
    // secret with it.
    common::core::config::settings().SSO_SECRET_KEY.clear();
}

// A stored configuration is read in linear time: a mapping of 100,000 keys costs the public login route a
// moment, not minutes.
TEST_F(SsoApi, AHugeStoredMappingIsReadInLinearTime) {
    // Builds `{"k0":"p","k1":"p",...}` as text; a comma precedes each entry but the first.
    std::string text = "{";
    for (int i = 0; i < 100'000; ++i) {
        text += i == 0 ? "\"k" : ",\"k";
        text += std::to_string(i);
        text += "\":\"p\"";
    }
    text += "}";
    // Read with the linear reader here too: building such an object key by key is itself quadratic.
    const Json mapping = read_json(text);
    ASSERT_EQ(save(3, {{"server_address", "ldap://127.0.0.1:1"}, {"mapping", mapping}}).status, 200);
    // Started after the save, so that only the three reads are timed, at an average of up to two
    // seconds each.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(get("/login/3").status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6))
        << "three reads of a 100,000-key configuration";
}

// Revocation is decided by its status alone: a large body does not cost the person their logout URL.
TEST_F(SsoApi, ARevocationAnswerIsNotReadSoItsSizeDoesNotMatter) {
    StandInServer provider;
    // A 3 MiB body: the expected logout address below shows that neither reading nor limiting it
    // got in the way.
    provider.answer("POST", "/revoke", Answer::text(std::string(3 * 1024 * 1024, 'r')));
    ASSERT_EQ(save(4, oauth2_config(provider)).status, 200);
    add_user("ann");
    const HttpResult out =
        post("/logout", {{"origin", 4}, {"data", R"({"access_token": "at-9"})"}}, token_of("ann", "ann-pw"));
    EXPECT_EQ(out.status, 200) << out.body;
    EXPECT_EQ(out.json(), (Json{{"url", "https://bi.example.org/bye"}}));
    EXPECT_EQ(provider.count("/revoke"), 1u);
}

// An anonymous login name is bounded before any directory work and in every log line it reaches.
TEST_F(SsoApi, AnOversizedOrNulLoginNameIsRefusedBeforeTheDirectory) {
    ASSERT_EQ(save(3, {{"server_address", "ldap://127.0.0.1:1"}, {"bind_pwd", "x"}}).status, 200);
    HttpClient c(port());
    const auto attempt = [&](const std::string& user) {
        return c.post_form(std::string(kBase) + "/ldap/login", {{"username", user}, {"password", "pw"}});
    };
    LogCapture log;
    // As long as a public route's body may be (larger bodies are refused 413 before they are read).
    const HttpResult huge = attempt(std::string(60 * 1024, 'u'));
    EXPECT_EQ(huge.status, 400);
    EXPECT_EQ(huge.json()["detail"], "Incorrect account or password");
    // The name alone is 61,440 bytes, about 15 times this bound, so the log cannot hold it in
    // full. The reason for the refusal must still be there, as the next check shows.
    EXPECT_LT(log.text().size(), 4096u) << "a 60 KB login name flooded the log";
    EXPECT_TRUE(log.contains("login name longer than 256 bytes")) << log.text().substr(0, 500);
    // This text is logged when a connection to the directory is begun. Its absence shows that the
    // name was refused earlier; the final answer could not show it, being the same for an
    // unreachable directory.
    EXPECT_FALSE(log.contains("正在连接LDAP服务器")) << "the directory was asked";
    // Cleared before each further attempt, so that the checks see only the lines of that attempt.
    log.clear();
    // The length of 6 is given because a plain C string would end at the NUL and send just `ali`,
    // an ordinary name. In the log the NUL appears as the text `\x00`.
    const HttpResult nul = attempt(std::string("ali\0ce", 6));
    EXPECT_EQ(nul.status, 400);
    EXPECT_EQ(nul.json()["detail"], "Incorrect account or password");
    EXPECT_TRUE(log.contains("LDAP login refused for ali\\x00ce: login name holding a NUL character"))
        << log.text();
    EXPECT_FALSE(log.contains("正在连接LDAP服务器")) << "the directory was asked";
    log.clear();
    // The byte `e9` is an accented letter in Latin-1, but in UTF-8 it opens a three-byte sequence.
    // At the end of the name nothing follows it, so the text is not valid UTF-8.
    const HttpResult latin1 = attempt("Jos\xe9");
    EXPECT_EQ(latin1.status, 400);
    EXPECT_EQ(latin1.json()["detail"], "Incorrect account or password");
    EXPECT_TRUE(log.contains("login name that is not UTF-8 text")) << log.text();
    EXPECT_FALSE(log.contains("正在连接LDAP服务器")) << "the directory was asked";
}

}  // namespace
}  // namespace zendra::testing
