/*
 * Sorts failures from SOCI, PostgreSQL and SQLite into three exceptions: broken constraints, a
 * database that cannot answer now, and everything else. translate() handles errors thrown by SOCI,
 * while sqlite_failure() serves code that calls SQLite directly and has only a result code. Both
 * test for a constraint first.
 */
#include "zendra/common/core/db/errors.hpp"

#include <soci/postgresql/soci-postgresql.h>

#include "zendra/common/core/db.hpp"

namespace zendra::common::core::db::detail {

std::string error_text(const soci::soci_error& e) {
    std::string text = e.what();
    const auto with = text.rfind("\" with :");
    // Cuts after the closing quote of the statement: failed "INSERT" with :a="1" becomes failed
    // "INSERT".
    if (with != std::string::npos) text.erase(with + 1);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

bool is_integrity_state(const std::string& state) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // 23505 passes, 42301 does not.
    return state.rfind("23", 0) == 0 || state == "428C9" || state == "22001";
}

bool is_unavailable_state(const std::string& state) {
    // 08: connection exceptions; 57014: cancelled (the statement timeout); 57P01-57P03: the server shuts
    // down, crashed or cannot take connections now; 53300: too many connections; 55P03: a lock not available.
    return state.rfind("08", 0) == 0 || state == "57014" || state.rfind("57P0", 0) == 0 || state == "53300" ||
           state == "55P03";
}

void translate(const soci::soci_error& e) {
    bool integrity = e.get_error_category() == soci::soci_error::constraint_violation;
    bool unavailable = e.get_error_category() == soci::soci_error::connection_error;
    if (const auto* s = dynamic_cast<const soci::sqlite3_soci_error*>(&e)) {
        // SOCI's own category may already have decided; the driver's code can only add to it.
        // Extended codes carry the basic one in the low byte: 2067 & 0xff is 19, a constraint.
        integrity = integrity || (s->result() & 0xff) == kSqliteConstraint;
        unavailable = unavailable || (s->result() & 0xff) == kSqliteBusy;
    }
    if (const auto* p = dynamic_cast<const soci::postgresql_soci_error*>(&e)) {
        integrity = integrity || is_integrity_state(p->sqlstate());
        unavailable = unavailable || is_unavailable_state(p->sqlstate());
    }
    if (integrity) throw IntegrityError(error_text(e));
    if (unavailable) throw DatabaseUnavailable(error_text(e));
    throw DatabaseError(error_text(e));
}

// Must run before any other call on db, because sqlite3_errmsg describes the most recent one.
void sqlite_failure(sqlite_api::sqlite3* db, int rc, const std::string& sql) {
    // The statement without its values (they may be secrets), as the driver names it.
    std::string text = std::string(sqlite_api::sqlite3_errmsg(db)) + " while executing \"" + sql + "\"";
    if ((rc & 0xff) == kSqliteConstraint) throw IntegrityError(text);
    if ((rc & 0xff) == kSqliteBusy) throw DatabaseUnavailable(text);
    throw DatabaseError(text);
}

}  // namespace zendra::common::core::db::detail
