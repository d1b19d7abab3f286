// The OpenID Connect client against a loopback stand-in provider that publishes a discovery document and a
// key set of test keys, and answers what each test needs, tokens a real provider would never issue included.
#include "zendra_vantel/authentication/pravenik.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "support/jwt_signer.hpp"
#include "support/stand_in.hpp"
#include "unit/authentication/sso_test_support.hpp"
#include "zendra/common/utils/http_client.hpp"
#include "zendra/common/utils/jwks.hpp"
#include "zendra_vantel/authentication/utils.hpp"

namespace zendra_vantel::authentication::pravenik {
namespace {

namespace http = zendra::common::utils::http_client;
namespace jwks = zendra::common::utils::jwks;
using namespace std::chrono_literals;
using sso_test::kDeadAddress;
using sso_test::split_state;
using zendra::testing::Answer;
using zendra::testing::RsaTestKey;
using zendra::testing::StandInServer;

constexpr const char* kDiscovery = "/.well-known/openid-configuration";

// Replaces the client's limits after the base constructor has run, so a hanging or oversized
// answer ends a test in a fraction of a second. The default cap is 1024 * 1024 = 1048576 bytes; a
// test of the size limit passes a smaller one, which must still leave room for the discovery
// document, as that comes through first.
class QuickPravenik : public Pravenik {
  public:
    explicit QuickPravenik(const Json& cfg, std::size_t cap = 1024u * 1024u) : Pravenik(cfg) {
        limits_ = {.connect = 2s, .request = 300ms, .max_answer_bytes = cap};
    }
};

// Whole seconds since the epoch, the unit that the exp, nbf and iat claims use.
std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Gives each test its own provider and builds the config, the discovery document and the claims
// from that provider's URL, so by default they agree and a token passes. A test then breaks one
// thing at a time, by changing what a helper returns or by registering another answer for the same
// method and path, which replaces the earlier one.
class PravenikTest : public sso_test::ClientTest {
  protected:
    PravenikTest() : ClientTest("zendra_vantel.authentication.pravenik") {}

    // Two RSA keys are enough for every case; made once, they are the slow part.
    static void SetUpTestSuite() {
        // The suite owns these keys through raw static pointers: made before the first test,
        // shared by the tests without being changed, and deleted in TearDownTestSuite.
        key_ = new RsaTestKey("k1");
        rs384_key_ = new RsaTestKey("k384");
    }
    static void TearDownTestSuite() {
        delete key_;
        delete rs384_key_;
    }

    void SetUp() override {
        // An override hides the base version and GoogleTest calls only the override, so the base
        // set-up has to be called by hand.
        ClientTest::SetUp();
        provider.answer("GET", kDiscovery, Answer::json(document()));
        // The three keys differ in what they declare. k1 names no algorithm, k384 names RS384, and
        // k-enc is marked for encryption. The algorithm and key selection tests depend on these
        // differences, so a changed or added field here can alter which error they see.
        provider.answer("GET", "/jwks",
                        Answer::json({{"keys",
                                       {key_->jwk({{"use", "sig"}}), rs384_key_->jwk({{"alg", "RS384"}}),
                                        enc_key().jwk({{"use", "enc"}})}}}));
    }

    // Built on the first call and kept until the program ends, so unlike the two suite keys it
    // needs no line in TearDownTestSuite.
    static const RsaTestKey& enc_key() {
        static const RsaTestKey key("k-enc");
        return key;
    }

