#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zendra/common/core/model.hpp"

namespace zendra::apps::system::models::user {

using namespace zendra::common::core::model;

// The account of the administrator, made at first start; settings that change the system for everyone are
// its alone.
inline constexpr std::string_view ADMIN_ACCOUNT = "admin";

// A local user. `oid` is the current workspace (0: none), `status` 1 means enabled, `origin` the platform
// code the account came from (0: local). The password is a salted hash, and never leaves the server.
struct UserModel : Model<UserModel> {
    Field<std::optional<std::int64_t>> id;
    Field<std::string> account;
    Field<std::string> name;
    Field<std::optional<std::string>> email;
    Field<std::int32_t> status{1};
    Field<std::int64_t> oid{0};
    Field<std::vector<std::int64_t>> oid_list;
    Field<std::int32_t> origin{0};
    Field<std::optional<std::string>> password;
    Field<std::optional<DateTime>> create_time;

    static Schema<UserModel> declare();

    // The user as a dictionary, for tokens and answers: every field but the password hash.
    Json to_dict() const;
};

// The link between a platform account and a local user.
struct UserPlatformModel : Model<UserPlatformModel> {
    Field<std::optional<std::int64_t>> id;
    Field<std::int64_t> uid;
    Field<std::int32_t> origin;
    Field<std::string> platform_uid;
    Field<std::optional<DateTime>> create_time;

    static Schema<UserPlatformModel> declare();
};

struct WorkspaceModel : Model<WorkspaceModel> {
    Field<std::optional<std::int64_t>> id;
    Field<std::string> name;
    Field<std::optional<DateTime>> create_time;

    static Schema<WorkspaceModel> declare();
};

}  // namespace zendra::apps::system::models::user
