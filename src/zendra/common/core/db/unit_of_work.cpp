/*
 * Keeps objects in memory in step with their rows inside one transaction. A flush writes the
 * pending inserts first, then the changed columns of touched objects, then the deletes; each
 * statement goes through `with_sql`, which opens the transaction when needed. `track` records an
 * object's values as a snapshot and attaches a watcher, whose notices decide which objects the
 * next flush compares. `identity` (key to entry) and `keys` (address to key) mirror each other and
 * must change together. A statement that fails in the transaction rolls it back and detaches all
 * objects before the error is rethrown.
 */
#include "zendra/common/core/db/unit_of_work.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <numeric>

#include "zendra/common/core/db/copy.hpp"
#include "zendra/common/core/db/statement.hpp"

namespace zendra::common::core::db {

using namespace detail;

namespace {

// Multi-row inserts: bound values per statement stay well below the limits of both databases (32,766 on
// SQLite, 65,535 on PostgreSQL).
constexpr std::size_t kMaxInsertParams = 30000;
constexpr std::size_t kMaxInsertRows = 1000;

}  // namespace

// The watcher may still sit in `touched`, which shares its ownership, so its entry pointer is
// nulled first: a later flush then skips it instead of following a pointer to an erased entry.
void Session::State::unwatch(Entry& e) noexcept {
    if (!e.watcher) return;
    e.watcher->entry = nullptr;
    if (auto obj = e.weak.lock()) obj->unwatch_fields(e.watcher.get());
}

// Removes an entry from both maps and returns the next iterator, so that `sweep` can erase while
// it walks. The address is dropped from `keys` only if it still leads to this key: once an object
// has died, a new one may live at the same address under another key.
Session::State::Identity::iterator Session::State::forget(Identity::iterator it) noexcept {
    unwatch(it->second);
    auto k = keys.find(it->second.raw);
    if (k != keys.end() && k->second == it->first) keys.erase(k);
    return identity.erase(it);
}

// Objects that callers still own live on, but without a watcher. Unwatching comes before the
// clearing because it needs the entries' watchers and weak pointers.
void Session::State::detach_all() noexcept {
    for (auto& [key, e] : identity)
        unwatch(e);
    identity.clear();
    keys.clear();
    pending.clear();
    pending_set.clear();
    deleting.clear();
    touched.clear();
}

void Session::State::sweep() noexcept {
    if (identity.size() < sweep_at) return;
    for (auto it = identity.begin(); it != identity.end();) {
        it = it->second.weak.expired() ? forget(it) : std::next(it);
    }
    // With 1500 entries left the next sweep waits for 3000; with 300 left it waits for 1024, the
    // floor that spares small maps.
    sweep_at = std::max(kFirstSweep, identity.size() * 2);
}

// Must be called from within a catch block: the bare `throw` below rethrows the exception being
// handled, and without one it would end the process. A time limit takes precedence over a lost
// connection in the message.
void Session::State::fail_statement(bool cut_off, bool lost) const {
    const auto seconds = std::chrono::duration<double>(pool->statement_timeout()).count();
    auto unavailable = [&](const std::string& why) {
        if (cut_off)
            throw DatabaseUnavailable(fmt::format("the database did not answer within {:g} s", seconds));
        throw DatabaseUnavailable("the connection to the database was lost: " + why);
    };
    try {
        throw;
    } catch (const DatabaseUnavailable&) {
        // Caught ahead of the other types so that it passes through unchanged, even when the
        // connection was lost or cut off.
        throw;
    } catch (const soci::soci_error& e) {
        if (cut_off || lost) unavailable(error_text(e));
        translate(e);
    } catch (const DatabaseError& e) {
        if (cut_off || lost) unavailable(e.what());
        throw;
    }
}

// Runs the closing statement and gives the connection back; without an open transaction it does
// nothing. The flag is cleared before the statement runs, so a failure cannot leave the session
// believing that a transaction is still open.
void Session::State::end_transaction(const char* sql) {
    if (!in_tx) return;
    in_tx = false;
    {
        // The watch lives in its own block so that it ends before the lease it watches is
        // released.
        auto watch = lease->watch();
        try {
            lease->sql() << sql;
        } catch (...) {
            // Both answers are taken while the lease still exists, since the lines after them
            // discard it.
            const bool cut_off = watch.end();
            const bool lost = lease->lost();
            lease->mark_broken();
            lease.reset();
            fail_statement(cut_off, lost);
        }
    }
    lease.reset();
}

// Does nothing inside an open transaction, so every write can call it. `in_tx` is set only once
// BEGIN has succeeded; on failure the lease is already gone.
void Session::State::begin() {
    if (in_tx) return;
    for (int attempt = 0;; ++attempt) {
        lease = std::make_unique<Lease>(pool);
        auto watch = lease->watch();
        try {
            // IMMEDIATE takes SQLite's write lock at once, so a conflict with another writer shows
            // up here and not at a later statement, after reads have been done.
            lease->sql() << (backend() == Backend::sqlite ? "BEGIN IMMEDIATE" : "BEGIN");
            break;
        } catch (...) {
            const bool cut_off = watch.end();
            const bool lost = lease->lost();
            lease->mark_broken();
            lease.reset();
            // Nothing was written on a connection found broken at BEGIN: the transaction begins on another.
            if (lost && !cut_off && attempt == 0) continue;
            fail_statement(cut_off, lost);
        }
    }
    in_tx = true;
}

// Swallows a failing ROLLBACK, which is likely on a broken connection, so that the caller can
// still report the first error. The snapshots would describe values that were rolled back, hence
// the detaching. References into `identity` are invalid afterwards.
void Session::State::abort_after_error() noexcept {
    try {
        end_transaction("ROLLBACK");
    } catch (...) {
        if (lease) lease->mark_broken();
        lease.reset();
    }
    in_tx = false;
    detach_all();
}

// Returns the held object for an identity key, or null when the key is unknown or its object has
// died; in the latter case the dead entry is removed on the way.
std::shared_ptr<ModelBase> Session::State::live(const std::string& key) {
    auto it = identity.find(key);
    if (it == identity.end()) return nullptr;
    auto obj = it->second.weak.lock();
    if (!obj) forget(it);
    return obj;
}

// An address alone proves nothing, since memory is reused after an object dies. The entry must
// still lock to this very object; otherwise the stale mapping is erased and the object counts as
// not held.
std::optional<std::string> Session::State::key_of(const ModelBase* obj) {
    auto it = keys.find(obj);
    if (it == keys.end()) return std::nullopt;
    auto entry = identity.find(it->second);
    if (entry == identity.end() || entry->second.weak.lock().get() != obj) {
        keys.erase(it);
        return std::nullopt;
    }
    return it->second;
}

// Takes the object's current values as what the database holds, so it must run after a load or an
// insert has filled them in, the key included.
void Session::State::track(const std::shared_ptr<ModelBase>& obj, bool strong) {
    const TableInfo& t = obj->table_info();
    std::vector<Json> snap;
    snap.reserve(t.columns.size());
    for (std::size_t c = 0; c < t.columns.size(); ++c)
        snap.push_back(obj->column_value(c));
    const std::string key = key_string(t, snap[t.primary_key]);
    // Sweeping comes before the lookup below: a newly created entry has an empty weak pointer,
    // looks expired, and would be erased while `e` refers to it.
    sweep();
    Entry& e = identity[key];
    // Another object held this key. It stops being watched and loses its address mapping and
    // strong reference, while the entry and its watcher are reused for the new object.
    if (e.raw != nullptr && e.raw != obj.get()) {
        if (auto old = e.weak.lock()) old->unwatch_fields(e.watcher.get());
        auto k = keys.find(e.raw);
        if (k != keys.end() && k->second == key) keys.erase(k);
        e.strong.reset();
    }
    e.table = &t;
    e.raw = obj.get();
    e.weak = obj;
    // Only ever adds a strong reference: tracking a written object again with `strong` false
    // leaves it held.
    if (strong) e.strong = obj;
    e.snapshot = std::move(snap);
    if (!e.watcher) {
        e.watcher = std::make_shared<Watcher>();
        e.watcher->state = this;
        e.watcher->entry = &e;  // elements of an unordered_map keep their address
    }
    obj->watch_fields(e.watcher.get());
    keys[obj.get()] = key;
}

void Session::State::load(ModelBase& obj, const TableInfo& t, const Texts& row) {
    for (std::size_t c = 0; c < t.columns.size(); ++c) {
        obj.load_column(c, row[c] ? from_db(*row[c], t.columns[c]) : Json(nullptr));
    }
}

// Values enter `params` as their placeholders enter the text, so the clauses are built in the
// order SQL expects them: conditions, limit, offset.
std::string Session::State::select_sql(const TableInfo& t, const QuerySpec& spec, Bound& params) const {
    std::string sql = "SELECT " + column_list(t) + " FROM " + quote_ident(t.name);
    sql += render_where(t, spec.conditions, params);
    for (std::size_t i = 0; i < spec.order.size(); ++i) {
        const Order& o = spec.order[i];
        if (o.table == nullptr || o.table->name != t.name || o.column >= t.columns.size()) {
            throw ValueError("an ordering on another table than " + t.name);
        }
        sql += i == 0 ? " ORDER BY " : ", ";
        sql += quote_ident(t.columns[o.column].name) + (o.descending ? " DESC" : " ASC");
    }
    if (spec.limit) {
        sql += " LIMIT " + placeholder(params, *spec.limit, nullptr);
    } else if (spec.offset && backend() == Backend::sqlite) {
        // SQLite accepts OFFSET only after a LIMIT, and a negative limit means no limit.
        sql += " LIMIT -1";
    }
    if (spec.offset) sql += " OFFSET " + placeholder(params, *spec.offset, nullptr);
    // SQLite has no FOR UPDATE clause, so the request adds nothing there.
    if (spec.for_update && backend() == Backend::postgresql) sql += " FOR UPDATE";
    return sql;
}

std::vector<Json> Session::State::insert_values(const ModelBase& obj, const TableInfo& t,
                                                std::vector<bool>& present) {
    std::vector<Json> values(t.columns.size());
    present.assign(t.columns.size(), false);
    for (std::size_t c = 0; c < t.columns.size(); ++c) {
        const auto& info = t.columns[c];
        Json v = obj.column_value(c);
        if (v.is_null()) {
            // A null identity is left out even if the column has an insert default.
            if (info.column.identity || info.column.insert_default.is_null()) continue;
            v = info.column.insert_default;
        }
        values[c] = std::move(v);
        present[c] = true;
    }
    return values;
}

// Splits the list into runs without reordering it: tables A, A, B, A give at least three
// statements, so a row can refer to one added earlier. Each round consumes at least one object.
void Session::State::insert_many(const std::vector<ModelBase*>& objs, bool read_back) {
    std::size_t i = 0;
    while (i < objs.size()) {
        const TableInfo& t = objs[i]->table_info();
        std::vector<bool> mask;
        std::vector<std::vector<Json>> rows;
        rows.push_back(insert_values(*objs[i], t, mask));
        const auto named = static_cast<std::size_t>(std::count(mask.begin(), mask.end(), true));
        // Rows read back are matched to their objects by key: a given one, or an identity, which both
        // databases assign in the order of the VALUES list. Without either, one row per statement.
        const bool grouped =
            named > 0 && (!read_back || mask[t.primary_key] || t.columns[t.primary_key].column.identity);
        // COPY returns no rows, so it serves only callers that want nothing read back; `flush`
        // reads back and uses INSERT.
        if (!read_back && named > 0 && backend() == Backend::postgresql) {
            i = copy_rows(objs, i, t, mask, rows.front());
            continue;
        }
        // With 12 named columns 30000 / 12 = 2500 is capped to 1000 rows; with 60 the values are
        // the limit, at 500 rows.
        const std::size_t limit =
            grouped ? std::clamp<std::size_t>(kMaxInsertParams / named, 1, kMaxInsertRows) : 1;
        std::size_t j = i + 1;
        std::vector<bool> other;
        while (j < objs.size() && j - i < limit && &objs[j]->table_info() == &t) {
            auto values = insert_values(*objs[j], t, other);
            // The object that breaks the run keeps its place: its values are dropped here and
            // computed again when it starts the next group.
            if (other != mask) break;
            rows.push_back(std::move(values));
            ++j;
        }
        insert_group(objs, i, t, mask, rows, read_back);
        i = j;
    }
}

std::size_t Session::State::copy_rows(const std::vector<ModelBase*>& objs, std::size_t first,
                                      const TableInfo& t, const std::vector<bool>& mask,
                                      const std::vector<Json>& first_values) {
    std::string columns;
    for (std::size_t c = 0; c < t.columns.size(); ++c) {
        if (!mask[c]) continue;
        if (!columns.empty()) columns += ", ";
        columns += quote_ident(t.columns[c].name);
    }
    std::size_t end = first;
    const std::string sql = "COPY " + quote_ident(t.name) + " (" + columns + ") FROM STDIN";
    with_sql(true, [&](Connection& connection) {
        std::vector<bool> other;
        end = first;
        // The callback appends one row per call and returns false at the first object that does
        // not fit, which ends the stream. `end` then points at that object, where `insert_many`
        // goes on.
        copy_in(connection, t.name, sql, [&](std::string& buffer) {
            std::vector<Json> values;
            if (end == first) {
                values = first_values;
            } else {
                if (end >= objs.size() || &objs[end]->table_info() != &t) return false;
                values = insert_values(*objs[end], t, other);
                if (other != mask) return false;
            }
            bool first_field = true;
            for (std::size_t c = 0; c < t.columns.size(); ++c) {
                if (!mask[c]) continue;
                // COPY's text format separates fields by tabs. Walking the same mask as the column
                // list keeps each value under its column.
                if (!first_field) buffer += '\t';
                first_field = false;
                append_copy_value(buffer, to_db(values[c], &t.columns[c].column));
            }
            ++end;
            return true;
        });
        return 0;
    });
    return end;
}

// `rows[r]` holds the values of `objs[first + r]`, all with the same `mask`. Both ways of running
// it check the row count, so a short write raises an error instead of passing unnoticed.
void Session::State::insert_group(const std::vector<ModelBase*>& objs, std::size_t first, const TableInfo& t,
                                  const std::vector<bool>& mask, const std::vector<std::vector<Json>>& rows,
                                  bool read_back) {
    Bound params(backend());
    params.reserve(rows.size() * t.columns.size());
    std::string names;
    for (std::size_t c = 0; c < t.columns.size(); ++c) {
        if (!mask[c]) continue;
        if (!names.empty()) names += ", ";
        names += quote_ident(t.columns[c].name);
    }
    std::string sql = "INSERT INTO " + quote_ident(t.name);
    if (names.empty()) {
        // DEFAULT VALUES inserts exactly one row; `insert_many` sends objects that name no column
        // one at a time.
        sql += " DEFAULT VALUES";
    } else {
        sql += " (" + names + ") VALUES ";
        for (std::size_t r = 0; r < rows.size(); ++r) {
            sql += r == 0 ? "(" : ", (";
            bool first_value = true;
            for (std::size_t c = 0; c < t.columns.size(); ++c) {
                if (!mask[c]) continue;
                if (!first_value) sql += ", ";
                first_value = false;
                sql += placeholder(params, rows[r][c], &t.columns[c].column);
            }
            sql += ")";
        }
    }
    if (!read_back) {
        const auto written =
            with_sql(true, [&](Connection& c) { return run(c, backend(), sql, params, 0, nullptr); });
        if (written != static_cast<std::int64_t>(rows.size())) {
            throw DatabaseError("the insert into " + t.name + " wrote " + std::to_string(written) +
                                " rows of " + std::to_string(rows.size()));
        }
        return;
    }
    sql += " RETURNING " + column_list(t);
    std::vector<Texts> back;
    back.reserve(rows.size());
    with_sql(true, [&](Connection& c) {
        return run(c, backend(), sql, params, t.columns.size(),
                   [&](const Texts& row) { back.push_back(row); });
    });
    if (back.size() != rows.size()) {
        throw DatabaseError("the insert into " + t.name + " returned " + std::to_string(back.size()) +
                            " rows for " + std::to_string(rows.size()));
    }
    const std::size_t pk = t.primary_key;
    const auto& key_info = t.columns[pk];
    std::vector<std::size_t> order(rows.size());  // object n gets back[order[n]]
    std::iota(order.begin(), order.end(), std::size_t{0});
    // The order of RETURNING rows is not relied on. A single row needs no matching, so it also
    // works for a key that is neither given nor an identity.
    if (rows.size() > 1) {
        std::vector<Json> keys_back;
        keys_back.reserve(back.size());
        for (const auto& row : back) {
            if (!row[pk]) throw DatabaseError("the insert into " + t.name + " returned a row without key");
            keys_back.push_back(from_db(*row[pk], key_info));
        }
        if (mask[pk]) {
            std::unordered_map<std::string, std::size_t> by_key;
            for (std::size_t k = 0; k < back.size(); ++k)
                by_key.emplace(key_string(t, keys_back[k]), k);
            // For given keys 7, 3 and returned rows 3, 7, `by_key` maps 3 to 0 and 7 to 1, so
            // `order` becomes 1, 0.
            for (std::size_t n = 0; n < rows.size(); ++n) {
                auto it = by_key.find(key_string(t, rows[n][pk]));
                if (it == by_key.end())
                    throw DatabaseError("the insert into " + t.name + " returned rows of other keys");
                order[n] = it->second;
            }
        } else {
            // Identities rise with the VALUES list, so sorting restores it: returned keys 12, 11
            // give `order` 1, 0, and the first object gets 11.
            std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
                return keys_back[a].get<std::int64_t>() < keys_back[b].get<std::int64_t>();
            });
        }
    }
    // Objects are changed only after all the checks above, so a mismatch leaves their fields as
    // they were.
    for (std::size_t n = 0; n < rows.size(); ++n)
        load(*objs[first + n], t, back[order[n]]);
}

