#pragma once

// The database: an engine (a pool of connections to SQLite or PostgreSQL), sessions that track table-model
// objects (get, add, flush, refresh, commit, select, bulk delete, text queries) and a thread-scoped session
// registry. Every value reaches the database as a bound parameter; identifiers come from model declarations.
//
//     Session session(engine());
//     auto rows = session.select<Note>()
//                     .where(col(&Note::title).like_prefix("ab"))
//                     .where(col(&Note::id).in(std::vector<std::int64_t>{1, 2}))
//                     .order_by(desc(&Note::id))
//                     .all();
//     auto note = session.add(Note{});   // pending insert
//     session.flush();                    // inserted; note->id now holds the identity
//     session.commit();

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "zendra/common/core/model.hpp"
#include "zendra/common/errors.hpp"
#include "zendra/common/json.hpp"

namespace zendra::common::core::db {

using model::DateTime;
using model::ModelBase;
using model::TableInfo;
using zendra::Json;

enum class Backend { sqlite, postgresql };

// A failure reported by the database. IntegrityError: a constraint refused the change (not null, unique,
// length, an identity value supplied, ...).
class DatabaseError : public zendra::RuntimeError {
  public:
    using zendra::RuntimeError::RuntimeError;
};

class IntegrityError : public DatabaseError {
  public:
    using DatabaseError::DatabaseError;
};

// The database could not be reached or did not answer in time (connect, a statement, a free connection, a
// lock): nothing is wrong with the request, it may be tried again. Answered 503.
class DatabaseUnavailable : public DatabaseError {
  public:
    using DatabaseError::DatabaseError;
};

// ---------------------------------------------------------------------------------------------------------------
// Engine

struct EngineOptions {
    std::string database_url;  // empty: SQLite file data_dir/zendra.db; postgresql://...; sqlite:///path
    std::string data_dir = "./data";
    std::size_t pool_size = 10;
    std::chrono::milliseconds busy_timeout{30000};  // SQLite: how long a writer waits for the file lock
    std::chrono::milliseconds pool_timeout{30000};  // how long a session waits for a free connection
    // PostgreSQL: how long connecting and each statement may take; a statement past it is cut off by
    // closing its connection, also when the server itself has stopped answering.
    std::chrono::milliseconds statement_timeout{30000};
};

// The database time limit setting (DATABASE_TIMEOUT_SECONDS, default 30).
std::chrono::milliseconds timeout_setting();

// The libpq connection string for a postgresql:// (or postgres://, postgresql+driver://) URL, user and
// password percent-decoded, every value quoted. Throws ValueError for anything else.
std::string postgres_conninfo(std::string_view url);

// The URL with its password replaced by "***", fit for a log line.
std::string redact_url(std::string_view url);

// The pool size setting (DB_POOL_SIZE, default 10).
std::size_t pool_size_setting();

namespace detail {
class Pool;
}

class Engine {
  public:
    explicit Engine(EngineOptions options);

    Backend backend() const noexcept;
    // The database in words, without secrets: "sqlite:/path/zendra.db" or the redacted URL.
    const std::string& description() const noexcept;
    std::size_t pool_size() const noexcept;

    const std::shared_ptr<detail::Pool>& pool() const noexcept { return pool_; }

  private:
    std::shared_ptr<detail::Pool> pool_;
};

// The process-wide engine, built from the settings on first use (DATA_DIR is created for SQLite) and migrated
// with the registered migration steps. Register the steps before the first call.
Engine& engine();
// Drops the process-wide engine, so that the next engine() builds one from the settings as they are then
// (tests that serve from a fresh data folder). Sessions already open keep their connections.
void reset_engine();

// ---------------------------------------------------------------------------------------------------------------
// Query expressions on model columns: col(&Model::field) == value, .in({...}), .like_prefix("ab"), asc/desc.

struct Condition {
    enum class Op { eq, ne, lt, le, gt, ge, in, not_in, like, is_null, is_not_null };
    const TableInfo* table = nullptr;
    std::size_t column = 0;
    Op op = Op::eq;
    std::vector<Json> values;  // in the dump form of the field's type
};

struct Order {
    const TableInfo* table = nullptr;
    std::size_t column = 0;
    bool descending = false;
};

// The pattern for LIKE ... ESCAPE '\' that matches texts starting with `prefix` (%, _ and \ escaped).
std::string like_prefix_pattern(std::string_view prefix);
// The pattern that matches texts containing `part`.
std::string like_contains_pattern(std::string_view part);

template <class M, class T>
class ColumnRef {
  public:
    explicit ColumnRef(model::Field<T> M::*member) : index_(M::schema().column_of(member)) {}

