#pragma once

// SQL text built here: quoted identifiers, placeholders with their bound values, WHERE clauses from
// conditions, and what a text query's first word says about it.

#include <string>
#include <string_view>
#include <vector>

#include "zendra/common/core/db.hpp"
#include "zendra/common/core/db/values.hpp"

namespace zendra::common::core::db::detail {

std::string quote_ident(std::string_view name);
// ASCII letters in lower case.
std::string lower(std::string_view s);

// Reads leave no lock behind and run outside a transaction when none is open.
bool is_read(std::string_view sql);
bool returns_rows(std::string_view sql);

// The quoted column names of a table, comma-separated, in column order.
const std::string& column_list(const TableInfo& table);

// Values bound to a statement built here, with the form of placeholder its database wants.
struct Bound : std::vector<Param> {
    explicit Bound(Backend b) : backend(b) {}
    Backend backend;
};

// Binds `value` (stored in `column`; null: no column) and gives its placeholder.
std::string placeholder(Bound& params, Json value, const model::Column* column);

// " WHERE a AND b ..." for the conditions (empty without any), values bound to `params`.
std::string render_where(const TableInfo& table, const std::vector<Condition>& conditions, Bound& params);

// The identity-map key of a row of `table`.
std::string key_string(const TableInfo& table, const Json& key);

}  // namespace zendra::common::core::db::detail
