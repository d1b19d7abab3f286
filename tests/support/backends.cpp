/*
 * Keeps one PostgreSQL peer for the whole process, started on first need and dropped by stop, and
 * carves a new schema out of it for each database URL requested.
 */
#include "support/backends.hpp"

#include "support/peers.hpp"
#include "zendra/common/core/db.hpp"

namespace zendra::testing {
namespace {

std::unique_ptr<PostgresPeer> postgres;
int schemas = 0;

}  // namespace

void PostgresBackend::start() {
    if (!postgres) postgres = std::make_unique<PostgresPeer>();
}

void PostgresBackend::stop() {
    postgres.reset();
}

std::string PostgresBackend::fresh_database_url() {
    namespace db = common::core::db;
    start();
    // The counter outlives stop, so names run test_1, test_2 and do not repeat within the process.
    const std::string schema = "test_" + std::to_string(++schemas);
    db::EngineOptions options;
    options.database_url = postgres->url();
    options.pool_size = 1;
    db::Engine admin(std::move(options));
    db::Session s(admin);
    s.execute("CREATE SCHEMA " + schema);
    s.commit();
    const std::string& url = postgres->url();
    // %3D is an encoded "=", so the option reads -csearch_path=test_1 and unqualified table names
    // resolve in the new schema.
    return url + (url.find('?') == std::string::npos ? "?" : "&") + "options=-csearch_path%3D" + schema;
}

}  // namespace zendra::testing
