/*
 * Ties the fields of two row types to database columns: each declare() returns the table name and
 * a list pairing a member pointer with its column name and SQL type.
 */
#include "zendra/apps/datasource/models/datasource.hpp"

namespace zendra::apps::datasource::models::datasource {

// name and oid are not_null() because their fields are plain values; the nullable columns have
// std::optional fields, so changing one side means changing the header too.
Schema<CoreDatasource> CoreDatasource::declare() {
    return {"core_datasource",
            {column(&CoreDatasource::id, "id", identity64()),
             column(&CoreDatasource::name, "name", varchar(128).not_null()),
             column(&CoreDatasource::description, "description", varchar(512)),
             column(&CoreDatasource::type, "type", varchar(64)),
             column(&CoreDatasource::configuration, "configuration", text()),
             column(&CoreDatasource::create_time, "create_time", datetime()),
             column(&CoreDatasource::create_by, "create_by", int64()),
             column(&CoreDatasource::status, "status", varchar(64)),
             column(&CoreDatasource::oid, "oid", int64().not_null())}};
}

// ds_id is declared as a plain 64-bit integer, with no reference to core_datasource in this
// schema.
Schema<CoreTable> CoreTable::declare() {
    return {
        "core_table",
        {column(&CoreTable::id, "id", identity64()), column(&CoreTable::ds_id, "ds_id", int64().not_null()),
         column(&CoreTable::checked, "checked", boolean().not_null()),
         column(&CoreTable::table_name, "table_name", text().not_null()),
         column(&CoreTable::table_comment, "table_comment", text()),
         column(&CoreTable::custom_comment, "custom_comment", text())}};
}

}  // namespace zendra::apps::datasource::models::datasource
