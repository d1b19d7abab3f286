/*
 * Plays the browser's part in two kinds of sign-on, carrying cookies by hand from one request to
 * the next. The OpenID login is a chain of three requests, each taking its URL from the redirect
 * before it; the CAS login fetches a form, fills it in and posts it. Both stop at the redirect to
 * the service and hand it back, so the test decides what to do with it. Small URL and HTML helpers
 * pick out the parts needed.
 */
#include "support/sso_browser.hpp"

#include <strings.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "zendra/common/form_encoding.hpp"
#include "zendra/common/utils/http_client.hpp"

namespace zendra::testing {
namespace {

namespace http = common::utils::http_client;

// The order of the table matters: "&amp;" comes last, so "&amp;lt;" becomes the text "&lt;" and is
// not decoded a second time to "<".
std::string html_unescape(std::string text) {
    const std::pair<std::string, std::string> entities[] = {
        {"&quot;", "\""}, {"&#x27;", "'"}, {"&#39;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}};
    for (const auto& [entity, character] : entities) {
        // The search goes on after the character just put in, so "&amp;amp;" ends as "&amp;".
        for (auto at = text.find(entity); at != std::string::npos;
             at = text.find(entity, at + character.size()))
            text.replace(at, entity.size(), character);
    }
    return text;
}

// The name and value of every hidden input of a page, as the CAS server's templates write them.
std::vector<std::pair<std::string, std::string>> hidden_inputs(const std::string& html) {
    std::vector<std::pair<std::string, std::string>> found;
    const auto attribute = [](std::string_view tag, std::string_view name) {
        // The leading space makes the whole attribute name match: looking for name does not hit
        // data-name="...". A missing attribute gives an empty string.
        std::string key(" ");
        key.append(name).append("=\"");
        const auto at = tag.find(key);
        if (at == std::string_view::npos) return std::string();
        const auto start = at + key.size();
        return html_unescape(std::string(tag.substr(start, tag.find('"', start) - start)));
    };
    // Matches only tags that begin with exactly this text, with type as the first attribute.
    for (auto at = html.find("<input type=\"hidden\""); at != std::string::npos;
         at = html.find("<input type=\"hidden\"", at + 1)) {
        const std::string_view tag = std::string_view(html).substr(at, html.find('>', at) - at);
        found.emplace_back(attribute(tag, "name"), attribute(tag, "value"));
    }
    return found;
}

}  // namespace

void CookieJar::take(const httplib::Result& res) {
    if (!res) return;
    // Set-Cookie may occur several times in one answer, so the whole range is walked.
    auto range = res->headers.equal_range("Set-Cookie");
    for (auto it = range.first; it != range.second; ++it)
        keep(it->second);
}

// Only the part before the first ";" counts: "sid=abc; Path=/" stores sid as abc, and "sid=;
// Path=/" removes sid. The first "=" splits name from value, so a value may itself contain "=".
// Text without "=" is ignored.
void CookieJar::keep(const std::string& set_cookie) {
    const std::string pair = set_cookie.substr(0, set_cookie.find(';'));
    const auto eq = pair.find('=');
    if (eq == std::string::npos) return;
    if (eq + 1 == pair.size()) {
        cookies_.erase(pair.substr(0, eq));
    } else {
        cookies_[pair.substr(0, eq)] = pair.substr(eq + 1);
    }
}

// Joins the pairs in name order, for example "a=1; b=2"; an empty jar gives an empty string.
std::string CookieJar::value() const {
    std::string out;
    for (const auto& [k, v] : cookies_)
        out += (out.empty() ? "" : "; ") + k + "=" + v;
    return out;
}

// Walks the pairs after "?" and returns the first match. The name is compared undecoded and
// together with its "=", so asking for state does not match "state2=x". A value that cannot be
// decoded reads as empty, just like a missing one.
std::string query_value(const std::string& url, const std::string& name) {
    const auto q = url.find('?');
    std::string_view rest = q == std::string::npos ? std::string_view() : std::string_view(url).substr(q + 1);
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        if (pair.substr(0, name.size() + 1) == name + "=")
            return percent_decode(pair.substr(name.size() + 1), true).value_or("");
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    }
    return "";
}

std::string path_and_query(const std::string& url) {
    const auto scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    const auto path = url.find('/', scheme + 3);
    return path == std::string::npos ? "/" : url.substr(path);
}

std::string oidc_browser_login(const OidcPeer& peer, const std::string& authorization_url) {
    const std::string& issuer = peer.issuer();
    // The client below is already tied to host and port, so the issuer prefix is cut off; a URL
    // that does not start with it, such as a relative redirect, passes unchanged.
    auto path_of = [&](const std::string& url) {
        return url.rfind(issuer, 0) == 0 ? url.substr(issuer.size()) : url;
    };
    httplib::Client browser("127.0.0.1", peer.port());
    browser.set_connection_timeout(10);
    browser.set_read_timeout(10);
    // The URLs are sent as the clients wrote them ("+" for a space stays a "+").
    browser.set_url_encode(false);
    CookieJar cookies;
    // Checks one answer, stores its cookies for the next request and returns the redirect target.
    // Any status but 303 ends the login with an exception that holds the body.
    auto step = [&](const httplib::Result& res, const char* what) {
        if (!res) throw std::runtime_error(std::string(what) + ": no answer");
        if (res->status != 303)
            throw std::runtime_error(std::string(what) + ": " + std::to_string(res->status) + " " +
                                     res->body);
        cookies.take(res);
        return res->get_header_value("Location");
    };
    const std::string interaction = path_of(step(browser.Get(path_of(authorization_url)), "authorization"));
    // The cookies set by the first answer go along with the form, and those set here go along with
    // the resume request.
    const std::string resume = step(browser.Post(interaction + "/login", cookies.header(),
                                                 urlencode(Json{{"login", peer.value("USER_LOGIN")},
                                                                {"password", peer.value("USER_PASSWORD")}}),
                                                 "application/x-www-form-urlencoded"),
                                    "login");
    return step(browser.Get(path_of(resume), cookies.header()), "resume");
}

CasLogin cas_browser_login(const CasPeer& peer, const std::string& login_url) {
    CookieJar cookies;
    auto send = [&](const std::string& method, const std::string& url, std::optional<std::string> body) {
        http::Request request;
        request.method = method;
        request.url = url;
        request.timeout = std::chrono::seconds(20);
        if (body) {
            request.body = std::move(body);
            request.header("Content-Type", "application/x-www-form-urlencoded");
        }
        // The header is left out while the jar is empty, as on the first request.
        if (const std::string cookie = cookies.value(); !cookie.empty()) request.header("Cookie", cookie);
        http::Response response = http::send(request);
        for (const auto& [name, value] : response.headers) {
            // Header names are compared without regard to case, since servers may spell them
            // differently.
            if (strcasecmp(name.c_str(), "set-cookie") == 0) cookies.keep(value);
        }
        return response;
    };
    const http::Response page = send("GET", login_url, std::nullopt);
    if (page.status != 200) throw std::runtime_error("CAS login page: " + std::to_string(page.status));
    // The form's hidden fields go back with the credentials, as a browser would send them. If a
    // name occurs twice, the last value is kept.
    Json fields = Json::object();
    for (const auto& [name, value] : hidden_inputs(page.body))
        fields[name] = value;
    CasLogin out;
    out.service = fields.value("service", "");
    fields["username"] = peer.user();
    fields["password"] = peer.password();
    const http::Response sent = send("POST", peer.url() + "/login", urlencode(fields));
    // The status is not checked here, so a test can also look at a refused login.
    out.status = static_cast<int>(sent.status);
    out.location = sent.header("Location").value_or("");
    return out;
}

}  // namespace zendra::testing
