#pragma once

#include <string>
#include <string_view>

#include "zendra/common/json.hpp"

namespace zendra {

// application/x-www-form-urlencoded escaping of one name or value: every byte but ASCII letters, digits, "_",
// ".",
// "-" and "~" becomes "%XX" (upper-case hex), a space becomes "+".
std::string quote_plus(std::string_view utf8);

// Serialises name/value pairs as a form body or query string, "name=value" joined by "&" in order.
// `pairs` is either a dictionary (insertion order) or a list of two-element [name, value] lists, which allows
// a name to repeat; anything else throws TypeError. A text is encoded as it is, any other value by its text
// form (None, True, 5, 1.5, ['a']). With `list_as_pairs`, a list value gives one pair per element in list
// order (none for an empty list); otherwise a list is encoded by its text form like any other value.
std::string urlencode(const Json& pairs, bool list_as_pairs = false);

}  // namespace zendra
