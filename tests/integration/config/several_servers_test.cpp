// Two zendra-server processes on one PostgreSQL, one Redis and one upload folder, with the same secrets, as
// behind a load balancer: what one server issues, starts or stores, the other one accepts, finishes or
// serves.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/peers.hpp"
#include "support/server_process.hpp"
#include "support/sso_browser.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace zendra::testing {
namespace {

namespace fs = std::filesystem;

// The balancer's address that both servers are given; browsers come back there, and the test carries each
// redirect to whichever server it means to reach.
constexpr const char* kPublic = "http://127.0.0.1:9";
const std::string kCallback = std::string(kPublic) + "/api/v1/system/authentication/callback";
constexpr const char* kAppearance = "/api/v1/system/appearance";

class SeveralServers : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        postgres_ = std::make_unique<PostgresPeer>();
        redis_ = std::make_unique<RedisPeer>();
        oidc_ = std::make_unique<OidcPeer>(std::vector<std::string>{kCallback});
        uploads_ = std::make_unique<TempDir>("zendra-shared-upload");
        const std::map<std::string, std::string> env = {
            {"DATABASE_URL", postgres_->url()},
            {"REDIS_URL", redis_->url()},
            {"UPLOAD_DIR", uploads_->str()},
            {"SECRET_KEY", "the token signing key of both servers, 48 bytes.."},
            {"RSA_KEY_SECRET", "the RSA key secret shared by both servers......."},
            {"SSO_SECRET_KEY", "the sign-on secret shared by both servers......."},
            {"PUBLIC_BASE_URL", kPublic},
            {"WORKERS", "8"}};
        a_ = std::make_unique<ServerProcess>(env);
        b_ = std::make_unique<ServerProcess>(env);
    }
    static void TearDownTestSuite() {
        a_.reset();
        b_.reset();
        oidc_.reset();
        redis_.reset();
        postgres_.reset();
        uploads_.reset();
    }

    static std::string token_from(const ServerProcess& server) {
        HttpClient c(server.port());
        const HttpResult r =
            c.post_form("/api/v1/login/access-token",
                        {{"username", "admin"}, {"password", ServerProcess::kAdminPassword}});
        EXPECT_EQ(r.status, 200) << r.body;
        return r.status == 200 ? r.json()["access_token"].get<std::string>() : std::string();
    }
    static HttpResult get(const ServerProcess& server, const std::string& target,
                          const std::string& token = "") {
        HttpClient c(server.port());
        if (!token.empty()) c.set_bearer(token);
        return c.get(target);
    }
    static HttpResult post_json(const ServerProcess& server, const std::string& target, const Json& body,
                                const std::string& token) {
        HttpClient c(server.port());
        c.set_bearer(token);
        return c.post_json(target, body);
    }
    static HttpResult save_appearance(const ServerProcess& server, const std::string& token, const Json& data,
                                      const std::vector<FormPart>& files = {}) {
        HttpClient c(server.port());
        c.set_bearer(token);
        std::vector<FormPart> parts{{"data", data.dump(), "", ""}};
        parts.insert(parts.end(), files.begin(), files.end());
        return c.post_multipart(kAppearance, parts);
    }
    static FormPart image(const std::string& flag, const std::string& content) {
        return {"files", content, flag + ":" + content + ".png", "image/png"};
    }
    static std::set<std::string> stored_files() {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(uploads_->path()))
            out.insert(e.path().filename().string());
        return out;
    }

    static inline std::unique_ptr<PostgresPeer> postgres_;
    static inline std::unique_ptr<RedisPeer> redis_;
    static inline std::unique_ptr<OidcPeer> oidc_;
    static inline std::unique_ptr<TempDir> uploads_;
    static inline std::unique_ptr<ServerProcess> a_, b_;
};

TEST_F(SeveralServers, ATokenFromOneServerWorksOnTheOther) {
    const std::string token = token_from(*a_);
    const HttpResult info = get(*b_, "/api/v1/user/info", token);
    ASSERT_EQ(info.status, 200) << info.body;
    EXPECT_EQ(info.json()["account"], "admin");
    EXPECT_EQ(get(*b_, "/api/v1/user/info", token + "x").status, 401);
}

