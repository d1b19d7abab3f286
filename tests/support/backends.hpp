#pragma once

// The database backends a suite can run on. Each gives, once per suite, what it needs started, and for each
// test a fresh, empty database as a DATABASE_URL (empty for SQLite: the test server's own data folder).
//     static void start(); static void stop(); static std::string fresh_database_url();

#include <memory>
#include <string>

namespace zendra::testing {

struct SqliteBackend {
    static void start() {}
    static void stop() {}
    static std::string fresh_database_url() { return {}; }
};

// A real PostgreSQL on loopback, one server per suite, a schema of its own per test.
struct PostgresBackend {
    static void start();
    static void stop();
    static std::string fresh_database_url();
};

}  // namespace zendra::testing
