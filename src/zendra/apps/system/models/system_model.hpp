#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "zendra/common/core/model.hpp"

namespace zendra::apps::system::models::system_model {

using namespace zendra::common::core::model;

// The configuration of one sign-on platform, keyed by its platform code (1 cas, 2 oidc, 3 ldap, 4 oauth2,
// 5 saml2); `config` holds the platform's configuration as JSON text.
struct AuthenticationModel : Model<AuthenticationModel> {
    Field<std::int64_t> id;
    Field<std::string> name;
    Field<std::int32_t> type{0};
    Field<std::string> config;
    Field<bool> enable{false};
    Field<bool> valid{false};
    Field<std::optional<DateTime>> create_time;

    static Schema<AuthenticationModel> declare();
};

}  // namespace zendra::apps::system::models::system_model
