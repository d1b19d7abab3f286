#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zendra/common/json.hpp"

namespace zendra {

// application/x-www-form-urlencoded escaping of one name or value: every byte but ASCII letters, digits, "_",
// ".", "-" and "~" becomes "%XX" (upper-case hex), a space becomes "+".
std::string quote_plus(std::string_view utf8);

// Serialises name/value pairs as a form body or query string, "name=value" joined by "&" in order.
// `pairs` is either a dictionary (insertion order) or a list of two-element [name, value] lists, which allows
// a name to repeat; anything else throws TypeError. A text is encoded as it is, any other value by its text
// form (None, True, 5, 1.5, ['a']). With `list_as_pairs`, a list value gives one pair per element in list
// order (none for an empty list); otherwise a list is encoded by its text form like any other value.
std::string urlencode(const Json& pairs, bool list_as_pairs = false);

// Undoes %XX escapes, and "+" as a space when `plus_as_space` (form and query texts). A "%" that does not
// start two hexadecimal digits makes the text invalid: nullopt.
std::optional<std::string> percent_decode(std::string_view text, bool plus_as_space = false);
// The same, but a broken escape stays as it stands (what browsers and servers do with query strings).
std::string percent_decode_lenient(std::string_view text, bool plus_as_space = false);

}  // namespace zendra
