/*
 * Turns JSON values into PostgreSQL COPY text and streams rows to the server through libpq, on the
 * connection that the SOCI session already holds. copy_in starts the COPY, lets next_row fill a
 * buffer row by row, ships it in pieces, ends the COPY and compares the server's row count with
 * its own. The steps must keep that order, and results must be read until none is left, or the
 * connection cannot take its next command.
 */
#include "zendra/common/core/db/copy.hpp"

#include <libpq-fe.h>
#include <soci/postgresql/soci-postgresql.h>

#include "zendra/common/core/db.hpp"
#include "zendra/common/core/db/errors.hpp"
#include "zendra/common/core/db/values.hpp"

namespace zendra::common::core::db::detail {

namespace {

// Bytes handed to PostgreSQL at a time while copying rows in.
constexpr std::size_t kCopyPiece = 1 << 20;

}  // namespace

// Adds just the value; field separators are left to the caller. An empty string adds nothing,
// which COPY tells apart from the null mark.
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
            refuse_nul(v.get_ref<const std::string&>());
            {
                // Runs without a character to escape are appended whole.
                const std::string& text = v.get_ref<const std::string&>();
                const char* run = text.data();
                const char* const end = text.data() + text.size();
                for (const char* p = run; p != end; ++p) {
                    const char* escape = nullptr;
                    switch (*p) {
                        case '\\':
                            escape = "\\\\";
                            break;
                        case '\n':
                            escape = "\\n";
                            break;
                        case '\r':
                            escape = "\\r";
                            break;
                        case '\t':
                            escape = "\\t";
                            break;
                        default:
                            // Continues the for loop, so an ordinary character only lengthens the
                            // run. For a, tab, b the output gets a, then the two characters \t,
                            // then b from the append after the loop.
                            continue;
                    }
                    out.append(run, p);
                    out += escape;
                    run = p + 1;
                }
                out.append(run, end);
            }
            return;
        case Json::value_t::object:
        case Json::value_t::array:
            // Wrapping the JSON text as a string value sends it through the string case: a newline
            // inside dumps as \n, and without a doubled backslash COPY would decode that into a
            // raw newline.
            append_copy_value(out, Json(v.dump()));
            return;
        default:
            out += v.dump();
            return;
    }
}

std::size_t copy_in(Connection& connection, const std::string& table, const std::string& sql,
                    const std::function<bool(std::string&)>& next_row) {
    PGconn* conn = static_cast<soci::postgresql_session_backend*>(connection.sql->get_backend())->conn_;
    auto fail = [&](PGresult* res) {
        const char* state = res != nullptr ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
        const std::string text = PQerrorMessage(conn);
        const bool integrity = state != nullptr && is_integrity_state(state);
        if (res != nullptr) PQclear(res);
        while (PGresult* rest = PQgetResult(conn))
            PQclear(rest);
        if (integrity) throw IntegrityError(text);
        if (state != nullptr && is_unavailable_state(state)) throw DatabaseUnavailable(text);
        throw DatabaseError(text);
    };
    PGresult* started = PQexec(conn, sql.c_str());
    if (PQresultStatus(started) != PGRES_COPY_IN) fail(started);
    PQclear(started);
    std::string buffer;
    bool sent_ok = true;
    auto send = [&] {
        // After one failed send the later pieces are dropped, but the buffer is still emptied, so
        // it does not grow while next_row runs to its end.
        if (sent_ok && PQputCopyData(conn, buffer.data(), static_cast<int>(buffer.size())) != 1)
            sent_ok = false;
        buffer.clear();
    };
    std::size_t rows = 0;
    while (next_row(buffer)) {
        buffer += '\n';
        ++rows;
        // Tested once a row is complete, so a piece ends on a row boundary and may exceed
        // kCopyPiece by part of the last row.
        if (buffer.size() >= kCopyPiece) send();
    }
    if (!buffer.empty()) send();
    if (!sent_ok) {
        // A non-null message makes the server abort the COPY, so none of its rows are kept.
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
    if (copied != std::to_string(rows)) {
        throw DatabaseError("the copy into " + table + " wrote " + copied + " rows of " +
                            std::to_string(rows));
    }
    return rows;
}

}  // namespace zendra::common::core::db::detail
