// The OAuth 2.0 client against a loopback stand-in provider that answers what each test needs (the real
// provider's flows are in the integration tests).
#include "zendra_vantel/authentication/kestrova.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/stand_in.hpp"
#include "unit/authentication/sso_test_support.hpp"
#include "zendra/common/utils/http_client.hpp"
#include "zendra_vantel/authentication/utils.hpp"

namespace zendra_vantel::authentication::kestrova {
namespace {

namespace http = zendra::common::utils::http_client;
using namespace std::chrono_literals;
using sso_test::kDeadAddress;
using sso_test::split_state;
using zendra::testing::Answer;
using zendra::testing::StandInServer;

// The built-in client with short limits, so that a hanging provider costs a test a fraction of a second.
class QuickKestrova : public Kestrova {
  public:
    // The limits are set in the body, after the base constructor has run, so they apply to
    // requests made later. The default cap is 1024 * 1024 = 1048576 bytes, and a test can pass a
    // smaller or larger one.
    explicit QuickKestrova(const Json& cfg, std::size_t cap = 1024u * 1024u) : Kestrova(cfg) {
        limits_ = {
            .connect = 2s, .token = 300ms, .exchange = 300ms, .request = 300ms, .max_answer_bytes = cap};
    }
    // Gives a value-initialised set of limits, so a test can check the client's defaults without
    // building a client or seeing the shortened values above.
    static Limits defaults() { return Kestrova::Limits{}; }
};

// GoogleTest builds a new fixture object for each test, so the provider starts with no prepared
// answers and no recorded requests. Counts such as `provider.count("/token")` therefore cover one
// test only.
class KestrovaTest : public sso_test::ClientTest {
  protected:
    // This logger name is repeated in the log lines the tests expect, such as "error
    // zendra_vantel.authentication.kestrova: ...". Changing one without the other breaks those
    // comparisons.
    KestrovaTest() : ClientTest("zendra_vantel.authentication.kestrova") {}

    // Every endpoint points at this fixture's own provider. No `token_auth_method` is set, so
    // tests using this configuration unchanged rely on the client's default, which is Basic.
    Json config() const {
        return {{"authorize_url", provider.url("/authorize")},
                {"client_id", "cid"},
                {"client_secret", "s3cret"},
                {"redirect_url", "https://app.example/sso/callback"},
                {"default_scope", "openid email"},
                {"token_url", provider.url("/token")},
                {"introspect_url", provider.url("/introspect")},
                {"revoke_url", provider.url("/revoke")},
                {"userinfo_url", provider.url("/userinfo")}};
    }
    // Replaces values one top-level key at a time. A null in `changes` is stored as null and does
    // not remove the key; use `config_without` to test a key that is really absent.
    Json config_with(const Json& changes) const {
        Json c = config();
        for (const auto& [k, v] : changes.items())
            c[k] = v;
        return c;
    }
    Json config_without(std::initializer_list<const char*> keys) const {
        Json c = config();
        for (const char* k : keys)
            c.erase(k);
        return c;
    }
    // The provider keeps all requests for a path, so the newest is at the back. The placeholder
    // avoids calling `back()` on an empty list and makes a failed comparison readable when no
    // request was sent.
    std::string last_body(const std::string& path) const {
        const auto seen = provider.seen(path);
        return seen.empty() ? "<nothing sent>" : seen.back().body;
    }

