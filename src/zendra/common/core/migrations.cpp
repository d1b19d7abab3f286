/*
 * Brings a database schema up to date by running numbered steps, each in one transaction with the
 * row that records it in schema_migrations, and builds DDL text for SQLite and PostgreSQL. Steps
 * collect in a process-wide registry guarded by a mutex; apply() takes a list of them, such as the
 * copy registered() returns, and skips those already recorded. Because a step and its record
 * commit together, a failed run can be started again and goes on with the first step not yet
 * recorded.
 */
#include "zendra/common/core/migrations.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "zendra/common/logging.hpp"

namespace zendra::common::core::migrations {

using model::Column;
using model::ColumnInfo;
using model::ColumnKind;

namespace {

// Serialises concurrent starts on one PostgreSQL database; any constant of our own will do.
constexpr std::int64_t kMigrationLock = 0x7a656e647261;

std::mutex& registry_mutex() {
    static std::mutex m;
    return m;
}

std::map<std::int64_t, Migration>& registry() {
    // Created at the first call, so register_migration also works from static initialisers in
    // other source files, whatever order they run in.
    static std::map<std::int64_t, Migration> steps;
    return steps;
}

std::string ident(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

std::string literal(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

std::string default_literal(const Column& c, Backend backend) {
    const Json& v = c.insert_default;
    // SQLite gets 1 or 0, which satisfies the IN (0, 1) check that column_definition writes for a
    // boolean.
    if (v.is_boolean()) {
        if (backend == Backend::sqlite) return v.get<bool>() ? "1" : "0";
        return v.get<bool>() ? "TRUE" : "FALSE";
    }
    if (v.is_number()) return v.dump();
    if (v.is_string()) return literal(v.get<std::string>());
    return literal(v.dump());
}

std::int64_t as_int(const Json& v) {
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_string()) return std::stoll(v.get<std::string>());
    throw db::DatabaseError("schema_migrations holds a version that is not a number");
}

void lock(db::Session& s) {
    // Call this after begin(): the advisory lock lasts until the transaction commits or rolls
    // back. The lock function returns void, so the query counts its row to give an ordinary
    // number. On SQLite nothing is taken here.
    if (s.backend() == Backend::postgresql) {
        s.execute("SELECT count(*) FROM (SELECT pg_advisory_xact_lock(:k)) AS held",
                  Json::array({kMigrationLock}));
    }
}

}  // namespace

Migration sql_step(std::int64_t version, std::string name, std::vector<std::string> sqlite,
                   std::vector<std::string> postgresql) {
    // The step owns both lists and picks one only when it is given a backend; it hands out a copy,
    // so it can be asked again.
    return {version, std::move(name),
            [sqlite = std::move(sqlite), postgresql = std::move(postgresql)](Backend b) {
                return b == Backend::sqlite ? sqlite : postgresql;
            }};
}

void register_migration(Migration step) {
    if (!step.statements)
        throw ValueError("migration " + std::to_string(step.version) + " has no statements");
    std::lock_guard lock(registry_mutex());
    auto& steps = registry();
    auto it = steps.find(step.version);
    if (it != steps.end()) {
        // The same version and name again is ignored and the first step kept, without comparing
        // statements. Another name for the version throws, since schema_migrations can record only
        // one of them.
        if (it->second.name == step.name) return;
        throw ValueError("migration version " + std::to_string(step.version) + " is taken by \"" +
                         it->second.name + "\"");
    }
    steps.emplace(step.version, std::move(step));
}

std::vector<Migration> registered() {
    std::lock_guard lock(registry_mutex());
    std::vector<Migration> out;
    for (const auto& [version, step] : registry())
        out.push_back(step);
    return out;
}

std::vector<std::int64_t> apply(const db::Engine& engine, std::vector<Migration> steps) {
    // Sorting makes equal versions neighbours, so comparing each step with the one before finds
    // every duplicate before the database is touched.
    std::sort(steps.begin(), steps.end(),
              [](const Migration& a, const Migration& b) { return a.version < b.version; });
    for (std::size_t i = 1; i < steps.size(); ++i) {
        if (steps[i].version == steps[i - 1].version) {
            throw ValueError("migration version " + std::to_string(steps[i].version) + " appears twice");
        }
    }
    auto log = logging::get("common.core.db");
    const Backend backend = engine.backend();
    {
        db::Session s(engine);
        s.begin();
        // IF NOT EXISTS alone can still fail when two PostgreSQL sessions create the table at
        // once, so the lock comes first.
        lock(s);
        s.execute(
            std::string("CREATE TABLE IF NOT EXISTS schema_migrations (version BIGINT NOT NULL PRIMARY KEY, "
                        "name VARCHAR(255) NOT NULL, applied_at ") +
            (backend == Backend::sqlite ? "TEXT" : "TIMESTAMP") + " NOT NULL)");
        s.commit();
    }
    std::set<std::int64_t> known;
    for (const auto& step : steps)
        known.insert(step.version);
    // applied() reads through a session of its own, so the table must be committed by now. An
    // unknown version is only logged: with steps 1 and 2 given and 3 recorded, a warning names 3
    // and the run goes on.
    for (const auto& done : applied(engine)) {
        if (!known.count(done.version)) {
            log->warn("the database has migration {} \"{}\", which this build does not know", done.version,
                      done.name);
        }
    }
    std::vector<std::int64_t> ran;
    for (const auto& step : steps) {
        // A session and transaction for each step means that the steps before a failing one stay
        // applied. The lock ended with the previous transaction and is taken anew.
        db::Session s(engine);
        s.begin();
        lock(s);
        // Checked under the lock: another process may have applied it meanwhile.
        if (!s.execute("SELECT version FROM schema_migrations WHERE version = :v",
                       Json::array({step.version}))
                 .rows.empty()) {
            s.rollback();
            continue;
        }
        // Runs before the statements and in their transaction, so its changes are not kept if a
        // statement fails.
        if (step.prepare_rows) step.prepare_rows(s);
        for (const auto& sql : step.statements(backend))
            s.execute(sql);
        s.execute("INSERT INTO schema_migrations (version, name, applied_at) VALUES (:v, :n, :t)",
                  Json::array({step.version, step.name, model::DateTime::now().sql_text()}));
        s.commit();
        log->info("applied migration {} \"{}\"", step.version, step.name);
        ran.push_back(step.version);
    }
    return ran;
}

std::vector<AppliedStep> applied(const db::Engine& engine) {
    db::Session s(engine);
    // The table must exist, which apply() sees to; on a database without it this query fails.
    auto result = s.execute("SELECT version, name, applied_at FROM schema_migrations ORDER BY version");
    std::vector<AppliedStep> out;
    for (const auto& row : result.rows) {
        AppliedStep step;
        step.version = as_int(row["version"]);
        step.name = row["name"].get<std::string>();
        step.applied_at =
            row["applied_at"].is_string() ? row["applied_at"].get<std::string>() : row["applied_at"].dump();
        out.push_back(std::move(step));
    }
    return out;
}

// ---------------------------------------------------------------------------------------------------------------
// DDL

std::string column_definition(const ColumnInfo& column, Backend backend) {
    const Column& c = column.column;
    const std::string name = ident(column.name);
    std::string def = name + " ";
    const bool sqlite = backend == Backend::sqlite;
    if (c.identity) {
        if (c.kind != ColumnKind::int32 && c.kind != ColumnKind::int64) {
            throw ValueError("identity column " + column.name + " must be an integer");
        }
        // SQLite allows AUTOINCREMENT only on a column typed INTEGER PRIMARY KEY, so int32 and
        // int64 share this form. Returning here also skips the nullability and default clauses
        // below.
        if (sqlite) return def + "INTEGER PRIMARY KEY AUTOINCREMENT CHECK (" + name + " > 0)";
        return def + (c.kind == ColumnKind::int32 ? "INTEGER" : "BIGINT") +
               " GENERATED ALWAYS AS IDENTITY PRIMARY KEY";
    }
    std::string check;
    switch (c.kind) {
        case ColumnKind::int32:
            def += "INTEGER";
            // SQLite does not enforce declared widths or lengths, so limits that PostgreSQL's
            // types carry themselves are written as CHECKs for it.
            if (sqlite) check = name + " BETWEEN -2147483648 AND 2147483647";
            break;
        case ColumnKind::int64:
            def += "BIGINT";
            break;
        case ColumnKind::boolean:
            def += sqlite ? "INTEGER" : "BOOLEAN";
            if (sqlite) check = name + " IN (0, 1)";
            break;
        case ColumnKind::real:
            def += sqlite ? "REAL" : "DOUBLE PRECISION";
            break;
        case ColumnKind::varchar:
            if (c.size <= 0) throw ValueError("bounded text column " + column.name + " needs a size");
            def += sqlite ? std::string("TEXT") : "VARCHAR(" + std::to_string(c.size) + ")";
            if (sqlite) check = "length(" + name + ") <= " + std::to_string(c.size);
            break;
        case ColumnKind::text:
            def += "TEXT";
            break;
        case ColumnKind::json:
            def += sqlite ? "TEXT" : "JSONB";
            if (sqlite) check = name + " IS NULL OR json_valid(" + name + ")";
            break;
        case ColumnKind::datetime:
            // Text on SQLite, written with six fraction digits so that texts sort as instants.
            def += sqlite ? "TEXT" : "TIMESTAMP WITHOUT TIME ZONE";
            break;
    }
    // The clauses follow in a fixed order: a non-null varchar n of size 20 with default x becomes
    // "n" TEXT NOT NULL DEFAULT 'x' CHECK (length("n") <= 20) on SQLite, and "n" VARCHAR(20) NOT
    // NULL DEFAULT 'x' on PostgreSQL.
    if (c.primary_key) def += " PRIMARY KEY";
    if (!c.nullable && !c.primary_key) def += " NOT NULL";
    if (!c.insert_default.is_null()) def += " DEFAULT " + default_literal(c, backend);
    if (!check.empty()) def += " CHECK (" + check + ")";
    return def;
}

std::vector<std::string> create_table(std::string_view table, const std::vector<ColumnInfo>& columns,
                                      Backend backend) {
    std::string sql = "CREATE TABLE " + ident(table) + " (";
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i > 0) sql += ", ";
        sql += column_definition(columns[i], backend);
    }
    sql += ")";
    // Run the statements in the order returned, because the triggers refer to the table.
    std::vector<std::string> out{sql};
    if (backend == Backend::sqlite) {
        for (const auto& c : columns) {
            if (!c.column.identity) continue;
            // SQLite shows NEW.<key> as -1 in a BEFORE INSERT trigger when the insert leaves the key to the
            // database; any other value was supplied (and -1 itself fails the key's CHECK).
            const std::string message =
                literal("cannot insert a value into identity column " + std::string(table) + "." + c.name);
            out.push_back("CREATE TRIGGER " + ident(std::string(table) + "_" + c.name + "_generated") +
                          " BEFORE INSERT ON " + ident(table) + " WHEN NEW." + ident(c.name) +
                          " <> -1 BEGIN SELECT RAISE(ABORT, " + message + "); END");
            const std::string update_message =
                literal("cannot change identity column " + std::string(table) + "." + c.name);
            // An update that writes the key's present value passes; IS NOT gives a true or false
            // answer even when one side is NULL, where <> would not.
            out.push_back("CREATE TRIGGER " + ident(std::string(table) + "_" + c.name + "_fixed") +
                          " BEFORE UPDATE OF " + ident(c.name) + " ON " + ident(table) + " WHEN NEW." +
                          ident(c.name) + " IS NOT OLD." + ident(c.name) + " BEGIN SELECT RAISE(ABORT, " +
                          update_message + "); END");
        }
    }
    return out;
}

std::vector<std::string> create_table(const model::TableInfo& table, Backend backend) {
    return create_table(table.name, table.columns, backend);
}

std::vector<std::string> add_column(std::string_view table, const ColumnInfo& column, Backend backend) {
    // SQLite's ALTER TABLE cannot add a primary key column, so keys are turned away for both
    // backends. A column that is not nullable needs an insert_default: without one SQLite rejects
    // the statement, and PostgreSQL does so when the table has rows.
    if (column.column.identity || column.column.primary_key) {
        throw ValueError("a key column cannot be added to an existing table");
    }
    return {"ALTER TABLE " + ident(table) + " ADD COLUMN " + column_definition(column, backend)};
}

}  // namespace zendra::common::core::migrations
