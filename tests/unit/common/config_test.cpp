// Settings read from the environment: the server's limits and thread counts are refused out of range.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "zendra/common/core/config.hpp"
#include "zendra/web/server.hpp"

namespace zendra::common::core::config {
namespace {

// Sets an environment variable for the scope and puts back what was there.
class EnvVar {
  public:
    // The old value is copied into a string because setenv may invalidate the pointer from getenv.
    // The name is kept as a bare pointer, so it must outlive this object, as a string literal
    // does.
    EnvVar(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    // A variable that was not set is removed again, since an empty value is not the same to getenv
    // as no variable. Objects in one scope are undone in reverse order.
    ~EnvVar() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

  private:
    const char* name_;
    // Holds no value if the variable was not set, and an empty string if it was set to empty text.
    std::optional<std::string> old_;
};

// Each row sets one variable and loads all settings. The message is looked for as a part of the
// error text, so a row may stop short of its end, as the one for BODY_BUFFER_BYTES does before the
// upper limit.
TEST(Settings, ServerSettingsOutOfRangeAreRefusedNamingTheSetting) {
    struct Case {
        const char* name;
        std::string value;
        std::string message;  // empty: accepted
    };
    // The limits themselves are allowed: 1024 workers, 0 seconds of grace, a queue of 0 and a
    // secret of 32 bytes pass, while 31 bytes do not.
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
        {"PUBLIC_MAX_BODY_BYTES", "100", "setting PUBLIC_MAX_BODY_BYTES must be between 1024 and 1073741824"},
        {"BODY_BUFFER_BYTES", "1000", "setting BODY_BUFFER_BYTES must be between 1048576 and"},
        {"HASHING_WORKERS", "0", "setting HASHING_WORKERS must be between 1 and 1024 threads, not 0"},
        {"HASHING_QUEUE", "-1", "setting HASHING_QUEUE must be between 0 and 100000, not -1"},
        {"HASHING_QUEUE", "0", ""},
        {"DATABASE_TIMEOUT_SECONDS", "0",
         "setting DATABASE_TIMEOUT_SECONDS must be between 1 and 3600 seconds, not 0"},
        {"DATABASE_TIMEOUT_SECONDS", "3601", "setting DATABASE_TIMEOUT_SECONDS must be between 1 and 3600"},
        {"DATABASE_TIMEOUT_SECONDS", "5", ""},
        {"WORKERS", "eight", "setting WORKERS is not a whole number: eight"},
        {"RSA_KEY_SECRET", "a", "setting RSA_KEY_SECRET must be at least 32 bytes long (it has 1)"},
        {"RSA_KEY_SECRET", std::string(31, 'k'), "setting RSA_KEY_SECRET must be at least 32 bytes long"},
        {"RSA_KEY_SECRET", std::string(32, 'k'), ""},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(std::string(tc.name) + "=" + tc.value);
        // Lives for one turn of the loop, so a bad value does not carry over into the next case.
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
    // The variables are read during this call, so s keeps 3, 7 and 4096 whatever happens to the
    // environment later.
    auto s = Settings::from_env();
    auto o = web::server_options(s);
    EXPECT_EQ(o.workers, 3);
    EXPECT_EQ(o.stop_grace, std::chrono::seconds(7));
    EXPECT_EQ(o.max_header_bytes, 4096u);
    // This and the connection limit are not set above, so the defaults show. The check relies on
    // the surrounding environment not setting them either.
    EXPECT_EQ(o.header_timeout, std::chrono::seconds(10));
    EXPECT_EQ(o.max_connections, 10000);
    // Unset, the worker count is chosen from the cores.
    ::unsetenv("WORKERS");
    // At least 8 threads are chosen even on a machine with fewer cores. Unsetting the variable by
    // hand does no harm, as the EnvVar above still puts the earlier state back at the end.
    EXPECT_GE(Settings::from_env().WORKERS, 8);
    // Password hashing never gets more than half the cores; the body budget holds at least one whole body.
    EnvVar hashing("HASHING_WORKERS", "1024");
    EnvVar budget("BODY_BUFFER_BYTES", "2097152");
    EnvVar public_bytes("PUBLIC_MAX_BODY_BYTES", "8192");
    auto limited = Settings::from_env();
    // 1024 is within the allowed range, so it is lowered without an error: to at most 4 on 8
    // cores. With one core, or when hardware_concurrency() returns 0 for unknown, max keeps the
    // limit at 1.
    EXPECT_LE(limited.HASHING_WORKERS, std::max(1u, std::thread::hardware_concurrency() / 2));
    EXPECT_GE(limited.HASHING_WORKERS, 1);
    // 2097152 passes the range check, which starts at 1048576, but the budget ends up as
    // MAX_BODY_BYTES. A smaller one could never hold a body of the largest accepted size.
    EXPECT_EQ(limited.BODY_BUFFER_BYTES, limited.MAX_BODY_BYTES);
    auto options = web::server_options(limited);
    EXPECT_EQ(options.public_max_body_bytes, 8192u);
    EXPECT_EQ(options.body_buffer_bytes, limited.MAX_BODY_BYTES);
}

TEST(Settings, SecretsMissingForSeveralServersOnPostgresAreWarnedAbout) {
    // The base has both secrets filled in. Each case works on its own copy and clears what it
    // needs, so no case affects the next.
    Settings s;
    s.RSA_KEY_SECRET = std::string(32, 'r');
    s.SSO_SECRET_KEY = std::string(32, 's');
    struct Case {
        const char* database_url;
        bool rsa_empty, sso_empty;
        std::vector<std::string> warned;  // the settings named, in order
    };
    // Warnings are expected only with a PostgreSQL address, in any of the three spellings of its
    // scheme used here. With no address or with SQLite, empty secrets pass silently. When both are
    // missing, RSA_KEY_SECRET comes first.
    for (const Case& c : std::vector<Case>{
             {"", true, true, {}},
             {"sqlite:///tmp/z.db", true, false, {}},
             {"postgresql://u:p@127.0.0.1/db", false, false, {}},
             {"postgresql://u:p@127.0.0.1/db", true, false, {"RSA_KEY_SECRET"}},
             {"postgres+psycopg://u:p@127.0.0.1/db", false, true, {"SSO_SECRET_KEY"}},
             {"postgres://u:p@127.0.0.1/db", true, true, {"RSA_KEY_SECRET", "SSO_SECRET_KEY"}}}) {
        Settings t = s;
        t.DATABASE_URL = c.database_url;
        if (c.rsa_empty) t.RSA_KEY_SECRET.clear();
        if (c.sso_empty) t.SSO_SECRET_KEY.clear();
        const auto warnings = startup_warnings(t);
        SCOPED_TRACE(c.database_url);
        // ASSERT rather than EXPECT, because the loop below uses the number of warnings to index
        // c.warned and would read past its end if there were too many.
        ASSERT_EQ(warnings.size(), c.warned.size());
        for (std::size_t i = 0; i < warnings.size(); ++i) {
            EXPECT_TRUE(warnings[i].starts_with(c.warned[i] + " is empty while DATABASE_URL is PostgreSQL"))
                << warnings[i];
        }
    }
}

}  // namespace
}  // namespace zendra::common::core::config
