/*
 * Stores model objects in SQLite or PostgreSQL. An Engine owns a connection pool picked by the
 * database URL; a Session borrows connections from it through leases, one for a whole transaction
 * or one per read outside it. The session keeps an identity map of the objects it holds, with
 * snapshots of their column values, and its flush turns pending inserts, touched fields and
 * deletes into SQL. Selects and counts flush first, so they see the session's own changes, and
 * work not committed is rolled back when the session closes. ScopedSessions gives each thread its
 * own session.
 */
#include "zendra/common/core/db.hpp"

#include <libpq-fe.h>
#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include <atomic>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <list>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "zendra/common/core/config.hpp"
#include "zendra/common/core/migrations.hpp"
#include "zendra/common/form_encoding.hpp"
#include "zendra/common/logging.hpp"

namespace zendra::common::core::db {

using model::Column;
using model::ColumnKind;

namespace {

constexpr int kSqliteConstraint = 19;  // SQLITE_CONSTRAINT; the low byte of extended result codes

// Statements run once: on PostgreSQL this sends the statement with its values in one round trip instead of
// three (prepare a named statement, execute it, deallocate it).
constexpr auto kStatementKind = soci::details::st_one_time_query;

// Multi-row inserts: bound values per statement stay well below the limits of both databases (32,766 on
// SQLite, 65,535 on PostgreSQL).
constexpr std::size_t kMaxInsertParams = 30000;
// The smaller of the two limits wins: with 10 named columns the value limit would allow 3,000 rows
// and this one cuts it to 1,000; with 100 columns the value limit gives 300.
constexpr std::size_t kMaxInsertRows = 1000;
// Bytes handed to PostgreSQL at a time while copying rows in.
constexpr std::size_t kCopyPiece = 1 << 20;

// Quotes a table or column name for SQL. A double quote inside the name is doubled, so a"b becomes
// "a""b" and cannot end the identifier early.
std::string quote_ident(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string percent_decode(std::string_view s) {
    auto decoded = zendra::percent_decode(s);
    if (!decoded) throw ValueError("bad percent escape in URL");
    return *decoded;
}

// A libpq connection-string value: always quoted, \ and ' escaped.
std::string conninfo_value(std::string_view v) {
    // Quoting every value lets spaces and empty values through as they are: it's becomes 'it\'s'.
    std::string out = "'";
    for (char c : v) {
        if (c == '\\' || c == '\'') out += '\\';
        out += c;
    }
    out += '\'';
    return out;
}

bool is_postgres_scheme(std::string_view scheme) {
    const std::string s = lower(scheme);
    // rfind with position 0 is a prefix test, so forms such as postgresql+driver are accepted
    // whatever follows the plus sign.
    return s == "postgresql" || s == "postgres" || s.rfind("postgresql+", 0) == 0 ||
           s.rfind("postgres+", 0) == 0;
}

std::string first_keyword(std::string_view sql) {
    std::size_t i = 0;
    while (i < sql.size()) {
        if (std::isspace(static_cast<unsigned char>(sql[i])) || sql[i] == '(') {
            ++i;
        } else if (sql.substr(i, 2) == "--") {
            while (i < sql.size() && sql[i] != '\n')
                ++i;
        } else if (sql.substr(i, 2) == "/*") {
            auto end = sql.find("*/", i + 2);
            // A block comment that is not closed swallows the rest of the text, which leaves no
            // keyword.
            i = end == std::string_view::npos ? sql.size() : end + 2;
        } else {
            break;
        }
    }
    std::size_t j = i;
    while (j < sql.size() && std::isalpha(static_cast<unsigned char>(sql[j])))
        ++j;
    return lower(sql.substr(i, j - i));
}

// Reads leave no lock behind and run outside a transaction when none is open.
bool is_read(std::string_view sql) {
    // "with" is missing on purpose from this list: a WITH clause can lead into an INSERT, UPDATE
    // or DELETE, so such statements are run inside a transaction.
    const std::string k = first_keyword(sql);
    return k == "select" || k == "values" || k == "pragma" || k == "explain" || k == "show";
}

// Looks for a whole word in any letter case; `word` itself must be given in lower case. Letters,
// digits and underscores next to a match disqualify it, so "returning" is not found in
// "returning_id".
bool has_word(std::string_view sql, std::string_view word) {
    const std::string s = lower(sql);
    std::size_t pos = 0;
    while ((pos = s.find(word, pos)) != std::string::npos) {
        const bool left =
            pos == 0 || !(std::isalnum(static_cast<unsigned char>(s[pos - 1])) || s[pos - 1] == '_');
        const std::size_t e = pos + word.size();
        const bool right = e >= s.size() || !(std::isalnum(static_cast<unsigned char>(s[e])) || s[e] == '_');
        if (left && right) return true;
        pos = e;
    }
    return false;
}

// Decides in execute whether rows are fetched or a count of affected rows is taken. A write counts
// as giving rows when it has a RETURNING clause.
bool returns_rows(std::string_view sql) {
    const std::string k = first_keyword(sql);
    return is_read(sql) || k == "with" || has_word(sql, "returning");
}

// The error text without the parameter values that the driver appends (they may be secrets).
std::string error_text(const soci::soci_error& e) {
    std::string text = e.what();
    const auto with = text.rfind("\" with :");
    // Cuts just behind the quote that closes the statement text, so the SQL stays in the message
    // and the values after it go. The last match is taken because the statement itself could
    // contain the same characters.
    if (with != std::string::npos) text.erase(with + 1);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// Class 23: integrity constraints; 428C9: a value given for an identity generated always; 22001: too long.
bool is_integrity_state(const std::string& state) {
    return state.rfind("23", 0) == 0 || state == "428C9" || state == "22001";
}

// Turns a driver error into this module's exceptions. The driver's own category is tried first,
// then the result code of SQLite or the SQLSTATE of PostgreSQL, because callers tell a broken
// constraint from other failures by the exception type.
[[noreturn]] void translate(const soci::soci_error& e) {
    bool integrity = e.get_error_category() == soci::soci_error::constraint_violation;
    if (const auto* s = dynamic_cast<const soci::sqlite3_soci_error*>(&e)) {
        // Extended codes carry the basic one in their low byte: a unique violation is 2067, and
        // 2067 & 0xff is 19.
        integrity = integrity || (s->result() & 0xff) == kSqliteConstraint;
    }
    if (const auto* p = dynamic_cast<const soci::postgresql_soci_error*>(&e)) {
        integrity = integrity || is_integrity_state(p->sqlstate());
    }
    if (integrity) throw IntegrityError(error_text(e));
    throw DatabaseError(error_text(e));
}

// A value as COPY ... FROM STDIN reads it in text form: \N for null, backslash escapes for the characters
// that separate fields and rows.
void append_copy_value(std::string& out, const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            out += "\\N";
            return;
        case Json::value_t::boolean:
            out += v.get<bool>() ? 't' : 'f';
            return;
        case Json::value_t::string:
            // Backslashes are doubled so that a string holding the two characters \N arrives as
            // that text and not as null. A raw tab or newline would end the field or the row.
            for (char c : v.get_ref<const std::string&>()) {
                switch (c) {
                    case '\\':
                        out += "\\\\";
                        break;
                    case '\n':
                        out += "\\n";
                        break;
                    case '\r':
                        out += "\\r";
                        break;
                    case '\t':
                        out += "\\t";
                        break;
                    default:
                        out += c;
                }
            }
            return;
        case Json::value_t::object:
        case Json::value_t::array:
            // Goes through the string case, since the JSON text can hold backslashes that need the
            // same escaping.
            append_copy_value(out, Json(v.dump()));
            return;
        default:
            out += v.dump();
            return;
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Values between the dump form of fields and the database.

// The value to bind for a field value stored in `column` (null column: a text-query parameter).
Json to_db(const Json& v, const Column* column) {
    // Comes before the look at the column kind, so a null in a JSON column is stored as SQL NULL
    // and not as the text null.
    if (v.is_null()) return v;
    if (column == nullptr) return (v.is_object() || v.is_array()) ? Json(v.dump()) : v;
    switch (column->kind) {
        case ColumnKind::json:
            // Strings are dumped too: the value abc is stored with its JSON quotes, which
            // read_json needs when from_db reads the column back.
            return v.dump();
        case ColumnKind::datetime:
            if (v.is_string()) {
                // Text that parses as a date-time is rewritten in the form used for SQL. Other
                // text is bound unchanged and left for the database to judge.
                if (auto dt = DateTime::parse(v.get_ref<const std::string&>())) return dt->sql_text();
            }
            return v;
        default:
            return (v.is_object() || v.is_array()) ? Json(v.dump()) : v;
    }
}

// The dump-form value of a column text read from the database.
Json from_db(const std::string& text, const model::ColumnInfo& info) {
    // Reverses to_db. Every column arrives as text from both databases, and its declared kind
    // decides how the text is read; text that does not fit a whole number, boolean, JSON or
    // date-time column throws DatabaseError with the column's name.
    switch (info.column.kind) {
        case ColumnKind::int32:
        case ColumnKind::int64: {
            std::int64_t v = 0;
            auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
            // The number has to span the whole text, so "12x" and an empty text are both refused.
            if (ec != std::errc() || end != text.data() + text.size()) {
                throw DatabaseError("column " + info.name + " holds a value that is not a whole number");
            }
            return v;
        }
        case ColumnKind::boolean:
            // PostgreSQL gives booleans as t and f; SQLite has them as the integers 1 and 0, which
            // run_sqlite turns into digits.
            if (text == "t" || text == "true" || text == "1") return true;
            if (text == "f" || text == "false" || text == "0") return false;
            throw DatabaseError("column " + info.name + " holds a value that is not a boolean");
        case ColumnKind::real:
            return std::strtod(text.c_str(), nullptr);
        case ColumnKind::json:
            try {
                return read_json(text);
            } catch (const JsonReadError& e) {
                throw DatabaseError("column " + info.name +
                                    " holds text that cannot be read as JSON: " + e.what());
            }
        case ColumnKind::datetime: {
            auto dt = DateTime::parse(text);
            if (!dt) throw DatabaseError("column " + info.name + " holds a value that is not a date-time");
            return dt->iso();
        }
        case ColumnKind::varchar:
        case ColumnKind::text:
            return text;
    }
    return text;
}

// Brings a key given as text to the column's own type: "42" for an integer key becomes 42. Without
// it the identity map would miss the held object, because key_string keeps "42" and 42 apart.
Json key_value(const Json& key, const model::ColumnInfo& info) {
    if (key.is_string() && (info.column.kind == ColumnKind::int32 || info.column.kind == ColumnKind::int64)) {
        return from_db(key.get<std::string>(), info);
    }
    return key;
}

struct Param {
    Json value;
    const Column* column = nullptr;
    std::string name;  // bound by name when not empty
};

// Holds bound values where the statement can reach them until it is done.
class Binder {
  public:
    explicit Binder(Backend backend) : backend_(backend) {}

    // Registers one value with the statement. The value is first moved into a container of this
    // object and then handed over by reference, so the Binder has to live until the statement has
    // run. Values without a name are bound in the order of the calls.
    void bind(soci::statement& st, const Param& p) {
        Json v = to_db(p.value, p.column);
        inds_.push_back(soci::i_ok);
        soci::indicator& ind = inds_.back();
        auto use_string = [&](std::string s) {
            strings_.push_back(std::move(s));
            if (p.name.empty()) {
                st.exchange(soci::use(strings_.back(), ind));
            } else {
                st.exchange(soci::use(strings_.back(), ind, p.name));
            }
        };
        auto use_int = [&](long long i) {
            ints_.push_back(i);
            if (p.name.empty()) {
                st.exchange(soci::use(ints_.back(), ind));
            } else {
                st.exchange(soci::use(ints_.back(), ind, p.name));
            }
        };
        switch (v.type()) {
            case Json::value_t::null:
            case Json::value_t::discarded:
                // The indicator marks the null; the empty string just gives the driver a variable
                // to refer to.
                ind = soci::i_null;
                use_string(std::string());
                break;
            case Json::value_t::boolean:
                // SQLite has no boolean type and stores 0 and 1, while PostgreSQL reads true and
                // false from text.
                if (backend_ == Backend::sqlite) {
                    use_int(v.get<bool>() ? 1 : 0);
                } else {
                    use_string(v.get<bool>() ? "true" : "false");
                }
                break;
            case Json::value_t::number_integer:
                use_int(v.get<long long>());
                break;
            case Json::value_t::number_unsigned:
                // Sent as text because the largest unsigned values do not fit in a long long.
                use_string(std::to_string(v.get<unsigned long long>()));
                break;
            case Json::value_t::number_float:
                doubles_.push_back(v.get<double>());
                if (p.name.empty()) {
                    st.exchange(soci::use(doubles_.back(), ind));
                } else {
                    st.exchange(soci::use(doubles_.back(), ind, p.name));
                }
                break;
            case Json::value_t::string:
                use_string(std::move(v.get_ref<std::string&>()));
                break;
            default:
                use_string(v.dump());
                break;
        }
    }

  private:
    Backend backend_;
    // Deques, since adding at the end leaves the elements already there at their addresses. The
    // driver holds references to them, which a growing vector would break.
    std::deque<std::string> strings_;
    std::deque<long long> ints_;
    std::deque<double> doubles_;
    std::deque<soci::indicator> inds_;
};

using Texts = std::vector<std::optional<std::string>>;

}  // namespace

namespace detail {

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
        // When take throws, the constructor has not finished and the destructor does not run; take
        // itself has then released what it prepared.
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
        // Points at the flag inside the cache's entry. List nodes stay in place when they are
        // moved within the list, and a busy entry is not evicted, so the pointer holds while the
        // lease lasts.
        bool* busy_ = nullptr;
    };

    sqlite_api::sqlite3* db() const noexcept { return db_; }

    // No lease may be open at this point, since its statement would be finalized under it.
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

    // Hands out a statement for the text in one of three ways: a kept one that is free, a new one
    // that enters the cache, or a new one for this use alone when the text is too long or its kept
    // statement is busy.
    void take(const std::string& sql, Lease& lease) {
        const bool cacheable = sql.size() <= kMaxText;
        if (cacheable) {
            if (auto it = index_.find(std::string_view(sql)); it != index_.end() && !it->second->busy) {
                // Splicing moves the list node without copying it, so the iterator in index_ and
                // the address of the busy flag stay valid.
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
        // The persistent flag tells SQLite that the statement will be kept for long, which affects
        // where it takes its memory from. One-use statements go without it.
        const int rc = sqlite_api::sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                                      keep ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, nullptr);
        if (rc != SQLITE_OK) {
            sqlite_api::sqlite3_finalize(stmt);
            fail(rc, sql);
        }
        // Text that is empty or holds just comments prepares without an error but gives no
        // statement, and the calls that follow need one.
        if (stmt == nullptr) fail(SQLITE_MISUSE, sql);  // no statement in the text
        lease.stmt_ = stmt;
        if (!keep) return;
        // With 64 entries held, one is looked for from the least recently used end. If all of them
        // are busy nothing is evicted, and the cache grows past its capacity for a while.
        if (order_.size() >= kCapacity) {
            // The oldest that is not in use goes.
            for (auto it = std::prev(order_.end());; --it) {
                if (!it->busy) {
                    // The index entry goes first: its key is a view of the text inside the list
                    // node that is erased below.
                    index_.erase(std::string_view(it->sql));
                    sqlite_api::sqlite3_finalize(it->stmt);
                    order_.erase(it);
                    break;
                }
                if (it == order_.begin()) break;
            }
        }
        // Entered as busy, since this lease is already using it.
        order_.push_front(Entry{sql, stmt, true});
        // The key has to view the text stored in the list node; a view of the argument would
        // dangle once the caller's string is gone.
        index_.emplace(std::string_view(order_.front().sql), order_.begin());
        lease.kept_ = true;
        lease.busy_ = &order_.front().busy;
    }

    void give_back(Lease& lease) noexcept {
        if (lease.stmt_ == nullptr) return;
        if (!lease.kept_) {
            sqlite_api::sqlite3_finalize(lease.stmt_);
            return;
        }
        // The reset ends the statement's run and with it the locks it held, even when the caller
        // stopped halfway through the rows. Its return code repeats an earlier step's error, which
        // has been reported by then.
        sqlite_api::sqlite3_reset(lease.stmt_);
        // The bound texts belong to the caller and are about to be destroyed, so no binding may be
        // left pointing at them. This comes before the entry is marked free.
        sqlite_api::sqlite3_clear_bindings(lease.stmt_);
        *lease.busy_ = false;
    }

    sqlite_api::sqlite3* db_;
    std::list<Entry> order_;  // most recently used first
    // Finds an entry by its SQL text. The keys are views of the `sql` strings in order_, so an
    // index entry must not outlive its list node.
    std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
};

// A pooled connection: the driver's session and, on SQLite, its prepared statements.
struct Connection {
    std::unique_ptr<soci::session> sql;
    std::unique_ptr<StatementCache> statements;  // SQLite only

    // The statements go before the connection closes: SQLite keeps a connection with live statements open.
    ~Connection() { statements.reset(); }
};

}  // namespace detail

namespace {

using detail::Connection;
using detail::StatementCache;

[[noreturn]] void sqlite_failure(sqlite_api::sqlite3* db, int rc, const std::string& sql) {
    // The statement without its values (they may be secrets), as the driver names it.
    std::string text = std::string(sqlite_api::sqlite3_errmsg(db)) + " while executing \"" + sql + "\"";
    if ((rc & 0xff) == kSqliteConstraint) throw IntegrityError(text);
    throw DatabaseError(text);
}

}  // namespace

void detail::StatementCache::fail(int rc, const std::string& sql) const {
    sqlite_failure(db_, rc, sql);
}

namespace {

// run() on SQLite: the statement from the connection's cache, values bound as the driver binds them, every
// column read as text (numbers in their shortest exact form).
std::int64_t run_sqlite(Connection& c, const std::string& text, const std::vector<Param>& params,
                        std::size_t columns, const std::function<void(const Texts&)>& on_row) {
    sqlite_api::sqlite3* db = c.statements->db();
    std::vector<Json> values;  // bound without a copy: they outlive the lease, which clears the bindings
    values.reserve(params.size());
    StatementCache::Lease lease(*c.statements, text);
    sqlite_api::sqlite3_stmt* st = lease.get();
    for (std::size_t i = 0; i < params.size(); ++i) {
        const Param& p = params[i];
        int index = static_cast<int>(i + 1);
        // SQLite counts parameters from 1 and names them with their colon. A name the statement
        // does not have gives index 0, which the bind call refuses, so a misspelt name is
        // reported.
        if (!p.name.empty()) index = sqlite_api::sqlite3_bind_parameter_index(st, (":" + p.name).c_str());
        values.push_back(to_db(p.value, p.column));
        Json& v = values.back();
        int rc = SQLITE_OK;
        switch (v.type()) {
            case Json::value_t::null:
            case Json::value_t::discarded:
                rc = sqlite_api::sqlite3_bind_null(st, index);
                break;
            case Json::value_t::boolean:
                rc = sqlite_api::sqlite3_bind_int64(st, index, v.get<bool>() ? 1 : 0);
                break;
            case Json::value_t::number_integer:
                rc = sqlite_api::sqlite3_bind_int64(st, index, v.get<std::int64_t>());
                break;
            case Json::value_t::number_float:
                rc = sqlite_api::sqlite3_bind_double(st, index, v.get<double>());
                break;
            // Bound below, together with the values that the default case turns into text.
            case Json::value_t::string:
                break;
            default:  // unsigned beyond 63 bits, and lists or objects: as text
                v = v.is_number_unsigned() ? std::to_string(v.get<std::uint64_t>()) : v.dump();
                break;
        }
        if (v.is_string()) {
            const auto& s = v.get_ref<const std::string&>();
            // SQLITE_STATIC makes SQLite use the bytes where they lie instead of copying them, and
            // the explicit size keeps any zero byte within the text.
            rc = sqlite_api::sqlite3_bind_text64(st, index, s.data(), s.size(), SQLITE_STATIC, SQLITE_UTF8);
        }
        if (rc != SQLITE_OK) sqlite_failure(db, rc, text);
    }
    const bool positional =
        std::all_of(params.begin(), params.end(), [](const Param& p) { return p.name.empty(); });
    // SQLite treats a parameter without a value as null and would run the statement anyway. Three
    // placeholders with two values are therefore refused here, and so are placeholders with no
    // values at all.
    if (positional &&
        static_cast<std::size_t>(sqlite_api::sqlite3_bind_parameter_count(st)) != params.size()) {
        throw DatabaseError("the statement takes " +
                            std::to_string(sqlite_api::sqlite3_bind_parameter_count(st)) + " values, not " +
                            std::to_string(params.size()) + ": \"" + text + "\"");
    }
    // Checked once before the loop, because the cells are then read by position without further
    // tests.
    if (columns > 0 && static_cast<std::size_t>(sqlite_api::sqlite3_column_count(st)) < columns) {
        throw DatabaseError("the statement gives fewer than " + std::to_string(columns) + " columns: \"" +
                            text + "\"");
    }
    std::int64_t n = 0;
    Texts row(columns);
    int rc;
    while ((rc = sqlite_api::sqlite3_step(st)) == SQLITE_ROW) {
        // A write can give rows too; they are stepped over so that the statement runs to its end.
        if (columns == 0) continue;
        for (std::size_t i = 0; i < columns; ++i) {
            const int col = static_cast<int>(i);
            auto& cell = row[i];
            switch (sqlite_api::sqlite3_column_type(st, col)) {
                case SQLITE_NULL:
                    cell.reset();
                    break;
                case SQLITE_INTEGER: {
                    // The longest 64-bit number, -9223372036854775808, takes 20 characters.
                    char digits[24];
                    auto r = std::to_chars(digits, digits + sizeof digits,
                                           sqlite_api::sqlite3_column_int64(st, col));
                    cell.emplace(digits, r.ptr);
                    break;
                }
                case SQLITE_FLOAT: {
                    char digits[32];
                    // to_chars writes the shortest digits that read back as the same double, and
                    // does not depend on the locale.
                    auto r = std::to_chars(digits, digits + sizeof digits,
                                           sqlite_api::sqlite3_column_double(st, col));
                    cell.emplace(digits, r.ptr);
                    break;
                }
                default: {
                    // The pointer is asked for before the size, the order SQLite recommends, since
                    // fetching the value can convert it and change its length.
                    const auto* data = sqlite_api::sqlite3_column_blob(st, col);
                    const auto size = static_cast<std::size_t>(sqlite_api::sqlite3_column_bytes(st, col));
                    if (data == nullptr) {
                        // A value of length zero comes back as a null pointer. It becomes an empty
                        // string here, while a SQL NULL was handled above as a missing value.
                        cell.emplace();
                    } else {
                        cell.emplace(static_cast<const char*>(data), size);
                    }
                }
            }
        }
        on_row(row);
        ++n;
    }
    if (rc != SQLITE_DONE) sqlite_failure(db, rc, text);
    // Without result columns the answer is the number of rows the write changed; otherwise it is
    // the number of rows passed to on_row.
    return columns == 0 ? sqlite_api::sqlite3_changes64(db) : n;
}

// Runs a statement with `columns` text results per row; returns the rows affected (writes) or fetched.
std::int64_t run(Connection& c, Backend backend, const std::string& text, const std::vector<Param>& params,
                 std::size_t columns, const std::function<void(const Texts&)>& on_row) {
    if (backend == Backend::sqlite) return run_sqlite(c, text, params, columns, on_row);
    soci::statement st(*c.sql);
    Binder binder(backend);
    for (const auto& p : params)
        binder.bind(st, p);
    // Sized once, before the loop below: the driver keeps references to these elements, and each
    // fetch overwrites them in place.
    std::vector<std::string> out(columns);
    std::vector<soci::indicator> ind(columns, soci::i_ok);
    for (std::size_t i = 0; i < columns; ++i)
        st.exchange(soci::into(out[i], ind[i]));
    // The order is fixed by the driver: values and result variables are registered first, then the
    // statement is allocated and prepared, and define_and_bind connects the two.
    st.alloc();
    st.prepare(text, kStatementKind);
    st.define_and_bind();
    if (columns == 0) {
        st.execute(true);
        return st.get_affected_rows();
    }
    st.execute();
    std::int64_t n = 0;
    Texts row(columns);
    while (st.fetch()) {
        for (std::size_t i = 0; i < columns; ++i) {
            // For a null column the driver reports through the indicator, and the string's content
            // does not count.
            row[i] = ind[i] == soci::i_null ? std::nullopt : std::optional<std::string>(out[i]);
        }
        on_row(row);
        ++n;
    }
    return n;
}

// Reads a column of a free-form query, where no model says what the column holds, so the type
// reported by the driver picks the conversion.
Json row_value(const soci::row& r, std::size_t i) {
    if (r.get_indicator(i) == soci::i_null) return nullptr;
    switch (r.get_properties(i).get_data_type()) {
        case soci::dt_string:
            return r.get<std::string>(i);
        case soci::dt_double:
            return r.get<double>(i);
        case soci::dt_integer:
            return r.get<int>(i);
        case soci::dt_long_long:
            return r.get<long long>(i);
        case soci::dt_unsigned_long_long:
            return r.get<unsigned long long>(i);
        case soci::dt_date: {
            const std::tm t = r.get<std::tm>(i);
            try {
                // A tm counts years from 1900 and months from 0: March 2024 is 124 and 2, which
                // becomes 2024 and 3.
                return DateTime(t.tm_year + 1900, static_cast<unsigned>(t.tm_mon + 1),
                                static_cast<unsigned>(t.tm_mday), t.tm_hour, t.tm_min, t.tm_sec)
                    .iso();
            } catch (const ValueError&) {
                // Dates that DateTime refuses are given as null instead of failing the whole
                // query.
                return nullptr;
            }
        }
        default:
            throw DatabaseError("column " + r.get_properties(i).get_name() +
                                " has a type that text queries do not read");
    }
}

const std::string& column_list(const TableInfo& table) {
    return table.column_list;
}

// Values bound to a statement built here, with the form of placeholder its database wants.
struct Bound : std::vector<Param> {
    explicit Bound(Backend b) : backend(b) {}
    Backend backend;
};

// Adds a value to the parameters and returns the text that stands for it in the SQL. The text has
// to be placed in the statement in the order of the calls, because the values are bound by
// position.
std::string placeholder(Bound& params, Json value, const Column* column) {
    params.push_back({std::move(value), column, {}});
    // Anonymous on SQLite: its parser looks each named parameter up in a list, which makes statements with
    // thousands of values (long IN lists, multi-row inserts) quadratic. The PostgreSQL driver numbers named
    // ones itself.
    if (params.backend == Backend::sqlite) return "?";
    // The value was already added, so the size is its number counted from 1: the third value gets
    // :p3.
    return ":p" + std::to_string(params.size());
}

// Builds the WHERE clause and collects its values. Conditions are joined with AND, and an empty
// list gives an empty string, so the statement then covers the whole table. On SQLite, one
// equality test on account gives WHERE "account" = ?.
std::string render_where(const TableInfo& table, const std::vector<Condition>& conditions, Bound& params) {
    std::string out;
    for (const auto& c : conditions) {
        // A condition carries a column's position, which would point at some unrelated column if
        // it belonged to another table.
        if (c.table == nullptr || c.table->name != table.name || c.column >= table.columns.size()) {
            throw ValueError("a condition on another table than " + table.name);
        }
        const auto& info = table.columns[c.column];
        const std::string name = quote_ident(info.name);
        std::string part;
        // A null value is still compared with the operator, and SQL finds no such comparison true;
        // is_null and is_not_null are the tests for nulls.
        auto binary = [&](const char* op) {
            if (c.values.size() != 1) throw ValueError("comparison takes one value");
            part = name + " " + op + " " + placeholder(params, c.values[0], &info.column);
        };
        switch (c.op) {
            case Condition::Op::eq:
                binary("=");
                break;
            case Condition::Op::ne:
                binary("<>");
                break;
            case Condition::Op::lt:
                binary("<");
                break;
            case Condition::Op::le:
                binary("<=");
                break;
            case Condition::Op::gt:
                binary(">");
                break;
            case Condition::Op::ge:
                binary(">=");
                break;
            case Condition::Op::like:
                if (c.values.size() != 1) throw ValueError("LIKE takes one pattern");
                // The pattern is bound without its column, as it is search text and not a value of
                // the column's kind. The ESCAPE clause gives backslashes from
                // like_contains_pattern their meaning; SQLite has no escape character by default.
                part = name + " LIKE " + placeholder(params, c.values[0], nullptr) + " ESCAPE '\\'";
                break;
            case Condition::Op::in:
            case Condition::Op::not_in: {
                const bool in = c.op == Condition::Op::in;
                if (c.values.empty()) {
                    // PostgreSQL does not accept an empty list in parentheses. Being in no values
                    // is false for every row and being outside them is true, so the constants keep
                    // that meaning.
                    part = in ? "1 = 0" : "1 = 1";
                    break;
                }
                part = name + (in ? " IN (" : " NOT IN (");
                for (std::size_t i = 0; i < c.values.size(); ++i) {
                    if (i > 0) part += ", ";
                    part += placeholder(params, c.values[i], &info.column);
                }
                part += ")";
                break;
            }
            case Condition::Op::is_null:
                part = name + " IS NULL";
                break;
            case Condition::Op::is_not_null:
                part = name + " IS NOT NULL";
                break;
        }
        out += out.empty() ? " WHERE " : " AND ";
        out += part;
    }
    return out;
}

std::string key_string(const TableInfo& table, const Json& key) {
    // The separator keeps table name and key apart, and dumping the key as JSON keeps types apart:
    // the number 5 and the string "5" make different keys.
    return table.name + '\x1f' + key.dump();
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// URLs

std::string postgres_conninfo(std::string_view url) {
    const auto sep = url.find("://");
    if (sep == std::string_view::npos || !is_postgres_scheme(url.substr(0, sep))) {
        throw ValueError("not a postgresql:// URL");
    }
    std::string_view rest = url.substr(sep + 3);
    std::string_view query;
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        query = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }
    std::string_view authority = rest;
    std::string_view path;
    if (auto slash = rest.find('/'); slash != std::string_view::npos) {
        authority = rest.substr(0, slash);
        path = rest.substr(slash + 1);
    }
    std::string_view userinfo;
    std::string_view hostport = authority;
    // The last @ separates the login from the host, so a password with an unescaped @ stays whole.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        userinfo = authority.substr(0, at);
        hostport = authority.substr(at + 1);
    }
    std::string_view host = hostport;
    std::string_view port;
    // An IPv6 address has colons of its own and stands in brackets: [::1]:5432 gives host ::1 and
    // port 5432. After the bracket nothing but a colon and the port may follow.
    if (!hostport.empty() && hostport.front() == '[') {
        const auto close = hostport.find(']');
        if (close == std::string_view::npos) throw ValueError("bad host in URL");
        host = hostport.substr(1, close - 1);
        if (close + 1 < hostport.size()) {
            if (hostport[close + 1] != ':') throw ValueError("bad host in URL");
            port = hostport.substr(close + 2);
        }
    } else if (auto colon = hostport.rfind(':'); colon != std::string_view::npos) {
        host = hostport.substr(0, colon);
        port = hostport.substr(colon + 1);
    }
    for (char c : port) {
        if (!std::isdigit(static_cast<unsigned char>(c))) throw ValueError("bad port in URL");
    }

    std::vector<std::pair<std::string, std::string>> pairs;
    if (!host.empty()) pairs.emplace_back("host", percent_decode(host));
    if (!port.empty()) pairs.emplace_back("port", std::string(port));
    if (!path.empty()) pairs.emplace_back("dbname", percent_decode(path));
    if (!userinfo.empty()) {
        const auto colon = userinfo.find(':');
        // The first colon ends the user name, so further colons belong to the password. Without a
        // colon substr takes the whole text as the name.
        pairs.emplace_back("user", percent_decode(userinfo.substr(0, colon)));
        if (colon != std::string_view::npos)
            pairs.emplace_back("password", percent_decode(userinfo.substr(colon + 1)));
    }
    while (!query.empty()) {
        const auto amp = query.find('&');
        std::string_view item = query.substr(0, amp);
        // Moves on before the item is looked at, so the continue for an empty item, as in a&&b,
        // cannot loop forever.
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (item.empty()) continue;
        const auto eq = item.find('=');
        if (eq == std::string_view::npos) throw ValueError("bad query parameter in URL");
        const std::string key = percent_decode(item.substr(0, eq));
        // Names are written without quotes below, so a space or an equals sign in one could add
        // settings of its own. Values are quoted and may hold such characters.
        for (char c : key) {
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_'))
                throw ValueError("bad query parameter in URL");
        }
        pairs.emplace_back(key, percent_decode(item.substr(eq + 1)));
    }
    std::string out;
    for (const auto& [k, v] : pairs) {
        if (!out.empty()) out += ' ';
        out += k + "=" + conninfo_value(v);
    }
    return out;
}

std::string redact_url(std::string_view url) {
    std::string out(url);
    const auto sep = out.find("://");
    if (sep == std::string::npos) return out;
    const auto start = sep + 3;
    const auto end = out.find_first_of("/?", start);
    const std::string authority =
        out.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Uses the same split as postgres_conninfo, the last @ and then the first colon, so both agree
    // on which part is the password.
    if (const auto at = authority.rfind('@'); at != std::string::npos) {
        if (const auto colon = authority.substr(0, at).find(':'); colon != std::string::npos) {
            out.replace(start + colon + 1, at - colon - 1, "***");
        }
    }
    // A password may also come as a query parameter.
    const auto query = out.find('?');
    if (query != std::string::npos) {
        std::size_t pos = query + 1;
        while (pos < out.size()) {
            const auto amp = out.find('&', pos);
            const auto item_end = amp == std::string::npos ? out.size() : amp;
            if (lower(out.substr(pos, 9)) == "password=") {
                out.replace(pos + 9, item_end - pos - 9, "***");
                // The replacement changed the length, so item_end no longer fits. The next item
                // starts after the nine characters of password=, the three stars and the
                // ampersand.
                pos = pos + 9 + 3 + 1;
            } else {
                pos = item_end + 1;
            }
        }
    }
    return out;
}

std::size_t pool_size_setting() {
    return static_cast<std::size_t>(config::settings().DB_POOL_SIZE);
}

std::string like_prefix_pattern(std::string_view prefix) {
    // Drops just the leading wildcard: for a_b the contains pattern is %a\_b% and the prefix
    // pattern a\_b%.
    return like_contains_pattern(prefix).substr(1);
}

std::string like_contains_pattern(std::string_view part) {
    std::string out = "%";
    for (char c : part) {
        // The user's own wildcards are escaped so that they match themselves: 5% becomes %5\%%.
        // This relies on the ESCAPE clause that render_where adds to LIKE.
        if (c == '%' || c == '_' || c == '\\') out += '\\';
        out += c;
    }
    out += '%';
    return out;
}

Json Result::scalar() const {
    // A query without rows gives null, the same as a first value that is null.
    if (rows.empty() || rows.front().empty()) return nullptr;
    return rows.front().begin().value();
}

// ---------------------------------------------------------------------------------------------------------------
// Connection pool

namespace detail {

class Pool {
  public:
    Pool(Backend backend, std::string connect, std::string description, const EngineOptions& options)
        : backend_(backend),
          connect_(std::move(connect)),
          description_(std::move(description)),
          size_(options.pool_size == 0 ? 1 : options.pool_size),
          busy_timeout_(options.busy_timeout),
          wait_(options.pool_timeout) {}

    Backend backend() const noexcept { return backend_; }
    const std::string& description() const noexcept { return description_; }
    std::size_t size() const noexcept { return size_; }

    // Gives an idle connection or opens a new one while there is room. When all are in use it
    // waits for up to wait_ and then throws, so a caller that holds one connection and asks for
    // another can block itself in a pool of one.
    std::unique_ptr<Connection> acquire() {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, wait_, [&] { return !idle_.empty() || open_ < size_; })) {
            throw DatabaseError("no database connection became free in time (pool size " +
                                std::to_string(size_) + ")");
        }
        if (!idle_.empty()) {
            // Takes the connection returned last, the one whose cached statements were used most
            // recently.
            auto s = std::move(idle_.back());
            idle_.pop_back();
            return s;
        }
        // Reserves the place before the lock is let go. Connecting can take long and must not hold
        // up other threads, and without the count they could open more than size_ in the meantime.
        ++open_;
        lock.unlock();
        try {
            return open();
        } catch (...) {
            lock.lock();
            // The reserved place is given back and a waiting thread is woken to try it; otherwise
            // each failed attempt would shrink the pool for good.
            --open_;
            cv_.notify_one();
            throw;
        }
    }

    void release(std::unique_ptr<Connection> s, bool healthy) {
        std::lock_guard lock(mutex_);
        if (healthy && s) {
            idle_.push_back(std::move(s));
        } else {
            // The connection is not kept, and its place becomes free for a new one.
            --open_;
        }
        // Either branch lets one waiter go on: there is now an idle connection or room to open
        // one.
        cv_.notify_one();
    }

  private:
    std::unique_ptr<Connection> open() {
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
                // Borrows the raw handle from the session, which stays its owner; the Connection
                // therefore has to drop the cache before the session.
                c->statements = std::make_unique<StatementCache>(
                    static_cast<soci::sqlite3_session_backend*>(s->get_backend())->conn_);
            } else {
                s = std::make_unique<soci::session>(soci::postgresql, connect_);
                // Notices ("already exists, skipping") would otherwise go to standard error.
                *s << "SET client_min_messages TO warning";
            }
            c->sql = std::move(s);
            return c;
        } catch (const soci::soci_error& e) {
            // Uses the description and not connect_, which holds the password on PostgreSQL.
            throw DatabaseError("cannot open the database " + description_ + ": " + e.what());
        }
    }

