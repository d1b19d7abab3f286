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
    const Json stored = seal({{"client_secret", "kept"}, {"client_id", "old"}, {"scope", "a"}});
    const Json again =
        seal({{"client_secret", std::string(MASK)}, {"client_id", "old"}, {"scope", "b"}}, stored);
    EXPECT_EQ(again["client_secret"], stored["client_secret"]) << "sealed once, not sealed again";
    EXPECT_EQ(again["scope"], "b");
    EXPECT_EQ(
        unmask({{"client_secret", std::string(MASK)}, {"bind_pwd", std::string(MASK)}, {"client_id", "old"}},
               stored),
        (Json{{"client_secret", "kept"}, {"client_id", "old"}}))
        << "a mask with nothing stored behind it is left out";
    EXPECT_FALSE(seal({{"bind_pwd", std::string(MASK)}}).contains("bind_pwd"));
    EXPECT_THROW((void)seal(Json::array()), TypeError);
}

// A stored secret must never follow a changed address or account: the mask is then refused, naming the
// secret, and the request must carry the secret itself.
TEST_F(PlatformSecrets, TheMaskKeepsTheSecretOnlyWhereItWasSentBefore) {
    const Json oauth = seal({{"client_id", "cid"},
                             {"client_secret", "oauth-s3cret"},
                             {"token_url", "https://idp/token"},
                             {"revoke_url", "https://idp/revoke"}});
    const Json ldap =
        seal({{"server_address", "ldaps://dir:636"}, {"bind_dn", "cn=svc"}, {"bind_pwd", "pw"}});
    const struct {
        Json stored;
        const char* secret;
        const char* key;
        Json value;  // null: the key left out
    } moved[] = {
        {oauth, "client_secret", "token_url", "http://127.0.0.1:9/token"},
        {oauth, "client_secret", "revoke_url", "http://127.0.0.1:9/revoke"},
        {oauth, "client_secret", "introspect_url", "http://127.0.0.1:9/introspect"},
        {oauth, "client_secret", "metadata_url", "http://127.0.0.1:9/.well-known/openid-configuration"},
        {oauth, "client_secret", "client_id", "other"},
        {oauth, "client_secret", "token_url", nullptr},
        {ldap, "bind_pwd", "server_address", "ldap://127.0.0.1:9"},
        {ldap, "bind_pwd", "bind_dn", "cn=admin"},
    };
    for (const auto& c : moved) {
        Json incoming = mask(c.stored);
        if (c.value.is_null()) {
            incoming.erase(c.key);
        } else {
            incoming[c.key] = c.value;
        }
        for (const bool sealing : {true, false}) {
            try {
                (void)(sealing ? seal(incoming, c.stored) : unmask(incoming, c.stored));
                ADD_FAILURE() << "the mask was honoured after " << c.key << " changed";
            } catch (const SecretRequired& e) {
                EXPECT_EQ(e.key(), c.secret);
                EXPECT_NE(std::string(e.what()).find(c.key), std::string::npos) << e.what();
            }
        }
        // Sent again, the secret goes where the administrator now points it.
        incoming[c.secret] = "typed-again";
        EXPECT_EQ(unmask(incoming, c.stored)[c.secret], "typed-again");
    }
    // Nothing that decides the destination changed: the stored secret is kept.
    Json renamed = mask(ldap);
    renamed["ou"] = "ou=people";
    EXPECT_EQ(unmask(renamed, ldap)["bind_pwd"], "pw");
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
