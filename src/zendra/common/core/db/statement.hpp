#pragma once

// Running one statement on a pooled connection: values bound, rows read as texts.

#include <soci/soci.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "zendra/common/core/db.hpp"
#include "zendra/common/core/db/statement_cache.hpp"
#include "zendra/common/core/db/values.hpp"

namespace zendra::common::core::db::detail {

// Statements run once: on PostgreSQL this sends the statement with its values in one round trip instead of
// three (prepare a named statement, execute it, deallocate it).
constexpr auto kStatementKind = soci::details::st_one_time_query;

// Holds bound values where the statement can reach them until it is done.
class Binder {
  public:
    explicit Binder(Backend backend) : backend_(backend) {}

    void bind(soci::statement& st, const Param& p);

  private:
    Backend backend_;
    std::deque<std::string> strings_;
    std::deque<long long> ints_;
    std::deque<double> doubles_;
    std::deque<soci::indicator> inds_;
};

// Runs a statement with `columns` text results per row; returns the rows affected (writes) or fetched.
std::int64_t run(Connection& c, Backend backend, const std::string& text, const std::vector<Param>& params,
                 std::size_t columns, const std::function<void(const Texts&)>& on_row);

// Column i of a row of a text query, as JSON.
Json row_value(const soci::row& r, std::size_t i);

}  // namespace zendra::common::core::db::detail
