#pragma once

// The prepared statements of a SQLite connection, and the pooled connection that holds them.

#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zendra::common::core::db::detail {

// The prepared statements of one SQLite connection, by SQL text. Preparing (parsing and planning) costs
// several times what a read by key costs to run, and the statements that models build are few and used over
// and over. Past the cap the least recently used one is finalized. SQLite prepares a statement again by
// itself when the schema changed after it was prepared (a migration, another process), so a kept one never
// runs on an old schema; a statement is always reset after use, so a kept one holds no lock and no
// transaction open.
class StatementCache {
  public:
    static constexpr std::size_t kCapacity = 64;
    // Longer texts (multi-row inserts, long IN lists) are rarely repeated word for word: prepared for one
    // use.
    static constexpr std::size_t kMaxText = 4096;

    explicit StatementCache(sqlite_api::sqlite3* db) : db_(db) {}
    ~StatementCache() { clear(); }
    StatementCache(const StatementCache&) = delete;
    StatementCache& operator=(const StatementCache&) = delete;

    // A statement of this connection, reset and without bindings once the lease ends.
    class Lease {
      public:
        Lease(StatementCache& cache, const std::string& sql) : cache_(cache) { cache.take(sql, *this); }
        ~Lease() { cache_.give_back(*this); }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;

        sqlite_api::sqlite3_stmt* get() const noexcept { return stmt_; }

      private:
        friend class StatementCache;
        StatementCache& cache_;
        sqlite_api::sqlite3_stmt* stmt_ = nullptr;
        bool kept_ = false;  // in the cache (else finalized at the end)
        bool* busy_ = nullptr;
    };

    sqlite_api::sqlite3* db() const noexcept { return db_; }

    void clear() noexcept {
        for (auto& e : order_)
            sqlite_api::sqlite3_finalize(e.stmt);
        order_.clear();
        index_.clear();
    }

  private:
    struct Entry {
        std::string sql;
        sqlite_api::sqlite3_stmt* stmt = nullptr;
        bool busy = false;
    };

    [[noreturn]] void fail(int rc, const std::string& sql) const;

    void take(const std::string& sql, Lease& lease);

    void give_back(Lease& lease) noexcept;

    sqlite_api::sqlite3* db_;
    std::list<Entry> order_;  // most recently used first
    std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
};

// A pooled connection: the driver's session and, on SQLite, its prepared statements.
struct Connection {
    std::unique_ptr<soci::session> sql;
    std::unique_ptr<StatementCache> statements;  // SQLite only

    // The statements go before the connection closes: SQLite keeps a connection with live statements open.
    ~Connection() { statements.reset(); }
};

}  // namespace zendra::common::core::db::detail
