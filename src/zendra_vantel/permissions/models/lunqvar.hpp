#pragma once

// Permission records: the stored record (table "lunqvar") and the transfer objects through which records
// travel to and from clients of the permission API.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zendra/common/core/model.hpp"

namespace zendra_vantel::permissions::models::lunqvar {

using namespace zendra::common::core::model;
using zendra::Json;

// A JSON value that must fit T when it arrives in a request, but that is held as JSON, so that a value parsed
// back from a stored text is answered exactly as it was stored, not reshaped into T's form.
template <class T>
struct CheckedJson {
    Json json;
};

// The instant the permission-record declarations were loaded: the create_time default of every
// PermissionDTO made without one.
const DateTime& loaded_at();

// A permission record: a row filter and column permissions for one table of one data source.
struct Lunqvar : Model<Lunqvar> {
    Field<std::optional<std::int64_t>> id;
    Field<std::optional<std::string>> name;
    Field<bool> enable{true};
    Field<std::optional<std::string>> auth_target_type;
    Field<std::optional<std::int64_t>> auth_target_id;
    Field<std::optional<std::string>> type;
    Field<std::optional<std::int64_t>> ds_id;
    Field<std::optional<std::int64_t>> table_id;
    Field<std::optional<std::string>> expression_tree;
    Field<std::optional<std::string>> permissions;
    Field<std::optional<std::string>> white_list_user;
    Field<std::optional<DateTime>> create_time;

    static Schema<Lunqvar> declare();
};

// One node of the row-filter tree; its items are not checked.
struct PermissionTree : Model<PermissionTree> {
    Field<std::string> logic;
    Field<std::vector<Json>> items;

    static Schema<PermissionTree> declare();
};

// One row condition of a node.
struct RowPermissionItem : Model<RowPermissionItem> {
    Field<std::string> type;
    Field<std::optional<std::int64_t>> field_id;
    Field<std::string> filter_type;
    Field<std::string> term;
    Field<std::string> value;
    Field<std::vector<std::string>> enum_value;
    Field<std::optional<PermissionTree>> sub_tree;

    static Schema<RowPermissionItem> declare();
};

// The permission of one column.
struct ColumnPermissionItem : Model<ColumnPermissionItem> {
    Field<std::optional<std::int64_t>> field_id;
    Field<bool> enable{true};

    static Schema<ColumnPermissionItem> declare();
};

// A permission record as clients send and receive it: the twelve stored fields, then the parsed documents and
// the looked-up names.
struct PermissionDTO : Model<PermissionDTO> {
    Field<std::optional<std::int64_t>> id;
    Field<std::optional<std::string>> name;
    Field<bool> enable{true};
    Field<std::string> auth_target_type{"user"};
    Field<std::optional<std::int64_t>> auth_target_id;
    Field<std::string> type{"row"};
    Field<std::optional<std::int64_t>> ds_id;
    Field<std::optional<std::int64_t>> table_id;
    Field<std::string> expression_tree{"{}"};
    Field<std::string> permissions{"[]"};
    Field<std::optional<std::string>> white_list_user{"[]"};
    Field<DateTime> create_time{loaded_at()};
    Field<CheckedJson<std::optional<PermissionTree>>> tree{
        CheckedJson<std::optional<PermissionTree>>{nullptr}};
    Field<CheckedJson<std::vector<ColumnPermissionItem>>> permission_list{
        CheckedJson<std::vector<ColumnPermissionItem>>{Json::array()}};
    Field<std::optional<std::string>> ds_name;
    Field<std::optional<std::string>> table_name;

    static Schema<PermissionDTO> declare();
};

}  // namespace zendra_vantel::permissions::models::lunqvar

namespace zendra::common::core::model {

template <class T>
struct ValueTraits<zendra_vantel::permissions::models::lunqvar::CheckedJson<T>> {
    using Value = zendra_vantel::permissions::models::lunqvar::CheckedJson<T>;
    static Json to_json(const Value& v, bool) { return v.json; }
    // Checked as T; what is kept is T's own form of the value (defaults filled in).
    static bool from_json(const Json& in, Value& out, const Json& loc, Issues& issues) {
        T value{};
        if (!ValueTraits<T>::from_json(in, value, loc, issues)) return false;
        out.json = ValueTraits<T>::to_json(value, false);
        return true;
    }
};

}  // namespace zendra::common::core::model
