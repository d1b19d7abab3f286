/*
 * Converts values in both directions between JSON and what the database takes or returns, choosing
 * by the column's kind. Going in, objects and arrays become JSON text and date-times the
 * database's text form. Coming back, a column's text becomes a typed value, and text that does not
 * fit an integer, boolean, JSON or date-time column raises DatabaseError.
 */
#include "zendra/common/core/db/values.hpp"

#include <charconv>
#include <cstdlib>

#include "zendra/common/core/db.hpp"

namespace zendra::common::core::db::detail {

using model::Column;
using model::ColumnKind;

Json to_db(const Json& v, const Column* column) {
    if (v.is_null()) return v;
    if (column == nullptr) return (v.is_object() || v.is_array()) ? Json(v.dump()) : v;
    switch (column->kind) {
        case ColumnKind::json:
            // Strings are dumped too, so the string a is bound with its quotes, as "a", and
            // from_db can read it back as JSON.
            return v.dump();
        case ColumnKind::datetime:
            if (v.is_string()) {
                if (auto dt = DateTime::parse(v.get_ref<const std::string&>())) return dt->sql_text();
            }
            return v;
        default:
            return (v.is_object() || v.is_array()) ? Json(v.dump()) : v;
    }
}

Json from_db(const std::string& text, const model::ColumnInfo& info) {
    switch (info.column.kind) {
        case ColumnKind::int32:
        case ColumnKind::int64: {
            std::int64_t v = 0;
            auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
            // The whole text must be consumed: 12a stops at the a, and an empty or out-of-range
            // text sets ec, so each of them throws.
            if (ec != std::errc() || end != text.data() + text.size()) {
                throw DatabaseError("column " + info.name + " holds a value that is not a whole number");
            }
            return v;
        }
        case ColumnKind::boolean:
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

void refuse_nul(const std::string& text) {
    if (text.find('\0') != std::string::npos)
        throw DatabaseError("a text holding the character U+0000 (NUL) cannot be stored");
}

Json key_value(const Json& key, const model::ColumnInfo& info) {
    // Text for an integer key goes through from_db, so "42" becomes 42 and "4x" throws
    // DatabaseError.
    if (key.is_string() && (info.column.kind == ColumnKind::int32 || info.column.kind == ColumnKind::int64)) {
        return from_db(key.get<std::string>(), info);
    }
    return key;
}

}  // namespace zendra::common::core::db::detail
