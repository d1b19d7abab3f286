#pragma once

// Versioned schema steps. Each step has a version (unique across the whole program), a name and its
// statements for each backend. At start the steps not yet recorded in the table schema_migrations are applied
// in version order, each in its own transaction together with its record, so a database made by an older
// build upgrades in place.
//
// Modules add their steps from an explicit registration function that the program calls before the engine is
// first used, e.g.
//
//     void register_migrations() {
//         register_migration({2001, "create note", [](Backend b) { return create_table(Note::table(), b);
//         }});
//     }
//
// Version ranges keep owners apart: 1000-1999 the host layer, 2000-2999 the add-on.
//
// A step is history: once released it must produce the same schema forever. create_table(Model::table(), ...)
// is fine for the step that creates a table, as long as later column changes come as their own add_column
// steps and the first step is then frozen as explicit columns.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "zendra/common/core/db.hpp"
#include "zendra/common/core/model.hpp"

namespace zendra::common::core::migrations {

using db::Backend;

struct Migration {
    std::int64_t version = 0;
    std::string name;
    std::function<std::vector<std::string>(Backend)> statements;
    // Optional: work on rows that the statements need done first (renaming duplicates before a unique
    // index), run on the step's session, in its transaction, before the statements.
    std::function<void(db::Session&)> prepare_rows;
};

// A step given as statement lists, one per backend.
Migration sql_step(std::int64_t version, std::string name, std::vector<std::string> sqlite,
                   std::vector<std::string> postgresql);

// Adds a step to the process-wide list. The same version and name again is ignored (registration functions
// may run twice); the same version under another name throws ValueError.
void register_migration(Migration step);
// The registered steps in version order.
std::vector<Migration> registered();

// Applies the steps that the database has not recorded yet, in version order; returns their versions.
// Concurrent starts are serialised (an advisory lock on PostgreSQL, the write lock on SQLite).
std::vector<std::int64_t> apply(const db::Engine& engine, std::vector<Migration> steps);

struct AppliedStep {
    std::int64_t version = 0;
    std::string name;
    std::string applied_at;
};
// What the database has recorded, in version order.
std::vector<AppliedStep> applied(const db::Engine& engine);

// ---------------------------------------------------------------------------------------------------------------
// DDL from column declarations. Identity columns: GENERATED ALWAYS AS IDENTITY on PostgreSQL; on SQLite an
// AUTOINCREMENT key with triggers that refuse a supplied value. Bounded text, booleans, 32-bit integers and
// JSON get CHECK constraints on SQLite, which would otherwise store anything.

std::string column_definition(const model::ColumnInfo& column, Backend backend);
std::vector<std::string> create_table(std::string_view table, const std::vector<model::ColumnInfo>& columns,
                                      Backend backend);
std::vector<std::string> create_table(const model::TableInfo& table, Backend backend);
std::vector<std::string> add_column(std::string_view table, const model::ColumnInfo& column, Backend backend);

}  // namespace zendra::common::core::migrations
