/*
 * Maps permission records to their table and describes the objects that carry them as JSON. A
 * PermissionDTO has two forms of each document, the text in expression_tree and permissions and
 * the parsed value in tree and permission_list; no declaration here keeps the two in step. Its
 * first twelve fields use the names of the Lunqvar columns, because deepcopy_ignore_extra pairs
 * fields by name.
 */
#include "zendra_vantel/permissions/models/lunqvar.hpp"

namespace zendra_vantel::permissions::models::lunqvar {

const DateTime& loaded_at() {
    // Set once, on the first call; C++ makes this initialization thread-safe.
    static const DateTime instant = DateTime::now();
    return instant;
}

// type may be empty in the C++ object but not in the table, so it must be set before a record is
// stored.
Schema<Lunqvar> Lunqvar::declare() {
    return {"lunqvar",
            {column(&Lunqvar::id, "id", identity64()), column(&Lunqvar::name, "name", varchar(128)),
             column(&Lunqvar::enable, "enable", boolean().not_null()),
             column(&Lunqvar::auth_target_type, "auth_target_type", varchar(128)),
             column(&Lunqvar::auth_target_id, "auth_target_id", int64()),
             column(&Lunqvar::type, "type", varchar(64).not_null()),
             column(&Lunqvar::ds_id, "ds_id", int64()), column(&Lunqvar::table_id, "table_id", int64()),
             column(&Lunqvar::expression_tree, "expression_tree", text()),
             column(&Lunqvar::permissions, "permissions", text()),
             column(&Lunqvar::white_list_user, "white_list_user", text()),
             column(&Lunqvar::create_time, "create_time", datetime())}};
}

// items stay raw JSON, so checking a tree does not check the conditions inside it against
// RowPermissionItem.
Schema<PermissionTree> PermissionTree::declare() {
    return {{field(&PermissionTree::logic, "logic"), field(&PermissionTree::items, "items")}};
}

// A condition can hold a whole tree in sub_tree, which is how filters nest.
Schema<RowPermissionItem> RowPermissionItem::declare() {
    return {{field(&RowPermissionItem::type, "type"), field(&RowPermissionItem::field_id, "field_id"),
             field(&RowPermissionItem::filter_type, "filter_type"), field(&RowPermissionItem::term, "term"),
             field(&RowPermissionItem::value, "value"), field(&RowPermissionItem::enum_value, "enum_value"),
             field(&RowPermissionItem::sub_tree, "sub_tree")}};
}

Schema<ColumnPermissionItem> ColumnPermissionItem::declare() {
    return {
        {field(&ColumnPermissionItem::field_id, "field_id"), field(&ColumnPermissionItem::enable, "enable")}};
}

// The last four fields have no column in Lunqvar, so a copy to a record passes over them and takes
// only the text forms.
Schema<PermissionDTO> PermissionDTO::declare() {
    return {{field(&PermissionDTO::id, "id"), field(&PermissionDTO::name, "name"),
             field(&PermissionDTO::enable, "enable"),
             field(&PermissionDTO::auth_target_type, "auth_target_type"),
             field(&PermissionDTO::auth_target_id, "auth_target_id"), field(&PermissionDTO::type, "type"),
             field(&PermissionDTO::ds_id, "ds_id"), field(&PermissionDTO::table_id, "table_id"),
             field(&PermissionDTO::expression_tree, "expression_tree"),
             field(&PermissionDTO::permissions, "permissions"),
             field(&PermissionDTO::white_list_user, "white_list_user"),
             field(&PermissionDTO::create_time, "create_time"), field(&PermissionDTO::tree, "tree"),
             field(&PermissionDTO::permission_list, "permission_list"),
             field(&PermissionDTO::ds_name, "ds_name"), field(&PermissionDTO::table_name, "table_name")}};
}

}  // namespace zendra_vantel::permissions::models::lunqvar
