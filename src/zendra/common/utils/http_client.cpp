/*
 * Builds HTTP requests and carries them out with blocking libcurl calls. The Request methods fill
 * in body, query and headers; send checks them, sets up a fresh handle and runs the transfer,
 * during which on_body and on_header write into the Response through a shared Transfer. A failed
 * transfer throws RequestError, while an HTTP error status is an ordinary result of send and
 * becomes an HTTPStatusError only in raise_for_status or fetch. URLs go through url_for_log before
 * this code puts them into its own messages.
 */
#include "zendra/common/utils/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include <fmt/format.h>

#include "zendra/common/form_encoding.hpp"

namespace zendra::common::utils::http_client {
namespace {

struct EasyFree {
    void operator()(CURL* c) const noexcept { curl_easy_cleanup(c); }
};
struct ListFree {
    void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};

// The casts to unsigned char matter here and in lower: std::tolower is undefined for negative
// values, which a plain char above 0x7F can have.
bool iequals(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return "";
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

bool has_line_break(std::string_view text) noexcept {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

// What the transfer collects while it runs.
struct Transfer {
    // Not owned: it points at the local response in send, which outlives the transfer.
    Response* response;
    std::size_t cap;
    bool keep_body = true;
    // Lets send tell a transfer stopped by the cap from other write errors.
    bool over_cap = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    // Reporting the bytes as taken keeps the transfer going while they are dropped, so the cap
    // does not apply to a body that is not kept.
    if (!t->keep_body) return n;
    // A piece that would pass the cap is refused whole: with a cap of 100 and 90 bytes held, 10
    // more fit and 11 end the transfer.
    if (t->response->body.size() + n > t->cap) {
        t->over_cap = true;
        return 0;  // makes libcurl stop with a write error
    }
    t->response->body.append(data, n);
    return n;
}

// libcurl hands over one complete header line per call, not NUL-terminated. The blank line that
// ends the headers has no colon and is passed over.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    std::string_view line(data, n);
    if (line.rfind("HTTP/", 0) == 0) {
        // A new answer begins (after a 100 Continue, say): only the final one's headers count.
        t->response->headers.clear();
        return n;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && colon > 0) {
        // Repeated headers stay separate entries in order of arrival. Only the first colon splits
        // the line, so values may contain colons; trim also removes the line ending.
        t->response->headers.emplace_back(std::string(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    return n;
}

}  // namespace

void ensure_curl_started() {
    // curl_global_init is not thread-safe in every libcurl build: done once, before the first handle.
    static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK)
        throw RuntimeError(std::string("libcurl could not start: ") + curl_easy_strerror(code));
}

// Replaces any earlier body and Content-Type; json does the same, so the last of the two calls
// wins.
Request& Request::form(const Json& pairs) {
    body = urlencode(pairs, true);
    return header("Content-Type", "application/x-www-form-urlencoded");
}

Request& Request::json(const Json& value) {
    body = value.dump();
    return header("Content-Type", "application/json");
}

Request& Request::params(const Json& pairs) {
    const std::string encoded = urlencode(pairs, true);
    if (encoded.empty()) return *this;
    // Repeated calls add up: a=1 followed by b=2 gives a=1&b=2.
    query = query.empty() ? encoded : query + "&" + encoded;
    return *this;
}

// Names match without regard to case, and a replaced header keeps its first spelling. Calling this
// after form or json therefore overrides the Content-Type they set.
Request& Request::header(const std::string& name, const std::string& value) {
    auto it =
        std::find_if(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
    if (it != headers.end()) {
        it->second = value;
    } else {
        headers.emplace_back(name, value);
    }
    return *this;
}

// Gives the first match only; further headers of the same name have to be read from `headers`.
std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (iequals(key, name)) return value;
    return std::nullopt;
}

Json Response::json() const {
    // A peer's answer is outside input like any other: read within the nesting and number limits.
    return read_json(body);  // JsonReadError is a ValueError
}

std::string_view reason_phrase(long status) noexcept {
    switch (status) {
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 204:
            return "No Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 413:
            return "Payload Too Large";
        case 415:
            return "Unsupported Media Type";
        case 422:
            return "Unprocessable Entity";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            // An empty phrase marks a status not listed here, and status_error_text then leaves
            // out the space after the number.
            return "";
    }
}

namespace {

std::string status_error_text(const Response& r) {
    // Tested from the highest range down, so 404 gives "Client error '404 Not Found'" and 503
    // gives "Server error '503 Service Unavailable'".
    const char* kind = r.status >= 500   ? "Server error"
                       : r.status >= 400 ? "Client error"
                       : r.status >= 300 ? "Redirect response"
                                         : "Informational response";
    const auto phrase = reason_phrase(r.status);
    return fmt::format("{} '{}{}{}' for url '{}'", kind, r.status, phrase.empty() ? "" : " ", phrase,
                       url_for_log(r.url));
}

}  // namespace

// The base class is initialised before the member, so the message is built while the response is
// still whole and only then is it moved.
HTTPStatusError::HTTPStatusError(Response response)
    : zendra::Error(status_error_text(response)), response_(std::move(response)) {}

// The query goes in front of the fragment: /p?a=1#x with b=2 gives /p?a=1&b=2#x. A URL already
// ending in "?" or "&" gets no second separator.
std::string append_query(std::string_view url, std::string_view query) {
    if (query.empty()) return std::string(url);
    const auto hash = url.find('#');
    std::string_view base = url.substr(0, hash);
    std::string_view fragment = hash == std::string_view::npos ? std::string_view() : url.substr(hash);
    std::string out(base);
    if (base.find('?') == std::string_view::npos) {
        out += '?';
    } else if (!base.empty() && base.back() != '?' && base.back() != '&') {
        out += '&';
    }
    out += query;
    out += fragment;
    return out;
}

std::string url_for_log(std::string_view url) {
    std::string_view rest = url;
    std::string out;
    const auto scheme_end = rest.find("://");
    if (scheme_end != std::string_view::npos) {
        out = std::string(rest.substr(0, scheme_end + 3));
        rest.remove_prefix(scheme_end + 3);
        const auto authority_end = rest.find_first_of("/?#");
        const auto at = rest.substr(0, authority_end).rfind('@');
        if (at != std::string_view::npos) rest.remove_prefix(at + 1);
    }
    out += rest.substr(0, rest.find_first_of("?#"));
    return out;
}

Response send(const Request& request) {
    const auto scheme_end = request.url.find("://");
    const std::string scheme =
        scheme_end == std::string::npos ? "" : lower(request.url.substr(0, scheme_end));
    if (scheme != "http" && scheme != "https") {
        throw RequestError("Request URL '" + url_for_log(request.url) + "' is not an http or https address");
    }
    // A line break would end the header early and let the rest pass as a header of its own, and a
    // colon in a name would shift where the value starts.
    for (const auto& [name, value] : request.headers) {
        if (name.empty() || has_line_break(name) || has_line_break(value) ||
            name.find(':') != std::string::npos) {
            throw ValueError("invalid HTTP header name or value: " + name);
        }
    }
    // Has to run before curl_easy_init, which would otherwise do the global start itself.
    ensure_curl_started();
    std::unique_ptr<CURL, EasyFree> handle(curl_easy_init());
    if (!handle) throw RuntimeError("libcurl could not create a request");
    CURL* c = handle.get();

    Response response;
    response.url = append_query(request.url, request.query);
    Transfer transfer{&response, request.max_response_bytes, request.keep_body};
    // Starts out empty so that the error path can tell whether libcurl wrote a message into it.
    char error[CURL_ERROR_SIZE] = {0};

    std::unique_ptr<curl_slist, ListFree> header_list;
    auto add_header = [&](const std::string& line) {
        // Returns the head of the list, or null with the old list untouched. Ownership is
        // therefore given up only after success; a reset without the release would free the very
        // nodes that `next` leads to.
        curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
        if (next == nullptr) throw RuntimeError("libcurl could not build the request headers");
        (void)header_list.release();
        header_list.reset(next);
    };
    for (const auto& [name, value] : request.headers) {
        // "Name;" is libcurl's way to send a header with an empty value ("Name:" would remove it).
        add_header(value.empty() ? name + ";" : name + ": " + value);
    }
    // No "Expect: 100-continue" pause before a body.
    add_header("Expect:");

    curl_easy_setopt(c, CURLOPT_URL, response.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // A redirect is not followed; it comes back to the caller as a response with its 3xx status.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!request.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // time-outs without SIGALRM: safe on worker threads
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    // Stops early when the server announces too large a size. Where no size is announced, on_body
    // enforces the same limit as the bytes arrive.
    if (request.keep_body)
        curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_response_bytes));
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());

    if (request.basic_auth) {
        curl_easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
        curl_easy_setopt(c, CURLOPT_USERNAME, request.basic_auth->first.c_str());
        curl_easy_setopt(c, CURLOPT_PASSWORD, request.basic_auth->second.c_str());
    }

    std::string method = request.method;
    std::transform(method.begin(), method.end(), method.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
    // Tested first, so a HEAD request goes out without its body even if one was set.
    if (method == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (method == "POST" || request.body) {
        // libcurl reads the body from the request's own storage while the transfer runs.
        static const std::string no_body;
        // A POST without a body still needs a pointer and a size of 0, or libcurl would ask its
        // read callback for data. The empty string is static because the pointer is used after
        // this block ends.
        const std::string& body = request.body ? *request.body : no_body;
        // With the size given, libcurl does not look for a terminating NUL, so the body may hold
        // any bytes.
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
        // Setting POSTFIELDS turns the request into a POST; for PUT, PATCH and the like only the
        // verb is replaced.
        if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method != "GET") {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    const CURLcode code = curl_easy_perform(c);
    if (code != CURLE_OK) {
        // When on_body refuses data, libcurl reports just a write error, so the flag is what leads
        // to the clearer message about size.
        if (transfer.over_cap || code == CURLE_FILESIZE_EXCEEDED) {
            throw RequestError("the answer of " + url_for_log(request.url) + " is larger than " +
                               std::to_string(request.max_response_bytes) + " bytes");
        }
        // The buffer's text is more specific than the general one for the code, which serves when
        // the buffer is empty.
        throw RequestError(error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(code)));
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}

void raise_for_status(const Response& response) {
    // The exception takes its own copy of the response, so a handler can still read the status,
    // headers and body.
    if (!response.ok()) throw HTTPStatusError(response);
}

Response fetch(const Request& request) {
    Response response = send(request);
    raise_for_status(response);
    return response;
}

}  // namespace zendra::common::utils::http_client
