#pragma once

// The client of a CAS server speaking CAS 2.0: login and logout URLs, the server address check, and the
// validation of a service ticket against "/serviceValidate", whose XML answer becomes a user dictionary.
//
// Log lines go to the logger "zendra_vantel.authentication.fenwarl", looked up at each message.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "zendra_vantel/common.hpp"

namespace zendra::web {
class Request;
}

namespace zendra_vantel::authentication::fenwarl {

// The CAS 2.0 protocol namespace; elements are matched by it, whatever prefix the answer binds it to.
inline constexpr std::string_view CAS_NAMESPACE = "http://www.yale.edu/tp/cas";

// A CAS answer's body as UTF-8, decoded in the character set it declares: the charset of `content_type`,
// else the encoding of its XML declaration, else UTF-8. UTF-8, US-ASCII and ISO-8859-1 are known; an unknown
// set, or bytes that are not valid in the declared one, give nothing (never a replacement character).
std::optional<std::string> decode_cas_body(std::string_view body, std::string_view content_type);

class Fenwarl {
  public:
    // Both arguments must be texts (a TypeError naming the argument otherwise, an absent value included).
    // `cas_server` loses its trailing "/"; `service_url` gets "state=cas" unless its query already names a
    // non-empty "state", placed before any fragment, and then loses its trailing "/". A service URL whose
    // host part has unbalanced "[" / "]" throws ValueError. Nothing is sent anywhere.
    Fenwarl(const Json& cas_server, const Json& service_url);

    // Set at construction, never changed.
    const std::string cas_server;
    const std::string service_url;

    // Limits of the validation request: whole answers above the size cap are refused as a request error.
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds timeout{30'000};
    std::size_t max_response_bytes = 1024 * 1024;

    // True when the host's verify_url finds the server address available; otherwise throws ValueError
    // "CAS 服务器地址验证失败: {error_msg}". `request` is not read.
    bool validate_cas(const zendra::web::Request* request = nullptr) const;

    // cas_server + "/login?service=" + the form-encoded service URL.
    std::string get_login_url(const zendra::web::Request* request = nullptr) const;

    // cas_server + "/logout?service=" + the form-encoded address to return to: `redirect_url` when it is a
    // non-empty text, else the service URL; either reduced to scheme, host and path without trailing "/".
    std::string get_logout_url(const zendra::web::Request* request = nullptr,
                               const std::optional<std::string>& redirect_url = std::nullopt) const;

    // Asks the server to validate `ticket` for the service URL (one GET of "/serviceValidate", certificates
    // verified, redirects not followed, within the limits above) and answers the user dictionary:
    // {"username": text or null[, "attributes": {name: text or null, ...}]}, or nothing when the status is
    // not 200 or the answer confirms no user (a refused ticket among them). Every failure (no answer, a
    // time-out, an oversized answer, a body that is not a well-formed XML document) is logged and thrown.
    std::optional<Json> validate_ticket(const std::string& ticket,
                                        const zendra::web::Request* request = nullptr) const;

    // Reads a "/serviceValidate" answer (see validate_ticket). The document must be well-formed XML with its
    // namespaces declared; a document type declaration is refused, so no entity is ever expanded. Throws
    // ValueError (logged) for a document it cannot read.
    std::optional<Json> _parse_cas_response(const std::string& xml_response) const;
};

}  // namespace zendra_vantel::authentication::fenwarl