    Backend backend_;
    std::string connect_;
    std::string description_;
    std::size_t size_;
    std::chrono::milliseconds busy_timeout_;
    std::chrono::milliseconds wait_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::unique_ptr<Connection>> idle_;
    // Counts idle connections, those on lease and those being opened. It is changed under mutex_
    // and does not go above size_.
    std::size_t open_ = 0;
};

}  // namespace detail

namespace {

// Holds one connection of the pool for as long as the object lives. Owning a share of the pool
// keeps it alive even after the Engine is gone, so the connection has somewhere to return to.
class Lease {
  public:
    explicit Lease(std::shared_ptr<detail::Pool> pool)
        : pool_(std::move(pool)), connection_(pool_->acquire()) {}
    ~Lease() {
        // A connection that dropped while on lease is not put back even when nobody marked it, so
        // the next user does not receive a dead one.
        const bool healthy = healthy_ && connection_->sql->is_connected();
        pool_->release(std::move(connection_), healthy);
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    soci::session& sql() { return *connection_->sql; }
    Connection& connection() { return *connection_; }
    void mark_broken() noexcept { healthy_ = false; }

  private:
    std::shared_ptr<detail::Pool> pool_;
    std::unique_ptr<Connection> connection_;
    bool healthy_ = true;
};

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Engine

Engine::Engine(EngineOptions options) {
    // Picks the database from the URL: an empty one or a sqlite: one means a file, whose folders
    // are created when needed, and a PostgreSQL one is turned into connection settings. Anything
    // else throws ValueError.
    const std::string& url = options.database_url;
    if (url.empty() || lower(url).rfind("sqlite:", 0) == 0) {
        std::filesystem::path file;
        if (url.empty()) {
            std::filesystem::create_directories(options.data_dir);
            file = std::filesystem::path(options.data_dir) / "zendra.db";
        } else {
            // sqlite:///relative/file.db or sqlite:////absolute/file.db
            if (lower(url).rfind("sqlite:///", 0) != 0 || url.size() <= 10) {
                throw ValueError("a SQLite URL reads sqlite:///path/to/file.db");
            }
            file = percent_decode(url.substr(10));
            if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
        }
        // Connections are opened later as well, so the path is fixed now and a change of the
        // working directory cannot lead them to another file.
        const std::string path = std::filesystem::absolute(file).string();
        // The path is put between double quotes in the driver's connection string, and a quote
        // inside it would end it early.
        if (path.find('"') != std::string::npos)
            throw ValueError("the database file name holds a double quote");
        pool_ =
            std::make_shared<detail::Pool>(Backend::sqlite, "db=\"" + path + "\"", "sqlite:" + path, options);
    } else {
        const auto sep = url.find("://");
        if (sep == std::string::npos || !is_postgres_scheme(std::string_view(url).substr(0, sep))) {
            throw ValueError("DATABASE_URL must be a postgresql:// URL (or empty for SQLite)");
        }
        pool_ = std::make_shared<detail::Pool>(Backend::postgresql, postgres_conninfo(url), redact_url(url),
                                               options);
    }
    // Open one connection now so that a wrong setting fails at start, not at the first request.
    Lease probe(pool_);
}

Backend Engine::backend() const noexcept {
    return pool_->backend();
}
const std::string& Engine::description() const noexcept {
    return pool_->description();
}
std::size_t Engine::pool_size() const noexcept {
    return pool_->size();
}

namespace {

std::mutex engine_mutex;
std::shared_ptr<Engine> current_engine;

}  // namespace

// Makes the process-wide engine on first use. The lock is held throughout, so other threads wait
// until the migrations are done and do not see a database with an old schema. The mutex is not
// recursive: migrations must use the engine they are given and not call this function.
Engine& engine() {
    std::lock_guard lock(engine_mutex);
    if (!current_engine) {
        const auto& s = config::settings();
        EngineOptions options;
        options.database_url = s.DATABASE_URL;
        options.data_dir = s.DATA_DIR;
        options.pool_size = pool_size_setting();
        auto e = std::make_shared<Engine>(std::move(options));
        logging::get("common.core.db")->info("database: {}", e->description());
        migrations::apply(*e, migrations::registered());
        // Published last: when connecting or a migration throws, nothing is stored and the next
        // call starts again.
        current_engine = std::move(e);
    }
    return *current_engine;
}

// Sessions made earlier share the pool and keep working, but a reference that engine() returned
// before must not be used any more. The next engine() call reads the settings again.
void reset_engine() {
    std::lock_guard lock(engine_mutex);
    current_engine.reset();
}

// ---------------------------------------------------------------------------------------------------------------
// Session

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

