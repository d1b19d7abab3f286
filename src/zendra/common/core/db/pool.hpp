#pragma once

// The connection pool of an engine, and the lease that holds one of its connections.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zendra/common/core/db.hpp"
#include "zendra/common/core/db/statement_cache.hpp"
#include "zendra/common/core/db/watchdog.hpp"

namespace zendra::common::core::db::detail {

class Pool {
  public:
    Pool(Backend backend, std::string connect, std::string description, const EngineOptions& options);

    Backend backend() const noexcept { return backend_; }
    const std::string& description() const noexcept { return description_; }
    std::size_t size() const noexcept { return size_; }

    std::unique_ptr<Connection> acquire();
    // Takes a connection back. One whose server connection was `lost` takes the idle ones with it: they
    // went to the same server (a restart ends them all), and the next statement then opens a fresh one.
    void release(std::unique_ptr<Connection> s, bool healthy, bool lost = false);

    // How long connecting and each statement may take on PostgreSQL.
    std::chrono::milliseconds statement_timeout() const noexcept { return statement_timeout_; }
    // Watches a statement about to run on `c` (PostgreSQL; on SQLite a watch of nothing).
    Watchdog::Watch watch(Connection& c);
    // Whether the connection to the server is gone (PostgreSQL: the server closed it, restarted, or the
    // watchdog cut it off). A SQLite connection is never lost.
    static bool lost(Connection& c) noexcept;

  private:
    std::unique_ptr<Connection> open();
    // An idle PostgreSQL connection that the server has closed meanwhile (a restart) has something to read:
    // its farewell or the end of the stream. Such a one is not handed out.
    static bool closed_by_server(Connection& c) noexcept;

    Backend backend_;
    std::string connect_;
    std::string description_;
    std::size_t size_;
    std::chrono::milliseconds busy_timeout_;
    std::chrono::milliseconds wait_;
    std::chrono::milliseconds statement_timeout_;
    std::unique_ptr<Watchdog> watchdog_;  // PostgreSQL only
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::unique_ptr<Connection>> idle_;
    std::size_t open_ = 0;
};

// A connection of the pool, given back when the lease ends (dropped when it was found broken).
class Lease {
  public:
    explicit Lease(std::shared_ptr<Pool> pool) : pool_(std::move(pool)), connection_(pool_->acquire()) {}
    ~Lease() {
        const bool lost = Pool::lost(*connection_);
        pool_->release(std::move(connection_), healthy_ && !lost, lost);
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    soci::session& sql() { return *connection_->sql; }
    Connection& connection() { return *connection_; }
    void mark_broken() noexcept { healthy_ = false; }
    bool lost() noexcept { return Pool::lost(*connection_); }
    Watchdog::Watch watch() { return pool_->watch(*connection_); }

  private:
    std::shared_ptr<Pool> pool_;
    std::unique_ptr<Connection> connection_;
    bool healthy_ = true;
};

}  // namespace zendra::common::core::db::detail
