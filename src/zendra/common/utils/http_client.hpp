#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zendra/common/errors.hpp"
#include "zendra/common/json.hpp"

// The one way the host and the add-on talk HTTP to other servers (identity providers and the like).
//
// Calls block the calling thread (a request's worker thread) until the answer is read in full or a limit
// fires. Every call has a connect limit and a total limit, a cap on the answer's size, certificate checks on,
// redirects never followed (a 3xx answer is an answer like any other: credentials are never re-sent to
// another address) and only http and https addresses. Nothing is pooled: each call opens its own connection.
namespace zendra::common::utils::http_client {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method = "GET";
    std::string url;
    // Added to the URL's query: joined with "&" when the URL already holds one, with "?" otherwise. Already
    // encoded (see zendra::urlencode); empty adds nothing.
    std::string query;
    Headers headers;  // sent in this order, names as given
    std::optional<std::string> body;
    // HTTP Basic authentication (user, password).
    std::optional<std::pair<std::string, std::string>> basic_auth;
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds timeout{30'000};  // the whole exchange
    std::size_t max_response_bytes = 10u * 1024u * 1024u;
    // A PEM file of certificate authorities to trust instead of the system's store (a private CA).
    std::string ca_file;
    // False: the answer's body is read and dropped (the status and headers are all the caller wants), so
    // max_response_bytes does not apply to it; the time limit still does.
    bool keep_body = true;

    // Sets the body to `pairs` form-encoded (a dictionary or a list of [name, value]; a list value gives one
    // pair per element) and the Content-Type to application/x-www-form-urlencoded.
    Request& form(const Json& pairs);
    // Sets the body to `value` as JSON and the Content-Type to application/json.
    Request& json(const Json& value);
    // Appends `pairs` (as form() takes them) to `query`.
    Request& params(const Json& pairs);
    // Sets a header, replacing one of the same name (names compared without regard to case).
    Request& header(const std::string& name, const std::string& value);
};

struct Response {
    long status = 0;
    std::string url;  // the address that was asked, query included
    Headers headers;  // of the final answer, names as the server wrote them
    std::string body;

    bool ok() const noexcept { return status >= 200 && status <= 299; }
    // The first header of that name (case-insensitive), or nullopt.
    std::optional<std::string> header(std::string_view name) const;
    const std::string& text() const noexcept { return body; }
    // The body read as JSON (zendra::read_json); a body that is not JSON, nests deeper than its limit or
    // holds a number beyond a double throws JsonReadError, a ValueError.
    Json json() const;
};

// The request failed before a whole answer arrived: no connection, a time-out, a TLS failure, a protocol
// error, an answer over the size cap, an address that is not http or https.
class RequestError : public zendra::Error {
  public:
    using zendra::Error::Error;
};

// An answer arrived with a status outside 200-299. It carries the answer. The text names the status and the
// address without its query (which may hold secrets): "Client error '401 Unauthorized' for url '...'".
class HTTPStatusError : public zendra::Error {
  public:
    explicit HTTPStatusError(Response response);
    const Response& response() const noexcept { return response_; }
    long status_code() const noexcept { return response_.status; }

  private:
    Response response_;
};

// Sends the request and reads the whole answer, whatever its status. Throws RequestError on failure.
Response send(const Request& request);

// Throws HTTPStatusError when the answer's status lies outside 200-299.
void raise_for_status(const Response& response);

// send, then raise_for_status.
Response fetch(const Request& request);

// `url` with `query` appended: "&" when it already has a query, "?" otherwise; a fragment stays last.
std::string append_query(std::string_view url, std::string_view query);

// An address fit for a log line: without user information, query and fragment.
std::string url_for_log(std::string_view url);

// The reason phrase of a status code ("Not Found"), or "" for one without a standard phrase.
std::string_view reason_phrase(long status) noexcept;

// libcurl's process-wide start-up, done once; every user of libcurl in the host calls it before its first
// handle. Throws RuntimeError when libcurl cannot start.
void ensure_curl_started();

}  // namespace zendra::common::utils::http_client
