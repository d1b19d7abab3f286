#pragma once

// The generic OAuth 2.0 client (RFC 6749) of single sign-on: authorization URL, the authorization-code,
// refresh-token and client-credentials grants, token introspection (RFC 7662) and revocation (RFC 7009), user
// info, the whole login (code, then user info) and the logout.
//
// It discovers nothing: every endpoint comes from its configuration dictionary, and most values may also be
// given per call in `params`, which then win ("call first": the call's value when it is not empty, else the
// configuration's, whatever it is). Configuration keys:
//
//   authorize_url         authorization endpoint (required by build_authorize_url); call first
//   client_id             the client's id; call first in build_authorize_url only
//   client_secret         the client's secret
//   token_auth_method     "basic" (default when the key is missing): id and secret by HTTP Basic
//                         authentication; any other value: as the form fields client_id and client_secret
//   redirect_url          sent as redirect_uri; call first in build_authorize_url and fetch_token; also
//                         the URL logout answers when logout_redirect_url is empty
//   default_scope         scope when the call gives none (build_authorize_url, client_credentials)
//   token_url             token endpoint (required by the grants); call first
//   introspect_url        introspection endpoint (required by introspect_token); call first
//   revoke_url            revocation endpoint (required by revoke_token; logout revokes when it is set)
//   userinfo_url          user-info endpoint (required by get_userinfo); call first
//   userinfo_auth_method  "header" (default when the key is missing: Bearer header) or "query"
//                         (access_token and client_id in the query); call first
//   logout_redirect_url   the URL logout answers
//
// Every operation is virtual and calls the others through the instance, so a custom implementation (a class
// derived from Kestrova in the plug-in custom_kestrova of SCRIPT_DIR, see get_instance) replaces an operation
// everywhere it is used. Calls block the calling thread while they talk to the provider; the instance is
// never changed after construction, so one instance may serve several threads at once.
//
// Requests: certificates checked, redirects never followed, only http and https, every request limited in
// time (token requests 15 s, introspection and revocation 10 s, others 30 s; connecting 10 s) and in the size
// of the answer. Absent (null) values are left out of URLs and forms. Log lines go to the logger
// "zendra_vantel.authentication.kestrova" and never show a secret or a URL's query.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "zendra_vantel/common.hpp"

namespace zendra::common::utils::http_client {
struct Request;
}

namespace zendra_vantel::authentication::kestrova {

// The folder of custom implementation files: the host's SCRIPT_DIR, read once, on first use.
const std::string& script_dir();

class Kestrova {
  public:
    static constexpr std::string_view class_name = "Kestrova";

    // `config`: a dictionary or absent; the client keeps its own shallow copy (empty when `config` is
    // empty). TypeError for anything else.
    explicit Kestrova(const Json& config = nullptr);
    Kestrova(const Kestrova&) = default;
    Kestrova& operator=(const Kestrova&) = default;
    virtual ~Kestrova();

    // The (client id, client secret) pair to send by HTTP Basic authentication, or nothing when the client
    // authenticates otherwise (token_auth_method not exactly "basic", or either credential empty).
    virtual std::optional<std::pair<std::string, std::string>> _client_auth();

    // {"Authorization": token_type + " " + token}.
    virtual Json _get_auth_header(const std::string& token, const std::string& token_type = "Bearer");

    // True when the host's address check finds the authorization URL (as build_authorize_url gives it for
    // an empty dictionary) available; ValueError "OAuth2 服务器地址验证失败: <reason>" otherwise.
    virtual bool validate_oauth2();

    // The authorization-code redirect URL. `params` (a dictionary, possibly empty) may give authorize_url,
    // response_type, client_id, redirect_url, scope (a text or a list), state and extra (a dictionary of
    // further query pairs, merged last). A state is always generated (prefix "oauth2_state"); the call's
    // state wins when `params` holds the key. ValueError "authorize_url is required" without an address.
    virtual std::string build_authorize_url(const Json& params);

