#pragma once

#include <string>
#include <string_view>

namespace zendra::web {

// A text that came from a client (a path, a header value), made safe to write into one log line: control
// characters (C0, DEL, C1), bytes that are not UTF-8 and the backslash are written as \xNN escapes, so a
// client can neither start a new line, nor send terminal escape sequences, nor pass a forged escape off as
// one of ours. Printable text comes back unchanged.
std::string log_text(std::string_view text);

}  // namespace zendra::web
