/*
 * Declares the rows of two tables as structs whose Field members hold the values, with a static
 * declare() in each that maps those members to columns.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "zendra/common/core/model.hpp"

namespace zendra::apps::datasource::models::datasource {

using namespace zendra::common::core::model;

// A registered data source of the host (table core_datasource).
struct CoreDatasource : Model<CoreDatasource> {
    Field<std::optional<std::int64_t>> id;
    Field<std::string> name;
    Field<std::optional<std::string>> description;
    Field<std::optional<std::string>> type;
    Field<std::optional<std::string>> configuration;
    Field<std::optional<DateTime>> create_time;
    Field<std::optional<std::int64_t>> create_by;
    Field<std::optional<std::string>> status;
    // Starts at 1, so a row built without setting it still fills its NOT NULL column.
    Field<std::int64_t> oid{1};

    static Schema<CoreDatasource> declare();
};

// A table of a data source (table core_table).
struct CoreTable : Model<CoreTable> {
    Field<std::optional<std::int64_t>> id;
    // Has no initial value here, unlike checked, so code that creates a row has to set it.
    Field<std::int64_t> ds_id;
    Field<bool> checked{true};
    Field<std::string> table_name;
    Field<std::optional<std::string>> table_comment;
    Field<std::optional<std::string>> custom_comment;

    static Schema<CoreTable> declare();
};

}  // namespace zendra::apps::datasource::models::datasource