TEST_F(SeveralServers, AnOpenIdConnectSignOnStartedOnOneServerCompletesOnTheOther) {
    const std::string admin = token_from(*a_);
    const HttpResult saved =
        post_json(*a_, "/api/v1/system/authentication/platform",
                  {{"type", 2},
                   {"config",
                    {{"metadata_url", oidc_->value("DISCOVERY_URL")},
                     {"client_id", oidc_->value("CLIENT_ID_POST")},
                     {"client_secret", oidc_->client_secret()},
                     {"mapping", {{"account", "preferred_username"}, {"email", "email"}, {"name", "name"}}}}},
                   {"enable", true}},
                  admin);
    ASSERT_EQ(saved.status, 200) << saved.body;

    const HttpResult start = get(*a_, "/api/v1/system/authentication/login/2");
    ASSERT_EQ(start.status, 200) << start.body;
    EXPECT_EQ(query_value(start.json()["url"], "redirect_uri"), kCallback);
    const std::string back = oidc_browser_login(*oidc_, start.json()["url"]);
    ASSERT_EQ(back.rfind(kCallback + "?", 0), 0u) << back;

    // The provider's redirect reaches the other server: the state started on A is found there, and the
    // client secret that A stored is opened there.
    const HttpResult signed_on = get(*b_, path_and_query(back));
    ASSERT_EQ(signed_on.status, 200) << signed_on.body;
    const std::string token = signed_on.json()["access_token"];
    const HttpResult info = get(*a_, "/api/v1/user/info", token);
    ASSERT_EQ(info.status, 200) << info.body;
    EXPECT_EQ(info.json()["account"], oidc_->value("USER_LOGIN"));
    EXPECT_EQ(info.json()["origin"], 2);

    // The state is used up on both servers.
    EXPECT_EQ(get(*a_, path_and_query(back)).status, 400);
}

TEST_F(SeveralServers, AnImageSavedThroughOneServerIsServedByTheOther) {
    const std::string admin = token_from(*a_);
    const HttpResult saved =
        save_appearance(*a_, admin, Json::array({{{"pkey", "login_logo"}, {"ptype", "file"}}}),
                        {image("login_logo", "shared-picture")});
    ASSERT_EQ(saved.status, 200) << saved.body;
    const HttpResult ui = get(*b_, std::string(kAppearance) + "/ui");
    ASSERT_EQ(ui.status, 200) << ui.body;
    std::string id;
    for (const auto& item : ui.json()) {
        if (item["pkey"] == "login_logo") id = item["pval"];
    }
    ASSERT_FALSE(id.empty()) << ui.body;
    const HttpResult picture = get(*b_, std::string(kAppearance) + "/picture/" + id);
    EXPECT_EQ(picture.status, 200);
    EXPECT_EQ(picture.body, "shared-picture");
}

