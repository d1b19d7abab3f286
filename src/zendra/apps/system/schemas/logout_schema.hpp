#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "zendra/common/core/model.hpp"

namespace zendra::apps::system::schemas::logout_schema {

using namespace zendra::common::core::model;

// A logout request: the platform code and the platform's data as JSON text.
struct LogoutSchema : Model<LogoutSchema> {
    Field<std::int32_t> origin{0};
    Field<std::optional<std::string>> data;

    static Schema<LogoutSchema> declare() {
        return {{field(&LogoutSchema::origin, "origin"), field(&LogoutSchema::data, "data")}};
    }
};

}  // namespace zendra::apps::system::schemas::logout_schema