    // The issuer is the bare provider URL without a closing slash. It is compared exactly: the
    // same URL with "/" appended is refused as "Invalid issuer".
    Json document() const {
        return {{"issuer", provider.url()},
                {"authorization_endpoint", provider.url("/auth")},
                {"token_endpoint", provider.url("/token")},
                {"userinfo_endpoint", provider.url("/me")},
                {"jwks_uri", provider.url("/jwks")},
                {"end_session_endpoint", provider.url("/session/end")}};
    }
    // Adds or overwrites fields but can't remove one: a null is stored as a JSON null, unlike in
    // claims(). A test that needs a field to be missing erases it from document() itself.
    Json document_with(const Json& changes) const {
        Json d = document();
        for (const auto& [k, v] : changes.items())
            d[k] = v;
        return d;
    }
    // Leaves out scope and realm on purpose of the defaults: a client built from this uses the
    // scope "openid profile email".
    Json config() const {
        return {{"metadata_url", provider.url(kDiscovery)},
                {"client_id", "app"},
                {"client_secret", "s3cret"},
                {"redirect_uri", "https://app.example/cb"}};
    }
    Json config_with_metadata(const std::string& url) const {
        Json c = config();
        c["metadata_url"] = url;
        return c;
    }
    // A claim set that passes validation: issued now, valid for 600 seconds, with the issuer and
    // audience the client expects. Keep the returned object if the test compares it with the
    // result, since a second call may read a later clock.
    Json claims(const Json& changes = Json::object()) const {
        Json c = {
            {"iss", provider.url()}, {"sub", "u1"}, {"aud", "app"}, {"exp", now() + 600}, {"iat", now()}};
        for (const auto& [k, v] : changes.items()) {
            // A null change removes the claim, so {"exp", nullptr} yields a token without exp and
            // not one whose exp is null. The two "is missing the claim" cases depend on this.
            if (v.is_null()) {
                c.erase(k);
            } else {
                c[k] = v;
            }
        }
        return c;
    }
    // Only the header follows the kid argument; the signature is made with k1 whatever it says. A
    // token for "k-unknown" is therefore correctly signed and can fail only because its key isn't
    // found.
    std::string rs256(const Json& claim_set, const std::string& kid = "k1") const {
        return key_->sign({{"alg", "RS256"}, {"kid", kid}, {"typ", "JWT"}}, claim_set);
    }

