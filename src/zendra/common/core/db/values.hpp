#pragma once

// Values between the dump form of model fields and the database: what is bound, and what a column text read
// back becomes.

#include <optional>
#include <string>
#include <vector>

#include "zendra/common/core/model.hpp"
#include "zendra/common/json.hpp"

namespace zendra::common::core::db::detail {

using zendra::Json;

// The value to bind for a field value stored in `column` (null column: a text-query parameter).
Json to_db(const Json& v, const model::Column* column);

// The dump-form value of a column text read from the database.
Json from_db(const std::string& text, const model::ColumnInfo& info);

// A primary-key value in the form of its column (a whole number given as text is read as one).
Json key_value(const Json& key, const model::ColumnInfo& info);

// Refuses (DatabaseError) a text holding NUL bound for PostgreSQL: its texts cannot hold one, and the driver
// passes C strings, which would cut it there. Texts from outside are refused where they enter; this is the
// last line, so that nothing is ever stored cut.
void refuse_nul(const std::string& text);

// One value bound to a statement.
struct Param {
    Json value;
    const model::Column* column = nullptr;
    std::string name;  // bound by name when not empty
};

// One row read, every column as text (null: SQL NULL).
using Texts = std::vector<std::optional<std::string>>;

}  // namespace zendra::common::core::db::detail
