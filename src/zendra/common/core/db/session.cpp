/*
 * Queues objects for insertion and deletion, turns queries into SQL, and maps rows back to objects
 * through the identity map in State. Methods that run a query or a direct write flush first, so
 * their SQL sees what was queued before it. SQL text and its bound values are built together and
 * run inside with_sql, whose first argument is true for writes and locking reads. with_sql may
 * call its function a second time, so whatever that function collects has to come out right after
 * a rerun. commit keeps the identity map; rollback, close and a failed COMMIT go through
 * detach_all.
 */
#include <algorithm>

#include "zendra/common/core/db.hpp"
#include "zendra/common/core/db/statement.hpp"
#include "zendra/common/core/db/unit_of_work.hpp"

namespace zendra::common::core::db {

using namespace detail;

Session::Session(const Engine& engine) : Session(engine.pool()) {}

Session::Session(std::shared_ptr<detail::Pool> pool) : state_(std::make_unique<State>()) {
    if (!pool) throw ValueError("a session needs an engine");
    state_->pool = std::move(pool);
}

Session::~Session() {
    try {
        // Closing is a rollback, so a session that goes out of scope without a commit gives up its
        // uncommitted work.
        close();
    } catch (...) {
        // The connection is dropped by the lease; nothing more to do while unwinding.
    }
}

Backend Session::backend() const noexcept {
    return state_->backend();
}
bool Session::in_transaction() const noexcept {
    return state_->in_tx;
}

// An object the session already holds is not queued again: adding it only takes back a deletion
// still waiting for the flush. For a new one, pending_set answers "queued already?" by address,
// while pending owns the object and keeps the order of the calls. The two must change together, as
// they do here and in delete_object.
void Session::add(const std::shared_ptr<ModelBase>& object) {
    if (!object) throw ValueError("add takes an object");
    (void)object->table_info();  // a transfer object cannot be stored
    auto& st = *state_;
    if (st.key_of(object.get())) {
        std::erase(st.deleting, object);
        return;
    }
    if (!st.pending_set.insert(object.get()).second) return;
    st.pending.push_back(object);
}

void Session::delete_object(const std::shared_ptr<ModelBase>& object) {
    auto& st = *state_;
    if (!object) throw ValueError("delete_object takes an object");
    // An object still waiting for its insert just leaves the queue, and no DELETE is queued for
    // it. A held object goes to deleting, and one that is neither pending nor held is refused.
    if (st.pending_set.erase(object.get()) > 0) {
        std::erase(st.pending, object);
        return;
    }
    if (!st.key_of(object.get())) throw ValueError("the object is not held by this session");
    st.deleting.push_back(object);
}

void Session::flush() {
    state_->flush();
}

void Session::refresh(ModelBase& object) {
    auto& st = *state_;
    // Changes not yet written go out first; otherwise the load below would overwrite them with the
    // old row.
    st.flush();
    auto key = st.key_of(&object);
    if (!key) throw ValueError("refresh: the object is not held by this session");
    State::Entry& entry = st.identity.at(*key);
    const TableInfo& t = *entry.table;
    QuerySpec spec;
    // The row is looked up by the key in the snapshot, not by the key field of the object, which
    // the caller can change.
    spec.conditions.push_back(
        Condition{&t, t.primary_key, Condition::Op::eq, {entry.snapshot[t.primary_key]}});
    Bound params(st.backend());
    const std::string sql = st.select_sql(t, spec, params);
    bool found = false;
    st.with_sql(false, [&](Connection& c) {
        return run(c, st.backend(), sql, params, t.columns.size(), [&](const Texts& row) {
            State::load(object, t, row);
            found = true;
        });
    });
    if (!found) throw DatabaseError("refresh: the row of " + t.name + " no longer exists");
    // The snapshot is taken again from the loaded object, so that the two agree and the refreshed
    // values do not pass for changes. When the row is gone, the throw above leaves object and
    // snapshot as they were.
    for (std::size_t c = 0; c < t.columns.size(); ++c)
        entry.snapshot[c] = object.column_value(c);
}

void Session::commit() {
    auto& st = *state_;
    // This comes before the test of in_tx because flushing can itself open the transaction. If it
    // throws, no COMMIT is sent and the caller still has to roll back.
    st.flush();
    if (st.in_tx) {
        try {
            st.end_transaction("COMMIT");
        } catch (...) {
            st.detach_all();
            throw;
        }
    }
    // The entries stay in the map but give up their strong reference, so the session no longer
    // keeps the committed objects alive by itself.
    for (auto& [key, entry] : st.identity)
        entry.strong.reset();
}

// Detaches the held objects whether or not the ROLLBACK succeeds, since their state may reflect
// work that the database has undone.
void Session::rollback() {
    auto& st = *state_;
    try {
        st.end_transaction("ROLLBACK");
    } catch (...) {
        st.detach_all();
        throw;
    }
    st.detach_all();
}

void Session::close() {
    rollback();
}

void Session::begin() {
    state_->begin();
}

std::shared_ptr<ModelBase> Session::get_impl(const TableInfo& table, const Json& key,
                                             const std::function<std::shared_ptr<ModelBase>()>& make) {
    auto& st = *state_;
    // The key is brought into the column's form first, because key_string tells the number 7 from
    // the text "7". A held object is returned without any SQL or flush; only a miss goes on to
    // select_impl.
    const Json k = key_value(key, table.columns[table.primary_key]);
    if (auto obj = st.live(key_string(table, k))) return obj;
    QuerySpec spec;
    spec.conditions.push_back(Condition{&table, table.primary_key, Condition::Op::eq, {k}});
    auto rows = select_impl(table, spec, make);
    return rows.empty() ? nullptr : rows.front();
}

// Collects the raw rows first and makes objects only after with_sql has returned, so a rerun of
// the read cannot leave half-built or doubled objects. With `hold` false the identity map is
// neither asked nor filled: each row gives a new object that the session does not track.
std::vector<std::shared_ptr<ModelBase>> Session::select_impl(
    const TableInfo& table, const QuerySpec& spec, const std::function<std::shared_ptr<ModelBase>()>& make,
    bool hold) {
    auto& st = *state_;
    st.flush();
    Bound params(st.backend());
    const std::string sql = st.select_sql(table, spec, params);
    std::vector<Texts> rows;
    st.with_sql(spec.for_update, [&](Connection& c) {
        rows.clear();  // a read is run again on another connection when its own was found broken
        return run(c, st.backend(), sql, params, table.columns.size(),
                   [&](const Texts& row) { rows.push_back(row); });
    });
    std::vector<std::shared_ptr<ModelBase>> out;
    out.reserve(rows.size());
    const auto& pk = table.columns[table.primary_key];
    for (const auto& row : rows) {
        if (hold) {
            const Json key = row[table.primary_key] ? from_db(*row[table.primary_key], pk) : Json(nullptr);
            if (auto held = st.live(key_string(table, key))) {
                if (spec.for_update) {
                    // A locked row is the latest one: the held object (flushed above) takes its values.
                    State::load(*held, table, row);
                    State::Entry& entry = st.identity.at(key_string(table, key));
                    for (std::size_t c = 0; c < table.columns.size(); ++c)
                        entry.snapshot[c] = held->column_value(c);
                }
                // Otherwise what this session holds wins over the row, as with every identity map.
                out.push_back(held);
                continue;
            }
        }
        auto obj = make();
        State::load(*obj, table, row);
        if (hold) st.track(obj, false);
        out.push_back(std::move(obj));
    }
    return out;
}

std::int64_t Session::count_impl(const TableInfo& table, const QuerySpec& spec) {
    auto& st = *state_;
    st.flush();
    Bound params(st.backend());
    std::string sql =
        "SELECT count(*) FROM " + quote_ident(table.name) + render_where(table, spec.conditions, params);
    std::int64_t n = 0;
    st.with_sql(false, [&](Connection& c) {
        return run(c, st.backend(), sql, params, 1,
                   [&](const Texts& row) { n = row[0] ? std::stoll(*row[0]) : 0; });
    });
    // The SQL counts all matching rows; offset and limit are applied here, in that order. With 25
    // matches, offset 20 and limit 10 the result is 5, and with offset 30 it is 0 rather than
    // negative.
    if (spec.offset) n = std::max<std::int64_t>(0, n - *spec.offset);
    if (spec.limit) n = std::min(n, *spec.limit);
    return n;
}

// Deletes by condition straight in the table and returns the number of rows affected. An empty
// list of conditions renders no WHERE and so deletes all rows. The null callback is fine because
// run calls it only when columns are asked for.
std::int64_t Session::delete_impl(const TableInfo& table, const std::vector<Condition>& conditions) {
    auto& st = *state_;
    st.flush();
    Bound params(st.backend());
    const std::string sql =
        "DELETE FROM " + quote_ident(table.name) + render_where(table, conditions, params);
    return st.with_sql(true, [&](Connection& c) { return run(c, st.backend(), sql, params, 0, nullptr); });
}

void Session::insert(ModelBase& object) {
    state_->flush();
    state_->insert_many({&object});
}

void Session::insert_all(const std::vector<ModelBase*>& objects, ReadBack read_back) {
    state_->flush();
    // The whole list is checked before any of it is inserted, but after the flush: a null entry
    // stops the insert, not the work queued earlier.
    for (const ModelBase* obj : objects) {
        if (obj == nullptr) throw ValueError("insert_all takes objects");
    }
    state_->insert_many(objects, read_back == ReadBack::rows);
}

std::int64_t Session::update(const ModelBase& object) {
    auto& st = *state_;
    st.flush();
    const TableInfo& t = object.table_info();
    const Json set = object.dump_set();
    std::vector<std::size_t> columns;
    std::vector<Json> values;
    for (std::size_t c = 0; c < t.columns.size(); ++c) {
        // Only columns named in dump_set are written. The primary key is left out because it
        // selects the row. With nothing left to write the method returns 0 and runs no UPDATE,
        // though a null key is refused even then.
        if (c == t.primary_key || !set.contains(t.columns[c].name)) continue;
        columns.push_back(c);
        values.push_back(object.column_value(c));
    }
    const Json key = object.column_value(t.primary_key);
    if (key.is_null()) throw ValueError("update: the object has no key");
    if (columns.empty()) return 0;
    return st.update_row(t, key, columns, values);
}

namespace {

// The parameters of a text query: an array binds by position, an object by name.
std::vector<Param> query_params(const Json& params) {
    // [5, "x"] gives two nameless parameters bound in that order, {"id": 5} one named id. An empty
    // array means no parameters, while null or a bare value is refused.
    if (!params.is_array() && !params.is_object())
        throw TypeError("query parameters are an array or an object");
    std::vector<Param> bound;
    if (params.is_array()) {
        for (const auto& v : params)
            bound.push_back({v, nullptr, {}});
    } else {
        for (const auto& [name, v] : params.items())
            bound.push_back({v, nullptr, name});
    }
    return bound;
}

}  // namespace

std::vector<Texts> Session::text_rows(std::string_view sql_text, const Json& params, std::size_t columns) {
    auto& st = *state_;
    st.flush();
    const std::vector<Param> bound = query_params(params);
    const std::string sql(sql_text);
    std::vector<Texts> rows;
    // A query starting with WITH does not count as a read, so it is run like a write even if it
    // only selects.
    st.with_sql(!is_read(sql), [&](Connection& c) {
        rows.clear();  // a read run again on another connection starts afresh
        return run(c, st.backend(), sql, bound, columns, [&](const Texts& row) { rows.push_back(row); });
    });
    return rows;
}

Result Session::execute(std::string_view sql_text, const Json& params) {
    auto& st = *state_;
    st.flush();
    const std::vector<Param> bound = query_params(params);
    const std::string sql(sql_text);
    Result result;
    const bool rows = returns_rows(sql);
    st.with_sql(!is_read(sql), [&](Connection& c) -> int {
        // Starts afresh, in case with_sql runs this function again.
        result = Result{};
        soci::statement stmt(*c.sql);
        Binder binder(st.backend());
        for (const auto& p : bound)
            binder.bind(stmt, p);
        if (!rows) {
            stmt.alloc();
            stmt.prepare(sql, kStatementKind);
            stmt.define_and_bind();
            stmt.execute(true);
            result.affected = stmt.get_affected_rows();
            return 0;
        }
        soci::row r;
        stmt.exchange(soci::into(r));
        stmt.alloc();
        stmt.prepare(sql, kStatementKind);
        stmt.define_and_bind();
        stmt.execute();
        while (stmt.fetch()) {
            // Names are taken from the first fetched row, so a query without rows leaves columns
            // empty as well.
            if (result.columns.empty()) {
                for (std::size_t i = 0; i < r.size(); ++i)
                    result.columns.push_back(r.get_properties(i).get_name());
            }
            Json obj = Json::object();
            // Cells are keyed by column name: of two columns with the same name, the later one
            // stays, so such queries need aliases.
            for (std::size_t i = 0; i < r.size(); ++i)
                obj[result.columns[i]] = row_value(r, i);
            result.rows.push_back(std::move(obj));
        }
        // For a statement that returns rows, affected is the number returned: an INSERT ...
        // RETURNING of three rows gives 3.
        result.affected = static_cast<std::int64_t>(result.rows.size());
        return 0;
    });
    return result;
}
}  // namespace zendra::common::core::db
