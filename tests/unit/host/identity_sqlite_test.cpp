#include <filesystem>

#include "support/backends.hpp"
#include "unit/host/identity_suite.hpp"
#include "zendra/app.hpp"

namespace zendra::testing::identity {

INSTANTIATE_TYPED_TEST_SUITE_P(Sqlite, IdentitySuite, ::testing::Types<SqliteBackend>);

// The generated administrator password appears in the log at the first start only.
TEST(Identity, GeneratedAdminPasswordIsLoggedOnlyAtTheFirstStart) {
    auto saved = config::settings();
    config::settings().DATABASE_URL.clear();
    config::settings().ADMIN_PASSWORD.clear();
    LogCapture logs;
    TempDir shared("zendra-admin");
    std::string password;
    {
        TestServer first;
        auto text = logs.text();
        auto at = text.find("with the generated password ");
        ASSERT_NE(at, std::string::npos) << text;
        password = text.substr(at + 28, text.find(' ', at + 28) - (at + 28));
        HttpClient c(first.port());
        EXPECT_EQ(
            c.post_form("/api/v1/login/access-token", {{"username", "admin"}, {"password", password}}).status,
            200);
        // Same data folder, second start: the database is there, no new password is made or shown.
        std::filesystem::copy(first.data_dir().path(), shared.path(),
                              std::filesystem::copy_options::recursive);
    }
    logs.clear();
    config::settings().DATA_DIR = shared.str();
    db::reset_engine();
    auto app_again = zendra::app::create_app();
    EXPECT_FALSE(logs.contains("generated password")) << logs.text();
    EXPECT_EQ(logs.text().find(password), std::string::npos);
    db::reset_engine();
    config::settings() = saved;
}

// A signing key anyone could guess, or a token lifetime that is not a sane number of minutes, stops the
// start with a message that names the setting.
TEST(Identity, StartRefusesAShortSecretKeyAndATokenLifetimeOutOfRange) {
    auto saved = config::settings();
    TempDir data("zendra-settings");
    config::settings().DATA_DIR = data.str();
    config::settings().DATABASE_URL.clear();
    config::settings().ADMIN_PASSWORD = "pw";
    struct Case {
        std::string key;
        std::int64_t minutes;
        std::string named;  // empty: starts
    };
    for (const Case& c : std::vector<Case>{{"a", 60, "SECRET_KEY"},
                                           {std::string(31, 'k'), 60, "SECRET_KEY"},
                                           {"", -5, "ACCESS_TOKEN_EXPIRE_MINUTES"},
                                           {"", 0, "ACCESS_TOKEN_EXPIRE_MINUTES"},
                                           {"", 99999999999999, "ACCESS_TOKEN_EXPIRE_MINUTES"},
                                           {std::string(32, 'k'), 1, ""},
                                           {"", 60 * 24 * 8, ""}}) {
        config::settings().SECRET_KEY = c.key;
        config::settings().ACCESS_TOKEN_EXPIRE_MINUTES = c.minutes;
        security::reset_signing_key();
        db::reset_engine();
        try {
            auto app = zendra::app::create_app();
            EXPECT_TRUE(c.named.empty()) << c.key << " / " << c.minutes << " started";
        } catch (const std::exception& e) {
            EXPECT_NE(c.named, "") << e.what();
            EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
        }
    }
    db::reset_engine();
    config::settings() = saved;
    security::reset_signing_key();
}

}  // namespace zendra::testing::identity