        // Called for each change of a field, so it does little: the flag makes repeated touches
        // free. The queue shares ownership of the watcher, which can therefore outlive its entry;
        // flush sees the null entry and skips it.
        void field_touched() noexcept override {
            if (queued || entry == nullptr) return;
            queued = true;
            state->touched.push_back(shared_from_this());
        }
    };

    struct Entry {
        const TableInfo* table = nullptr;
        const ModelBase* raw = nullptr;  // the object's address, to drop its entry in `keys`
        // Does not keep the object alive, so rows that were just read are freed as soon as the
        // caller drops them.
        std::weak_ptr<ModelBase> weak;
        std::shared_ptr<ModelBase> strong;  // kept until the transaction ends once written
        std::vector<Json> snapshot;         // the column values as the database holds them
        std::shared_ptr<Watcher> watcher;
    };
    using Identity = std::unordered_map<std::string, Entry>;
    // One entry per row, by the text from key_string. This is why reading the same row twice gives
    // the same object while it lives.
    Identity identity;
    // The way back from an object's address to its identity key. An address can be used again
    // after an object dies, so key_of checks a hit against the entry.
    std::unordered_map<const ModelBase*, std::string> keys;
    std::vector<std::shared_ptr<ModelBase>> pending;  // inserts, in the order added
    // The addresses in `pending`, to find out quickly whether an object waits for its insert. Both
    // are changed together.
    std::unordered_set<const ModelBase*> pending_set;
    std::vector<std::shared_ptr<ModelBase>> deleting;  // deletes
    std::vector<std::shared_ptr<Watcher>> touched;     // held objects whose fields changed since the flush
    std::size_t sweep_at = kFirstSweep;                // identity size that triggers dropping dead entries

