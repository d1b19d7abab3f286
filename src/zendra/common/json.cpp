#include "zendra/common/json.hpp"

namespace zendra {

bool is_empty(const Json& value) noexcept {
    switch (value.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            return true;
        case Json::value_t::string:
            return value.get_ref<const Json::string_t&>().empty();
        case Json::value_t::array:
        case Json::value_t::object:
            return value.empty();
        case Json::value_t::boolean:
            return !value.get<bool>();
        case Json::value_t::number_integer:
            return value.get<Json::number_integer_t>() == 0;
        case Json::value_t::number_unsigned:
            return value.get<Json::number_unsigned_t>() == 0;
        case Json::value_t::number_float:
            // -0.0 compares equal to 0.0; NaN compares unequal and so counts as a value.
            return value.get<Json::number_float_t>() == 0.0;
        case Json::value_t::binary:
            return value.get_binary().empty();
    }
    return false;
}

}  // namespace zendra
