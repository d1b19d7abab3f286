#include "zendra/common/core/config.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace zendra::common::core::config {
namespace {

const char* env(const char* name) {
    const char* value = std::getenv(name);
    return (value != nullptr && *value != '\0') ? value : nullptr;
}

void read_text(const char* name, std::string& out) {
    if (const char* v = env(name)) out = v;
}

template <class Int>
void read_number(const char* name, Int& out) {
    const char* v = env(name);
    if (v == nullptr) return;
    std::string_view text(v);
    Int parsed{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (ec != std::errc() || end != text.data() + text.size()) {
        throw std::invalid_argument(std::string("setting ") + name + " is not a whole number: " + v);
    }
    out = parsed;
}

// Refuses a value outside [low, high]; `unit` names what it counts.
void check_range(const char* name, long long value, long long low, long long high, const char* unit = "") {
    if (value >= low && value <= high) return;
    throw std::invalid_argument("setting " + std::string(name) + " must be between " + std::to_string(low) +
                                " and " + std::to_string(high) + unit + ", not " + std::to_string(value));
}

}  // namespace

Settings Settings::from_env() {
    Settings s;
    read_text("HOST", s.HOST);
    read_number("PORT", s.PORT);
    read_number("WORKERS", s.WORKERS);
    read_number("BLOCKING_WORKERS", s.BLOCKING_WORKERS);
    read_text("LOG_LEVEL", s.LOG_LEVEL);
    read_number("MAX_BODY_BYTES", s.MAX_BODY_BYTES);
    read_text("DATA_DIR", s.DATA_DIR);
    read_text("DATABASE_URL", s.DATABASE_URL);
    read_number("DB_POOL_SIZE", s.DB_POOL_SIZE);
    read_number("DATABASE_TIMEOUT_SECONDS", s.DATABASE_TIMEOUT_SECONDS);
    read_text("REDIS_URL", s.REDIS_URL);
    read_text("SECRET_KEY", s.SECRET_KEY);
    read_text("ADMIN_PASSWORD", s.ADMIN_PASSWORD);
    read_number("ACCESS_TOKEN_EXPIRE_MINUTES", s.ACCESS_TOKEN_EXPIRE_MINUTES);
    read_text("SCRIPT_DIR", s.SCRIPT_DIR);
    read_text("EXCEL_PATH", s.EXCEL_PATH);
    read_text("UPLOAD_DIR", s.UPLOAD_DIR);
    read_text("RSA_KEY_SECRET", s.RSA_KEY_SECRET);
    read_text("LDAP_TLS_CACERT", s.LDAP_TLS_CACERT);
    read_text("SSO_SECRET_KEY", s.SSO_SECRET_KEY);
    read_text("PUBLIC_BASE_URL", s.PUBLIC_BASE_URL);
    if (s.PORT < 0 || s.PORT > 65535) throw std::invalid_argument("setting PORT is out of range");
    read_number("IO_THREADS", s.IO_THREADS);
    read_number("HEADER_TIMEOUT_SECONDS", s.HEADER_TIMEOUT_SECONDS);
    read_number("BODY_IDLE_TIMEOUT_SECONDS", s.BODY_IDLE_TIMEOUT_SECONDS);
    read_number("KEEPALIVE_TIMEOUT_SECONDS", s.KEEPALIVE_TIMEOUT_SECONDS);
    read_number("SEND_TIMEOUT_SECONDS", s.SEND_TIMEOUT_SECONDS);
    read_number("MAX_HEADER_COUNT", s.MAX_HEADER_COUNT);
    read_number("MAX_HEADER_BYTES", s.MAX_HEADER_BYTES);
    read_number("MAX_CONNECTIONS", s.MAX_CONNECTIONS);
    read_number("STOP_GRACE_SECONDS", s.STOP_GRACE_SECONDS);
    // Unset, WORKERS and IO_THREADS are chosen from the cores; set, they must make sense.
    if (env("WORKERS")) check_range("WORKERS", s.WORKERS, 1, 1024, " threads");
    if (env("IO_THREADS")) check_range("IO_THREADS", s.IO_THREADS, 1, 64, " threads");
    check_range("HEADER_TIMEOUT_SECONDS", s.HEADER_TIMEOUT_SECONDS, 1, 3600, " seconds");
    check_range("BODY_IDLE_TIMEOUT_SECONDS", s.BODY_IDLE_TIMEOUT_SECONDS, 1, 3600, " seconds");
    check_range("KEEPALIVE_TIMEOUT_SECONDS", s.KEEPALIVE_TIMEOUT_SECONDS, 1, 3600, " seconds");
    check_range("SEND_TIMEOUT_SECONDS", s.SEND_TIMEOUT_SECONDS, 1, 3600, " seconds");
    check_range("MAX_HEADER_COUNT", s.MAX_HEADER_COUNT, 1, 10000);
    check_range("MAX_HEADER_BYTES", s.MAX_HEADER_BYTES, 1024, 1048576, " bytes");
    check_range("MAX_CONNECTIONS", s.MAX_CONNECTIONS, 1, 1000000);
    check_range("STOP_GRACE_SECONDS", s.STOP_GRACE_SECONDS, 0, 3600, " seconds");
    check_range("DATABASE_TIMEOUT_SECONDS", s.DATABASE_TIMEOUT_SECONDS, 1, 3600, " seconds");
    s.resolve_defaults();
    return s;
}

void Settings::resolve_defaults() {
    if (SCRIPT_DIR.empty()) SCRIPT_DIR = DATA_DIR + "/scripts";
    if (EXCEL_PATH.empty()) EXCEL_PATH = DATA_DIR + "/excel";
    if (UPLOAD_DIR.empty()) UPLOAD_DIR = DATA_DIR + "/upload";
    if (WORKERS <= 0) WORKERS = std::max(8, static_cast<int>(std::thread::hardware_concurrency()));
    if (BLOCKING_WORKERS <= 0) BLOCKING_WORKERS = 1;
    if (DB_POOL_SIZE <= 0) DB_POOL_SIZE = 1;
}

Settings& settings() {
    static Settings s = Settings::from_env();
    return s;
}

}  // namespace zendra::common::core::config