    static constexpr std::size_t kFirstSweep = 1024;

    // Objects may outlive the session, and each has been given a plain pointer to a watcher that
    // dies with it, so the watching has to end first.
    ~State() { detach_all(); }

    Backend backend() const { return pool->backend(); }

    // Ends the watching of an entry's object (if it still lives).
    static void unwatch(Entry& e) noexcept {
        if (!e.watcher) return;
        e.watcher->entry = nullptr;
        if (auto obj = e.weak.lock()) obj->unwatch_fields(e.watcher.get());
    }

    // Drops one entry and returns the next position, so that sweep can erase while it walks the
    // map.
    Identity::iterator forget(Identity::iterator it) noexcept {
        unwatch(it->second);
        auto k = keys.find(it->second.raw);
        // The address may meanwhile belong to another tracked object, whose key must stay.
        if (k != keys.end() && k->second == it->first) keys.erase(k);
        return identity.erase(it);
    }

    // Makes the session forget every object and all unflushed work. The objects keep their values,
    // but changes to them are no longer written.
    void detach_all() noexcept {
        for (auto& [key, e] : identity)
            unwatch(e);
        identity.clear();
        keys.clear();
        pending.clear();
        pending_set.clear();
        deleting.clear();
        touched.clear();
    }

    // Drops the entries of objects that no longer live, once the map has doubled since the last time: the
    // work stays proportional to what is tracked.
    void sweep() noexcept {
        if (identity.size() < sweep_at) return;
        for (auto it = identity.begin(); it != identity.end();) {
            it = it->second.weak.expired() ? forget(it) : std::next(it);
        }
        // If 900 entries survive, the next sweep comes at 1,800; if 100 survive, at the floor of
        // 1,024.
        sweep_at = std::max(kFirstSweep, identity.size() * 2);
    }

