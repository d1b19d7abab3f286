#pragma once

// A session's unit of work: the identity map of the objects it holds with their snapshots, the pending
// inserts, updates and deletes that a flush writes, and the transaction on its leased connection.

#include <soci/soci.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "zendra/common/core/db.hpp"
#include "zendra/common/core/db/errors.hpp"
#include "zendra/common/core/db/pool.hpp"
#include "zendra/common/core/db/sql.hpp"
#include "zendra/common/core/db/values.hpp"

namespace zendra::common::core::db {

using detail::Bound;
using detail::Connection;
using detail::Lease;
using detail::Texts;
using detail::translate;

struct Session::State {
    std::shared_ptr<detail::Pool> pool;
    std::unique_ptr<Lease> lease;  // held while a transaction is open
    bool in_tx = false;

    struct Entry;

    // Watches the fields of one held object: the first touch after a flush queues the object for the next
    // one, so a flush compares only touched objects with their snapshots.
    struct Watcher final : model::FieldWatcher, std::enable_shared_from_this<Watcher> {
        State* state = nullptr;
        Entry* entry = nullptr;  // null once the session no longer holds the object
        bool queued = false;

        void field_touched() noexcept override {
            if (queued || entry == nullptr) return;
            queued = true;
            state->touched.push_back(shared_from_this());
        }
    };

    struct Entry {
        const TableInfo* table = nullptr;
        const ModelBase* raw = nullptr;  // the object's address, to drop its entry in `keys`
        std::weak_ptr<ModelBase> weak;
        std::shared_ptr<ModelBase> strong;  // kept until the transaction ends once written
        std::vector<Json> snapshot;         // the column values as the database holds them
        std::shared_ptr<Watcher> watcher;
    };
    using Identity = std::unordered_map<std::string, Entry>;
    Identity identity;
    std::unordered_map<const ModelBase*, std::string> keys;
    std::vector<std::shared_ptr<ModelBase>> pending;  // inserts, in the order added
    std::unordered_set<const ModelBase*> pending_set;
    std::vector<std::shared_ptr<ModelBase>> deleting;  // deletes
    std::vector<std::shared_ptr<Watcher>> touched;     // held objects whose fields changed since the flush
    std::size_t sweep_at = kFirstSweep;                // identity size that triggers dropping dead entries

    static constexpr std::size_t kFirstSweep = 1024;

    ~State() { detach_all(); }

    Backend backend() const { return pool->backend(); }

    // Ends the watching of an entry's object (if it still lives).
    static void unwatch(Entry& e) noexcept;

    Identity::iterator forget(Identity::iterator it) noexcept;

    void detach_all() noexcept;

    // Drops the entries of objects that no longer live, once the map has doubled since the last time: the
    // work stays proportional to what is tracked.
    void sweep() noexcept;

    void end_transaction(const char* sql);

    void begin();

    // A failed statement ends the transaction: what it wrote is rolled back and the objects become detached.
    void abort_after_error() noexcept;

    // Rethrows the failure of a statement as this layer's error: DatabaseUnavailable for one cut off by the
    // watchdog or on a connection found lost, a driver error translated, anything else as it is.
    [[noreturn]] void fail_statement(bool cut_off, bool lost) const;

    // Runs `fn` on a connection: in the transaction (started first when `write`), else on a connection leased
    // for this statement alone. Each run is watched: past the time limit its connection is cut off.
    template <class Fn>
    auto with_sql(bool write, Fn&& fn) -> decltype(fn(std::declval<Connection&>())) {
        if (write) begin();
        if (in_tx) {
            auto watch = lease->watch();
            try {
                return fn(lease->connection());
            } catch (...) {
                const bool cut_off = watch.end();
                const bool lost = lease->lost();
                abort_after_error();
                fail_statement(cut_off, lost);
            }
        }
        for (int attempt = 0;; ++attempt) {
            Lease once(pool);
            auto watch = once.watch();
            try {
                return fn(once.connection());
            } catch (...) {
                const bool cut_off = watch.end();
                const bool lost = once.lost();
                if (lost) once.mark_broken();
                // Outside a transaction only reads run: one that failed on a connection found broken (the
                // server restarted) wrote nothing, and runs once more on another connection.
                if (lost && !cut_off && attempt == 0) continue;
                fail_statement(cut_off, lost);
            }
        }
    }

    std::shared_ptr<ModelBase> live(const std::string& key);

    // The identity key of an object held by this session, or nothing.
    std::optional<std::string> key_of(const ModelBase* obj);

    void track(const std::shared_ptr<ModelBase>& obj, bool strong);

    static void load(ModelBase& obj, const TableInfo& t, const Texts& row);

    std::string select_sql(const TableInfo& t, const QuerySpec& spec, Bound& params) const;

    // The values an insert writes for an object, one per column: a null one takes the column's insert
    // default; `present` tells which columns the statement names. Identities and columns left null without a
    // default are left out, so that the database assigns them.
    static std::vector<Json> insert_values(const ModelBase& obj, const TableInfo& t,
                                           std::vector<bool>& present);

    // Inserts objects and loads the rows read back (identities, defaults) into them. Consecutive objects of
    // one table that name the same columns share one multi-row statement, so a large batch costs a few
    // statements rather than one per row.
    void insert_many(const std::vector<ModelBase*>& objs, bool read_back = true);

    // COPY ... FROM STDIN of objs[first] (whose values are `first_values`) and the objects after it of the
    // same table that name the same columns, streamed in pieces. Returns the index after the last one.
    std::size_t copy_rows(const std::vector<ModelBase*>& objs, std::size_t first, const TableInfo& t,
                          const std::vector<bool>& mask, const std::vector<Json>& first_values);

    // INSERT ... VALUES (...), (...) RETURNING every column, for objs[first .. first + rows.size()).
    void insert_group(const std::vector<ModelBase*>& objs, std::size_t first, const TableInfo& t,
                      const std::vector<bool>& mask, const std::vector<std::vector<Json>>& rows,
                      bool read_back);

    std::int64_t update_row(const TableInfo& t, const Json& key, const std::vector<std::size_t>& columns,
                            const std::vector<Json>& values);

    void flush();
};
}  // namespace zendra::common::core::db
