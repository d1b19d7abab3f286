// Secrets of stored platform configurations: sealed at rest, opened for the clients, masked in answers.
#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.hpp"
#include "zendra/common/core/config.hpp"
#include "zendra_vantel/authentication/platform_secrets.hpp"
#include "zendra_vantel/moltrane.hpp"

namespace zendra_vantel::authentication::platform_secrets {
namespace {

class PlatformSecrets : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_ = zendra::common::core::config::settings();
        auto& s = zendra::common::core::config::settings();
        s.DATA_DIR = dir_.str();
        s.SSO_SECRET_KEY.clear();
    }
    void TearDown() override { zendra::common::core::config::settings() = saved_; }

    zendra::testing::TempDir dir_;
    zendra::common::core::config::Settings saved_;
};

TEST_F(PlatformSecrets, SealsOpensAndMasksOnlyTheSecrets) {
    // Each secret holds a character Base64 never writes: finding it in the sealed text is no accident.
    const Json plain = {{"client_id", "cid"},
                        {"client_secret", "s3cret é"},
                        {"bind_pwd", "p#w"},
                        {"token_url", "https://idp/token"},
                        {"redirect_url", ""}};
    const Json sealed = seal(plain);
    for (const char* key : {"client_secret", "bind_pwd"}) {
        EXPECT_TRUE(is_sealed(sealed[key])) << sealed.dump();
        EXPECT_EQ(sealed[key].get<std::string>().find(plain[key].get<std::string>()), std::string::npos);
    }
    EXPECT_EQ(sealed["client_id"], "cid");
    EXPECT_EQ(open(sealed), plain);
    EXPECT_NE(seal(plain)["client_secret"], sealed["client_secret"]) << "a fresh salt and IV every time";
    // The key is made once and kept owner-only in the data folder.
    EXPECT_TRUE(std::filesystem::exists(dir_.path() / "sso_secret_key"));

    EXPECT_EQ(mask(sealed), (Json{{"client_id", "cid"},
                                  {"client_secret", std::string(MASK)},
                                  {"bind_pwd", std::string(MASK)},
                                  {"token_url", "https://idp/token"},
                                  {"redirect_url", ""}}));
    EXPECT_EQ(mask({{"client_secret", ""}, {"bind_pwd", nullptr}}),
              (Json{{"client_secret", ""}, {"bind_pwd", nullptr}}));
    // Values stored before sealing existed are used as they are.
    EXPECT_EQ(open({{"client_secret", "clear"}}), (Json{{"client_secret", "clear"}}));
}

TEST_F(PlatformSecrets, TheMaskSentBackKeepsTheStoredSecret) {
    const Json stored = seal({{"client_secret", "kept"}, {"client_id", "old"}});
    const Json again = seal({{"client_secret", std::string(MASK)}, {"client_id", "new"}}, stored);
    EXPECT_EQ(again["client_secret"], stored["client_secret"]) << "sealed once, not sealed again";
    EXPECT_EQ(again["client_id"], "new");
    EXPECT_EQ(unmask({{"client_secret", std::string(MASK)}, {"bind_pwd", std::string(MASK)}}, stored),
              (Json{{"client_secret", "kept"}}))
        << "a mask with nothing stored behind it is left out";
    EXPECT_FALSE(seal({{"bind_pwd", std::string(MASK)}}).contains("bind_pwd"));
    EXPECT_THROW((void)seal(Json::array()), TypeError);
}

TEST_F(PlatformSecrets, AnotherKeyCannotOpenWhatWasSealed) {
    zendra::common::core::config::settings().SSO_SECRET_KEY = "first key";
    const Json sealed = seal({{"bind_pwd", "directory-password"}});
    zendra::common::core::config::settings().SSO_SECRET_KEY = "second key";
    try {
        (void)open(sealed);
        FAIL() << "opened under another key";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(
            e.what(),
            "the stored bind_pwd cannot be decrypted (is SSO_SECRET_KEY the one it was stored with?)");
    }
    // A sealed value made by hand without the inner head is refused too (a wrong key may unpad by chance).
    const Json forged = {
        {"bind_pwd", std::string(SEALED_PREFIX) + moltrane::SecureEncryption::encrypt_to_single_string(
                                                      "directory-password", "second key")}};
    EXPECT_THROW((void)open(forged), RuntimeError);
    zendra::common::core::config::settings().SSO_SECRET_KEY = "first key";
    EXPECT_EQ(open(sealed)["bind_pwd"], "directory-password");
}

}  // namespace
}  // namespace zendra_vantel::authentication::platform_secrets
