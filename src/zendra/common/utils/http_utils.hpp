#pragma once

#include <string>

namespace zendra::common::utils::http_utils {

// The outcome of an address check; unpacks as `auto [is_available, error_msg] = verify_url(url);`.
struct UrlCheck {
    bool is_available = false;
    std::string error_msg;  // empty when available
};

// Checks that an http or https address answers, without downloading a body: one HEAD request, connect
// time-out 3 s, whole exchange 5 s, redirects not followed (a 3xx answer already shows the server is there),
// certificates verified. Any answer with a status below 500 counts as available (401, 404 or 405 still show a
// live server; some refuse HEAD); a status of 500 or more means the server is there but broken and counts as
// unavailable. A failed exchange is unavailable with libcurl's description of the failure (refused
// connection, unknown host, time-out, certificate problem). Other schemes (file:, ftp:, ...) are refused
// before any request is made. Only a failure to set up the client at all throws (RuntimeError).
UrlCheck verify_url(const std::string& url);

}  // namespace zendra::common::utils::http_utils
