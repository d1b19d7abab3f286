#pragma once

#include <map>
#include <string>
#include <string_view>

namespace zendra::web {

// Decodes application/x-www-form-urlencoded text (also used for query strings): "+" is a space, %XX a byte.
std::multimap<std::string, std::string> parse_urlencoded(std::string_view text);

}  // namespace zendra::web
