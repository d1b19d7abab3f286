// The server on a PostgreSQL that restarts or stops answering, each test with a PostgreSQL of its own: after
// a restart under a warm pool no request fails; while the server is frozen (SIGSTOP) a database route answers
// 503 within DATABASE_TIMEOUT_SECONDS and /health keeps answering at once; once it runs again, so does every
// route.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/peers.hpp"
#include "support/test_server.hpp"
#include "zendra/common/core/config.hpp"
#include "zendra/common/core/db.hpp"

namespace zendra::testing {
namespace {

namespace config = common::core::config;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kTimeoutSeconds = 2;
constexpr const char* kAdminPassword = "outage-admin-pw";

// The processes of one PostgreSQL server: its postmaster and every process it started.
std::vector<pid_t> server_processes(const fs::path& data) {
    std::ifstream pidfile(data / "postmaster.pid");
    pid_t postmaster = 0;
    pidfile >> postmaster;
    std::vector<pid_t> out{postmaster};
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream status(entry.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("PPid:", 0) == 0) {
                if (std::stoi(line.substr(5)) == postmaster)
                    out.push_back(std::stoi(entry.path().filename()));
                break;
            }
        }
    }
    return out;
}

class PostgresOutage : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_ = config::settings();
        postgres_ = std::make_unique<PostgresPeer>();
        config::settings().DATABASE_URL = postgres_->url();
        config::settings().ADMIN_PASSWORD = kAdminPassword;
        config::settings().SECRET_KEY.clear();
        config::settings().DB_POOL_SIZE = 4;
        config::settings().DATABASE_TIMEOUT_SECONDS = kTimeoutSeconds;
        server_ = std::make_unique<TestServer>();
        token_ = login().json()["access_token"].get<std::string>();
    }
    void TearDown() override {
        resume();  // never leave a stopped server behind
        server_.reset();
        common::core::db::reset_engine();
        postgres_.reset();
        config::settings() = saved_;
    }

    HttpResult login() {
        return server_->client().post_form("/api/v1/login/access-token",
                                           {{"username", "admin"}, {"password", kAdminPassword}});
    }
    // A route that reads the database: the caller's permission rules.
    HttpResult list_rules() {
        HttpClient c = server_->client();
        c.set_bearer(token_);
        return c.post("/api/v1/lunqvar/list", "", "application/json");
    }
    HttpResult save_rule(const std::string& name) {
        HttpClient c = server_->client();
        c.set_bearer(token_);
        return c.post_json("/api/v1/lunqvar/save", {{"name", name}});
    }
    // Every pooled connection opened and back in the pool, idle.
    void warm_pool() {
        std::vector<std::future<HttpResult>> running;
        for (int i = 0; i < 8; ++i)
            running.push_back(std::async(std::launch::async, [this] { return list_rules(); }));
        for (auto& r : running)
            ASSERT_EQ(r.get().status, 200);
    }

    fs::path data() const { return postgres_->dir() / "data"; }
    void pg_ctl(const std::string& args) {
        std::string bindir;
        for (const auto& d : fs::directory_iterator("/usr/lib/postgresql")) {
            if (fs::exists(d.path() / "bin" / "pg_ctl")) bindir = (d.path() / "bin").string();
        }
        ASSERT_FALSE(bindir.empty());
        std::string command = bindir + "/pg_ctl -D '" + data().string() + "' " + args + " >/dev/null 2>&1";
        if (geteuid() == 0)
            command = "setpriv --reuid=postgres --regid=postgres --clear-groups -- " + command;
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    void freeze() {
        frozen_ = server_processes(data());
        for (pid_t pid : frozen_)
            kill(pid, SIGSTOP);
    }
    void resume() {
        for (pid_t pid : frozen_)
            kill(pid, SIGCONT);
        frozen_.clear();
    }

    config::Settings saved_;
    std::unique_ptr<PostgresPeer> postgres_;
    std::unique_ptr<TestServer> server_;
    std::string token_;
    std::vector<pid_t> frozen_;
};

TEST_F(PostgresOutage, NoRequestFailsAfterARestartUnderAWarmPool) {
    warm_pool();
    ASSERT_EQ(save_rule("before").status, 200);
    pg_ctl("-m fast -w -t 60 restart");
    // Reads, writes and logins, more of them than the pool holds connections, one after another and at once.
    for (int i = 0; i < 6; ++i) {
        auto r = list_rules();
        EXPECT_EQ(r.status, 200) << "read " << i << ": " << r.body;
    }
    EXPECT_EQ(save_rule("after").status, 200);
    EXPECT_EQ(login().status, 200);
    pg_ctl("-m fast -w -t 60 restart");
    std::vector<std::future<HttpResult>> running;
    for (int i = 0; i < 6; ++i) {
        running.push_back(std::async(std::launch::async, [this, i] {
            return i % 2 == 0 ? list_rules() : save_rule("concurrent " + std::to_string(i));
        }));
    }
    for (auto& r : running) {
        auto answer = r.get();
        EXPECT_EQ(answer.status, 200) << answer.body;
    }
    EXPECT_EQ(list_rules().json().size(), 5u);
}

TEST_F(PostgresOutage, AFrozenDatabaseIsAnswered503InTimeAndHealthKeepsAnswering) {
    warm_pool();
    freeze();
    // More hung requests than the server's 8 handlers: /health needs none of them.
    std::vector<std::future<std::pair<HttpResult, double>>> hung;
    for (int i = 0; i < 10; ++i) {
        hung.push_back(std::async(std::launch::async, [this, i] {
            const auto start = Clock::now();
            auto r = i == 0 ? save_rule("frozen") : list_rules();
            return std::pair{r, std::chrono::duration<double>(Clock::now() - start).count()};
        }));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int i = 0; i < 3; ++i) {
        const auto start = Clock::now();
        auto health = server_->client().get("/health");
        EXPECT_EQ(health.status, 200);
        EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 1.0);
    }
    // The statements on the pool's 4 connections are cut off at the limit (plus what a busy machine adds).
    // The others wait in turn for a handler slot, a free connection and a new one, each bounded by the limit.
    int in_time = 0;
    for (auto& h : hung) {
        auto [r, seconds] = h.get();
        EXPECT_EQ(r.status, 503) << r.body;
        if (r.status == 503) {
            EXPECT_EQ(r.json()["detail"], "The database is not available");
        }
        in_time += seconds < kTimeoutSeconds + 2.0;
        EXPECT_LT(seconds, 3 * kTimeoutSeconds + 2.0);
    }
    EXPECT_GE(in_time, 4);
    // A fresh connection to the frozen server is given up in time too.
    const auto start = Clock::now();
    EXPECT_EQ(list_rules().status, 503);
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), kTimeoutSeconds + 2.0);

    resume();
    EXPECT_EQ(list_rules().status, 200);
    EXPECT_EQ(save_rule("thawed").status, 200);
}

}  // namespace
}  // namespace zendra::testing
