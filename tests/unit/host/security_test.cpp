#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "support/temp_dir.hpp"
#include "zendra/common/core/config.hpp"
#include "zendra/common/core/security.hpp"

namespace zendra::common::core::security {
namespace {

// Points the settings at a fresh data folder and no configured key, restoring them afterwards.
class SecurityTest : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_ = config::settings();
        config::settings().DATA_DIR = dir_.str();
        config::settings().SECRET_KEY.clear();
        reset_signing_key();
    }
    void TearDown() override {
        config::settings() = saved_;
        reset_signing_key();
    }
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

    auto expired = create_access_token(user, std::chrono::minutes(-1));
    EXPECT_FALSE(decode_access_token(expired));
}

TEST_F(SecurityTest, TamperedForeignAndUnsignedTokensAreRefused) {
    auto token = create_access_token({{"id", 1}}, std::chrono::minutes(5));
    std::string tampered = token;
    tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(decode_access_token(tampered));
    EXPECT_FALSE(decode_access_token("not a token"));
    // {"alg":"none"} with the same claims and no signature.
    auto dot = token.find('.');
    std::string claims_part = token.substr(dot + 1, token.rfind('.') - dot - 1);
    EXPECT_FALSE(decode_access_token("eyJhbGciOiJub25lIiwidHlwIjoiSldUIn0." + claims_part + "."));

    // Signed with another key: refused.
    config::settings().SECRET_KEY = "another-key-another-key-another-key";
    reset_signing_key();
    EXPECT_FALSE(decode_access_token(token));
}

TEST_F(SecurityTest, GeneratedKeyIsKeptOwnerOnlyAndReused) {
    auto token = create_access_token({{"id", 1}}, std::chrono::minutes(5));
    auto path = dir_.path() / "secret_key";
    ASSERT_TRUE(std::filesystem::exists(path));
    auto perms = std::filesystem::status(path).permissions();
    EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
              std::filesystem::perms::none);
    // A restart (forgotten cache) reads the same key, so earlier tokens stay valid.
    reset_signing_key();
    EXPECT_TRUE(decode_access_token(token));
}

TEST_F(SecurityTest, PasswordHashesAreSaltedAndVerified) {
    auto a = hash_password("s3cret", 1000);
    auto b = hash_password("s3cret", 1000);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.rfind("pbkdf2_sha256$1000$", 0), 0u);
    EXPECT_TRUE(verify_password("s3cret", a));
    EXPECT_FALSE(verify_password("s3cret!", a));
    EXPECT_FALSE(verify_password("", a));
    for (const char* bad :
         {"", "pbkdf2_sha256$x$y$z", "md5$1$abc$def", "pbkdf2_sha256$0$AAAA$AAAA", "plain"}) {
        EXPECT_FALSE(verify_password("s3cret", bad)) << bad;
    }
    EXPECT_EQ(hash_password("x").rfind("pbkdf2_sha256$600000$", 0), 0u);
}

}  // namespace
}  // namespace zendra::common::core::security
