#pragma once

// Driver failures as this layer's errors (DatabaseError, IntegrityError), their texts without bound values.

#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include <string>

namespace zendra::common::core::db::detail {

constexpr int kSqliteConstraint = 19;  // SQLITE_CONSTRAINT; the low byte of extended result codes
constexpr int kSqliteBusy = 5;         // SQLITE_BUSY: the file lock was not had within the busy timeout

// The error text without the parameter values that the driver appends (they may be secrets).
std::string error_text(const soci::soci_error& e);

// Class 23: integrity constraints; 428C9: a value given for an identity generated always; 22001: too long.
bool is_integrity_state(const std::string& state);

// Class 08 and the other states of a server that cannot answer now (DatabaseUnavailable).
bool is_unavailable_state(const std::string& state);

// Throws the driver's error as IntegrityError, DatabaseUnavailable or DatabaseError.
[[noreturn]] void translate(const soci::soci_error& e);

// Throws SQLite's error for `rc` on `db` while running `sql`.
[[noreturn]] void sqlite_failure(sqlite_api::sqlite3* db, int rc, const std::string& sql);

}  // namespace zendra::common::core::db::detail
