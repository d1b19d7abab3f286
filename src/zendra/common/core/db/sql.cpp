/*
 * Renders conditions as SQL text with placeholders and judges text queries by their keywords.
 * render_where checks and quotes the column names and passes the values to placeholder, which
 * appends them to the Bound list and returns the mark for the text. Text and list therefore grow
 * in step, and the list must be run with exactly the text it was built for. The LIKE helpers
 * escape with the backslash that render_where declares in its ESCAPE clause, so the two have to
 * change together.
 */
#include "zendra/common/core/db/sql.hpp"

#include <cctype>

namespace zendra::common::core::db {

namespace detail {

using model::Column;
using model::ColumnKind;

std::string quote_ident(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        // A quote inside the name is doubled, so that it cannot end the identifier: a"b becomes
        // "a""b".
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

namespace {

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

bool has_word(std::string_view sql, std::string_view word) {
    const std::string s = lower(sql);
    std::size_t pos = 0;
    while ((pos = s.find(word, pos)) != std::string::npos) {
        // A match counts only when no letter, digit or underscore touches it: "returning" is found
        // in "x RETURNING id" but not in "returning_id".
        const bool left =
            pos == 0 || !(std::isalnum(static_cast<unsigned char>(s[pos - 1])) || s[pos - 1] == '_');
        const std::size_t e = pos + word.size();
        const bool right = e >= s.size() || !(std::isalnum(static_cast<unsigned char>(s[e])) || s[e] == '_');
        if (left && right) return true;
        pos = e;
    }
    return false;
}

// Lists longer than this are bound as one value, so that no list, however long, meets the databases' limits
// on bound values per statement (32,766 on SQLite, 65,535 on PostgreSQL).
constexpr std::size_t kInlineListValues = 256;

// The element type of a PostgreSQL array that a column's values are compared with.
const char* array_type(const Column& column) {
    // Both integer kinds share the wider type, so a list value beyond 32 bits can still be
    // compared with an int32 column.
    switch (column.kind) {
        case ColumnKind::int32:
        case ColumnKind::int64:
            return "bigint[]";
        case ColumnKind::boolean:
            return "boolean[]";
        case ColumnKind::real:
            return "double precision[]";
        case ColumnKind::datetime:
            return "timestamp[]";
        case ColumnKind::json:
            return "jsonb[]";
        case ColumnKind::varchar:
        case ColumnKind::text:
            break;
    }
    return "text[]";
}

// " IN (...)" or " NOT IN (...)" with the whole list bound as one value: on PostgreSQL an array literal
// unnested, on SQLite a JSON array read by json_each. Same answers as the list written
// out, nulls included.
std::string list_as_one_value(const std::vector<Json>& values, const Column& column, bool in, Bound& params) {
    // The values pass through to_db here, each with its column; the finished list is then bound
    // without a column, so that it is not converted a second time as if it were one value of that
    // column.
    if (params.backend == Backend::sqlite) {
        Json list = Json::array();
        for (const auto& v : values)
            list.push_back(to_db(v, &column));
        return std::string(in ? " IN" : " NOT IN") + " (SELECT value FROM json_each(" +
               placeholder(params, list.dump(), nullptr) + "))";
    }
    std::string literal = "{";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) literal += ',';
        // Elements are quoted, so commas and braces within them are plain text, and only quotes
        // and backslashes need escaping. NULL must stay unquoted, since "NULL" in quotes is a
        // four-letter text. The values a"b and null give {"a\"b",NULL}.
        const Json v = to_db(values[i], &column);
        if (v.is_null()) {
            literal += "NULL";
            continue;
        }
        literal += '"';
        for (char ch : v.is_string() ? v.get_ref<const std::string&>() : v.dump()) {
            if (ch == '"' || ch == '\\') literal += '\\';
            literal += ch;
        }
        literal += '"';
    }
    literal += '}';
    // A subquery rather than = ANY(array): the planner can hash it, where = ANY compares every row with the
    // whole list.
    return std::string(in ? " IN" : " NOT IN") + " (SELECT unnest(CAST(" +
           placeholder(params, literal, nullptr) + " AS " + array_type(column) + ")))";
}

}  // namespace

// Goes by the first word alone. WITH is missing on purpose of the rule: it can introduce an
// INSERT, UPDATE or DELETE as well as a SELECT.
bool is_read(std::string_view sql) {
    const std::string k = first_keyword(sql);
    return k == "select" || k == "values" || k == "pragma" || k == "explain" || k == "show";
}

// Wider than is_read: WITH counts, and so does a write with a RETURNING clause. Session::execute
// uses the answer to choose between fetching rows and asking for the affected count.
bool returns_rows(std::string_view sql) {
    const std::string k = first_keyword(sql);
    return is_read(sql) || k == "with" || has_word(sql, "returning");
}

const std::string& column_list(const TableInfo& table) {
    return table.column_list;
}

// The caller must put the marks into the text in the order of these calls, because the parameter
// is stored without a name and is bound by position, even where the text says :p1.
std::string placeholder(Bound& params, Json value, const Column* column) {
    params.push_back({std::move(value), column, {}});
    // Anonymous on SQLite: its parser looks each named parameter up in a list, which makes statements with
    // thousands of values (long IN lists, multi-row inserts) quadratic. The PostgreSQL driver numbers named
    // ones itself.
    if (params.backend == Backend::sqlite) return "?";
    // The value has been pushed already, so the first one is :p1.
    return ":p" + std::to_string(params.size());
}

std::string render_where(const TableInfo& table, const std::vector<Condition>& conditions, Bound& params) {
    std::string out;
    for (const auto& c : conditions) {
        // The column index is checked before it is used below, and a condition made for another
        // table is refused rather than applied to whatever column has the same index here.
        if (c.table == nullptr || c.table->name != table.name || c.column >= table.columns.size()) {
            throw ValueError("a condition on another table than " + table.name);
        }
        const auto& info = table.columns[c.column];
        const std::string name = quote_ident(info.name);
        std::string part;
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
                // The pattern is bound without its column, as it is a pattern and not a value of
                // that column.
                part = name + " LIKE " + placeholder(params, c.values[0], nullptr) + " ESCAPE '\\'";
                break;
            case Condition::Op::in:
            case Condition::Op::not_in: {
                const bool in = c.op == Condition::Op::in;
                // An empty list has no valid IN () form on PostgreSQL, so its truth is written
                // out: nothing is in it, and everything is not in it.
                if (c.values.empty()) {
                    part = in ? "1 = 0" : "1 = 1";
                    break;
                }
                // A list of 256 values is still written out; from 257 on it takes a single bound
                // value.
                if (c.values.size() > kInlineListValues) {
                    part = name + list_as_one_value(c.values, info.column, in, params);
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

// The key's JSON form keeps types apart: the number 7 ends in 7, the text "7" in "7" with its
// quotes. Callers must therefore bring the key into its column's form first, or the same row is
// looked up under two names.
std::string key_string(const TableInfo& table, const Json& key) {
    return table.name + '\x1f' + key.dump();
}

}  // namespace detail

std::string like_prefix_pattern(std::string_view prefix) {
    // Dropping the leading % anchors the pattern at the start: a_b gives %a\_b% and from that
    // a\_b%.
    return like_contains_pattern(prefix).substr(1);
}

std::string like_contains_pattern(std::string_view part) {
    std::string out = "%";
    for (char c : part) {
        // Wildcards in the input are to match themselves: "50%" becomes %50\%%. An empty part
        // gives %%, which matches any text.
        if (c == '%' || c == '_' || c == '\\') out += '\\';
        out += c;
    }
    out += '%';
    return out;
}

Json Result::scalar() const {
    // No row and a null value both come back as null, so a caller cannot tell them apart here.
    if (rows.empty() || rows.front().empty()) return nullptr;
    return rows.front().begin().value();
}

}  // namespace zendra::common::core::db