    static RsaTestKey* key_;
    static RsaTestKey* rs384_key_;
    // Not static, so the registered answers and request counts start afresh in each test.
    StandInServer provider;
};
RsaTestKey* PravenikTest::key_ = nullptr;
RsaTestKey* PravenikTest::rs384_key_ = nullptr;

// ---- discovery
// ---------------------------------------------------------------------------------------------

TEST_F(PravenikTest, DiscoveryIsFetchedOnceAndKeptUnlessItFailed) {
    Pravenik client(config());
    // Construction alone makes no request. The first call that needs the document fetches it, and
    // the calls after it share that copy, which leaves the count at 1.
    EXPECT_TRUE(client.metadata.is_null());
    (void)client.get_authorization_url(Json::object());
    (void)client.logout("idt");
    EXPECT_EQ(client.discover_config(), document());
    EXPECT_EQ(provider.count(kDiscovery), 1u);
    Pravenik(config()).discover_config();
    EXPECT_EQ(provider.count(kDiscovery), 2u) << "each instance has its own document";

    StandInServer flaky;
    Pravenik again(config_with_metadata(flaky.url(kDiscovery)));
    // The same client goes through four answers: status 503, a body that isn't JSON, a JSON null
    // and an empty object. Each of the first three leaves nothing kept, so the next call asks
    // again.
    flaky.answer("GET", kDiscovery, Answer::json({{"error", "down"}}, 503));
    EXPECT_THROW((void)again.discover_config(), http::HTTPStatusError);
    flaky.answer("GET", kDiscovery, Answer::text("<html>"));
    EXPECT_THROW((void)again.discover_config(), ValueError);
    flaky.answer("GET", kDiscovery, Answer::json(nullptr));
    EXPECT_TRUE(again.discover_config().is_null());
    // Null metadata is also the state before the first fetch, so a provider that answers null
    // can't be told from one not yet asked, and the next call fetches once more.
    EXPECT_TRUE(again.metadata.is_null());
    // An empty object counts as a document even though it names no endpoint. It is kept, so the
    // second call adds no request and the total is 503, HTML, null and {} = 4. The gap shows only
    // later, as a KeyError naming the endpoint a call needs.
    flaky.answer("GET", kDiscovery, Answer::json(Json::object()));
    EXPECT_EQ(again.discover_config(), Json::object());
    EXPECT_EQ(again.discover_config(), Json::object());
    EXPECT_EQ(flaky.count(kDiscovery), 4u) << "fetched again after each failure and after null, then kept";
    try {
        (void)again.get_tokens({{"code", "c"}});
        FAIL() << "a document without token_endpoint gave one";
    } catch (const KeyError& e) {
        EXPECT_EQ(e.key(), "token_endpoint");
    }
    EXPECT_THROW((void)Pravenik(Json::object()).discover_config(), ValueError);
}

// ---- authorization URL
// -------------------------------------------------------------------------------------

TEST_F(PravenikTest, AuthorizationUrlWithStateAndOptionalPkce) {
    Pravenik client(config());
    // The generated state differs from run to run, so split_state hands it back separately and
    // puts STATE in its place, which lets the rest of the URL be compared literally.
    const auto [url, state] = split_state(client.get_authorization_url(Json::object()));
    EXPECT_EQ(url, provider.url("/auth") +
                       "?client_id=app&response_type=code&scope=openid+profile+email"
                       "&redirect_uri=https%3A%2F%2Fapp.example%2Fcb&state=STATE");
    EXPECT_EQ(states_generated(), 1u);
    EXPECT_TRUE(utils::check_state(state, "oidc_state")) << state;

    // RFC 7636, appendix B.
    const std::string with_pkce = client.get_authorization_url(
        {{"state", "s1"}, {"code_verifier", "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"}});
    EXPECT_EQ(with_pkce, provider.url("/auth") +
                             "?client_id=app&response_type=code&scope=openid+profile+email"
                             "&redirect_uri=https%3A%2F%2Fapp.example%2Fcb&state=s1"
                             "&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"
                             "&code_challenge_method=S256");
    EXPECT_EQ(states_generated(), 1u) << "a state is generated even when the caller brings one";
    // An empty verifier counts as no PKCE here and adds no challenge. The token request treats it
    // differently and sends code_verifier= when the key is present.
    EXPECT_EQ(client.get_authorization_url({{"state", "s"}, {"code_verifier", ""}}).find("code_challenge"),
              std::string::npos);

    // Three kinds of nothing: a missing redirect_uri becomes empty text and stays as
    // "redirect_uri=", an empty scope stays empty and doesn't fall back to the default, and a null
    // client_id drops out of the URL.
    Json bare = config();
    bare.erase("redirect_uri");
    bare["scope"] = "";
    bare["client_id"] = nullptr;
    EXPECT_EQ(Pravenik(bare).get_authorization_url({{"state", "s"}}),
              provider.url("/auth") + "?response_type=code&scope=&redirect_uri=&state=s")
        << "absent values are left out, empty ones stay";
    // An empty object is a valid request without options, but null is refused.
    EXPECT_THROW((void)client.get_authorization_url(nullptr), TypeError);
    EXPECT_THROW((void)client.get_authorization_url({{"code_verifier", 5}}), TypeError);
}

TEST_F(PravenikTest, EndpointsNamedByTheDocumentMustBeHttpAddresses) {
    struct Case {
        Json changes;
        std::function<void(Pravenik&)> call;
        const char* what;
    };
    // Each case changes one endpoint and calls the method that uses it. Text with a scheme other
    // than http or https gives ValueError, and a value that isn't text gives TypeError, so the two
    // kinds of bad document stay distinguishable.
    const std::vector<Case> cases = {
        {{{"authorization_endpoint", provider.url("/auth?tenant=t")}},
         [](Pravenik& c) {
             EXPECT_NE(c.get_authorization_url({{"state", "s"}}).find("/auth?tenant=t&client_id=app&"),
                       std::string::npos);
         },
         "an endpoint with a query gets '&'"},
        {{{"authorization_endpoint", "javascript:alert(1)//"}},
         [](Pravenik& c) { EXPECT_THROW((void)c.get_authorization_url(Json::object()), ValueError); },
         "the browser is never sent to another scheme"},
        {{{"token_endpoint", "file:///etc/passwd"}},
         [](Pravenik& c) {
             EXPECT_THROW((void)c.get_tokens({{"code", "c"}}), ValueError);
         },
         "no file reads"},
        {{{"userinfo_endpoint", 5}},
         [](Pravenik& c) { EXPECT_THROW((void)c.get_userinfo("t"), TypeError); },
         "an endpoint must be text"},
        {{{"end_session_endpoint", "ftp://x/end"}},
         [](Pravenik& c) { EXPECT_THROW((void)c.logout("idt"), ValueError); },
         "end session over http only"},
    };
    for (const auto& c : cases) {
        provider.answer("GET", kDiscovery, Answer::json(document_with(c.changes)));
        // A client keeps the document it has fetched, so each case needs a new one to see the
        // changed answer.
        Pravenik client(config());
        SCOPED_TRACE(c.what);
        c.call(client);
    }
    // The document is valid JSON but a list, which is reported as a wrong type when an endpoint is
    // looked up in it.
    provider.answer("GET", kDiscovery, Answer::json(Json::array({1})));
    EXPECT_THROW((void)Pravenik(config()).get_authorization_url(Json::object()), TypeError);
    EXPECT_EQ(provider.count("/token"), 0u);
}

// ---- tokens and user info
// ----------------------------------------------------------------------------------

TEST_F(PravenikTest, TokenRequestSendsTheSecretInTheForm) {
    provider.answer("POST", "/token", Answer::json({{"access_token", "at"}, {"id_token", "x"}}));
    Pravenik client(config());
    EXPECT_EQ(client.get_tokens({{"code", "c 1"}}), (Json{{"access_token", "at"}, {"id_token", "x"}}));
    auto seen = provider.seen("/token").back();
    // The body is form-encoded, so the space in "c 1" arrives as "+". The secret travels here and
    // not in a Basic Authorization header, which the next check confirms.
    EXPECT_EQ(seen.body,
              "client_id=app&client_secret=s3cret&code=c+1&grant_type=authorization_code"
              "&redirect_uri=https%3A%2F%2Fapp.example%2Fcb");
    EXPECT_FALSE(seen.header("Authorization"));

    // This is a second client and fetches its own document, which is why the discovery count at
    // the end of the test is 2 and not 1.
    Json no_secret = config();
    no_secret.erase("client_secret");
    (void)Pravenik(no_secret).get_tokens({{"code_verifier", ""}});
    EXPECT_EQ(provider.seen("/token").back().body,
              "client_id=app&grant_type=authorization_code&redirect_uri=https%3A%2F%2Fapp.example%2Fcb&code_"
              "verifier=")
        << "absent values left out; a present verifier is sent even when empty";

    provider.answer("POST", "/token", Answer::json({{"error", "invalid_grant"}}, 400));
    EXPECT_THROW((void)client.get_tokens({{"code", "c"}}), http::HTTPStatusError);
    // A token answer must be an object, so plain JSON text with status 200 is still an error. User
    // info is looser: a JSON null is passed on to the caller.
    provider.answer("POST", "/token", Answer::json("a text"));
    EXPECT_THROW((void)client.get_tokens({{"code", "c"}}), TypeError);
    EXPECT_THROW((void)client.get_tokens(nullptr), TypeError);

    provider.answer("GET", "/me", Answer::json({{"sub", "u1"}}));
    EXPECT_EQ(client.get_userinfo("at-1"), (Json{{"sub", "u1"}}));
    EXPECT_EQ(provider.seen("/me").back().header("Authorization"), "Bearer at-1");
    provider.answer("GET", "/me", Answer::json(nullptr));
    EXPECT_TRUE(client.get_userinfo("at-1").is_null());
    provider.answer("GET", "/me", Answer::json({{"error", "invalid_token"}}, 401));
    EXPECT_THROW((void)client.get_userinfo("at-1"), http::HTTPStatusError);
    EXPECT_EQ(provider.count(kDiscovery), 2u) << "one document per instance";
}

TEST_F(PravenikTest, LimitsFireAsRequestErrors) {
    StandInServer slow;
    // The request is taken but never answered, so the 300 ms request limit has to end it. The 5 s
    // bound leaves a slow machine plenty of room and still catches a limit that isn't applied.
    slow.hang("GET", kDiscovery);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW((void)QuickPravenik(config_with_metadata(slow.url(kDiscovery))).discover_config(),
                 http::RequestError);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

    // The blob alone is 5000 bytes against a cap of 4096, so the answer is refused for its size
    // although its status and JSON are fine.
    provider.answer("GET", "/me", Answer::json({{"blob", std::string(5000, 'x')}}));
    QuickPravenik small(config(), 4096);
    EXPECT_THROW((void)small.get_userinfo("t"), http::RequestError);
    // Fetching the key set obeys the same limits, but its timeout surfaces as JWKSClientError and
    // not as RequestError.
    provider.hang("GET", "/jwks");
    EXPECT_THROW((void)QuickPravenik(config()).validate_id_token(rs256(claims())), jwks::JWKSClientError);
}

// ---- ID tokens
// ---------------------------------------------------------------------------------------------

TEST_F(PravenikTest, IdTokenSignedByTheProvidersKeyGivesItsClaimsInOrder) {
    Pravenik client(config());
    const Json expected = claims({{"nonce", "n1"}, {"email", "a@example.org"}});
    EXPECT_EQ(client.validate_id_token(rs256(expected)), expected);
    // The issuer comes from the discovery document, not from the token, and is available on the
    // client after a validation.
    EXPECT_EQ(client.issuer_url, provider.url());
    // A list audience is accepted when client_id is one of its entries; the others don't matter.
    const Json many = claims({{"aud", {"other", "app"}}});
    EXPECT_EQ(client.validate_id_token(rs256(many)), many);
    const Json rs384 = claims();
    EXPECT_EQ(client.validate_id_token(rs384_key_->sign({{"alg", "RS384"}, {"kid", "k384"}}, rs384, "RS384")),
              rs384)
        << "a key that names RS384 verifies RS384";
    // Each time is 10 seconds on the wrong side. The refusal cases use 120 seconds for exp and 300
    // for nbf and iat, so together the tests hold the leeway between these values without fixing
    // it exactly.
    const Json skewed = claims({{"exp", now() - 10}, {"nbf", now() + 10}, {"iat", now() + 10}});
    EXPECT_EQ(client.validate_id_token(rs256(skewed)), skewed) << "within the leeway";
    // One fetch for each of the four validations above. KeySetFailuresAreNotVerdictsOnTheToken
    // relies on this when it swaps the key set under a client that already exists.
    EXPECT_EQ(provider.count("/jwks"), 4u) << "the key set is fetched for each check";
}

TEST_F(PravenikTest, RefusedIdTokens) {
    Pravenik client(config());
    // The public key is published, so anyone can compute an HMAC keyed with its text. If the
    // token's own alg header decided how to verify, such an HS256 token would pass; the case below
    // expects the algorithm itself to be refused.
    const std::string pem = key_->public_pem();
    const std::string good = rs256(claims());
    std::string tampered = good;
    {
        const auto first = tampered.find('.');
        const auto second = tampered.find('.', first + 1);
        // Swaps only the payload between the two dots. In "h.p.s" the dots are at 1 and 3, so 3 -
        // 1 - 1 = 1 character from index 2 is replaced. Header and signature stay as they were,
        // and the signature no longer fits.
        tampered.replace(first + 1, second - first - 1,
                         zendra::testing::b64url(claims({{"sub", "admin"}}).dump()));
    }
    struct Case {
        const char* what;
        std::string token;
        std::string reason;
    };
    // The algorithm must suit the key, not just the token: a key without alg takes RS256 but not
    // RS384, and one that names RS384 takes nothing but that. Those cases carry genuine
    // signatures, so only the algorithm rule can refuse them.
    const std::vector<Case> cases = {
        {"HS256 keyed with the public key's PEM",
         zendra::testing::hs256_token({{"alg", "HS256"}, {"kid", "k1"}}, claims(), pem),
         "The specified alg value is not allowed"},
        {"HS256 keyed with the JWK's modulus",
         zendra::testing::hs256_token({{"alg", "HS256"}, {"kid", "k1"}}, claims(),
                                      key_->jwk()["n"].get<std::string>()),
         "The specified alg value is not allowed"},
        {"alg none", zendra::testing::compact_token({{"alg", "none"}, {"kid", "k1"}}, claims(), ""),
         "The specified alg value is not allowed"},
        {"RS384 by a key that names no algorithm",
         key_->sign({{"alg", "RS384"}, {"kid", "k1"}}, claims(), "RS384"),
         "The specified alg value is not allowed"},
        {"RS256 by a key that names RS384", rs384_key_->sign({{"alg", "RS256"}, {"kid", "k384"}}, claims()),
         "The specified alg value is not allowed"},
        {"claims changed after signing", tampered, "Signature verification failed"},
        {"signed by another key under a known kid",
         rs384_key_->sign({{"alg", "RS256"}, {"kid", "k1"}}, claims()), "Signature verification failed"},
        {"no exp", rs256(claims({{"exp", nullptr}})), "Token is missing the \"exp\" claim"},
        {"exp not a number", rs256(claims({{"exp", "soon"}})),
         "Expiration Time claim (exp) must be a number."},
        {"expired", rs256(claims({{"exp", now() - 120}})), "Signature has expired"},
        {"not yet valid", rs256(claims({{"nbf", now() + 300}})), "The token is not yet valid (nbf)"},
        {"issued in the future", rs256(claims({{"iat", now() + 300}})), "The token is not yet valid (iat)"},
        {"wrong issuer", rs256(claims({{"iss", provider.url() + "/"}})), "Invalid issuer"},
        {"no issuer", rs256(claims({{"iss", nullptr}})), "Token is missing the \"iss\" claim"},
        {"wrong audience", rs256(claims({{"aud", "someone-else"}})), "Audience doesn't match"},
        {"audience list without us", rs256(claims({{"aud", {"a", "b"}}})), "Audience doesn't match"},
        {"audience of the wrong kind", rs256(claims({{"aud", 7}})), "Invalid claim format in token"},
        {"not a token", "not-a-token", "Not enough segments"},
        {"five segments", "a.b.c.d.e", "Too many segments"},
        {"header not base64url", "***." + good.substr(good.find('.') + 1), "Invalid header padding"},
    };
    for (const auto& c : cases) {
        try {
            const Json accepted = client.validate_id_token(c.token);
            ADD_FAILURE() << c.what << ": accepted " << accepted.dump();
        } catch (const ValueError& e) {
            // The whole message is compared, prefix and reason, so rewording either one in the
            // client breaks this test.
            EXPECT_EQ(e.what(), "ID令牌验证失败: " + c.reason) << c.what;
        }
    }

    Json nobody = config();
    // An empty client_id must not switch the audience check off: the token's "app" doesn't match
    // it and is refused.
    nobody["client_id"] = "";
    try {
        (void)Pravenik(nobody).validate_id_token(good);
        FAIL() << "a client without id accepted a token";
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "ID令牌验证失败: Audience doesn't match");
    }
}

TEST_F(PravenikTest, KeySetFailuresAreNotVerdictsOnTheToken) {
    Pravenik client(config());
    // The signatures are genuine, but no usable key can be chosen. The error is therefore about
    // the key set, without the prefix of a refused token. A missing kid isn't made up for by
    // trying the keys in turn.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"unknown kid", rs256(claims(), "k-unknown")},
        {"a key meant for encryption", enc_key().sign({{"alg", "RS256"}, {"kid", "k-enc"}}, claims())},
        {"no kid", key_->sign({{"alg", "RS256"}}, claims())},
    };
    for (const auto& [what, token] : cases) {
        EXPECT_THROW((void)client.validate_id_token(token), jwks::JWKSClientError) << what;
    }
    provider.answer("GET", "/jwks", Answer::json({{"error", "down"}}, 500));
    EXPECT_THROW((void)client.validate_id_token(rs256(claims())), jwks::JWKSClientError);
    // A token signed with an algorithm that is not accepted here is refused as a token, even when its kid
    // names a key of the set (a symmetric key, or a key for another algorithm).
    const struct {
        const char* what;
        Json keys;
        std::string token;
    } refused[] = {
        {"HS256 with a symmetric key",
         {{{"kty", "oct"}, {"kid", "k1"}, {"k", "c2VjcmV0"}}},
         zendra::testing::hs256_token({{"alg", "HS256"}, {"kid", "k1"}}, claims(), "secret")},
        {"ES256 naming an elliptic-curve key",
         {{{"kty", "EC"}, {"kid", "k-ec"}, {"crv", "P-256"}, {"alg", "ES256"}, {"x", "AA"}, {"y", "AA"}}},
         key_->sign({{"alg", "ES256"}, {"kid", "k-ec"}}, claims())},
        {"RS256 naming a key kept for RS512",
         {key_->jwk({{"alg", "RS512"}, {"kid", "k-512"}})},
         key_->sign({{"alg", "RS256"}, {"kid", "k-512"}}, claims())},
    };
    for (const auto& c : refused) {
        // The client fetches the key set for each check, so the new answer takes effect without a
        // new client.
        provider.answer("GET", "/jwks", Answer::json({{"keys", c.keys}}));
        try {
            (void)client.validate_id_token(c.token);
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const ValueError& e) {
            // Only the prefix is checked: what matters is that the token is refused, not which
            // rule is met first.
            EXPECT_TRUE(std::string(e.what()).starts_with("ID令牌验证失败: ")) << c.what << ": " << e.what();
        }
    }

