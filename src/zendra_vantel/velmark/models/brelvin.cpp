/*
 * Ties the prompt types to their text values and pairs the members of the stored prompt and of the
 * transfer object with their names. The enum conversions delegate to the model library's helpers,
 * and each declare() returns the schema of its struct.
 */
#include "zendra_vantel/velmark/models/brelvin.hpp"

namespace zendra_vantel::velmark::models::brelvin {

std::string_view type_value(VelmarkTypeEnum type) {
    return enum_value(type);
}

std::optional<VelmarkTypeEnum> type_of(std::string_view value) {
    return enum_from_value<VelmarkTypeEnum>(value);
}

// The width of the name column is taken from kNameMaxChars, so the table and that limit change
// together.
Schema<Velmark> Velmark::declare() {
    return {
        "velmark",
        {column(&Velmark::id, "id", identity64()), column(&Velmark::oid, "oid", int64().default_on_insert(1)),
         column(&Velmark::type, "type", enumeration(20)),
         column(&Velmark::create_time, "create_time", datetime()),
         column(&Velmark::name, "name", varchar(static_cast<int>(kNameMaxChars))),
         column(&Velmark::prompt, "prompt", text()),
         column(&Velmark::specific_ds, "specific_ds", boolean().default_on_insert(false)),
         column(&Velmark::datasource_ids, "datasource_ids", json())}};
}

// datasource_names has no column in Velmark; it travels only in the transfer object.
Schema<VelmarkInfo> VelmarkInfo::declare() {
    return {{field(&VelmarkInfo::id, "id"), field(&VelmarkInfo::oid, "oid"),
             field(&VelmarkInfo::type, "type"), field(&VelmarkInfo::create_time, "create_time"),
             field(&VelmarkInfo::name, "name"), field(&VelmarkInfo::prompt, "prompt"),
             field(&VelmarkInfo::specific_ds, "specific_ds"),
             field(&VelmarkInfo::datasource_ids, "datasource_ids"),
             field(&VelmarkInfo::datasource_names, "datasource_names")}};
}

}  // namespace zendra_vantel::velmark::models::brelvin
