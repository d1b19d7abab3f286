/*
 * Binds values, runs statements and reads their rows, with one path for each database. run sends
 * SQLite statements to run_sqlite, which uses the SQLite API and the connection's statement cache,
 * and PostgreSQL ones through SOCI with a Binder. Both hand each row to the callback as optional
 * texts in a buffer that the next row overwrites, so a callback must copy what it keeps. Both
 * return the number of rows, or the affected count when zero columns are asked for.
 * Session::execute uses Binder and row_value directly, for results whose columns are not known
 * beforehand.
 */
#include "zendra/common/core/db/statement.hpp"

#include <algorithm>
#include <charconv>
#include <ctime>

#include "zendra/common/core/db/errors.hpp"

namespace zendra::common::core::db::detail {

using model::DateTime;

// soci::use keeps a reference to the value and its indicator, not a copy. They are therefore
// stored in the binder, which has to live until the statement has run, in containers that must not
// move their elements when they grow.
void Binder::bind(soci::statement& st, const Param& p) {
    Json v = to_db(p.value, p.column);
    inds_.push_back(soci::i_ok);
    soci::indicator& ind = inds_.back();
    auto use_string = [&](std::string s) {
        strings_.push_back(std::move(s));
        // A parameter without a name is bound by its position, so the order of the bind calls
        // counts.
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
            // The indicator makes the value null; the empty string only gives soci::use something
            // to refer to.
            ind = soci::i_null;
            use_string(std::string());
            break;
        case Json::value_t::boolean:
            // SQLite has no boolean type and stores 1 and 0, while PostgreSQL reads the words true
            // and false.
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
            // Sent as digits, because an unsigned value may not fit the signed ints_:
            // 9223372036854775808 is one more than long long can hold.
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
            // PostgreSQL text cannot contain a zero byte, so the value is checked before it is
            // bound.
            if (backend_ == Backend::postgresql) refuse_nul(v.get_ref<const std::string&>());
            use_string(std::move(v.get_ref<std::string&>()));
            break;
        default:
            use_string(v.dump());
            break;
    }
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
        // SQLite numbers parameters from 1, so params[0] is bound at 1. A name the statement does
        // not have gives index 0, which the bind call rejects, and the check of rc below then
        // reports it.
        int index = static_cast<int>(i + 1);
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
            // Bound after the switch, together with the values that the default branch turns into
            // text.
            case Json::value_t::string:
                break;
            default:  // unsigned beyond 63 bits, and lists or objects: as text
                v = v.is_number_unsigned() ? std::to_string(v.get<std::uint64_t>()) : v.dump();
                break;
        }
        if (v.is_string()) {
            const auto& s = v.get_ref<const std::string&>();
            // SQLITE_STATIC means that SQLite reads this memory while the statement runs. The
            // string must stay unchanged and in place until the lease ends, which is why values is
            // reserved in full and declared before the lease.
            rc = sqlite_api::sqlite3_bind_text64(st, index, s.data(), s.size(), SQLITE_STATIC, SQLITE_UTF8);
        }
        if (rc != SQLITE_OK) sqlite_failure(db, rc, text);
    }
    // SQLite treats an unbound parameter as null without complaint, so a missing value has to be
    // caught here. An empty list counts as positional too: a statement with one placeholder and no
    // values is refused. Named parameters are not counted, as a caller may pass them in any order.
    const bool positional =
        std::all_of(params.begin(), params.end(), [](const Param& p) { return p.name.empty(); });
    if (positional &&
        static_cast<std::size_t>(sqlite_api::sqlite3_bind_parameter_count(st)) != params.size()) {
        throw DatabaseError("the statement takes " +
                            std::to_string(sqlite_api::sqlite3_bind_parameter_count(st)) + " values, not " +
                            std::to_string(params.size()) + ": \"" + text + "\"");
    }
    // Reading a column past the last one is undefined in SQLite. Extra columns are allowed and
    // ignored.
    if (columns > 0 && static_cast<std::size_t>(sqlite_api::sqlite3_column_count(st)) < columns) {
        throw DatabaseError("the statement gives fewer than " + std::to_string(columns) + " columns: \"" +
                            text + "\"");
    }
    std::int64_t n = 0;
    Texts row(columns);
    int rc;
    while ((rc = sqlite_api::sqlite3_step(st)) == SQLITE_ROW) {
        // Without columns the rows are not handed on, but the statement is still stepped to its
        // end so that it completes.
        if (columns == 0) continue;
        for (std::size_t i = 0; i < columns; ++i) {
            const int col = static_cast<int>(i);
            auto& cell = row[i];
            switch (sqlite_api::sqlite3_column_type(st, col)) {
                case SQLITE_NULL:
                    cell.reset();
                    break;
                case SQLITE_INTEGER: {
                    // The longest 64-bit integer, -9223372036854775808, takes 20 characters, so 24
                    // are enough.
                    char digits[24];
                    auto r = std::to_chars(digits, digits + sizeof digits,
                                           sqlite_api::sqlite3_column_int64(st, col));
                    cell.emplace(digits, r.ptr);
                    break;
                }
                case SQLITE_FLOAT: {
                    char digits[32];
                    // Gives the shortest text that reads back as the same double: 0.1 stays 0.1,
                    // and 2.0 becomes 2, without a decimal point.
                    auto r = std::to_chars(digits, digits + sizeof digits,
                                           sqlite_api::sqlite3_column_double(st, col));
                    cell.emplace(digits, r.ptr);
                    break;
                }
                default: {
                    // Covers text and blobs. The explicit size keeps zero bytes inside the value.
                    const auto* data = sqlite_api::sqlite3_column_blob(st, col);
                    const auto size = static_cast<std::size_t>(sqlite_api::sqlite3_column_bytes(st, col));
                    // An empty blob comes back as a null pointer. NULL was handled above, so this
                    // cell is an empty string, not a missing value.
                    if (data == nullptr) {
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
    // The loop ends on any code other than a row, and only SQLITE_DONE means success. Rows passed
    // to the callback before a failure have already been delivered.
    if (rc != SQLITE_DONE) sqlite_failure(db, rc, text);
    return columns == 0 ? sqlite_api::sqlite3_changes64(db) : n;
}

}  // namespace

std::int64_t run(Connection& c, Backend backend, const std::string& text, const std::vector<Param>& params,
                 std::size_t columns, const std::function<void(const Texts&)>& on_row) {
    if (backend == Backend::sqlite) return run_sqlite(c, text, params, columns, on_row);
    soci::statement st(*c.sql);
    Binder binder(backend);
    for (const auto& p : params)
        binder.bind(st, p);
    std::vector<std::string> out(columns);
    std::vector<soci::indicator> ind(columns, soci::i_ok);
    // SOCI writes each fetched row into these strings and indicators by reference, so both vectors
    // have their full size before this loop and must not be resized afterwards.
    for (std::size_t i = 0; i < columns; ++i)
        st.exchange(soci::into(out[i], ind[i]));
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
            // The indicator decides, not the string, so that a null is kept apart from an empty
            // text.
            row[i] = ind[i] == soci::i_null ? std::nullopt : std::optional<std::string>(out[i]);
        }
        on_row(row);
        ++n;
    }
    return n;
}

Json row_value(const soci::row& r, std::size_t i) {
    // Must come first: soci::row::get throws when asked for a null without a default.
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
                // std::tm counts years from 1900 and months from 0: tm_year 124 and tm_mon 0 mean
                // January 2024.
                return DateTime(t.tm_year + 1900, static_cast<unsigned>(t.tm_mon + 1),
                                static_cast<unsigned>(t.tm_mday), t.tm_hour, t.tm_min, t.tm_sec)
                    .iso();
            } catch (const ValueError&) {
                // A date that DateTime refuses reads as null, so one such cell does not fail the
                // whole query.
                return nullptr;
            }
        }
        default:
            throw DatabaseError("column " + r.get_properties(i).get_name() +
                                " has a type that text queries do not read");
    }
}

}  // namespace zendra::common::core::db::detail
