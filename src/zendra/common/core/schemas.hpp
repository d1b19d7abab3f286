#pragma once

#include <string>

#include "zendra/common/json.hpp"

namespace zendra::common::core::schemas {

// The result of a login: the host's access token and, for a platform login, the provider's token data.
struct Token {
    std::string access_token;
    std::string token_type = "bearer";
    Json platform_info;  // null for a local login

    // {"access_token", "token_type"} and "platform_info" when there is any.
    Json to_json() const {
        Json j = {{"access_token", access_token}, {"token_type", token_type}};
        if (!platform_info.is_null()) j["platform_info"] = platform_info;
        return j;
    }
};

}  // namespace zendra::common::core::schemas
