#pragma once

#include <string>
#include <string_view>

#include "zendra/common/json.hpp"

namespace zendra {

// The two ways a JSON-like value is shown as text, used wherever a value reaches a user, a log line, a URL or
// a stored field. Both follow the conventions users of the host already know: True/False/None, ['a', 1],
// {'k': 'v'} and the shortest float form that reads back to the same number.

// The text form: a text stays as it is; every other value is written as printed_form writes it.
std::string text_form(const Json& value);

// The printed form: like the text form, but a text is quoted and escaped (see printed_text). Elements of
// lists and entries of dictionaries are always written in their printed form.
std::string printed_form(const Json& value);

// A text in quotes: single quotes unless it holds a single quote and no double quote. Backslash, the chosen
// quote, line feed, carriage return, tab and other control characters are escaped; other characters stay as
// they are.
std::string printed_text(std::string_view utf8);

// The shortest decimal that reads back to the same double, always with a fraction or an exponent ("1.0",
// "1e-05"). The exponent form is used when the magnitude is below 1e-4 (and not zero) or at least 1e16. Not
// finite values give "inf", "-inf" and "nan".
std::string float_form(double value);

}  // namespace zendra