    // As a member of the derived class it is built after the `ClientTest` base and destroyed
    // before it. It keeps answering for the whole test body.
    StandInServer provider;
};

// ---- authorization URL, credentials, address check ------------------------------------------------------

TEST_F(KestrovaTest, AuthorizationUrlHoldsItsPairsInOrderWithAFreshState) {
    // The generated state differs between runs, so `split_state` takes it out and leaves the word
    // STATE in its place. The rest of the URL can then be compared exactly, and the state is
    // checked separately.
    Kestrova client(config());
    const auto [url, state] = split_state(client.build_authorize_url(Json::object()));
    EXPECT_EQ(url,
              provider.url("/authorize") +
                  "?response_type=code&client_id=cid&redirect_uri=https%3A%2F%2Fapp.example%2Fsso%2Fcallback"
                  "&scope=openid+email&state=STATE");
    // The state is one that a later callback can check.
    EXPECT_TRUE(utils::check_state(state, "oauth2_state")) << state;

    // Without the two keys their pairs disappear completely; the URL must not contain an empty
    // `redirect_uri=` or `scope=`.
    Kestrova bare(config_without({"redirect_url", "default_scope"}));
    EXPECT_EQ(split_state(bare.build_authorize_url(Json::object())).url,
              provider.url("/authorize") + "?response_type=code&client_id=cid&state=STATE");
}

// Each row combines a configuration with call parameters, because the result depends on which of
// the two supplies a value and on how empty, null and list values are treated.
TEST_F(KestrovaTest, AuthorizationUrlFromCallParameters) {
    const std::string base = provider.url("/authorize");
    struct Case {
        const char* what;
        Json config;
        Json params;
        std::string expected;  // STATE stands for a generated state
    };
    // Null and empty configuration values both count as absent, as the second row shows. For the
    // call's `client_id`, an empty string falls back to the configured "cid", while a non-empty
    // `authorize_url`, `redirect_url` or `scope` replaces the configured one.
    const std::vector<Case> cases = {
        {"trailing question marks collapse", config_with({{"authorize_url", base + "??"}}), Json::object(),
         base + "?response_type=code&client_id=cid&redirect_uri=https%3A%2F%2Fapp.example%2Fsso%2Fcallback"
                "&scope=openid+email&state=STATE"},
        {"an address with a query gets '&', never a second '?'",
         config_with(
             {{"authorize_url", base + "?tenant=a"}, {"redirect_url", nullptr}, {"default_scope", ""}}),
         Json::object(), base + "?tenant=a&response_type=code&client_id=cid&state=STATE"},
        {"the call wins when not empty; an empty call value gives the configuration's",
         config(),
         {{"authorize_url", base + "2"}, {"client_id", ""}, {"redirect_url", "https://x/cb"}, {"scope", "a"}},
         base + "2?response_type=code&client_id=cid&redirect_uri=https%3A%2F%2Fx%2Fcb&scope=a&state=STATE"},
        {"a scope list gives one pair per element",
         config(),
         {{"scope", {"openid", "api:read"}}},
         base + "?response_type=code&client_id=cid&redirect_uri=https%3A%2F%2Fapp.example%2Fsso%2Fcallback"
                "&scope=openid&scope=api%3Aread&state=STATE"},
        {"extra replaces in place and appends; absent values are left out",
         config_without({"redirect_url", "default_scope"}),
         {{"extra", {{"response_type", "token"}, {"prompt", "login"}, {"nonce", nullptr}}}},
         base + "?response_type=token&client_id=cid&state=STATE&prompt=login"},
        {"extra that is not a dictionary is ignored",
         config_without({"redirect_url", "default_scope"}),
         {{"extra", "prompt=login"}},
         base + "?response_type=code&client_id=cid&state=STATE"},
        {"no client id anywhere: no pair, never None",
         config_without({"client_id", "redirect_url", "default_scope"}), Json::object(),
         base + "?response_type=code&state=STATE"},
    };
    // Each row gets its own client, so no configuration carries over. `what` is printed on a
    // mismatch, since the URLs alone do not tell which rule failed.
    for (const auto& c : cases) {
        Kestrova client(c.config);
        EXPECT_EQ(split_state(client.build_authorize_url(c.params)).url, c.expected) << c.what;
    }
}

// A caller's state replaces the generated one in the URL, but the generator still runs once per
// URL built. Here an empty string counts as given and yields `state=`, unlike an empty
// `client_id`, which falls back to the configuration.
TEST_F(KestrovaTest, CallersStateWinsButOneStateIsStillGenerated) {
    Kestrova client(config_without({"redirect_url", "default_scope"}));
    EXPECT_EQ(client.build_authorize_url({{"state", "mine"}}),
              provider.url("/authorize") + "?response_type=code&client_id=cid&state=mine");
    EXPECT_EQ(states_generated(), 1u);
    EXPECT_EQ(client.build_authorize_url({{"state", ""}}),
              provider.url("/authorize") + "?response_type=code&client_id=cid&state=");
    EXPECT_EQ(states_generated(), 2u);

    // The missing address must be noticed before a state is generated, which is why the count
    // checked below stays at 2 and does not become 3.
    Kestrova nowhere(config_without({"authorize_url"}));
    try {
        (void)nowhere.build_authorize_url(Json::object());
        // `FAIL()` ends the test when no exception comes. An exception of another type is not
        // caught here and fails the test too, so the handler also fixes the type.
        FAIL() << "built a URL without an address";
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "authorize_url is required");
    }
    EXPECT_EQ(states_generated(), 2u) << "no state for a URL that was never built";
    // Null parameters are refused with a type error and are not taken as an empty dictionary.
    EXPECT_THROW((void)client.build_authorize_url(nullptr), TypeError);
}

// `_client_auth` returns a pair only when the credentials belong in a Basic header. An empty
// result means that the header is not used, whether because of the method or because a credential
// is missing.
TEST_F(KestrovaTest, ClientAuthenticationIsBasicOnlyForExactlyBasicWithBothCredentials) {
    struct Case {
        Json changes;
        bool basic;
    };
    // The first row changes nothing and shows that Basic is the default. The comparison is
    // case-sensitive, and an empty method is not replaced by the default: both "Basic" and "" turn
    // the header off. In the last two rows the method is still the default, but one credential is
    // empty or null.
    const std::vector<Case> cases = {
        {Json::object(), true},
        {{{"token_auth_method", "basic"}}, true},
        {{{"token_auth_method", "Basic"}}, false},
        {{{"token_auth_method", ""}}, false},
        {{{"token_auth_method", "post"}}, false},
        {{{"client_secret", ""}}, false},
        {{{"client_id", nullptr}}, false},
    };
    for (const auto& c : cases) {
        Kestrova client(config_with(c.changes));
        const auto auth = client._client_auth();
        EXPECT_EQ(auth.has_value(), c.basic) << c.changes.dump();
        // Rows that expect no pair must not dereference the empty optional.
        if (auth) {
            EXPECT_EQ(*auth, std::make_pair(std::string("cid"), std::string("s3cret")));
        }
    }
    // The id and secret are joined with a colon, and the UTF-8 bytes of the result are
    // Base64-encoded. The secret here has a colon of its own, which stays unescaped, and a euro
    // sign, which contributes three bytes.
    EXPECT_EQ(Kestrova::basic_auth_header("cid", "s3:cr€t"), "Basic Y2lkOnMzOmNy4oKsdA==");
    // A client built without arguments holds an empty dictionary, not null, so key lookups work
    // the same way as with a given configuration.
    EXPECT_EQ(Kestrova().config, Json::object());
    EXPECT_EQ(Kestrova()._default_headers,
              (Json{{"User-Agent", "Kestrova/1.0"}, {"Accept", "application/json"}}));
    // A configuration that is not a dictionary is refused in the constructor, before any method
    // can use it.
    EXPECT_THROW(Kestrova(Json::array({1})), TypeError);
}

TEST_F(KestrovaTest, AddressCheckAsksForTheWholeAuthorizationUrl) {
    // Both methods get an answer, so the test does not depend on whether the check uses HEAD or
    // GET. The count below still requires exactly one request.
    provider.answer("HEAD", "/authorize", Answer::text(""));
    provider.answer("GET", "/authorize", Answer::text(""));
    EXPECT_TRUE(Kestrova(config()).validate_oauth2());
    const auto seen = provider.seen("/authorize");
    ASSERT_EQ(seen.size(), 1u);
    // `rfind(prefix, 0) == 0` means "starts with". Only the beginning is compared, because the
    // query also carries a state that changes from run to run.
    EXPECT_EQ(seen[0].query.rfind("response_type=code&client_id=cid&", 0), 0u) << seen[0].query;

    try {
        (void)Kestrova(config_with({{"authorize_url", std::string(kDeadAddress) + "/authorize"}}))
            .validate_oauth2();
        FAIL() << "a dead address passed the check";
    } catch (const ValueError& e) {
        // An unreachable address is reported as a `ValueError` here, while the token and user info
        // calls use `RuntimeError`. The text after the prefix comes from the failed connection, so
        // it is not compared.
        EXPECT_EQ(std::string(e.what()).rfind("OAuth2 服务器地址验证失败: ", 0), 0u) << e.what();
    }
    EXPECT_THROW((void)Kestrova(config_without({"authorize_url"})).validate_oauth2(), ValueError);
}

// ---- token requests --------------------------------------------------------------------------------------

TEST_F(KestrovaTest, TokenRequestsCarryTheGrantsFieldsAndTheClientsAuthentication) {
    // This one answer serves every token request in the test; the assertions then look at what
    // each request sent.
    provider.answer("POST", "/token", Answer::json({{"access_token", "at"}, {"token_type", "Bearer"}}));
    Kestrova basic(config());
    EXPECT_EQ(basic.fetch_token({{"code", "c/1"}}), (Json{{"access_token", "at"}, {"token_type", "Bearer"}}));
    auto seen = provider.seen("/token").back();
    // Values are form-encoded, so "c/1" becomes `c%2F1`. The redirect address comes from the
    // configuration, and the body holds no client id or secret because they travel in the
    // Authorization header.
    EXPECT_EQ(
        seen.body,
        "grant_type=authorization_code&code=c%2F1&redirect_uri=https%3A%2F%2Fapp.example%2Fsso%2Fcallback");
    EXPECT_EQ(seen.header("Authorization"), "Basic Y2lkOnMzY3JldA==");
    EXPECT_EQ(seen.header("Accept"), "application/json");
    EXPECT_EQ(seen.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_FALSE(seen.header("User-Agent")) << "token requests carry no user agent of the client's own";

    // Any method other than "basic" moves the credentials from the header into the form.
    Kestrova form(config_with({{"token_auth_method", "post"}}));
    // A client id in `extra` must win over the configured "cid", the configured secret must still
    // be added after it, and the null `resource` must be left out.
    const Json params = {{"code", "c2"}, {"extra", {{"client_id", "given"}, {"resource", nullptr}}}};
    // `fetch_token` adds the grant, redirect address and credentials to what it sends. This copy
    // shows whether any of that leaked into the caller's object.
    const Json before = params;
    (void)form.fetch_token(params);
    seen = provider.seen("/token").back();
    EXPECT_EQ(seen.body,
              "grant_type=authorization_code&code=c2&redirect_uri=https%3A%2F%2Fapp.example%2Fsso%2Fcallback"
              "&client_id=given&client_secret=s3cret");
    EXPECT_FALSE(seen.header("Authorization"));
    EXPECT_EQ(params, before) << "the caller's dictionary is left as it was";

    (void)form.refresh_token("rt-1");
    EXPECT_EQ(last_body("/token"),
              "grant_type=refresh_token&refresh_token=rt-1&client_id=cid&client_secret=s3cret");
    (void)basic.client_credentials();
    // Without a scope in the call the grant uses `default_scope`, and the space in it is encoded
    // as "+".
    EXPECT_EQ(last_body("/token"), "grant_type=client_credentials&scope=openid+email");
    (void)basic.client_credentials({{"scope", "api:read"}, {"token_url", provider.url("/token")}});
    // The call's scope replaces the default. `token_url` only chooses the address and must not
    // appear as a form field.
    EXPECT_EQ(last_body("/token"), "grant_type=client_credentials&scope=api%3Aread");

    // With the secret null, the form holds neither `client_secret` nor `client_id`, although the
    // id is configured: the two are sent together or not at all. The empty refresh token is still
    // sent, whereas an empty authorization code is refused.
    Kestrova no_secret(config_with({{"token_auth_method", "post"}, {"client_secret", nullptr}}));
    (void)no_secret.refresh_token("");
    EXPECT_EQ(last_body("/token"), "grant_type=refresh_token&refresh_token=");
    EXPECT_FALSE(provider.seen("/token").back().header("Authorization"));
}

// The configuration lacks a token address, so the first three rows stop at that check. The first
// row also has no code, yet the message is about the address, which fixes the order of the two
// checks. The last row supplies an address and so reaches the check of the code.
TEST_F(KestrovaTest, GrantsRefuseMissingValuesBeforeSendingAnything) {
    Kestrova client(config_without({"token_url"}));
    struct Case {
        std::function<void()> call;
        std::string message;
    };
    const std::vector<Case> cases = {
        {[&] { (void)client.fetch_token(Json::object()); }, "token_url is required for fetch_token"},
        {[&] { (void)client.refresh_token("rt"); }, "token_url is required for refresh_token"},
        {[&] { (void)client.client_credentials(); }, "token_url is required for client_credentials"},
        {[&] {
             (void)client.fetch_token({{"token_url", provider.url("/token")}, {"code", ""}});
         },
         "authorization code 'code' is required"},
    };
    // `ADD_FAILURE` records the problem and lets the remaining rows run, where `FAIL` would end
    // the test at the first one.
    for (const auto& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << "no error, expected " << c.message;
        } catch (const ValueError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
    // A wrong type gives `TypeError`, while a missing value gives `ValueError`. Note the
    // difference from the authorization URL, where an `extra` that is not a dictionary is ignored.
    EXPECT_THROW(
        (void)client.fetch_token({{"token_url", provider.url("/token")}, {"code", "c"}, {"extra", nullptr}}),
        TypeError);
    EXPECT_THROW((void)client.fetch_token(nullptr), TypeError);
    EXPECT_THROW((void)client._post_token(provider.url("/token"), Json::array()), TypeError);
    // This proves that each refusal above came before any request; a check made after sending
    // would leave a count here.
    EXPECT_EQ(provider.count("/token"), 0u);
}

TEST_F(KestrovaTest, TokenEndpointFailuresAndAnswers) {
    Kestrova client(config());
    // An error status comes out as `HTTPStatusError`, not wrapped in a `RuntimeError`, so a caller
    // can still read the code and the provider's JSON error body.
    provider.answer("POST", "/token", Answer::json({{"error", "invalid_grant"}}, 400));
    try {
        (void)client.fetch_token({{"code", "bad"}});
        FAIL() << "a 400 passed";
    } catch (const http::HTTPStatusError& e) {
        EXPECT_EQ(e.status_code(), 400);
        EXPECT_EQ(e.response().json()["error"], "invalid_grant");
    }
    EXPECT_EQ(lines(), "") << "an error status of the token endpoint is not logged";

    // The body is cut off inside a token value. Both the exception and the log have to report the
    // decode failure without repeating that text.
    provider.answer("POST", "/token", Answer::text(R"({"access_token": "leaked-secret)", 200));
    try {
        (void)client.fetch_token({{"code", "c"}});
        FAIL() << "a body that is not JSON passed";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Token endpoint returned invalid JSON");
    }
    EXPECT_NE(
        lines().find("error zendra_vantel.authentication.kestrova: Token response JSON decode failed: "),
        std::string::npos)
        << lines();
    EXPECT_EQ(lines().find("leaked-secret"), std::string::npos)
        << "the decode error quotes the body: " << lines();

    // Answers that nest too deep or hold a number no double holds are refused the same way.
    for (const std::string& body : {std::string(100000, '[') + std::string(100000, ']'),
                                    std::string(R"({"access_token": "t", "expires_in": 1e400})")}) {
        // The nested body is 200000 bytes, well under the cap of 1048576, so it is the JSON reader
        // that refuses it and not the size limit. The number 1e400 is beyond the largest double,
        // about 1.8e308.
        provider.answer("POST", "/token", Answer::text(body, 200));
        try {
            (void)client.fetch_token({{"code", "c"}});
            FAIL() << "an answer the reader refuses passed";
        } catch (const RuntimeError& e) {
            EXPECT_STREQ(e.what(), "Token endpoint returned invalid JSON");
        }
    }

    // An answer that parses but is an array gives a type error, whereas JSON null is passed on to
    // the caller as null. Callers must therefore be ready for a null result.
    provider.answer("POST", "/token", Answer::json(Json::array({1})));
    EXPECT_THROW((void)client.fetch_token({{"code", "c"}}), TypeError);
    provider.answer("POST", "/token", Answer::json(nullptr));
    EXPECT_TRUE(client.fetch_token({{"code", "c"}}).is_null());
}

TEST_F(KestrovaTest, TimeAndSizeLimitsFireAsRequestFailures) {
    const auto defaults = QuickKestrova::defaults();
    EXPECT_EQ(defaults.connect, 10s);
    EXPECT_EQ(defaults.token, 15s);
    EXPECT_EQ(defaults.exchange, 10s);
    EXPECT_EQ(defaults.request, 30s);

    // Each endpoint accepts a request and never finishes it, so only the client's own time limit
    // can end the calls below.
    provider.hang("POST", "/token");
    provider.hang("POST", "/introspect");
    provider.hang("POST", "/revoke");
    provider.hang("GET", "/userinfo");
    QuickKestrova client(config());
    struct Case {
        std::function<void()> call;
        std::string prefix;
    };
    // Each method puts its own prefix on the failure. User info has two, because `_make_request`
    // reports "Request failed: " and `get_userinfo` wraps that message in its own.
    const std::vector<Case> cases = {
        {[&] {
             (void)client.fetch_token({{"code", "c"}});
         },
         "Token request failed: "},
        {[&] { (void)client.introspect_token("t"); }, "Introspect request failed: "},
        {[&] { (void)client.revoke_token("t"); }, "Revoke request failed: "},
        {[&] { (void)client.get_userinfo("t"); }, "Userinfo request failed: Request failed: "},
    };
    for (const auto& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        try {
            c.call();
            ADD_FAILURE() << "a hanging provider answered " << c.prefix;
        } catch (const RuntimeError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.prefix, 0), 0u) << e.what();
        }
        // The bound is generous next to the 300 ms limit but lies below the defaults of 10, 15 and
        // 30 seconds. A method that ignored the shortened limits would fail here.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.prefix;
    }

    StandInServer big;
    // The body is 1048577 bytes, one more than the cap. It is not JSON either, so the message has
    // to be checked to tell the size limit from a decode failure. A plain `Kestrova` is used so
    // that the default cap is the one tested.
    big.answer("POST", "/token", Answer::text(std::string(1024 * 1024 + 1, 'x')));
    try {
        (void)Kestrova(config_with({{"token_url", big.url("/token")}})).fetch_token({{"code", "c"}});
        FAIL() << "an answer over the cap was read";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("larger than 1048576 bytes"), std::string::npos) << e.what();
    }
}

// ---- JSON requests and user info --------------------------------------------------------------------------

TEST_F(KestrovaTest, UserInfoByHeaderOrQuery) {
    provider.answer("GET", "/userinfo", Answer::json({{"sub", "u1"}}));
    Kestrova client(config());
    // The three headers test three rules: the caller's Authorization gives way to the bearer
    // token, the caller's User-Agent replaces the default, and an unknown header is added. Accept
    // is not given, so its default remains.
    const Json extra = {{"Authorization", "Basic old"}, {"User-Agent", "site/2"}, {"X-Trace", "7"}};
    EXPECT_EQ(client.get_userinfo("at-1", {{"extra_headers", extra}}), (Json{{"sub", "u1"}}));
    auto seen = provider.seen("/userinfo").back();
    EXPECT_EQ(seen.header("Authorization"), "Bearer at-1");
    EXPECT_EQ(seen.header("User-Agent"), "site/2");
    EXPECT_EQ(seen.header("Accept"), "application/json");
    EXPECT_EQ(seen.header("X-Trace"), "7");
    // In header mode the token must not appear in the URL as well.
    EXPECT_EQ(seen.query, "");

    (void)client.get_userinfo("at 2", {{"userinfo_auth_method", "query"}});
    seen = provider.seen("/userinfo").back();
    // Query mode sends the token and client id in the URL, with the space in "at 2" encoded as
    // "+", and no Authorization header. The default User-Agent is back because `extra_headers`
    // applied to the earlier call only.
    EXPECT_EQ(seen.query, "access_token=at+2&client_id=cid");
    EXPECT_FALSE(seen.header("Authorization"));
    EXPECT_EQ(seen.header("User-Agent"), "Kestrova/1.0");

    // An endpoint that already has a query keeps it.
    (void)client.get_userinfo("t", {{"userinfo_url", provider.url("/userinfo?schema=openid")}});
    EXPECT_EQ(provider.seen("/userinfo").back().query, "schema=openid");
}

TEST_F(KestrovaTest, UserInfoFailures) {
    struct Case {
        Json config_changes;
        Json params;
        std::string message;
    };
    // An empty or null method is refused and not replaced by a default, and null is printed as
    // None. The third row shows that the call's value overrides the configuration and that case
    // matters. In the last row an empty address counts as missing.
    const std::vector<Case> refused = {
        {{{"userinfo_auth_method", ""}}, Json::object(), "Unsupported userinfo_auth_method: "},
        {{{"userinfo_auth_method", nullptr}}, Json::object(), "Unsupported userinfo_auth_method: None"},
        {Json::object(), {{"userinfo_auth_method", "Header"}}, "Unsupported userinfo_auth_method: Header"},
        {{{"userinfo_url", ""}}, Json::object(), "userinfo_url is required for get_userinfo"},
    };
    for (const auto& c : refused) {
        try {
            (void)Kestrova(config_with(c.config_changes)).get_userinfo("t", c.params);
            ADD_FAILURE() << "no error, expected " << c.message;
        } catch (const ValueError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
    EXPECT_EQ(provider.count("/userinfo"), 0u);

    Kestrova client(config());
    // The call below uses query mode on purpose: the token is then part of the requested URL, and
    // the log has to leave it out.
    provider.answer("GET", "/userinfo", Answer::json({{"error", "invalid_token"}}, 401));
    try {
        (void)client.get_userinfo("t", {{"userinfo_auth_method", "query"}});
        FAIL() << "a 401 passed";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Userinfo request failed: Request failed with status 401");
    }
    // Two entries are expected in this order: the first from the failed request, the second from
    // `get_userinfo` when it wraps the error. Both places in the first entry that show the URL
    // must be without the query.
    const std::string expected = "error zendra_vantel.authentication.kestrova: HTTP error 401 for GET " +
                                 provider.url("/userinfo") + ": Client error '401 Unauthorized' for url '" +
                                 provider.url("/userinfo") + "'\n" +
                                 "error zendra_vantel.authentication.kestrova: Failed to fetch userinfo: "
                                 "Request failed with status 401\n";
    EXPECT_EQ(lines(), expected) << "logged URLs carry no query (the token is in it)";

    // `lines()` would otherwise still return the two entries checked above, and the expectation of
    // an empty log would fail.
    capture_.clear();
    provider.answer("GET", "/userinfo", Answer::json(Json::array({1})));
    // An answer of the wrong JSON type leaves as `TypeError`, without the "Userinfo request
    // failed" prefix.
    EXPECT_THROW((void)client.get_userinfo("t"), TypeError);
    EXPECT_EQ(lines(), "") << "a type error is not the request's failure";

    provider.answer("GET", "/userinfo", Answer::text("<html>"));
    try {
        (void)client._make_request(provider.url("/userinfo"));
        FAIL() << "HTML passed as JSON";
    } catch (const RuntimeError& e) {
        // `_make_request` is called directly here, so its message comes without the prefix that
        // `get_userinfo` adds.
        EXPECT_STREQ(e.what(), "Invalid JSON response");
    }
    EXPECT_NE(lines().find("JSON decode failed: "), std::string::npos);

    capture_.clear();
    try {
        (void)Kestrova(config_with({{"userinfo_url", std::string(kDeadAddress) + "/me?x=1"}}))
            .get_userinfo("t");
        FAIL() << "a dead address answered";
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Userinfo request failed: Request failed: ", 0), 0u)
            << e.what();
    }
    // The address was configured as `/me?x=1`; the log entry must end the URL at `/me`. This
    // covers the path where no response arrives at all.
    EXPECT_NE(lines().find("Request failed: GET " + std::string(kDeadAddress) + "/me, error: "),
              std::string::npos)
        << lines();
    // Null headers are a type error; only leaving the key out gives the defaults.
    EXPECT_THROW((void)client._make_request(provider.url("/userinfo"), "GET", {{"headers", nullptr}}),
                 TypeError);
}

// Further request options go to the HTTP client: a time limit of the caller's own, and Basic credentials.
TEST_F(KestrovaTest, MakeRequestPassesTheClientsOwnOptionsOn) {
    // This client keeps its default request limit of 30 seconds, so a return within the 5 seconds
    // checked below can only come from the `timeout` option, given in seconds.
    provider.hang("GET", "/slow");
    Kestrova client(config());
    const auto start = std::chrono::steady_clock::now();
    try {
        (void)client._make_request(provider.url("/slow"), "GET", {{"timeout", 0.3}});
        FAIL() << "a hanging answer came";
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Request failed: ", 0), 0u) << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the caller's time limit was not used";

    provider.answer("GET", "/me", Answer::json({{"ok", true}}));
    // A two-element list is turned into a Basic header, and a null `timeout` is accepted, unlike
    // null `headers`.
    EXPECT_EQ(
        client._make_request(provider.url("/me"), "GET", {{"auth", {"cid", "s3cret"}}, {"timeout", nullptr}}),
        (Json{{"ok", true}}));
    EXPECT_EQ(provider.seen("/me").back().header("Authorization"), "Basic Y2lkOnMzY3JldA==");
    // A time limit that is text or negative, credentials given as one string, and a `verify`
    // option are all type errors. None is silently ignored, so a caller cannot believe that an
    // option took effect when it did not.
    for (const Json& bad : {Json{{"timeout", "soon"}}, Json{{"timeout", -1}}, Json{{"auth", "cid:s3cret"}},
                            Json{{"verify", false}}})
        EXPECT_THROW((void)client._make_request(provider.url("/me"), "GET", bad), TypeError) << bad.dump();
}

// ---- introspection and revocation -------------------------------------------------------------------------

TEST_F(KestrovaTest, IntrospectionSendsTheTokenWithTheClientsCredentials) {
    provider.answer("POST", "/introspect", Answer::json({{"active", true}}));
    Kestrova basic(config());
    // The empty address in the call falls back to the configured one, as the arrival of the
    // request shows.
    EXPECT_EQ(basic.introspect_token("tok", {{"introspect_url", ""}}), (Json{{"active", true}}));
    auto seen = provider.seen("/introspect").back();
    EXPECT_EQ(seen.body, "token=tok");
    EXPECT_EQ(seen.header("Authorization"), "Basic Y2lkOnMzY3JldA==");
    EXPECT_FALSE(seen.header("User-Agent"));

    (void)Kestrova(config_with({{"token_auth_method", "client_secret_post"}})).introspect_token("tok");
    seen = provider.seen("/introspect").back();
    // "client_secret_post" behaves like "post" in the other tests: what matters is only that the
    // method is not exactly "basic".
    EXPECT_EQ(seen.body, "token=tok&client_id=cid&client_secret=s3cret");
    EXPECT_FALSE(seen.header("Authorization"));

    struct Case {
        Answer answer;
        std::string outcome;  // "null", "non-json", "status"
    };
    // Null is a valid result, but an empty array is reported as "non-json" although it parses.
    // This differs from the token endpoint, where an array gives a `TypeError`.
    const std::vector<Case> cases = {
        {Answer::json(nullptr), "null"},
        {Answer::json(Json::array()), "non-json"},
        {Answer::text("active=true"), "non-json"},
        {Answer::json({{"error", "invalid_client"}}, 401), "status"},
    };
    for (const auto& c : cases) {
        provider.answer("POST", "/introspect", c.answer);
        try {
            const Json result = basic.introspect_token("tok");
            EXPECT_EQ(c.outcome, "null");
            EXPECT_TRUE(result.is_null());
        } catch (const RuntimeError& e) {
            // The 401 row has to get past this handler to the next one, so the test also requires
            // that `HTTPStatusError` is not a kind of `RuntimeError`.
            EXPECT_EQ(c.outcome, "non-json");
            EXPECT_STREQ(e.what(), "Introspect endpoint returned non-json response");
        } catch (const http::HTTPStatusError& e) {
            EXPECT_EQ(c.outcome, "status");
            EXPECT_EQ(e.status_code(), 401);
        }
    }

    try {
        (void)Kestrova(config_without({"introspect_url"})).introspect_token("tok");
        FAIL() << "introspected without an endpoint";
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "introspect_url is required for introspect_token");
    }
    try {
        (void)Kestrova(config_with({{"introspect_url", kDeadAddress}})).introspect_token("tok");
        FAIL() << "a dead address answered";
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Introspect request failed: ", 0), 0u) << e.what();
    }
    // A failed connection is logged at debug level, while the user info failures are logged as
    // errors.
    EXPECT_NE(lines().find("debug zendra_vantel.authentication.kestrova: introspect request exception: "),
              std::string::npos)
        << lines();
}

TEST_F(KestrovaTest, RevocationAnswersWhetherTheEndpointTookIt) {
    Kestrova client(config_with({{"token_auth_method", "post"}}));
    // Only 200 and 204 mean that the token was taken. The other success codes, a redirect and
    // error statuses give false and no exception, so a caller has to look at the result.
    const std::vector<std::pair<int, bool>> statuses = {
        {200, true}, {204, true}, {201, false}, {202, false}, {302, false}, {400, false}, {500, false}};
    for (const auto& [status, expected] : statuses) {
        provider.answer("POST", "/revoke", Answer::text("", status));
        EXPECT_EQ(client.revoke_token("tok", Json::object()), expected) << status;
    }
    const auto seen = provider.seen("/revoke").back();
    // The token is sent twice, as `token` and as `access_token`, followed by the form credentials.
    EXPECT_EQ(seen.body,
              "token=tok&token_type_hint=access_token&access_token=tok&client_id=cid&client_secret=s3cret");
    EXPECT_FALSE(seen.header("User-Agent"));

    (void)Kestrova(config()).revoke_token("r", {{"X-Site", "a"}}, "refresh_token");
    // The third argument changes only the hint; the value is still repeated under `access_token`
    // even for a refresh token. The second argument adds request headers.
    EXPECT_EQ(provider.seen("/revoke").back().body, "token=r&token_type_hint=refresh_token&access_token=r");
    EXPECT_EQ(provider.seen("/revoke").back().header("X-Site"), "a");

    // A missing address throws `ValueError`; it is not answered with false like a refused
    // revocation.
    EXPECT_THROW((void)Kestrova(config_without({"revoke_url"})).revoke_token("t"), ValueError);
    try {
        (void)Kestrova(config_with({{"revoke_url", kDeadAddress}})).revoke_token("t");
        FAIL() << "a dead address answered";
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Revoke request failed: ", 0), 0u) << e.what();
    }
    EXPECT_NE(lines().find("debug zendra_vantel.authentication.kestrova: revoke request exception: "),
              std::string::npos);
}

// ---- login and logout
// --------------------------------------------------------------------------------------

TEST_F(KestrovaTest, LoginHandsBackUserInfoWithTheTokenData) {
    // The same object is the provider's answer and the expected `token_data`, so the login must
    // hand on the whole token answer and not just the access token.
    const Json tokens = {{"access_token", "at"}, {"refresh_token", "rt"}, {"token_type", "Bearer"}};
    provider.answer("POST", "/token", Answer::json(tokens));
    // The provider sends a `token_data` of its own, which the login has to overwrite with the real
    // token answer.
    provider.answer("GET", "/userinfo",
                    Answer::json({{"sub", "u1"}, {"token_data", "theirs"}, {"name", "A"}}));
    Kestrova client(config());
    const Json user = client.sso_login({{"code", "c"}});
    EXPECT_EQ(user, (Json{{"sub", "u1"}, {"token_data", tokens}, {"name", "A"}}))
        << "replaced where it stands";
    // This ties the two requests together: the access token from the first is the bearer token of
    // the second.
    EXPECT_EQ(provider.seen("/userinfo").back().header("Authorization"), "Bearer at");

    provider.answer("GET", "/userinfo", Answer::json({{"sub", "u1"}}));
    EXPECT_EQ(client.sso_login({{"code", "c"}}), (Json{{"sub", "u1"}, {"token_data", tokens}}));
    // Empty user info is returned as it is, without `token_data`, so a caller can still recognise
    // it as empty.
    provider.answer("GET", "/userinfo", Answer::json(Json::object()));
    EXPECT_EQ(client.sso_login({{"code", "c"}}), Json::object());
}

TEST_F(KestrovaTest, LoginWithoutAnAccessTokenLogsTheAnswerWithSecretsMasked) {
    Kestrova client(config());
    // A successful status without an access token must still stop the login. The answer also holds
    // other tokens, which would reach the log if it were written unmasked.
    provider.answer(
        "POST", "/token",
        Answer::json({{"refresh_token", "rt-secret"}, {"id_token", "idt-secret"}, {"scope", "openid"}}));
    try {
        (void)client.sso_login({{"code", "c"}});
        FAIL() << "logged in without an access token";
    } catch (const ValueError& e) {
        // The message is built from `error` and `error_description`; both are absent here and
        // print as None.
        EXPECT_STREQ(e.what(), "Get access_token failed: None[None]");
    }
    // The keys are kept so that the answer can be diagnosed, and the scope stays readable, but
    // both token values are replaced.
    EXPECT_EQ(lines(),
              "error zendra_vantel.authentication.kestrova: Token response: "
              "{'refresh_token': '***', 'id_token': '***', 'scope': 'openid'}\n");

    // An access token that is present but empty counts as missing. This time the provider's error
    // and description fill the message as "invalid_grant[code used]".
    provider.answer(
        "POST", "/token",
        Answer::json({{"error", "invalid_grant"}, {"error_description", "code used"}, {"access_token", ""}}));
    try {
        (void)client.sso_login({{"code", "c"}});
        FAIL() << "logged in with an empty access token";
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "Get access_token failed: invalid_grant[code used]");
    }
    // Both logins must end before user info is requested with a missing or empty token.
    EXPECT_EQ(provider.count("/userinfo"), 0u);
}

TEST_F(KestrovaTest, LogoutRevokesWhenItCanAndAnswersTheRedirect) {
    // A 400 makes `revoke_token` return false, and the logout must go on regardless.
    provider.answer("POST", "/revoke", Answer::text("", 400));
    Kestrova client(config_with({{"logout_redirect_url", "https://app.example/bye?from=sso"}}));
    EXPECT_EQ(client.logout("at"), "https://app.example/bye?from=sso")
        << "a refused revocation still logs out";
    EXPECT_EQ(provider.seen("/revoke").back().body, "token=at&token_type_hint=access_token&access_token=at");
    // The returned address keeps `?from=sso`, but the logged one is cut at the query.
    EXPECT_NE(
        lines().find(
            "info zendra_vantel.authentication.kestrova: Logout URL: https://app.example/bye, Revoke URL: " +
            provider.url("/revoke") + "\n"),
        std::string::npos)
        << lines();

    // Null and an empty string both mean that there is no token. The redirect is still returned,
    // and the count below stays at the one revocation from the first logout.
    EXPECT_EQ(client.logout(nullptr), "https://app.example/bye?from=sso");
    EXPECT_EQ(client.logout(""), "https://app.example/bye?from=sso");
    EXPECT_EQ(provider.count("/revoke"), 1u) << "nothing to revoke without a token";

    // Without `logout_redirect_url` the login's `redirect_url` is used; without that as well, the
    // result is empty. Both calls still revoke, which takes the count from 1 to 3.
    EXPECT_EQ(Kestrova(config()).logout("at"), "https://app.example/sso/callback");
    EXPECT_EQ(Kestrova(config_without({"redirect_url"})).logout("at"), std::nullopt);
    EXPECT_EQ(provider.count("/revoke"), 3u);
    EXPECT_NE(lines().find("Logout URL: None, Revoke URL: "), std::string::npos);

    // A connection failure is passed on to the caller, unlike a refusal by status, so this logout
    // returns no redirect at all.
    EXPECT_THROW((void)Kestrova(config_with({{"revoke_url", kDeadAddress}})).logout("at"), RuntimeError);
    EXPECT_THROW((void)client.logout(5), TypeError);
    // The revocation address is null, so no revocation request can fail first and the error is
    // about the numeric redirect value.
    EXPECT_THROW(
        (void)Kestrova(config_with({{"logout_redirect_url", 5}, {"revoke_url", nullptr}})).logout("at"),
        TypeError);
    EXPECT_TRUE(client.form_item().is_null());
}

TEST_F(KestrovaTest, GetInstanceWithoutPlugInGivesTheBuiltInClient) {
    const auto client = get_instance();
    // An assertion that ends the test is needed here, because the lines below dereference the
    // pointer.
    ASSERT_NE(client, nullptr);
    // Comparing `typeid` of the object requires exactly this class; a cast would also accept a
    // class derived from it.
    EXPECT_EQ(typeid(*client), typeid(Kestrova));
    EXPECT_EQ(client->config, Json::object());
    // The given configuration reaches the client unchanged, and an array is refused just as in the
    // constructor.
    EXPECT_EQ(get_instance(config())->config, config());
    EXPECT_THROW((void)get_instance(Json::array()), TypeError);
}

}  // namespace
}  // namespace zendra_vantel::authentication::kestrova
