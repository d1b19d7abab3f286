#pragma once

#include <nlohmann/json.hpp>

namespace zendra {

// Dictionaries keep insertion order everywhere: configurations, provider answers and results are ordered.
using Json = nlohmann::ordered_json;

// "Empty": absent (null), the empty text, an empty list or dictionary, zero or false.
bool is_empty(const Json& value) noexcept;

}  // namespace zendra