    template <class U>
    Condition operator==(const U& v) const {
        Json j = value(v);
        return j.is_null() ? make(Condition::Op::is_null, {}) : make(Condition::Op::eq, {std::move(j)});
    }
    template <class U>
    Condition operator!=(const U& v) const {
        Json j = value(v);
        return j.is_null() ? make(Condition::Op::is_not_null, {}) : make(Condition::Op::ne, {std::move(j)});
    }
    template <class U>
    Condition operator<(const U& v) const {
        return make(Condition::Op::lt, {value(v)});
    }
    template <class U>
    Condition operator<=(const U& v) const {
        return make(Condition::Op::le, {value(v)});
    }
    template <class U>
    Condition operator>(const U& v) const {
        return make(Condition::Op::gt, {value(v)});
    }
    template <class U>
    Condition operator>=(const U& v) const {
        return make(Condition::Op::ge, {value(v)});
    }

    // Member of a list; an empty list matches no row.
    template <class Range>
    Condition in(const Range& values) const {
        return make(Condition::Op::in, list(values));
    }
    template <class U>
    Condition in(std::initializer_list<U> values) const {
        return make(Condition::Op::in, list(values));
    }
    template <class Range>
    Condition not_in(const Range& values) const {
        return make(Condition::Op::not_in, list(values));
    }

    Condition is_null() const { return make(Condition::Op::is_null, {}); }
    Condition is_not_null() const { return make(Condition::Op::is_not_null, {}); }
    // Texts that start with `prefix`, taken literally (% and _ in it match only themselves).
    Condition like_prefix(std::string_view prefix) const {
        return make(Condition::Op::like, {like_prefix_pattern(prefix)});
    }
    Condition contains(std::string_view part) const {
        return make(Condition::Op::like, {like_contains_pattern(part)});
    }
    // A LIKE pattern as given, with \ as its escape character.
    Condition like(std::string_view pattern) const {
        return make(Condition::Op::like, {std::string(pattern)});
    }

    Order asc() const { return {&M::table(), index_, false}; }
    Order desc() const { return {&M::table(), index_, true}; }

  private:
    std::size_t index_;

    template <class U>
    static Json value(const U& v) {
        if constexpr (std::is_same_v<U, model::Field<T>>) {
            return model::ValueTraits<T>::to_json(v.get(), false);
        } else {
            return model::ValueTraits<T>::to_json(T(v), false);
        }
    }
    template <class Range>
    static std::vector<Json> list(const Range& values) {
        std::vector<Json> out;
        for (const auto& v : values)
            out.push_back(value(v));
        return out;
    }
    Condition make(Condition::Op op, std::vector<Json> values) const {
        return Condition{&M::table(), index_, op, std::move(values)};
    }
};

template <class M, class T>
ColumnRef<M, T> col(model::Field<T> M::*member) {
    return ColumnRef<M, T>(member);
}
template <class M, class T>
Order asc(model::Field<T> M::*member) {
    return ColumnRef<M, T>(member).asc();
}
template <class M, class T>
Order desc(model::Field<T> M::*member) {
    return ColumnRef<M, T>(member).desc();
}

struct QuerySpec {
    std::vector<Condition> conditions;  // joined by AND
    std::vector<Order> order;
    std::optional<std::int64_t> limit;
    std::optional<std::int64_t> offset;
    bool for_update = false;  // lock the rows read (see Select::for_update)
};

// The answer of a text query: column names and rows (objects in column order); `affected` for writes.
struct Result {
    std::vector<std::string> columns;
    std::vector<Json> rows;
    std::int64_t affected = 0;