TEST_F(SeveralServers, ConcurrentAppearanceSavesThroughBothServersAllSucceedAndLeaveNoUnusedFile) {
    const std::string token_a = token_from(*a_), token_b = token_from(*b_);
    constexpr int kThreadsPerServer = 3, kSaves = 8;
    std::mutex mutex;
    std::vector<std::string> failures;
    int answered = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 2 * kThreadsPerServer; ++t) {
        threads.emplace_back([&, t] {
            const ServerProcess& server = t % 2 == 0 ? *a_ : *b_;
            const std::string& token = t % 2 == 0 ? token_a : token_b;
            for (int i = 0; i < kSaves; ++i) {
                // Built piece by piece: GCC 12 warns wrongly (-Wrestrict) about "s" + std::to_string(t).
                std::string title(1, 's');
                title += std::to_string(t) + "-" + std::to_string(i);
                HttpResult r;
                if (i % 2 == 0) {
                    r = save_appearance(
                        server, token,
                        Json::array({{{"pkey", "title"}, {"pval", title}},
                                     {{"pkey", "web_logo"}, {"ptype", "file"}, {"sort_no", 1}}}),
                        {image("web_logo", title)});
                } else {
                    // A copy of the settings read a moment ago, sent back with a new title, as a second tab
                    // would, with an image that no argument takes.
                    Json data = Json::array({{{"pkey", "title"}, {"pval", title}}});
                    for (const auto& item : get(server, std::string(kAppearance) + "/ui").json()) {
                        if (item["pkey"] != "title") data.push_back(item);
                    }
                    r = save_appearance(server, token, data, {image("favicon", title)});
                }
                std::lock_guard lock(mutex);
                ++answered;
                if (r.status != 200) failures.push_back(std::to_string(r.status) + " " + r.body + r.error);
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(answered, 2 * kThreadsPerServer * kSaves);
    EXPECT_TRUE(failures.empty()) << failures.size() << " failed, the first: " << failures.front();

    // Every file in the shared folder is named by a row, and every row's file is served by both servers.
    const Json ui = get(*a_, std::string(kAppearance) + "/ui").json();
    std::set<std::string> named;
    for (const auto& item : ui) {
        if (item["ptype"] == "file") named.insert(item["pval"].get<std::string>());
    }
    EXPECT_EQ(stored_files(), named) << ui.dump();
    for (const auto& id : named) {
        EXPECT_EQ(get(*a_, std::string(kAppearance) + "/picture/" + id).status, 200) << id;
        EXPECT_EQ(get(*b_, std::string(kAppearance) + "/picture/" + id).status, 200) << id;
    }
}

TEST_F(SeveralServers, APermissionRuleAndAPromptSavedThroughOneServerReadBackThroughTheOther) {
    const std::string token_a = token_from(*a_), token_b = token_from(*b_);
    const HttpResult rule = post_json(
        *a_, "/api/v1/lunqvar/save",
        {{"name", "shared rule"}, {"users", Json::array()}, {"permissions", Json::array()}}, token_a);
    ASSERT_EQ(rule.status, 200) << rule.body;
    const HttpResult read_rule =
        post_json(*b_, "/api/v1/lunqvar/get/" + std::to_string(rule.json()["id"].get<std::int64_t>()),
                  Json::object(), token_b);
    ASSERT_EQ(read_rule.status, 200) << read_rule.body;
    EXPECT_EQ(read_rule.json()["name"], "shared rule");

    HttpClient c(a_->port());
    c.set_bearer(token_a);
    const HttpResult prompt = c.put_json(
        "/api/v1/system/velmark",
        {{"type", "GENERATE_SQL"}, {"name", "fiscal year"}, {"prompt", "The fiscal year starts in April."}});
    ASSERT_EQ(prompt.status, 200) << prompt.body;
    const HttpResult page = get(*b_, "/api/v1/system/velmark/GENERATE_SQL/page/1/10", token_b);
    ASSERT_EQ(page.status, 200) << page.body;
    ASSERT_EQ(page.json()["total_count"], 1) << page.body;
    EXPECT_EQ(page.json()["data"][0]["name"], "fiscal year");
    EXPECT_EQ(page.json()["data"][0]["prompt"], "The fiscal year starts in April.");
}

TEST_F(SeveralServers, AServerWithoutTheSharedSecretsWarnsAtStart) {
    ServerProcess c({{"DATABASE_URL", postgres_->url()}, {"RSA_KEY_SECRET", ""}, {"SSO_SECRET_KEY", ""}});
    const std::string log = c.wait_for_log("SSO_SECRET_KEY is empty", std::chrono::seconds(5));
    EXPECT_NE(log.find("RSA_KEY_SECRET is empty while DATABASE_URL is PostgreSQL"), std::string::npos) << log;
    EXPECT_NE(log.find("SSO_SECRET_KEY is empty while DATABASE_URL is PostgreSQL"), std::string::npos) << log;
    EXPECT_EQ(a_->log().find("is empty while DATABASE_URL"), std::string::npos) << "A has both secrets";
}

}  // namespace
}  // namespace zendra::testing