    // A missing issuer gives KeyError and a null one TypeError; neither lets the issuer check be
    // skipped. Both need a new client, because the one above still holds the complete document.
    Json no_issuer = document();
    no_issuer.erase("issuer");
    provider.answer("GET", kDiscovery, Answer::json(no_issuer));
    try {
        (void)Pravenik(config()).validate_id_token(rs256(claims()));
        FAIL() << "verified without an issuer";
    } catch (const KeyError& e) {
        EXPECT_EQ(e.key(), "issuer");
    }
    provider.answer("GET", kDiscovery, Answer::json(document_with({{"issuer", nullptr}})));
    EXPECT_THROW((void)Pravenik(config()).validate_id_token(rs256(claims())), TypeError);
}

// ---- logout and address check
// ------------------------------------------------------------------------------

TEST_F(PravenikTest, EndSessionUrl) {
    Pravenik client(config());
    // Without a token there is no URL to build, yet the document is still fetched, so a discovery
    // failure can reach the caller even then.
    EXPECT_EQ(client.logout(nullptr), std::nullopt);
    EXPECT_EQ(provider.count(kDiscovery), 1u) << "the document is obtained first";
    EXPECT_EQ(client.logout(""), std::nullopt);
    EXPECT_EQ(client.logout("id.tok"),
              provider.url("/session/end") +
                  "?id_token_hint=id.tok&post_logout_redirect_uri=https%3A%2F%2Fapp.example%2Fcb");
    Json no_redirect = config();
    no_redirect.erase("redirect_uri");
    EXPECT_EQ(Pravenik(no_redirect).logout("t"),
              provider.url("/session/end") + "?id_token_hint=t&post_logout_redirect_uri=");

    // The endpoint already has a query, so the parameters are joined with "&" instead of "?".
    provider.answer("GET", kDiscovery,
                    Answer::json(document_with({{"end_session_endpoint", provider.url("/end?x=1")}})));
    EXPECT_EQ(Pravenik(config()).logout("t").value_or(""),
              provider.url("/end?x=1") +
                  "&id_token_hint=t&post_logout_redirect_uri=https%3A%2F%2Fapp.example%2Fcb");
    // End session is optional: a document without it gives no URL, where a missing token_endpoint
    // raises KeyError.
    Json without = document();
    without.erase("end_session_endpoint");
    provider.answer("GET", kDiscovery, Answer::json(without));
    EXPECT_EQ(Pravenik(config()).logout("t"), std::nullopt);
}

