#include "zendra/common/core/db/sql.hpp"

#include <cctype>

namespace zendra::common::core::db {

namespace detail {

using model::Column;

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
        const bool left =
            pos == 0 || !(std::isalnum(static_cast<unsigned char>(s[pos - 1])) || s[pos - 1] == '_');
        const std::size_t e = pos + word.size();
        const bool right = e >= s.size() || !(std::isalnum(static_cast<unsigned char>(s[e])) || s[e] == '_');
        if (left && right) return true;
        pos = e;
    }
    return false;
}

}  // namespace

bool is_read(std::string_view sql) {
    const std::string k = first_keyword(sql);
    return k == "select" || k == "values" || k == "pragma" || k == "explain" || k == "show";
}

bool returns_rows(std::string_view sql) {
    const std::string k = first_keyword(sql);
    return is_read(sql) || k == "with" || has_word(sql, "returning");
}

const std::string& column_list(const TableInfo& table) {
    return table.column_list;
}

std::string placeholder(Bound& params, Json value, const Column* column) {
    params.push_back({std::move(value), column, {}});
    // Anonymous on SQLite: its parser looks each named parameter up in a list, which makes statements with
    // thousands of values (long IN lists, multi-row inserts) quadratic. The PostgreSQL driver numbers named
    // ones itself.
    if (params.backend == Backend::sqlite) return "?";
    return ":p" + std::to_string(params.size());
}

std::string render_where(const TableInfo& table, const std::vector<Condition>& conditions, Bound& params) {
    std::string out;
    for (const auto& c : conditions) {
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
                part = name + " LIKE " + placeholder(params, c.values[0], nullptr) + " ESCAPE '\\'";
                break;
            case Condition::Op::in:
            case Condition::Op::not_in: {
                const bool in = c.op == Condition::Op::in;
                if (c.values.empty()) {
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
    return table.name + '\x1f' + key.dump();
}

}  // namespace detail

std::string like_prefix_pattern(std::string_view prefix) {
    return like_contains_pattern(prefix).substr(1);
}

std::string like_contains_pattern(std::string_view part) {
    std::string out = "%";
    for (char c : part) {
        if (c == '%' || c == '_' || c == '\\') out += '\\';
        out += c;
    }
    out += '%';
    return out;
}

Json Result::scalar() const {
    if (rows.empty() || rows.front().empty()) return nullptr;
    return rows.front().begin().value();
}

}  // namespace zendra::common::core::db