    // The first column of the first row, or null.
    Json scalar() const;
};

// ---------------------------------------------------------------------------------------------------------------
// Session: one unit of work on one thread.

class Session;

template <class M>
class Select {
  public:
    explicit Select(Session& session) : session_(&session) {}

    Select& where(Condition c) {
        spec_.conditions.push_back(std::move(c));
        return *this;
    }
    Select& order_by(Order o) {
        spec_.order.push_back(o);
        return *this;
    }
    Select& limit(std::int64_t n) {
        spec_.limit = n;
        return *this;
    }
    Select& offset(std::int64_t n) {
        spec_.offset = n;
        return *this;
    }
    // Rows read for answering only: the session does not hold them (no identity-map entry, no snapshot), so
    // a large read costs less and changing the rows writes nothing.
    Select& detached() {
        hold_ = false;
        return *this;
    }
    // Locks the rows read until the transaction ends, so that concurrent writers of them wait: SELECT ... FOR
    // UPDATE on PostgreSQL; on SQLite the transaction's write lock (Session::begin) already covers every row.
    // Objects this session already holds are read again from their rows. Starts the transaction when none is
    // open.
    Select& for_update() {
        spec_.for_update = true;
        return *this;
    }

    std::vector<std::shared_ptr<M>> all();
    // The first row, or a null pointer.
    std::shared_ptr<M> first();
    std::int64_t count();

    const QuerySpec& spec() const noexcept { return spec_; }

  private:
    Session* session_;
    QuerySpec spec_;
    bool hold_ = true;
};

class Session {
  public:
    explicit Session(const Engine& engine);
    explicit Session(std::shared_ptr<detail::Pool> pool);
    ~Session();  // rolls back what was not committed and gives the connection back
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    Backend backend() const noexcept;

    // By primary key: the object this session already holds, else the row read now; null when there is none.
    template <class M>
    std::shared_ptr<M> get(const Json& key) {
        return std::static_pointer_cast<M>(get_impl(M::table(), key, [] { return std::make_shared<M>(); }));
    }

    // Adds an object: a new one is inserted at the next flush; one read by this session is updated at the
    // next flush with the fields that changed.
    void add(const std::shared_ptr<ModelBase>& object);
    template <class M>
    requires std::derived_from<M, ModelBase> std::shared_ptr<M> add(M object) {
        auto p = std::make_shared<M>(std::move(object));
        add(std::static_pointer_cast<ModelBase>(p));
        return p;
    }
    // Deletes the row of an object this session holds at the next flush.
    void delete_object(const std::shared_ptr<ModelBase>& object);

    // Writes pending inserts (learning their identities and defaults), updates and deletes now.
    void flush();
    // Reads the object's row again; the object must be held by this session.
    void refresh(ModelBase& object);
    // Flushes and makes the changes durable.
    void commit();
    // Drops what was not committed; the objects held become detached.
    void rollback();
    // Rolls back, detaches everything and gives the connection back. The session can be used again.
    void close();
    // Starts a transaction now (otherwise the first write starts one).
    void begin();
    bool in_transaction() const noexcept;

    template <class M>
    Select<M> select() {
        return Select<M>(*this);
    }

    // DELETE ... WHERE conditions, in one statement. Objects this session holds are not touched.
    template <class M>
    std::int64_t delete_where(std::vector<Condition> conditions) {
        return delete_impl(M::table(), conditions);
    }

