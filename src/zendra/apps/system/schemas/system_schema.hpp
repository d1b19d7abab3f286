#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zendra/common/core/model.hpp"

namespace zendra::apps::system::schemas::system_schema {

using namespace zendra::common::core::model;

// What user creation takes. `password` is the plain password of a local account (hashed before it is stored);
// accounts that sign on through a platform have none.
struct UserCreator : Model<UserCreator> {
    Field<std::string> account;
    Field<std::string> name;
    Field<std::optional<std::string>> email;
    Field<std::int32_t> status{1};
    Field<std::int32_t> origin{0};
    Field<std::int64_t> oid{0};
    Field<std::vector<std::int64_t>> oid_list;
    Field<std::optional<std::string>> password;

    static Schema<UserCreator> declare() {
        return {{field(&UserCreator::account, "account", required),
                 field(&UserCreator::name, "name", required), field(&UserCreator::email, "email"),
                 field(&UserCreator::status, "status"), field(&UserCreator::origin, "origin"),
                 field(&UserCreator::oid, "oid"), field(&UserCreator::oid_list, "oid_list"),
                 field(&UserCreator::password, "password")}};
    }
};

}  // namespace zendra::apps::system::schemas::system_schema
