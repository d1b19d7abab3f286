/*
 * Builds the connection pool for either SQLite or PostgreSQL from one database URL, and keeps a
 * single process-wide engine on top of it. The constructor picks the backend by the URL's scheme
 * and opens a connection at once. engine() creates the shared instance from the settings on first
 * use and applies the migrations before anyone can get it; reset_engine() drops it, so the next
 * call builds a new one. Both work under the same mutex.
 */
#include <filesystem>
#include <memory>
#include <mutex>

#include "zendra/common/core/config.hpp"
#include "zendra/common/core/db.hpp"
#include "zendra/common/core/db/pool.hpp"
#include "zendra/common/core/db/sql.hpp"
#include "zendra/common/core/db/url.hpp"
#include "zendra/common/core/migrations.hpp"
#include "zendra/common/logging.hpp"

namespace zendra::common::core::db {

using namespace detail;

// A setting of 0 still gives one connection, because Pool raises it to 1.
std::size_t pool_size_setting() {
    return static_cast<std::size_t>(config::settings().DB_POOL_SIZE);
}

// The setting is in whole seconds and converts on return: 30 becomes 30000 ms.
std::chrono::milliseconds timeout_setting() {
    return std::chrono::seconds(config::settings().DATABASE_TIMEOUT_SECONDS);
}

Engine::Engine(EngineOptions options) {
    const std::string& url = options.database_url;
    if (url.empty() || lower(url).rfind("sqlite:", 0) == 0) {
        std::filesystem::path file;
        if (url.empty()) {
            std::filesystem::create_directories(options.data_dir);
            file = std::filesystem::path(options.data_dir) / "zendra.db";
        } else {
            // sqlite:///relative/file.db or sqlite:////absolute/file.db
            if (lower(url).rfind("sqlite:///", 0) != 0 || url.size() <= 10) {
                throw ValueError("a SQLite URL reads sqlite:///path/to/file.db");
            }
            file = decode_url_part(url.substr(10));
            // A bare file name has an empty parent, for which there is no directory to create.
            if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
        }
        const std::string path = std::filesystem::absolute(file).string();
        // The path is put between double quotes in the connect string below, where a quote of its
        // own would end it early.
        if (path.find('"') != std::string::npos)
            throw ValueError("the database file name holds a double quote");
        pool_ =
            std::make_shared<detail::Pool>(Backend::sqlite, "db=\"" + path + "\"", "sqlite:" + path, options);
    } else {
        const auto sep = url.find("://");
        if (sep == std::string::npos || !is_postgres_scheme(std::string_view(url).substr(0, sep))) {
            throw ValueError("DATABASE_URL must be a postgresql:// URL (or empty for SQLite)");
        }
        pool_ = std::make_shared<detail::Pool>(Backend::postgresql, postgres_conninfo(url), redact_url(url),
                                               options);
    }
    // Open one connection now so that a wrong setting fails at start, not at the first request.
    detail::Lease probe(pool_);
}

Backend Engine::backend() const noexcept {
    return pool_->backend();
}
const std::string& Engine::description() const noexcept {
    return pool_->description();
}
std::size_t Engine::pool_size() const noexcept {
    return pool_->size();
}

namespace {

std::mutex engine_mutex;
std::shared_ptr<Engine> current_engine;

}  // namespace

Engine& engine() {
    std::lock_guard lock(engine_mutex);
    if (!current_engine) {
        const auto& s = config::settings();
        EngineOptions options;
        options.database_url = s.DATABASE_URL;
        options.data_dir = s.DATA_DIR;
        options.pool_size = pool_size_setting();
        // One time limit for all the ways of waiting on the database.
        options.busy_timeout = options.pool_timeout = options.statement_timeout = timeout_setting();
        auto e = std::make_shared<Engine>(std::move(options));
        logging::get("common.core.db")->info("database: {}", e->description());
        // Runs with the mutex held, so a migration must use the engine passed to it; calling
        // engine() from here would lock the same mutex twice. If this throws, current_engine stays
        // empty and the next call starts over.
        migrations::apply(*e, migrations::registered());
        current_engine = std::move(e);
    }
    return *current_engine;
}

// References handed out by engine() must no longer be in use, since this gives up the pointer that
// keeps the engine alive.
void reset_engine() {
    std::lock_guard lock(engine_mutex);
    current_engine.reset();
}

}  // namespace zendra::common::core::db
