/*
 * Hands out prepared SQLite statements by SQL text through leases, keeping the reusable ones
 * between uses. A lease's constructor calls `take`, which finds or prepares the statement, and its
 * destructor calls `give_back`, which either resets a kept statement or finalizes a one-use one.
 * The list owns the entries in order of use, while the index finds them by views into their own
 * texts, so both must change together. The `busy` flag keeps an entry in use from being lent twice
 * or evicted.
 */
#include "zendra/common/core/db/statement_cache.hpp"

#include <iterator>

#include "zendra/common/core/db/errors.hpp"

namespace zendra::common::core::db::detail {

void StatementCache::take(const std::string& sql, Lease& lease) {
    const bool cacheable = sql.size() <= kMaxText;
    if (cacheable) {
        if (auto it = index_.find(std::string_view(sql)); it != index_.end() && !it->second->busy) {
            // Splicing moves the node without copying it, so the iterator in `index_` and any
            // pointer to its `busy` flag stay valid.
            order_.splice(order_.begin(), order_, it->second);  // most recently used first
            lease.stmt_ = it->second->stmt;
            lease.kept_ = true;
            lease.busy_ = &it->second->busy;
            *lease.busy_ = true;
            return;
        }
    }
    // One in use already (a statement run while another of the same text is being read) gets its own.
    const bool keep = cacheable && index_.find(std::string_view(sql)) == index_.end();
    sqlite_api::sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite_api::sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                                  keep ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, nullptr);
    // A throw from here leaves the lease's constructor, so its destructor never runs and the
    // statement must be finalized now.
    if (rc != SQLITE_OK) {
        sqlite_api::sqlite3_finalize(stmt);
        fail(rc, sql);
    }
    if (stmt == nullptr) fail(SQLITE_MISUSE, sql);  // no statement in the text
    lease.stmt_ = stmt;
    if (!keep) return;
    if (order_.size() >= kCapacity) {
        // The oldest that is not in use goes.
        for (auto it = std::prev(order_.end());; --it) {
            if (!it->busy) {
                // The index key is a view into `it->sql`, so it goes before the entry that owns
                // the text.
                index_.erase(std::string_view(it->sql));
                sqlite_api::sqlite3_finalize(it->stmt);
                order_.erase(it);
                break;
            }
            // With every entry in use nothing is evicted, and the list grows past the cap.
            if (it == order_.begin()) break;
        }
    }
    order_.push_front(Entry{sql, stmt, true});
    index_.emplace(std::string_view(order_.front().sql), order_.begin());
    lease.kept_ = true;
    lease.busy_ = &order_.front().busy;
}

void StatementCache::give_back(Lease& lease) noexcept {
    if (lease.stmt_ == nullptr) return;
    if (!lease.kept_) {
        sqlite_api::sqlite3_finalize(lease.stmt_);
        return;
    }
    sqlite_api::sqlite3_reset(lease.stmt_);
    sqlite_api::sqlite3_clear_bindings(lease.stmt_);
    *lease.busy_ = false;
}

void StatementCache::fail(int rc, const std::string& sql) const {
    sqlite_failure(db_, rc, sql);
}

}  // namespace zendra::common::core::db::detail
