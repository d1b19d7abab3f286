// Custom implementations of the two single-sign-on clients, built as plug-ins the way a site builds them
// (tests/plugins), picked up from the script folder by get_instance and get_oidc_instance.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <typeinfo>

#include "support/installed_plugin.hpp"
#include "support/log_capture.hpp"
#include "support/stand_in.hpp"
#include "support/temp_dir.hpp"
#include "zendra/common/core/config.hpp"
#include "zendra_vantel/authentication/kestrova.hpp"
#include "zendra_vantel/authentication/pravenik.hpp"
#include "zendra_vantel/factory/wystrel.hpp"

namespace {

namespace fs = std::filesystem;
namespace kestrova = zendra_vantel::authentication::kestrova;
namespace pravenik = zendra_vantel::authentication::pravenik;
namespace wy = zendra_vantel::factory::wystrel;
using zendra::Json;
using zendra::common::core::config::settings;
using zendra::testing::Answer;
using zendra::testing::built_plugin;
using zendra::testing::captured_script_dir;
using zendra::testing::InstalledPlugin;
using zendra::testing::LogCapture;
using zendra::testing::StandInServer;
using zendra::testing::TempDir;

TEST(SsoPlugins, CustomOAuthClientReplacesTheAuthorizationUrlEverywhere) {
    TempDir fresh;
    // Kept in a variable because it is used twice: as the install target and as the start of the
    // path in the expected log line.
    const std::string dir = captured_script_dir(&kestrova::script_dir, fresh.path());
    StandInServer provider;
    provider.answer("HEAD", "/authorize", Answer::text(""));
    const Json config = {{"authorize_url", provider.url("/authorize")}, {"client_id", "cid"}};
    // typeid on a dereferenced pointer yields the dynamic type, so this holds just for the
    // built-in class itself. It has to run before the plug-in is installed.
    EXPECT_EQ(typeid(*kestrova::get_instance(config)), typeid(kestrova::Kestrova)) << "no plug-in yet";

    InstalledPlugin plugin(dir, "custom_kestrova", built_plugin("sso_kestrova_site"));
    LogCapture log;
    const auto client = kestrova::get_instance(config);
    // A fatal check, because the lines below dereference the pointer.
    ASSERT_NE(client, nullptr);
    EXPECT_NE(typeid(*client), typeid(kestrova::Kestrova));
    EXPECT_TRUE(log.contains("使用自定义实现: " + dir + "/custom_kestrova-CustomKestrova")) << log.text();
    EXPECT_EQ(client->config, config);
    // The query has a fixed order: response_type, client_id, the caller's state, then the site's
    // acr_values. The search starts at the question mark, so the provider's address need not be
    // spelled out.
    EXPECT_NE(client->build_authorize_url({{"state", "s"}})
                  .find("?response_type=code&client_id=cid&state=s&acr_values=site-mfa"),
              std::string::npos);
    // The address check builds its URL through the instance: the replacement is the one that runs.
    EXPECT_TRUE(client->validate_oauth2());
    // Fatal as well, since indexing the recorded requests with [0] needs at least one entry.
    ASSERT_EQ(provider.count("/authorize"), 1u);
    EXPECT_NE(provider.seen("/authorize")[0].query.find("&acr_values=site-mfa"), std::string::npos);
}

TEST(SsoPlugins, CustomOidcClientReplacesDiscoveryAndTheAuthorizationUrl) {
    TempDir fresh;
    const std::string dir = captured_script_dir(&pravenik::script_dir, fresh.path());
    const Json config = {{"client_id", "app"},
                         {"redirect_uri", "https://app.example/cb"},
                         {"endpoints",
                          {{"authorization_endpoint", "https://idp.example/auth"},
                           {"end_session_endpoint", "https://idp.example/end"}}}};
    EXPECT_EQ(typeid(*pravenik::get_oidc_instance(config)), typeid(pravenik::Pravenik)) << "no plug-in yet";

    InstalledPlugin plugin(dir, "custom_pravenik", built_plugin("sso_pravenik_site"));
    LogCapture log;
    const auto client = pravenik::get_oidc_instance(config);
    ASSERT_NE(client, nullptr);
    EXPECT_NE(typeid(*client), typeid(pravenik::Pravenik));
    EXPECT_TRUE(log.contains("使用自定义实现: " + dir + "/custom_pravenik-CustomPravenik")) << log.text();
    // The configuration names no scope, yet openid, profile and email are expected, joined by plus
    // signs, and the redirect address is percent-encoded. The plug-in's idp_hint comes after the
    // caller's state.
    EXPECT_EQ(client->get_authorization_url({{"state", "s"}}),
              "https://idp.example/auth?client_id=app&response_type=code&scope=openid+profile+email"
              "&redirect_uri=https%3A%2F%2Fapp.example%2Fcb&state=s&idp_hint=corp");
    // The built-in logout takes its endpoint from the replaced discovery.
    EXPECT_EQ(
        client->logout("t"),
        "https://idp.example/end?id_token_hint=t&post_logout_redirect_uri=https%3A%2F%2Fapp.example%2Fcb");
}

}  // namespace