TEST_F(PravenikTest, AddressCheckAsksOnlyTheHostsCheck) {
    // The check sends HEAD to the same path as the document. One request in total, with HEAD as
    // its method, shows that no GET followed.
    provider.answer("HEAD", kDiscovery, Answer::text(""));
    Pravenik client(config());
    EXPECT_TRUE(client.validate_oidc());
    EXPECT_EQ(provider.count(kDiscovery), 1u);
    EXPECT_EQ(provider.seen(kDiscovery).back().method, "HEAD");
    EXPECT_TRUE(client.metadata.is_null()) << "the check fetches no document";

    Json dead = config();
    dead["metadata_url"] = std::string(kDeadAddress) + kDiscovery;
    try {
        (void)Pravenik(dead).validate_oidc();
        FAIL() << "a dead address passed";
    } catch (const ValueError& e) {
        // Searching backwards from position 0 can match only at the start, so a result of 0 means
        // the message begins with this prefix.
        EXPECT_EQ(std::string(e.what()).rfind("OIDC 服务器地址验证失败: ", 0), 0u) << e.what();
    }
}

TEST_F(PravenikTest, ConstructionAndGetOidcInstance) {
    Json c = config();
    c["realm"] = "r1";
    const auto client = get_oidc_instance(c);
    ASSERT_NE(client, nullptr);
    // Compares the exact dynamic type, so a subclass returned by the factory would fail here.
    EXPECT_EQ(typeid(*client), typeid(Pravenik));
    c["client_id"] = "changed later";
    EXPECT_EQ(client->client_id, "app") << "the client keeps its own copy";
    EXPECT_EQ(client->realm, "r1");
    EXPECT_EQ(client->scope, "openid profile email");

    const Pravenik empty;
    EXPECT_EQ(empty.config, Json::object());
    EXPECT_EQ(empty.redirect_uri, "");
    EXPECT_TRUE(empty.client_id.is_null());
    EXPECT_TRUE(empty.metadata.is_null());
    EXPECT_THROW(Pravenik(Json("x")), TypeError);
    EXPECT_EQ(empty.config, Json::object());
    Pravenik pure(Json::object());
    EXPECT_EQ(pure._generate_code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    // SHA-256 gives 32 bytes whatever the input, and 256 bits at 6 per character make 43
    // characters once the padding is left off. The empty verifier is hashed like any other here;
    // leaving it out is up to get_authorization_url.
    EXPECT_EQ(pure._generate_code_challenge("").size(), 43u);
}

}  // namespace
}  // namespace zendra_vantel::authentication::pravenik