    void end_transaction(const char* sql) {
        if (!in_tx) return;
        // Cleared before the statement runs, so that after a failure no second COMMIT or ROLLBACK
        // is sent on the same transaction.
        in_tx = false;
        try {
            lease->sql() << sql;
        } catch (const soci::soci_error& e) {
            // The state of the transaction is unknown after a failed end, so the connection is
            // closed and not reused; the database then rolls back what is open.
            lease->mark_broken();
            lease.reset();
            translate(e);
        }
        lease.reset();
    }

    void begin() {
        if (in_tx) return;
        // The lease is kept until the transaction ends, because all its statements have to go
        // through the same connection.
        lease = std::make_unique<Lease>(pool);
        try {
            // IMMEDIATE takes SQLite's write lock at the start, where the busy timeout can wait
            // for it. A plain BEGIN would take it at the first write, which can fail at once if
            // the transaction has already read.
            lease->sql() << (backend() == Backend::sqlite ? "BEGIN IMMEDIATE" : "BEGIN");
        } catch (const soci::soci_error& e) {
            lease->mark_broken();
            lease.reset();
            translate(e);
        }
        in_tx = true;
    }

    // A failed statement ends the transaction: what it wrote is rolled back and the objects become detached.
    void abort_after_error() noexcept {
        try {
            end_transaction("ROLLBACK");
        } catch (...) {
            if (lease) lease->mark_broken();
            lease.reset();
        }
        in_tx = false;
        detach_all();
    }

