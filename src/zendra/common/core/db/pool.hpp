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

namespace zendra::common::core::db::detail {

class Pool {
  public:
    Pool(Backend backend, std::string connect, std::string description, const EngineOptions& options);

    Backend backend() const noexcept { return backend_; }
    const std::string& description() const noexcept { return description_; }
    std::size_t size() const noexcept { return size_; }

    std::unique_ptr<Connection> acquire();
    void release(std::unique_ptr<Connection> s, bool healthy);

  private:
    std::unique_ptr<Connection> open();

    Backend backend_;
    std::string connect_;
    std::string description_;
    std::size_t size_;
    std::chrono::milliseconds busy_timeout_;
    std::chrono::milliseconds wait_;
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
        const bool healthy = healthy_ && connection_->sql->is_connected();
        pool_->release(std::move(connection_), healthy);
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    soci::session& sql() { return *connection_->sql; }
    Connection& connection() { return *connection_; }
    void mark_broken() noexcept { healthy_ = false; }

  private:
    std::shared_ptr<Pool> pool_;
    std::unique_ptr<Connection> connection_;
    bool healthy_ = true;
};

}  // namespace zendra::common::core::db::detail