// `values[i]` belongs to `columns[i]`, and `columns` must not be empty or the SET clause would be.
// `key` is the key the row has in the database, which differs from the object's when the key
// itself is being changed. Returns 0 when no row has that key.
std::int64_t Session::State::update_row(const TableInfo& t, const Json& key,
                                        const std::vector<std::size_t>& columns,
                                        const std::vector<Json>& values) {
    Bound params(backend());
    std::string sql = "UPDATE " + quote_ident(t.name) + " SET ";
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i > 0) sql += ", ";
        const auto& info = t.columns[columns[i]];
        sql += quote_ident(info.name) + " = " + placeholder(params, values[i], &info.column);
    }
    const auto& pk = t.columns[t.primary_key];
    sql += " WHERE " + quote_ident(pk.name) + " = " + placeholder(params, key, &pk.column);
    return with_sql(true, [&](Connection& c) { return run(c, backend(), sql, params, 0, nullptr); });
}

void Session::State::flush() {
    // Inserts, in the order the objects were added.
    if (!pending.empty()) {
        // `batch` owns the objects while `objs` holds bare pointers to them, so it must outlive
        // the insert.
        auto batch = std::move(pending);
        pending.clear();
        pending_set.clear();
        std::vector<ModelBase*> objs;
        objs.reserve(batch.size());
        for (const auto& obj : batch)
            objs.push_back(obj.get());
        insert_many(objs);
        // Tracking waits for the insert because identities and database defaults reach the objects
        // only when the rows are read back.
        for (const auto& obj : batch)
            track(obj, true);
    }
    // Updates: of the objects touched since the last flush, the columns whose values differ from what the
    // database holds.
    auto work = std::move(touched);
    touched.clear();
    for (const auto& watcher : work) {
        // Cleared before the comparison, so that a later change queues the object again; left set,
        // `field_touched` would ignore all further changes.
        watcher->queued = false;
        Entry* held = watcher->entry;
        // The session let go of this object after it was queued.
        if (held == nullptr) continue;
        Entry& entry = *held;
        auto obj = entry.weak.lock();
        if (!obj) continue;
        std::vector<std::size_t> changed;
        std::vector<Json> values;
        for (std::size_t c = 0; c < entry.table->columns.size(); ++c) {
            Json v = obj->column_value(c);
            if (v != entry.snapshot[c]) {
                changed.push_back(c);
                values.push_back(std::move(v));
            }
        }
        // A field that was touched but holds its old value again needs no statement.
        if (changed.empty()) continue;
        // The row is found by its snapshot key: after a change of key from 5 to 9 the row is still
        // stored under 5.
        const Json& old_key = entry.snapshot[entry.table->primary_key];
        if (update_row(*entry.table, old_key, changed, values) == 0) {
            throw DatabaseError("the row " + old_key.dump() + " of " + entry.table->name +
                                " no longer exists");
        }
        // The snapshot moves forward only after the row was written, so the next flush compares
        // with the new values.
        for (std::size_t i = 0; i < changed.size(); ++i)
            entry.snapshot[changed[i]] = std::move(values[i]);
        entry.strong = obj;
    }
    // Deletes.
    auto doomed = std::move(deleting);
    deleting.clear();
    for (const auto& obj : doomed) {
        auto key = key_of(obj.get());
        // Objects the session does not hold are skipped. A found key has just been checked against
        // `identity`, so the lookup below cannot miss.
        if (!key) continue;
        auto it = identity.find(*key);
        const TableInfo& t = *it->second.table;
        const auto& pk = t.columns[t.primary_key];
        Bound params(backend());
        const std::string sql = "DELETE FROM " + quote_ident(t.name) + " WHERE " + quote_ident(pk.name) +
                                " = " + placeholder(params, it->second.snapshot[t.primary_key], &pk.column);
        // The count is ignored, so a row that is already gone is no error, unlike in an update.
        // Updates ran first, so the snapshot key is the stored one.
        with_sql(true, [&](Connection& c) { return run(c, backend(), sql, params, 0, nullptr); });
        // Last, because the statement still needs the entry's snapshot and table.
        forget(it);
    }
}

}  // namespace zendra::common::core::db
