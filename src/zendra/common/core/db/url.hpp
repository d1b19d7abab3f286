#pragma once

// Database URLs: which scheme names PostgreSQL, and the parts of a URL percent-decoded.
// (postgres_conninfo and redact_url are declared in db.hpp.)

#include <string>
#include <string_view>

namespace zendra::common::core::db::detail {

// A percent-encoded part of a URL, decoded; ValueError for a bad escape.
std::string decode_url_part(std::string_view s);

bool is_postgres_scheme(std::string_view scheme);

}  // namespace zendra::common::core::db::detail