    // Runs `fn` on a connection: in the transaction (started first when `write`), else on a connection leased
    // for this statement alone.
    template <class Fn>
    auto with_sql(bool write, Fn&& fn) -> decltype(fn(std::declval<Connection&>())) {
        if (write) begin();
        // Inside a transaction reads take this path too, so they see its uncommitted rows.
        if (in_tx) {
            try {
                return fn(lease->connection());
            } catch (const soci::soci_error& e) {
                abort_after_error();
                translate(e);
            } catch (...) {
                // Covers errors that did not come from the driver, such as those run_sqlite and
                // copy_rows throw themselves or a failure in a row callback.
                abort_after_error();
                throw;
            }
        }
        Lease once(pool);
        try {
            return fn(once.connection());
        } catch (const soci::soci_error& e) {
            // A failed read outside a transaction left nothing to roll back, so the connection
            // goes back to the pool if it still stands.
            if (!once.sql().is_connected()) once.mark_broken();
            translate(e);
        }
    }

    std::shared_ptr<ModelBase> live(const std::string& key) {
        auto it = identity.find(key);
        if (it == identity.end()) return nullptr;
        auto obj = it->second.weak.lock();
        // Dead entries are removed when they are met, without waiting for a sweep.
        if (!obj) forget(it);
        return obj;
    }

    // The identity key of an object held by this session, or nothing.
    std::optional<std::string> key_of(const ModelBase* obj) {
        auto it = keys.find(obj);
        if (it == keys.end()) return std::nullopt;
        auto entry = identity.find(it->second);
        // An object can be new and yet have the address of a dead one that was tracked, so the
        // entry must still point at this very object.
        if (entry == identity.end() || entry->second.weak.lock().get() != obj) {
            keys.erase(it);
            return std::nullopt;
        }
        return it->second;
    }

    // Takes an object whose values match its row into the identity map: its current column values
    // become the snapshot that flush compares with. `strong` is true for inserted objects, which
    // must last until the transaction ends.
    void track(const std::shared_ptr<ModelBase>& obj, bool strong) {
        const TableInfo& t = obj->table_info();
        std::vector<Json> snap;
        snap.reserve(t.columns.size());
        for (std::size_t c = 0; c < t.columns.size(); ++c)
            snap.push_back(obj->column_value(c));
        const std::string key = key_string(t, snap[t.primary_key]);
        // Has to come before the entry is made: a new entry has no object yet, and a sweep would
        // take it for a dead one.
        sweep();
        Entry& e = identity[key];
        // The key was held by another object, usually one that has died. Its watching and its
        // reverse key end here, and the entry with its watcher passes to the new object.
        if (e.raw != nullptr && e.raw != obj.get()) {
            if (auto old = e.weak.lock()) old->unwatch_fields(e.watcher.get());
            auto k = keys.find(e.raw);
            if (k != keys.end() && k->second == key) keys.erase(k);
            e.strong.reset();
        }
        e.table = &t;
        e.raw = obj.get();
        e.weak = obj;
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

    static void load(ModelBase& obj, const TableInfo& t, const Texts& row) {
        for (std::size_t c = 0; c < t.columns.size(); ++c) {
            // Matches values to columns by position, so every SELECT and RETURNING has to name the
            // columns through column_list.
            obj.load_column(c, row[c] ? from_db(*row[c], t.columns[c]) : Json(nullptr));
        }
    }

    // Writes the clauses in the order the SQL grammar asks for, which is also the order in which
    // their values are bound: conditions, then limit, then offset.
    std::string select_sql(const TableInfo& t, const QuerySpec& spec, Bound& params) const {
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
            // SQLite accepts OFFSET just after a LIMIT, and -1 means no limit.
            sql += " LIMIT -1";
        }
        if (spec.offset) sql += " OFFSET " + placeholder(params, *spec.offset, nullptr);
        // SQLite has no FOR UPDATE. There select_impl asks for a write transaction, whose lock
        // already keeps other writers out.
        if (spec.for_update && backend() == Backend::postgresql) sql += " FOR UPDATE";
        return sql;
    }

    // The values an insert writes for an object, one per column: a null one takes the column's insert
    // default; `present` tells which columns the statement names. Identities and columns left null without a
    // default are left out, so that the database assigns them.
    static std::vector<Json> insert_values(const ModelBase& obj, const TableInfo& t,
                                           std::vector<bool>& present) {
        std::vector<Json> values(t.columns.size());
        present.assign(t.columns.size(), false);
        for (std::size_t c = 0; c < t.columns.size(); ++c) {
            const auto& info = t.columns[c];
            Json v = obj.column_value(c);
            if (v.is_null()) {
                if (info.column.identity || info.column.insert_default.is_null()) continue;
                v = info.column.insert_default;
            }
            values[c] = std::move(v);
            present[c] = true;
        }
        return values;
    }

