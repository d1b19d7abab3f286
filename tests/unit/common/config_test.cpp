// Settings read from the environment: the server's limits and thread counts are refused out of range.
#include <gtest/gtest.h>

#include <cstdlib>

#include "zendra/common/core/config.hpp"
#include "zendra/web/server.hpp"

namespace zendra::common::core::config {
namespace {

// Sets an environment variable for the scope and puts back what was there.
class EnvVar {
  public:
    EnvVar(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~EnvVar() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(Settings, ServerSettingsOutOfRangeAreRefusedNamingTheSetting) {
    struct Case {
        const char* name;
        std::string value;
        std::string message;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {"WORKERS", "0", "setting WORKERS must be between 1 and 1024 threads, not 0"},
        {"WORKERS", "-1", "setting WORKERS must be between 1 and 1024 threads, not -1"},
        {"WORKERS", "100000", "setting WORKERS must be between 1 and 1024 threads, not 100000"},
        {"WORKERS", "1024", ""},
        {"IO_THREADS", "0", "setting IO_THREADS must be between 1 and 64 threads, not 0"},
        {"IO_THREADS", "2", ""},
        {"HEADER_TIMEOUT_SECONDS", "0", "setting HEADER_TIMEOUT_SECONDS must be between 1 and 3600 seconds"},
        {"BODY_IDLE_TIMEOUT_SECONDS", "3601", "setting BODY_IDLE_TIMEOUT_SECONDS must be between 1 and 3600"},
        {"KEEPALIVE_TIMEOUT_SECONDS", "-5", "setting KEEPALIVE_TIMEOUT_SECONDS must be between 1 and 3600"},
        {"SEND_TIMEOUT_SECONDS", "0", "setting SEND_TIMEOUT_SECONDS must be between 1 and 3600"},
        {"MAX_HEADER_COUNT", "0", "setting MAX_HEADER_COUNT must be between 1 and 10000, not 0"},
        {"MAX_HEADER_BYTES", "100",
         "setting MAX_HEADER_BYTES must be between 1024 and 1048576 bytes, not 100"},
        {"MAX_CONNECTIONS", "0", "setting MAX_CONNECTIONS must be between 1 and 1000000, not 0"},
        {"STOP_GRACE_SECONDS", "-1", "setting STOP_GRACE_SECONDS must be between 0 and 3600 seconds, not -1"},
        {"STOP_GRACE_SECONDS", "0", ""},
        {"DATABASE_TIMEOUT_SECONDS", "0",
         "setting DATABASE_TIMEOUT_SECONDS must be between 1 and 3600 seconds, not 0"},
        {"DATABASE_TIMEOUT_SECONDS", "3601", "setting DATABASE_TIMEOUT_SECONDS must be between 1 and 3600"},
        {"DATABASE_TIMEOUT_SECONDS", "5", ""},
        {"WORKERS", "eight", "setting WORKERS is not a whole number: eight"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(std::string(tc.name) + "=" + tc.value);
        EnvVar var(tc.name, tc.value);
        if (tc.message.empty()) {
            EXPECT_NO_THROW(Settings::from_env());
            continue;
        }
        try {
            Settings::from_env();
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(tc.message), std::string::npos) << e.what();
        }
    }
}

TEST(Settings, ServerOptionsFollowTheSettings) {
    EnvVar workers("WORKERS", "3");
    EnvVar grace("STOP_GRACE_SECONDS", "7");
    EnvVar bytes("MAX_HEADER_BYTES", "4096");
    auto s = Settings::from_env();
    auto o = web::server_options(s);
    EXPECT_EQ(o.workers, 3);
    EXPECT_EQ(o.stop_grace, std::chrono::seconds(7));
    EXPECT_EQ(o.max_header_bytes, 4096u);
    EXPECT_EQ(o.header_timeout, std::chrono::seconds(10));
    EXPECT_EQ(o.max_connections, 10000);
    // Unset, the worker count is chosen from the cores.
    ::unsetenv("WORKERS");
    EXPECT_GE(Settings::from_env().WORKERS, 8);
}

}  // namespace
}  // namespace zendra::common::core::config