    // A request whose answer is JSON, with the client's default headers. `options` may hold "headers" (a
    // dictionary merged over the defaults), "params" (query pairs), "json" (a body sent as JSON), "data"
    // (form fields), "content" (a text body), and the HTTP client's own request options "timeout" (seconds
    // for the whole exchange, a number; null keeps the client's limit) and "auth" (a [user, password] pair
    // sent by HTTP Basic authentication). Any other option is a TypeError, as the HTTP client refuses it.
    // Returns the answer (a dictionary, or absent for JSON null).
    // Error statuses, failed requests and answers that are not JSON become RuntimeError (one error-level
    // log line each): "Request failed with status <code>", "Request failed: <reason>", "Invalid JSON
    // response". An answer that is JSON but neither an object nor null is a TypeError.
    virtual Json _make_request(const std::string& url, const std::string& method = "GET",
                               const Json& options = Json::object());

    // Posts `data` as a form to the token endpoint with the client's authentication (Basic, or the form
    // fields client_id and client_secret appended when both are configured) and `headers` (default
    // {"Accept": "application/json"}). An error status reaches the caller as the HTTP client's
    // HTTPStatusError, with the answer; a failed request is RuntimeError "Token request failed: <reason>", an
    // answer that is not JSON RuntimeError "Token endpoint returned invalid JSON".
    virtual Json _post_token(const std::string& token_url, const Json& data, const Json& headers = nullptr);

    // The authorization-code grant: `params` gives code (required), and may give token_url, redirect_url
    // and extra (further form fields).
    virtual Json fetch_token(const Json& params);
    // The refresh-token grant; `params` may give token_url and extra.
    virtual Json refresh_token(const std::string& refresh_token, const Json& params = nullptr);
    // The client-credentials grant; `params` may give token_url, scope and extra.
    virtual Json client_credentials(const Json& params = nullptr);

    // The introspection answer (absent for JSON null). `params` may give introspect_url.
    virtual Json introspect_token(const std::string& token, const Json& params = nullptr);
    // True when the revocation endpoint answered 200 or 204, false for any other status. `head_params`:
    // extra request headers.
    virtual bool revoke_token(const std::string& token, const Json& head_params = nullptr,
                              const std::string& token_type_hint = "access_token");
    // The user info (absent for JSON null). `params` may give userinfo_url, userinfo_auth_method and
    // extra_headers.
    virtual Json get_userinfo(const std::string& access_token, const Json& params = nullptr);

    // The whole login: fetch_token with `params`, then get_userinfo with the access token and the same
    // `params`; the user info comes back with "token_data" (the token answer) added when it is not empty.
    virtual Json sso_login(const Json& params);

    // Revokes `token` (any value; revoked when it and revoke_url are not empty) and answers the URL to send
    // the browser to: logout_redirect_url, else redirect_url, else nothing.
    virtual std::optional<std::string> logout(const Json& token);

    // Extra form items a custom client wants shown; this class has none (absent).
    virtual Json form_item();

    // "Basic " + Base64(client_id ":" client_secret), the value of an HTTP Basic Authorization header.
    static std::string basic_auth_header(const std::string& client_id, const std::string& client_secret);

    Json config;
    Json _default_headers;

  protected:
    // The limits of the client's requests. Fixed for the built-in client; a subclass may change them.
    struct Limits {
        std::chrono::milliseconds connect{10'000};
        std::chrono::milliseconds token{15'000};     // _post_token
        std::chrono::milliseconds exchange{10'000};  // introspect_token, revoke_token
        std::chrono::milliseconds request{30'000};   // _make_request
        std::size_t max_answer_bytes = 1024u * 1024u;
    };
    Limits limits_;

  private:
    // The form POST of introspection and revocation to the endpoint `url` (configuration key `url_key`):
    // the client's credentials go by HTTP Basic or, when the client does not use it, as the last form fields.
    zendra::common::utils::http_client::Request exchange_request(const Json& url, const char* url_key,
                                                                 Json fields);
};

// A client built by the generic implementation factory: an instance of the class found in the plug-in
// custom_kestrova of script_dir(), or a Kestrova when there is no usable one. `config`: a dictionary or
// absent.
std::unique_ptr<Kestrova> get_instance(const Json& config = nullptr);

}  // namespace zendra_vantel::authentication::kestrova
