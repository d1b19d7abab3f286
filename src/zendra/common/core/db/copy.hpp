#pragma once

// Bulk loads on PostgreSQL: COPY ... FROM STDIN in text form, streamed in pieces.

#include <cstddef>
#include <functional>
#include <string>

#include "zendra/common/core/db/statement_cache.hpp"
#include "zendra/common/json.hpp"

namespace zendra::common::core::db::detail {

// Appends a value as COPY ... FROM STDIN reads it in text form: \N for null, backslash escapes for the
// characters that separate fields and rows.
void append_copy_value(std::string& out, const zendra::Json& v);

// Runs `sql` (a COPY ... FROM STDIN into `table`) on the PostgreSQL connection `c`. `next_row` appends the
// fields of the next row to the buffer it is given and returns true, or returns false when there are no more
// rows. Returns the rows copied; a database that reports another count is an error.
std::size_t copy_in(Connection& c, const std::string& table, const std::string& sql,
                    const std::function<bool(std::string&)>& next_row);

}  // namespace zendra::common::core::db::detail