    // Inserts objects and loads the rows read back (identities, defaults) into them. Consecutive objects of
    // one table that name the same columns share one multi-row statement, so a large batch costs a few
    // statements rather than one per row.
    void insert_many(const std::vector<ModelBase*>& objs, bool read_back = true) {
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
            // Without rows to read back PostgreSQL can take the objects through COPY, which has no
            // limit on bound values. It needs at least one named column.
            if (!read_back && named > 0 && backend() == Backend::postgresql) {
                i = copy_rows(objs, i, t, mask, rows.front());
                continue;
            }
            const std::size_t limit =
                grouped ? std::clamp<std::size_t>(kMaxInsertParams / named, 1, kMaxInsertRows) : 1;
            std::size_t j = i + 1;
            std::vector<bool> other;
            // Stops at the first object of another table or with other columns set, and the outer
            // loop starts a new group there. Objects are not reordered, so a row added before
            // those that refer to it is also inserted before them.
            while (j < objs.size() && j - i < limit && &objs[j]->table_info() == &t) {
                auto values = insert_values(*objs[j], t, other);
                if (other != mask) break;
                rows.push_back(std::move(values));
                ++j;
            }
            insert_group(objs, i, t, mask, rows, read_back);
            i = j;
        }
    }

    // COPY ... FROM STDIN of objs[first] (whose values are `first_values`) and the objects after it of the
    // same table that name the same columns, streamed in pieces. Returns the index after the last one.
    std::size_t copy_rows(const std::vector<ModelBase*>& objs, std::size_t first, const TableInfo& t,
                          const std::vector<bool>& mask, const std::vector<Json>& first_values) {
        std::string columns;
        for (std::size_t c = 0; c < t.columns.size(); ++c) {
            if (!mask[c]) continue;
            if (!columns.empty()) columns += ", ";
            columns += quote_ident(t.columns[c].name);
        }
        std::size_t end = first;
        const std::string sql = "COPY " + quote_ident(t.name) + " (" + columns + ") FROM STDIN";
        with_sql(true, [&](Connection& connection) {
            PGconn* conn =
                static_cast<soci::postgresql_session_backend*>(connection.sql->get_backend())->conn_;
            auto fail = [&](PGresult* res) {
                const char* state = res != nullptr ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
                const std::string text = PQerrorMessage(conn);
                // Worked out before PQclear, because `state` points into the result.
                const bool integrity = state != nullptr && is_integrity_state(state);
                if (res != nullptr) PQclear(res);
                // libpq accepts no new command until all results have been taken, and the rollback
                // that follows this error needs the connection.
                while (PGresult* rest = PQgetResult(conn))
                    PQclear(rest);
                if (integrity) throw IntegrityError(text);
                throw DatabaseError(text);
            };
            PGresult* started = PQexec(conn, sql.c_str());
            if (PQresultStatus(started) != PGRES_COPY_IN) fail(started);
            PQclear(started);
            std::string buffer;
            bool sent_ok = true;
            auto send = [&] {
                // After the first failed send later pieces are dropped, and the error is reported
                // once, after the loop.
                if (sent_ok && PQputCopyData(conn, buffer.data(), static_cast<int>(buffer.size())) != 1)
                    sent_ok = false;
                buffer.clear();
            };
            std::vector<bool> other;
            for (end = first; end < objs.size(); ++end) {
                std::vector<Json> values;
                // The caller already worked out the first object's values to find the mask, so
                // they are not computed again.
                if (end == first) {
                    values = first_values;
                } else {
                    if (&objs[end]->table_info() != &t) break;
                    values = insert_values(*objs[end], t, other);
                    if (other != mask) break;
                }
                bool first_field = true;
                for (std::size_t c = 0; c < t.columns.size(); ++c) {
                    if (!mask[c]) continue;
                    // Tabs separate the fields and a newline ends the row: the values 7 and null
                    // give 7, a tab, \N and a newline.
                    if (!first_field) buffer += '\t';
                    first_field = false;
                    append_copy_value(buffer, to_db(values[c], &t.columns[c].column));
                }
                buffer += '\n';
                if (buffer.size() >= kCopyPiece) send();
            }
            if (!buffer.empty()) send();
            if (!sent_ok) {
                // Ending with a message makes the server give up the COPY, and the result fetched
                // next carries the error.
                PQputCopyEnd(conn, "the rows could not be sent");
                fail(PQgetResult(conn));
            }
            if (PQputCopyEnd(conn, nullptr) != 1) fail(nullptr);
            PGresult* done = PQgetResult(conn);
            if (PQresultStatus(done) != PGRES_COMMAND_OK) fail(done);
            const std::string copied = PQcmdTuples(done);
            PQclear(done);
            while (PGresult* rest = PQgetResult(conn))
                PQclear(rest);
            // The driver gives the count as text, so the expected number is turned into text for
            // the comparison.
            if (copied != std::to_string(end - first)) {
                throw DatabaseError("the copy into " + t.name + " wrote " + copied + " rows of " +
                                    std::to_string(end - first));
            }
            return 0;
        });
        return end;
    }

    // INSERT ... VALUES (...), (...) RETURNING every column, for objs[first .. first + rows.size()).
    void insert_group(const std::vector<ModelBase*>& objs, std::size_t first, const TableInfo& t,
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
            // No column is named, for example when just an identity key is left to fill.
            // insert_many gives such objects one statement each, so there is exactly one row.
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
        // The database may return the rows in another order than they were listed, so each object
        // has to find its own row before values are loaded.
        std::vector<std::size_t> order(rows.size());  // object n gets back[order[n]]
        std::iota(order.begin(), order.end(), std::size_t{0});
        if (rows.size() > 1) {
            std::vector<Json> keys_back;
            keys_back.reserve(back.size());
            for (const auto& row : back) {
                if (!row[pk])
                    throw DatabaseError("the insert into " + t.name + " returned a row without key");
                keys_back.push_back(from_db(*row[pk], key_info));
            }
            // The keys were given, so each returned row is looked up by its key.
            if (mask[pk]) {
                std::unordered_map<std::string, std::size_t> by_key;
                for (std::size_t k = 0; k < back.size(); ++k)
                    by_key.emplace(key_string(t, keys_back[k]), k);
                for (std::size_t n = 0; n < rows.size(); ++n) {
                    auto it = by_key.find(key_string(t, rows[n][pk]));
                    if (it == by_key.end())
                        throw DatabaseError("the insert into " + t.name + " returned rows of other keys");
                    order[n] = it->second;
                }
            } else {
                // The keys are identities handed out in list order, so ascending keys follow the
                // objects. Returned keys 12, 10, 11 give the order 1, 2, 0: the first object takes
                // the row with key 10.
                std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
                    return keys_back[a].get<std::int64_t>() < keys_back[b].get<std::int64_t>();
                });
            }
        }
        for (std::size_t n = 0; n < rows.size(); ++n)
            load(*objs[first + n], t, back[order[n]]);
    }

    // Sets the named columns of one row and returns how many rows matched. The key is the one the
    // database still holds, so a changed primary key can be among the columns to set.
    std::int64_t update_row(const TableInfo& t, const Json& key, const std::vector<std::size_t>& columns,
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

    void flush() {
        // Inserts, in the order the objects were added.
        if (!pending.empty()) {
            // The lists are emptied before any SQL runs, so objects are not queued a second time
            // when a statement fails.
            auto batch = std::move(pending);
            pending.clear();
            pending_set.clear();
            std::vector<ModelBase*> objs;
            objs.reserve(batch.size());
            for (const auto& obj : batch)
                objs.push_back(obj.get());
            insert_many(objs);
            for (const auto& obj : batch)
                track(obj, true);
        }
        // Updates: of the objects touched since the last flush, the columns whose values differ from what the
        // database holds.
        auto work = std::move(touched);
        touched.clear();
        for (const auto& watcher : work) {
            // Cleared first, so that a later touch puts the object in the queue again.
            watcher->queued = false;
            Entry* held = watcher->entry;
            if (held == nullptr) continue;
            Entry& entry = *held;
            auto obj = entry.weak.lock();
            // An object that nobody holds any more is skipped, so changes made to it since the
            // last flush are not written. Objects written earlier in the transaction are kept by
            // `strong`.
            if (!obj) continue;
            std::vector<std::size_t> changed;
            std::vector<Json> values;
            for (std::size_t c = 0; c < entry.table->columns.size(); ++c) {
                Json v = obj->column_value(c);
                // Compares values and not touches: a field that was changed and set back causes no
                // UPDATE.
                if (v != entry.snapshot[c]) {
                    changed.push_back(c);
                    values.push_back(std::move(v));
                }
            }
            if (changed.empty()) continue;
            const Json& old_key = entry.snapshot[entry.table->primary_key];
            // No match means the row was deleted elsewhere. The error is raised outside with_sql,
            // so the transaction stays open until the caller rolls back or closes.
            if (update_row(*entry.table, old_key, changed, values) == 0) {
                throw DatabaseError("the row " + old_key.dump() + " of " + entry.table->name +
                                    " no longer exists");
            }
            // The snapshot now matches the row, so the next flush does not write these columns
            // again.
            for (std::size_t i = 0; i < changed.size(); ++i)
                entry.snapshot[changed[i]] = std::move(values[i]);
            entry.strong = obj;
        }
        // Deletes.
        auto doomed = std::move(deleting);
        deleting.clear();
        for (const auto& obj : doomed) {
            auto key = key_of(obj.get());
            // An object queued twice was forgotten after its first DELETE and is passed over here.
            if (!key) continue;
            auto it = identity.find(*key);
            const TableInfo& t = *it->second.table;
            const auto& pk = t.columns[t.primary_key];
            Bound params(backend());
            const std::string sql = "DELETE FROM " + quote_ident(t.name) + " WHERE " + quote_ident(pk.name) +
                                    " = " +
                                    placeholder(params, it->second.snapshot[t.primary_key], &pk.column);
            with_sql(true, [&](Connection& c) { return run(c, backend(), sql, params, 0, nullptr); });
            forget(it);
        }
    }
};

Session::Session(const Engine& engine) : Session(engine.pool()) {}

Session::Session(std::shared_ptr<detail::Pool> pool) : state_(std::make_unique<State>()) {
    if (!pool) throw ValueError("a session needs an engine");
    // The session shares the pool and can outlive the Engine it was made from.
    state_->pool = std::move(pool);
}

