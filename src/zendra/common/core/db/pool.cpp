#include "zendra/common/core/db/pool.hpp"

#include <libpq-fe.h>
#include <poll.h>
#include <soci/postgresql/soci-postgresql.h>

#include <algorithm>

namespace zendra::common::core::db::detail {

Pool::Pool(Backend backend, std::string connect, std::string description, const EngineOptions& options)
    : backend_(backend),
      connect_(std::move(connect)),
      description_(std::move(description)),
      size_(options.pool_size == 0 ? 1 : options.pool_size),
      busy_timeout_(options.busy_timeout),
      wait_(options.pool_timeout),
      statement_timeout_(options.statement_timeout) {
    if (backend_ == Backend::postgresql) {
        // libpq takes whole seconds, at least 2.
        const auto seconds =
            std::max<long long>(2, std::chrono::ceil<std::chrono::seconds>(statement_timeout_).count());
        connect_ += " connect_timeout=" + std::to_string(seconds);
        watchdog_ = std::make_unique<Watchdog>(statement_timeout_);
    }
}

namespace {

PGconn* pg_connection(Connection& c) noexcept {
    return static_cast<soci::postgresql_session_backend*>(c.sql->get_backend())->conn_;
}

}  // namespace

Watchdog::Watch Pool::watch(Connection& c) {
    if (!watchdog_) return {};
    return Watchdog::Watch(*watchdog_, PQsocket(pg_connection(c)));
}

bool Pool::lost(Connection& c) noexcept {
    if (!c.sql) return true;
    if (c.statements) return false;  // SQLite
    return PQstatus(pg_connection(c)) != CONNECTION_OK;
}

bool Pool::closed_by_server(Connection& c) noexcept {
    if (c.statements || !c.sql) return false;
    PGconn* conn = pg_connection(c);
    if (PQstatus(conn) != CONNECTION_OK) return true;
    pollfd p{PQsocket(conn), POLLIN, 0};
    return ::poll(&p, 1, 0) != 0;
}

std::unique_ptr<Connection> Pool::acquire() {
    std::vector<std::unique_ptr<Connection>> closed;  // closed once the lock is given up
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, wait_, [&] { return !idle_.empty() || open_ < size_; })) {
        throw DatabaseUnavailable("no database connection became free in time (pool size " +
                                  std::to_string(size_) + ")");
    }
    while (!idle_.empty()) {
        auto s = std::move(idle_.back());
        idle_.pop_back();
        if (!closed_by_server(*s)) return s;
        closed.push_back(std::move(s));
        --open_;
    }
    ++open_;
    lock.unlock();
    try {
        return open();
    } catch (...) {
        lock.lock();
        --open_;
        cv_.notify_one();
        throw;
    }
}

void Pool::release(std::unique_ptr<Connection> s, bool healthy, bool lost) {
    std::vector<std::unique_ptr<Connection>> closed;  // closed once the lock is given up
    {
        std::lock_guard lock(mutex_);
        if (healthy && s) {
            idle_.push_back(std::move(s));
        } else {
            --open_;
            closed.push_back(std::move(s));
        }
        if (lost) {
            open_ -= idle_.size();
            for (auto& c : idle_)
                closed.push_back(std::move(c));
            idle_.clear();
        }
    }
    cv_.notify_all();
}

std::unique_ptr<Connection> Pool::open() {
    try {
        auto c = std::make_unique<Connection>();
        std::unique_ptr<soci::session> s;
        if (backend_ == Backend::sqlite) {
            // SQLite keeps memory statistics under one process-wide lock taken on every allocation;
            // nothing here reads them, and with several request threads that lock is contended. It can
            // only be turned off before SQLite starts, so the first connection does it.
            static const bool untracked = [] {
                sqlite_api::sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
                return true;
            }();
            (void)untracked;
            s = std::make_unique<soci::session>(soci::sqlite3, connect_);
            std::string ignored;
            // The busy timeout comes first: switching to WAL needs the file lock that others may hold.
            *s << "PRAGMA busy_timeout = " + std::to_string(busy_timeout_.count()), soci::into(ignored);
            *s << "PRAGMA journal_mode = WAL", soci::into(ignored);
            *s << "PRAGMA foreign_keys = ON";
            *s << "PRAGMA synchronous = NORMAL";
            // LIKE compares case-sensitively, as on PostgreSQL.
            *s << "PRAGMA case_sensitive_like = ON";
            c->statements = std::make_unique<StatementCache>(
                static_cast<soci::sqlite3_session_backend*>(s->get_backend())->conn_);
        } else {
            s = std::make_unique<soci::session>(soci::postgresql, connect_);
            // Notices ("already exists, skipping") would otherwise go to standard error.
            *s << "SET client_min_messages TO warning";
            // The server ends a statement (or a wait for a lock) past the limit itself; the watchdog cuts off
            // one that a server which stopped answering never ends.
            *s << "SET statement_timeout = " + std::to_string(statement_timeout_.count());
        }
        c->sql = std::move(s);
        return c;
    } catch (const soci::soci_error& e) {
        throw DatabaseUnavailable("cannot open the database " + description_ + ": " + e.what());
    }
}

}  // namespace zendra::common::core::db::detail