    // Inserts the object now without tracking it: columns with values (identity only when given), insert
    // defaults for null ones; the stored row is read back into the object.
    void insert(ModelBase& object);
    // Inserts many objects now without tracking them, many rows to a statement. With ReadBack::rows each row
    // read back goes into its object, as with insert(); ReadBack::none leaves the objects as they are (bulk
    // loads that need no identities). Bulk work keeps no snapshot per row this way.
    enum class ReadBack { rows, none };
    void insert_all(const std::vector<ModelBase*>& objects, ReadBack read_back = ReadBack::rows);
    template <class M>
    requires std::derived_from<M, ModelBase>
    void insert_all(std::vector<M>& objects, ReadBack read_back = ReadBack::rows) {
        std::vector<ModelBase*> pointers;
        pointers.reserve(objects.size());
        for (auto& o : objects)
            pointers.push_back(&o);
        insert_all(pointers, read_back);
    }
    // UPDATE ... SET the object's set columns (not the key) WHERE key = its key. Returns the rows changed.
    std::int64_t update(const ModelBase& object);

    // A text query with :name placeholders; `params` is an object (bound by name) or an array (by position).
    Result execute(std::string_view sql, const Json& params = Json::array());
    // A read of `columns` columns like execute(), each row as texts in column order (null: nothing), without
    // a JSON object per row: for reads of many rows. Values come in the database's text form (a boolean is
    // 1/0 on SQLite, t/f on PostgreSQL).
    std::vector<std::vector<std::optional<std::string>>> text_rows(std::string_view sql, const Json& params,
                                                                   std::size_t columns);

    // Used by Select.
    std::vector<std::shared_ptr<ModelBase>> select_impl(
        const TableInfo& table, const QuerySpec& spec,
        const std::function<std::shared_ptr<ModelBase>()>& make, bool hold = true);
    std::int64_t count_impl(const TableInfo& table, const QuerySpec& spec);

    struct State;

  private:
    std::unique_ptr<State> state_;

    std::shared_ptr<ModelBase> get_impl(const TableInfo& table, const Json& key,
                                        const std::function<std::shared_ptr<ModelBase>()>& make);
    std::int64_t delete_impl(const TableInfo& table, const std::vector<Condition>& conditions);
};

// Runs `work` in one transaction of `session`: begun now (on SQLite with the database's write lock, so that
// what `work` reads cannot change before it writes), committed when `work` returns, rolled back when it
// throws. Returns what `work` returns. The commit writes the changes of objects still alive then: flush
// inside `work` what changed in objects that do not outlive it.
template <class Work>
auto in_transaction(Session& session, Work&& work) -> decltype(work()) {
    session.begin();
    try {
        if constexpr (std::is_void_v<decltype(work())>) {
            work();
            session.commit();
        } else {
            auto result = work();
            session.commit();
            return result;
        }
    } catch (...) {
        try {
            session.rollback();
        } catch (...) {
            // The connection is dropped with the failure; the first error is the one to report.
        }
        throw;
    }
}

template <class M>
std::vector<std::shared_ptr<M>> Select<M>::all() {
    auto rows = session_->select_impl(
        M::table(), spec_, [] { return std::make_shared<M>(); }, hold_);
    std::vector<std::shared_ptr<M>> out;
    out.reserve(rows.size());
    for (auto& r : rows)
        out.push_back(std::static_pointer_cast<M>(r));
    return out;
}

template <class M>
std::shared_ptr<M> Select<M>::first() {
    QuerySpec spec = spec_;
    spec.limit = 1;
    auto rows = session_->select_impl(
        M::table(), spec, [] { return std::make_shared<M>(); }, hold_);
    return rows.empty() ? nullptr : std::static_pointer_cast<M>(rows.front());
}

template <class M>
std::int64_t Select<M>::count() {
    return session_->count_impl(M::table(), spec_);
}

// ---------------------------------------------------------------------------------------------------------------
// Thread-scoped session registry: calling it gives the calling thread's session, made on its first call.
// A thread's session is closed when the thread ends or when remove() is called on that thread.

class ScopedSessions {
  public:
    explicit ScopedSessions(const Engine& engine);
    ~ScopedSessions();
    ScopedSessions(const ScopedSessions&) = delete;
    ScopedSessions& operator=(const ScopedSessions&) = delete;

    Session& operator()();
    bool has_session() const;
    void remove();

  private:
    std::uint64_t id_;
    std::shared_ptr<detail::Pool> pool_;
};

}  // namespace zendra::common::core::db
