/*
 * Exercises signed access tokens, the signing key, the settings checks and password hashes through
 * one fixture that swaps global state. The settings and the remembered signing key outlive a
 * single test, so a test that changes SECRET_KEY calls reset_signing_key() before the key is next
 * looked up. Refused tokens come back as an empty optional, while bad lifetimes and keys throw
 * ValueError. Tokens that create_access_token would not produce are assembled by hand and signed
 * with the real key.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/temp_dir.hpp"
#include "support/tokens.hpp"
#include "zendra/common/core/config.hpp"
#include "zendra/common/core/security.hpp"

namespace zendra::common::core::security {
namespace {

// Points the settings at a fresh data folder and no configured key, restoring them afterwards.
class SecurityTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The whole settings object is copied, so a field that only one test changes, such as
        // ACCESS_TOKEN_EXPIRE_MINUTES, is put back too.
        saved_ = config::settings();
        config::settings().DATA_DIR = dir_.str();
        config::settings().SECRET_KEY.clear();
        // Drops a key remembered from an earlier test; otherwise that key would stay in use and
        // none would be generated in this folder.
        reset_signing_key();
    }
    void TearDown() override {
        config::settings() = saved_;
        reset_signing_key();
    }
    // Destroyed with the fixture, after TearDown has already pointed the settings elsewhere.
    testing::TempDir dir_;
    config::Settings saved_;
};

TEST_F(SecurityTest, TokensCarryTheDataAndExpire) {
    Json user = {{"id", 7}, {"account", "alice"}, {"oid", 1}};
    auto token = create_access_token(user, std::chrono::minutes(5));
    auto claims = decode_access_token(token);
    ASSERT_TRUE(claims);
    EXPECT_EQ((*claims)["id"], 7);
    EXPECT_EQ((*claims)["account"], "alice");
    EXPECT_TRUE((*claims)["exp"].is_number());

    // A negative lifetime passed directly is accepted and puts "exp" a minute in the past, so
    // expiry is tested without sleeping.
    auto expired = create_access_token(user, std::chrono::minutes(-1));
    EXPECT_FALSE(decode_access_token(expired));
}

TEST_F(SecurityTest, TamperedForeignAndUnsignedTokensAreRefused) {
    auto token = create_access_token({{"id", 1}}, std::chrono::minutes(5));
    std::string tampered = token;
    // An 'A' becomes 'B' and any other character becomes 'A', so the token differs from the
    // original whatever stood there.
    tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(decode_access_token(tampered));
    EXPECT_FALSE(decode_access_token("not a token"));
    // {"alg":"none"} with the same claims and no signature.
    auto dot = token.find('.');
    // The text between the first and last dot: in "h.c.s" they are at 1 and 3, so one character is
    // taken from index 2.
    std::string claims_part = token.substr(dot + 1, token.rfind('.') - dot - 1);
    EXPECT_FALSE(decode_access_token("eyJhbGciOiJub25lIiwidHlwIjoiSldUIn0." + claims_part + "."));

    // Signed with another key: refused.
    config::settings().SECRET_KEY = "another-key-another-key-another-key";
    // Without this the remembered key would still verify the token. The new key has 35 bytes, over
    // the minimum of 32, so the refusal is about the signature and not the key's length.
    reset_signing_key();
    EXPECT_FALSE(decode_access_token(token));
}

TEST_F(SecurityTest, GeneratedKeyIsKeptOwnerOnlyAndReused) {
    auto token = create_access_token({{"id", 1}}, std::chrono::minutes(5));
    auto path = dir_.path() / "secret_key";
    ASSERT_TRUE(std::filesystem::exists(path));
    auto perms = std::filesystem::status(path).permissions();
    // Masks out the owner's bits; what is left must be empty, so neither group nor others have any
    // access.
    EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
              std::filesystem::perms::none);
    // A restart (forgotten cache) reads the same key, so earlier tokens stay valid.
    reset_signing_key();
    EXPECT_TRUE(decode_access_token(token));
}

// Only the signature is checked before the header and payload are read; these are signed with the real key,
// so every refusal below comes from the checks after it.
TEST_F(SecurityTest, DecodingRefusesEveryMalformedTokenWithoutThrowing) {
    const std::string key = signing_key();
    const std::string header = R"({"alg":"HS256","typ":"JWT"})";
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // Kept as text so that rows can extend the number itself, for example with ".5".
    const std::string exp = std::to_string(now + 600);
    // Well-formed JSON nested 100000 levels deep, on which a parser that recurses for each level
    // could exhaust the stack.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    auto decode = [&](const std::string& h, const std::string& p) {
        return decode_access_token(testing::hand_made_token(h, p, key));
    };
    // Shows that hand-made tokens are signed acceptably; without it the refusals below could all
    // come from a bad signature.
    ASSERT_TRUE(decode(header, R"({"id":1,"exp":)" + exp + "}"));
    EXPECT_TRUE(
        decode(R"({"alg":"HS256"})", R"({"exp":)" + exp + R"(.5,"iat":)" + std::to_string(now + 30) + "}"))
        << "typ is optional, times may be fractional, a small clock skew is allowed";
    // Each row is a header and a payload. An "exp" equal to the present second is already expired,
    // so the clock skew allowed for "iat" and "nbf" does not extend a token's life. The algorithm
    // name is case-sensitive, and the 20-digit times are the largest unsigned 64-bit value, which
    // no signed 64-bit number can hold.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {deep, R"({"exp":)" + exp + "}"},
        {header, deep},
        {header, R"({"a":)" + deep + R"(,"exp":)" + exp + "}"},
        {R"({"alg":"HS256","crit":["b64"]})", R"({"exp":)" + exp + "}"},
        {R"({"alg":"hs256"})", R"({"exp":)" + exp + "}"},
        {header, R"({"exp":)" + exp + R"(,"nbf":"soon"})"},
        // More than the minute of clock skew ahead.
        {header, R"({"exp":)" + exp + R"(,"iat":)" + std::to_string(now + 90) + "}"},
        {header, R"({"exp":)" + exp + R"(,"nbf":)" + std::to_string(now + 90) + "}"},
        {header, R"({"exp":)" + std::to_string(now) + "}"},
        {header, R"({"exp":18446744073709551615,"iat":18446744073709551615})"},
        {header, "null"},
        {"", R"({"exp":)" + exp + "}"},
    };
    for (const auto& [h, p] : refused) {
        std::optional<Json> claims;
        // The output is cut short because the nested rows are 200000 characters long.
        EXPECT_NO_THROW(claims = decode(h, p)) << h.substr(0, 30) << " " << p.substr(0, 40);
        EXPECT_FALSE(claims) << h.substr(0, 30) << " " << p.substr(0, 40);
    }
}

// Base64url as tokens carry it: every length of the last group decodes, and a token has one spelling only.
TEST_F(SecurityTest, EveryPartDecodesWhateverItsLengthAndHasOneSpelling) {
    const std::string key = signing_key();
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // Payloads of three lengths in a row end in each of the three kinds of last group.
    for (const std::string pad : {"", "x", "xx", "xxx"}) {
        const std::string payload =
            R"({"id":1,"p":")" + pad + R"(","exp":)" + std::to_string(now + 600) + "}";
        auto claims = decode_access_token(testing::hand_made_token(R"({"alg":"HS256"})", payload, key));
        ASSERT_TRUE(claims) << payload;
        EXPECT_EQ((*claims)["p"], pad);
    }
    const std::string token = create_access_token({{"id", 1}}, std::chrono::minutes(5));
    ASSERT_TRUE(decode_access_token(token));
    // 32 signature bytes are 43 characters: the last one carries two bits that must be zero.
    const std::string signature = token.substr(token.rfind('.') + 1);
    ASSERT_EQ(signature.size(), 43u);
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    const auto last = alphabet.find(signature.back());
    std::string stray = token;
    // The last character's index is a multiple of 4, so setting its lowest bit gives another
    // character, such as 'A' (0) to 'B' (1), that a lax decoder would turn into the same 32 bytes.
    stray.back() = alphabet[last | 1];
    for (const std::string& other :
         {token + "=", stray, token + "A", token.substr(0, token.size() - 1) + "+"}) {
        EXPECT_FALSE(decode_access_token(other)) << other.substr(other.size() - 5);
    }
}

TEST_F(SecurityTest, LifetimesAndKeysAreCheckedBeforeAnyTokenIsMade) {
    // About 6e24 nanoseconds, far beyond a signed 64-bit count, so the lifetime has to be refused
    // before it is added to the clock.
    EXPECT_THROW(create_access_token({{"id", 1}}, std::chrono::minutes(99999999999999)), ValueError);
    auto longest =
        decode_access_token(create_access_token({{"id", 1}}, std::chrono::minutes(kMaxTokenMinutes)));
    ASSERT_TRUE(longest) << "the longest lifetime still gives a token that lives";
    // 4.7e9 seconds after 1970 falls in the year 2118, so a wrapped or shortened expiry would show
    // here.
    EXPECT_GT((*longest)["exp"].get<double>(), 4.7e9);

    struct Case {
        std::string key;
        std::int64_t minutes;
        bool ok;
    };
    // The rows sit on both sides of each limit: 1 to kMaxTokenMinutes minutes, and 32 bytes for a
    // configured key. An empty key passes because one is then generated.
    for (const Case& c :
         {Case{"", 1, true}, Case{"", kMaxTokenMinutes, true}, Case{"", kMaxTokenMinutes + 1, false},
          Case{"", 0, false}, Case{"", -5, false}, Case{std::string(32, 'k'), 60, true},
          Case{std::string(31, 'k'), 60, false}, Case{"a", 60, false}}) {
        config::settings().SECRET_KEY = c.key;
        config::settings().ACCESS_TOKEN_EXPIRE_MINUTES = c.minutes;
        EXPECT_EQ(c.ok,
                  [] {
                      // Turns the throw into a bool so one comparison serves both outcomes; an
                      // exception of another type still fails the test.
                      try {
                          check_settings();
                          return true;
                      } catch (const ValueError&) {
                          return false;
                      }
                  }())
            << c.key.size() << " bytes, " << c.minutes << " minutes";
    }
    config::settings().SECRET_KEY = "a";
    reset_signing_key();
    EXPECT_THROW(signing_key(), ValueError) << "a short key is never used, checked at start or not";
    config::settings().ACCESS_TOKEN_EXPIRE_MINUTES = -5;
    EXPECT_THROW(access_token_lifetime(), ValueError);
}

TEST_F(SecurityTest, AShortKeyFileIsAClearError) {
    {
        // The inner scope closes the stream, so the text has reached the file before signing_key()
        // reads it.
        std::ofstream out(dir_.path() / "secret_key");
        out << "short\n";
    }
    try {
        (void)signing_key();
        ADD_FAILURE() << "a short key file was used";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("shorter than 32 bytes"), std::string::npos) << e.what();
    }
}

TEST_F(SecurityTest, PasswordHashesAreSaltedAndVerified) {
    auto a = hash_password("s3cret", 1000);
    auto b = hash_password("s3cret", 1000);
    EXPECT_NE(a, b);
    // The scheme and the iteration count are stored in the hash, which is why verify_password
    // needs no count. The low count of 1000 keeps the test quick.
    EXPECT_EQ(a.rfind("pbkdf2_sha256$1000$", 0), 0u);
    EXPECT_TRUE(verify_password("s3cret", a));
    EXPECT_FALSE(verify_password("s3cret!", a));
    EXPECT_FALSE(verify_password("", a));
    // A stored text with a wrong scheme, a count that is zero or not a number, or no separators is
    // a failed match, not an exception.
    for (const char* bad :
         {"", "pbkdf2_sha256$x$y$z", "md5$1$abc$def", "pbkdf2_sha256$0$AAAA$AAAA", "plain"}) {
        EXPECT_FALSE(verify_password("s3cret", bad)) << bad;
    }
    EXPECT_EQ(hash_password("x").rfind("pbkdf2_sha256$600000$", 0), 0u);
}

}  // namespace
}  // namespace zendra::common::core::security
