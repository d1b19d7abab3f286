/*
 * Builds the process settings from environment variables and checks them. Each variable that is
 * set overwrites the default in the struct, numbers are checked against their ranges, and
 * resolve_defaults then fills what depends on other settings or on the machine. Any bad value
 * throws, so settings() gives out no half-read result. startup_warnings looks at finished settings
 * and reports secrets that several servers would have to share.
 */
#include "zendra/common/core/config.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <utility>

namespace zendra::common::core::config {
namespace {

// A variable that is set but empty counts as unset, so PORT= keeps the default of 8000 instead of
// failing as a malformed number.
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
    // The whole text has to be used up: "80a" stops at the a and is refused. So are a number too
    // large for the type, a leading space or plus sign, and a minus sign on an unsigned setting.
    if (ec != std::errc() || end != text.data() + text.size()) {
        throw std::invalid_argument(std::string("setting ") + name + " is not a whole number: " + v);
    }
    // Assigned after the checks, so a refused text leaves the default in place.
    out = parsed;
}

// Refuses a value outside [low, high]; `unit` names what it counts.
void check_range(const char* name, long long value, long long low, long long high, const char* unit = "") {
    // Both ends are allowed values.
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
    read_number("CACHE_MAX_ENTRIES", s.CACHE_MAX_ENTRIES);
    check_range("CACHE_MAX_ENTRIES", static_cast<long long>(s.CACHE_MAX_ENTRIES), 1, 100'000'000, " entries");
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
    // Port 0 passes this check.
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
    read_number("PUBLIC_MAX_BODY_BYTES", s.PUBLIC_MAX_BODY_BYTES);
    read_number("BODY_BUFFER_BYTES", s.BODY_BUFFER_BYTES);
    read_number("HASHING_WORKERS", s.HASHING_WORKERS);
    read_number("HASHING_QUEUE", s.HASHING_QUEUE);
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
    // The cap at 2^62 comes before the cast: a larger size_t could turn negative as a long long,
    // and the message would then show a number nobody wrote.
    check_range("PUBLIC_MAX_BODY_BYTES",
                static_cast<long long>(std::min<std::size_t>(s.PUBLIC_MAX_BODY_BYTES, 1ull << 62)), 1024,
                1ll << 30, " bytes");
    check_range("BODY_BUFFER_BYTES",
                static_cast<long long>(std::min<std::size_t>(s.BODY_BUFFER_BYTES, 1ull << 62)), 1ll << 20,
                1ll << 40, " bytes");
    if (env("HASHING_WORKERS")) check_range("HASHING_WORKERS", s.HASHING_WORKERS, 1, 1024, " threads");
    check_range("HASHING_QUEUE", s.HASHING_QUEUE, 0, 100000);
    check_range("DATABASE_TIMEOUT_SECONDS", s.DATABASE_TIMEOUT_SECONDS, 1, 3600, " seconds");
    if (auto problem = rsa_key_secret_problem(s.RSA_KEY_SECRET); !problem.empty())
        throw std::invalid_argument("setting " + problem);
    // Comes after the checks, which have to see the values as they were given and not the ones
    // filled in here.
    s.resolve_defaults();
    return s;
}

std::string rsa_key_secret_problem(const std::string& value) {
    // An empty result means the value is accepted: 31 bytes give a message, while 32 bytes or an
    // empty value give none.
    if (value.empty() || value.size() >= kMinRsaKeySecretBytes) return {};
    return "RSA_KEY_SECRET must be at least " + std::to_string(kMinRsaKeySecretBytes) +
           " bytes long (it has " + std::to_string(value.size()) +
           "); leave it empty to use a random secret kept in DATA_DIR";
}

std::vector<std::string> startup_warnings(const Settings& settings) {
    std::vector<std::string> out;
    // postgresql://, postgres:// and their +driver forms; anything else is SQLite, one server's own file.
    if (!settings.DATABASE_URL.starts_with("postgres")) return out;
    // Each server would make its own secret in its DATA_DIR, and what one stores the others cannot open.
    for (const auto& [name, value] : {std::pair{"RSA_KEY_SECRET", &settings.RSA_KEY_SECRET},
                                      std::pair{"SSO_SECRET_KEY", &settings.SSO_SECRET_KEY}}) {
        // Each empty secret gets its own warning, so a PostgreSQL setup with neither one set
        // yields two.
        if (value->empty()) {
            out.push_back(
                std::string(name) +
                " is empty while DATABASE_URL is PostgreSQL: this server keeps its own random secret "
                "in DATA_DIR, so servers sharing the database cannot read what another stored; set "
                "the same " +
                name + " on every server");
        }
    }
    return out;
}

void Settings::resolve_defaults() {
    if (SCRIPT_DIR.empty()) SCRIPT_DIR = DATA_DIR + "/scripts";
    if (EXCEL_PATH.empty()) EXCEL_PATH = DATA_DIR + "/excel";
    if (UPLOAD_DIR.empty()) UPLOAD_DIR = DATA_DIR + "/upload";
    // hardware_concurrency may return 0 when the count is unknown; the floor of 8 covers that too.
    // With 4 cores this gives 8 threads, with 16 cores 16.
    if (WORKERS <= 0) WORKERS = std::max(8, static_cast<int>(std::thread::hardware_concurrency()));
    if (BLOCKING_WORKERS <= 0) BLOCKING_WORKERS = 1;
    if (DB_POOL_SIZE <= 0) DB_POOL_SIZE = 1;
    // Password hashing keeps at least half the cores for everything else.
    cpu_set_t cores;
    // The affinity mask counts the cores this process may run on, which can be fewer than the
    // machine has. The total count is the fallback when the call fails.
    CPU_ZERO(&cores);
    int available = sched_getaffinity(0, sizeof cores, &cores) == 0
                        ? CPU_COUNT(&cores)
                        : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    const int half = std::max(1, available / 2);
    // A larger configured number is lowered to half as well: with 6 usable cores half is 3, so 8
    // becomes 3 and 2 stays 2. With a single core half is raised to 1.
    if (HASHING_WORKERS <= 0 || HASHING_WORKERS > half) HASHING_WORKERS = half;
    // A buffer smaller than the largest allowed body could not take such a body even when nothing
    // else is buffered.
    BODY_BUFFER_BYTES = std::max(BODY_BUFFER_BYTES, MAX_BODY_BYTES);
}

Settings& settings() {
    // The static is built once, even when several threads call first. If from_env throws, it stays
    // unbuilt and the next call reads the environment again.
    static Settings s = Settings::from_env();
    return s;
}

}  // namespace zendra::common::core::config