Session::~Session() {
    try {
        // Anything not committed is rolled back here.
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

void Session::add(const std::shared_ptr<ModelBase>& object) {
    if (!object) throw ValueError("add takes an object");
    (void)object->table_info();  // a transfer object cannot be stored
    auto& st = *state_;
    // The object already stands for a row, so there is nothing to insert. Adding it after
    // delete_object takes the waiting delete back.
    if (st.key_of(object.get())) {
        std::erase(st.deleting, object);
        return;
    }
    // Adding the same object twice leads to one insert.
    if (!st.pending_set.insert(object.get()).second) return;
    st.pending.push_back(object);
}

void Session::delete_object(const std::shared_ptr<ModelBase>& object) {
    auto& st = *state_;
    if (!object) throw ValueError("delete_object takes an object");
    // The object was added but not yet flushed, so the database knows nothing of it and dropping
    // the insert is enough.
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

// Reads the row again into the same object. Flushing first writes the object's own changes, which
// the load would otherwise overwrite.
void Session::refresh(ModelBase& object) {
    auto& st = *state_;
    st.flush();
    auto key = st.key_of(&object);
    if (!key) throw ValueError("refresh: the object is not held by this session");
    State::Entry& entry = st.identity.at(*key);
    const TableInfo& t = *entry.table;
    QuerySpec spec;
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
    // The snapshot follows the loaded values, so the next flush finds no difference even if
    // loading touched the fields.
    for (std::size_t c = 0; c < t.columns.size(); ++c)
        entry.snapshot[c] = object.column_value(c);
}

void Session::commit() {
    auto& st = *state_;
    st.flush();
    // A flush with nothing to write starts no transaction, so there may be none to commit.
    if (st.in_tx) {
        try {
            st.end_transaction("COMMIT");
        } catch (...) {
            // After a failed commit it is unclear which rows exist, so the objects are detached
            // and not compared with wrong snapshots.
            st.detach_all();
            throw;
        }
    }
    for (auto& [key, entry] : st.identity)
        entry.strong.reset();
}

void Session::rollback() {
    auto& st = *state_;
    try {
        st.end_transaction("ROLLBACK");
    } catch (...) {
        st.detach_all();
        throw;
    }
    // Unflushed inserts and deletes are dropped as well, even when no transaction was open.
    // Objects keep the values they have and are not reset to those in the database.
    st.detach_all();
}

void Session::close() {
    // The state stays usable, so a closed session can serve again.
    rollback();
}

void Session::begin() {
    state_->begin();
}

std::shared_ptr<ModelBase> Session::get_impl(const TableInfo& table, const Json& key,
                                             const std::function<std::shared_ptr<ModelBase>()>& make) {
    auto& st = *state_;
    const Json k = key_value(key, table.columns[table.primary_key]);
    // An object already held is returned without any SQL and without a flush, so it shows the
    // session's own values.
    if (auto obj = st.live(key_string(table, k))) return obj;
    QuerySpec spec;
    spec.conditions.push_back(Condition{&table, table.primary_key, Condition::Op::eq, {k}});
    auto rows = select_impl(table, spec, make);
    return rows.empty() ? nullptr : rows.front();
}

std::vector<std::shared_ptr<ModelBase>> Session::select_impl(
    const TableInfo& table, const QuerySpec& spec, const std::function<std::shared_ptr<ModelBase>()>& make,
    bool hold) {
    auto& st = *state_;
    st.flush();
    Bound params(st.backend());
    const std::string sql = st.select_sql(table, spec, params);
    // All rows are collected first, so the statement and its connection are free again before
    // objects are made.
    std::vector<Texts> rows;
    // A locking read counts as a write, because the row locks last just as long as the transaction
    // does.
    st.with_sql(spec.for_update, [&](Connection& c) {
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
                    // Takes the snapshot again from the object, so the values just loaded are not
                    // seen as changes by the next flush.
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
        // Tracked weakly: reading many rows does not keep them in memory. With `hold` false the
        // objects are not tracked at all, and changes to them are not flushed.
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
    // Counts what the select itself would return: 25 matching rows with offset 20 and limit 10
    // give 5, and with offset 30 the result is 0 and not negative.
    if (spec.offset) n = std::max<std::int64_t>(0, n - *spec.offset);
    if (spec.limit) n = std::min(n, *spec.limit);
    return n;
}

// Deletes by condition straight in the database; without conditions it empties the table. Held
// objects of the deleted rows stay in the identity map, and changing one makes a later flush throw
// because its row is gone.
std::int64_t Session::delete_impl(const TableInfo& table, const std::vector<Condition>& conditions) {
    auto& st = *state_;
    st.flush();
    Bound params(st.backend());
    const std::string sql =
        "DELETE FROM " + quote_ident(table.name) + render_where(table, conditions, params);
    return st.with_sql(true, [&](Connection& c) { return run(c, st.backend(), sql, params, 0, nullptr); });
}

// Writes the object at once and loads the row back into it, but does not track it: later changes
// to its fields are not flushed. Earlier work is flushed first to keep the order of writes.
void Session::insert(ModelBase& object) {
    state_->flush();
    state_->insert_many({&object});
}

void Session::insert_all(const std::vector<ModelBase*>& objects, ReadBack read_back) {
    state_->flush();
    // The whole list is checked before the first of its rows is written.
    for (const ModelBase* obj : objects) {
        if (obj == nullptr) throw ValueError("insert_all takes objects");
    }
    state_->insert_many(objects, read_back == ReadBack::rows);
}

// Writes the fields that were set on a free-standing object to the row with its key, and returns
// the number of rows changed. The session does not need to hold the object, and a held one for the
// same row is not updated.
std::int64_t Session::update(const ModelBase& object) {
    auto& st = *state_;
    st.flush();
    const TableInfo& t = object.table_info();
    const Json set = object.dump_set();
    std::vector<std::size_t> columns;
    std::vector<Json> values;
    for (std::size_t c = 0; c < t.columns.size(); ++c) {
        // The key picks the row and is not written. Columns whose fields were not set are left as
        // the database has them.
        if (c == t.primary_key || !set.contains(t.columns[c].name)) continue;
        columns.push_back(c);
        values.push_back(object.column_value(c));
    }
    const Json key = object.column_value(t.primary_key);
    if (key.is_null()) throw ValueError("update: the object has no key");
    if (columns.empty()) return 0;
    return st.update_row(t, key, columns, values);
}

Result Session::execute(std::string_view sql_text, const Json& params) {
    auto& st = *state_;
    st.flush();
    if (!params.is_array() && !params.is_object())
        throw TypeError("query parameters are an array or an object");
    std::vector<Param> bound;
    if (params.is_array()) {
        for (const auto& v : params)
            bound.push_back({v, nullptr, {}});
    } else {
        // The names are given without a colon; the statement writes them as :name.
        for (const auto& [name, v] : params.items())
            bound.push_back({v, nullptr, name});
    }
    const std::string sql(sql_text);
    Result result;
    const bool rows = returns_rows(sql);
    // Any statement not recognised as a plain read opens a transaction, so its effect needs a
    // commit.
    st.with_sql(!is_read(sql), [&](Connection& c) -> int {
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
            // Names are taken from the first row, so a result without rows has no column names
            // either.
            if (result.columns.empty()) {
                for (std::size_t i = 0; i < r.size(); ++i)
                    result.columns.push_back(r.get_properties(i).get_name());
            }
            Json obj = Json::object();
            for (std::size_t i = 0; i < r.size(); ++i)
                obj[result.columns[i]] = row_value(r, i);
            result.rows.push_back(std::move(obj));
        }
        result.affected = static_cast<std::int64_t>(result.rows.size());
        return 0;
    });
    return result;
}

// ---------------------------------------------------------------------------------------------------------------
// Thread-scoped registry

namespace {

// Numbers are not used again, so a session left in some thread by a destroyed registry cannot be
// taken for one of a newer registry.
std::atomic<std::uint64_t> next_registry{1};

// Each thread's sessions, by registry; destroyed (closed) when the thread ends.
std::unordered_map<std::uint64_t, std::unique_ptr<Session>>& thread_sessions() {
    thread_local std::unordered_map<std::uint64_t, std::unique_ptr<Session>> sessions;
    return sessions;
}

}  // namespace

ScopedSessions::ScopedSessions(const Engine& engine) : id_(next_registry++), pool_(engine.pool()) {}

// Closes the session of the thread that runs the destructor. Sessions of other threads stay in
// their own maps until those threads end.
ScopedSessions::~ScopedSessions() {
    try {
        remove();
    } catch (...) {
        // Closing only gives the connection back; a failure here has nothing left to undo.
    }
}

Session& ScopedSessions::operator()() {
    // The first call in a thread makes its session and later calls return the same one. The map
    // belongs to the thread, so no lock is needed.
    auto& slot = thread_sessions()[id_];
    if (!slot) slot = std::make_unique<Session>(pool_);
    return *slot;
}

bool ScopedSessions::has_session() const {
    const auto& sessions = thread_sessions();
    return sessions.find(id_) != sessions.end();
}

void ScopedSessions::remove() {
    auto& sessions = thread_sessions();
    auto it = sessions.find(id_);
    if (it == sessions.end()) return;
    // Taken out of the map before it is closed, so the thread gets a new session next time even if
    // closing throws.
    auto session = std::move(it->second);
    sessions.erase(it);
    session->close();
}

}  // namespace zendra::common::core::db
