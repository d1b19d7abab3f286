// What counts as a signing key and how base64url is read; the checks of whole tokens are exercised through
// the OpenID Connect client (tests/unit/authentication/pravenik_test.cpp).
#include "zendra/common/utils/jwks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/jwt_signer.hpp"

namespace zendra::common::utils::jwks {
namespace {

TEST(Jwks, Base64urlRoundTripsAndRefusesOtherAlphabets) {
    for (const std::string bytes : {"", "f", "fo", "foo", "foob", "fooba", "foobar", "\xff\xfe\x00\x01"}) {
        EXPECT_EQ(base64url_decode(base64url_encode(bytes)), bytes);
        EXPECT_EQ(base64url_encode(bytes), zendra::testing::b64url(bytes));
    }
    EXPECT_EQ(base64url_decode("-_8"), std::string("\xfb\xff"));
    EXPECT_EQ(base64url_decode("Zm9vYg=="), std::string("foob")) << "padding is tolerated";
    for (const char* bad : {"+/8", "Zm9v YQ", "Z", "Zm9vY", "Zm9v\n"}) {
        EXPECT_EQ(base64url_decode(bad), std::nullopt) << bad;
    }
}

TEST(Jwks, OnlyRsaSigningKeysWithAnRsaAlgorithmAreSigningKeys) {
    const zendra::testing::RsaTestKey key("k1");
    struct Case {
        Json extra;
        std::string algorithm;  // empty: not a signing key
    };
    const std::vector<Case> cases = {
        {Json::object(), "RS256"}, {{{"use", "sig"}}, "RS256"}, {{{"alg", "RS512"}}, "RS512"},
        {{{"use", "enc"}}, ""},    {{{"use", nullptr}}, ""},    {{{"alg", "HS256"}}, ""},
        {{{"alg", "none"}}, ""},   {{{"alg", "PS256"}}, ""},    {{{"kid", ""}}, ""},
        {{{"kid", 1}}, ""},        {{{"kty", "oct"}}, ""},      {{{"n", "not base64url!"}}, ""},
        {{{"e", ""}}, ""},
    };
    for (const auto& c : cases) {
        const auto signing = SigningKey::from_jwk(key.jwk(c.extra));
        EXPECT_EQ(signing ? signing->algorithm() : "", c.algorithm) << c.extra.dump();
    }
    Json no_kid = key.jwk();
    no_kid.erase("kid");
    EXPECT_FALSE(SigningKey::from_jwk(no_kid));
    EXPECT_FALSE(SigningKey::from_jwk(Json::array()));

    const auto signing = SigningKey::from_jwk(key.jwk());
    ASSERT_TRUE(signing);
    const std::string token = key.sign({{"alg", "RS256"}}, {{"sub", "x"}});
    const auto last_dot = token.rfind('.');
    const auto signature = base64url_decode(token.substr(last_dot + 1));
    ASSERT_TRUE(signature);
    EXPECT_TRUE(signing->verify(token.substr(0, last_dot), *signature));
    EXPECT_FALSE(signing->verify(token.substr(0, last_dot) + "x", *signature));
}

// A token that requires extensions the recipient must understand is refused: none is understood here.
TEST(Jwks, CriticalExtensionsAreRefused) {
    const zendra::testing::RsaTestKey key("k1");
    const auto signing = SigningKey::from_jwk(key.jwk());
    ASSERT_TRUE(signing);
    const DecodeOptions options{.audience = "app", .issuer = "https://idp", .require_exp = false};
    const Json claims = {{"iss", "https://idp"}, {"aud", "app"}};
    EXPECT_EQ(decode(key.sign({{"alg", "RS256"}, {"kid", "k1"}}, claims), *signing, options), claims);
    for (const Json& crit : {Json::array({"exp"}), Json::array({"b64"}), Json::array(), Json("x")}) {
        const std::string token =
            key.sign({{"alg", "RS256"}, {"kid", "k1"}, {"crit", crit}, {"b64", true}}, claims);
        EXPECT_THROW((void)decode(token, *signing, options), InvalidTokenError) << crit.dump();
    }
}

}  // namespace
}  // namespace zendra::common::utils::jwks
