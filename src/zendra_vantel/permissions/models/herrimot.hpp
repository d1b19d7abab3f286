#pragma once

// Rules: the stored rule of a workspace (table "herrimot") and its transfer object, which carries the rule's
// permission records.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zendra/common/core/model.hpp"
#include "zendra_vantel/permissions/models/lunqvar.hpp"

namespace zendra_vantel::permissions::models::herrimot {

using namespace zendra::common::core::model;
using lunqvar::CheckedJson;
using lunqvar::PermissionDTO;
using zendra::Json;

// The instant the rule declarations were loaded (after the permission-record ones): the create_time default
// of every RuleDTO made without one.
const DateTime& loaded_at();

// A rule: a named set of permission records for the users it names, in one workspace. `permission_list`
// holds the ids of its records as a JSON array, `user_list` its users as JSON text.
struct Herrimot : Model<Herrimot> {
    Field<std::optional<std::int32_t>> id;
    Field<std::optional<std::int64_t>> oid;
    Field<bool> enable{true};
    Field<std::optional<std::string>> name;
    Field<std::optional<std::string>> description;
    Field<std::optional<std::string>> permission_list;
    Field<std::optional<std::string>> user_list;
    Field<std::optional<std::string>> white_list_user;
    Field<std::optional<DateTime>> create_time;

    static Schema<Herrimot> declare();
};

// A rule as clients send and receive it: the nine stored fields, its permission records and its users (any
// JSON values).
struct RuleDTO : Model<RuleDTO> {
    Field<std::optional<std::int64_t>> id;
    Field<std::optional<std::int64_t>> oid;
    Field<bool> enable{true};
    Field<std::string> name;
    Field<std::string> description;
    Field<std::string> permission_list{"[]"};
    Field<std::string> user_list{"[]"};
    Field<std::string> white_list_user{"[]"};
    Field<DateTime> create_time{loaded_at()};
    Field<std::vector<PermissionDTO>> permissions;
    Field<CheckedJson<std::vector<Json>>> users{CheckedJson<std::vector<Json>>{Json::array()}};

    static Schema<RuleDTO> declare();
};

}  // namespace zendra_vantel::permissions::models::herrimot
