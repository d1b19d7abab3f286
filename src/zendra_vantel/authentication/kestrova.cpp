/*
 * Implements an OAuth 2.0 client around one configuration dictionary, from the authorize URL
 * through the token grants to userinfo, introspection, revocation and logout. The three grants
 * collect form fields and meet in _post_token; introspection and revocation share
 * exchange_request, and userinfo goes through _make_request. sso_login chains fetch_token and
 * get_userinfo with the same params. On the token, introspection and revocation requests,
 * _client_auth decides whether the client's credentials travel as HTTP Basic or as form fields.
 * Tokens are handed back to the caller and not stored in the object, so each method can be called
 * by itself.
 */
#include "zendra_vantel/authentication/kestrova.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "zendra/common/core/config.hpp"
#include "zendra/common/form_encoding.hpp"
#include "zendra/common/logging.hpp"
#include "zendra/common/pyform.hpp"
#include "zendra/common/utils/http_client.hpp"
#include "zendra/common/utils/http_utils.hpp"
#include "zendra_vantel/authentication/provider_exchange.hpp"
#include "zendra_vantel/authentication/utils.hpp"
#include "zendra_vantel/factory/wystrel.hpp"

namespace zendra_vantel::authentication::kestrova {
namespace {

namespace http = zendra::common::utils::http_client;
namespace px = provider_exchange;
using zendra::text_form;
using zendra::logging::loggable;

// The logger is looked up at the first message and kept in a function-local static, whose
// initialization is thread-safe.
spdlog::logger& log() {
    static const auto logger = zendra::logging::get("zendra_vantel.authentication.kestrova");
    return *logger;
}

// The configuration's value under `key`, absent when it lacks the key.
Json configured(const Json& config, const char* key) {
    // A missing key and an explicit null look the same to the caller, so a caller for whom the
    // difference matters uses config.contains instead.
    const auto it = config.find(key);
    return it == config.end() ? Json() : *it;
}

// "Call first": the call's value when it is not empty, else the configuration's (whatever it is).
Json call_first(const Json& params, const Json& config, const char* key) {
    // Null params, which introspect_token lets through, have no entries to search and go straight
    // to the configuration.
    if (params.is_object()) {
        const auto it = params.find(key);
        if (it != params.end() && !is_empty(*it)) return *it;
    }
    return configured(config, key);
}

// Accepts a null or non-text value too, since logout passes configuration values here before they
// are checked; text_form turns them into text first.
std::string logged_url(const Json& url) {
    return http::url_for_log(text_form(url));
}

// Merges the dictionary `extra` into `fields`: a known name keeps its place and takes the new value, new
// names follow in extra's order.
void merge(Json& fields, const Json& extra) {
    for (const auto& [name, value] : extra.items())
        fields[name] = value;
}

// The grants' `extra`: when present it must be a dictionary (null included in the refusal).
void merge_grant_extra(Json& fields, const Json& params) {
    const auto it = params.find("extra");
    if (it == params.end()) return;
    // Checked before merging, so a refused `extra` leaves the fields untouched.
    px::require_dict(*it, "extra");
    // The grants call this after setting their own fields, so an entry of `extra` wins: {"extra":
    // {"code": "b"}} replaces a code "a" already in the form.
    merge(fields, *it);
}

// The configured credentials as form fields, for a client that does not authenticate by HTTP Basic: both
// must be set. With `keep_given`, a field the form already holds keeps its value.
void add_form_credentials(Json& fields, const Json& config, bool keep_given) {
    // Callers come here when _client_auth gave nothing. That happens either because a credential
    // is missing, and then nothing is added here either, or because token_auth_method is something
    // other than "basic".
    const Json cid = configured(config, "client_id");
    const Json secret = configured(config, "client_secret");
    if (is_empty(cid) || is_empty(secret)) return;
    // The two fields are tested separately: with `keep_given`, a form holding only client_id keeps
    // it and still receives the configured client_secret.
    if (!keep_given || !fields.contains("client_id")) fields["client_id"] = cid;
    if (!keep_given || !fields.contains("client_secret")) fields["client_secret"] = secret;
}

// A null value skips its header. Since _make_request merges the caller's headers over the defaults
// first, {"Accept": null} there removes the default Accept instead of sending an empty one.
void set_headers(http::Request& request, const Json& headers) {
    for (const auto& [name, value] : headers.items()) {
        if (!value.is_null()) request.header(name, text_form(value));
    }
}

}  // namespace

// The setting is copied on the first call; a later change of SCRIPT_DIR is not seen.
const std::string& script_dir() {
    static const std::string dir = zendra::common::core::config::settings().SCRIPT_DIR;
    return dir;
}

// Throws for a configuration that is neither a dictionary nor absent, before anything of it is
// stored.
Kestrova::Kestrova(const Json& cfg)
    : config(Json::object()),
      _default_headers(Json{{"User-Agent", "Kestrova/1.0"}, {"Accept", "application/json"}}) {
    px::require_dict_or_absent(cfg, "config");
    // An absent or empty configuration leaves the {} of the initializer in place, so `config` is
    // an object in every case and the lookups need no null check.
    if (!is_empty(cfg)) config = cfg;
}

Kestrova::~Kestrova() = default;

// The credentials for HTTP Basic, or nothing when they have to go into the form. Basic needs both
// values and a token_auth_method of "basic", which is also assumed when the key is missing; a key
// present with null does not count as "basic". _post_token and exchange_request call
// add_form_credentials exactly when this gives nothing.
std::optional<std::pair<std::string, std::string>> Kestrova::_client_auth() {
    const Json cid = configured(config, "client_id");
    const Json secret = configured(config, "client_secret");
    const Json method = config.contains("token_auth_method") ? config["token_auth_method"] : Json("basic");
    if (!is_empty(cid) && !is_empty(secret) && method == "basic") {
        return std::make_pair(text_form(cid), text_form(secret));
    }
    return std::nullopt;
}

Json Kestrova::_get_auth_header(const std::string& token, const std::string& token_type) {
    // The doubled braces build an object with one entry, ready for merge, not an array of two
    // texts.
    return Json{{"Authorization", token_type + " " + token}};
}

// Checks the address a login would really use, built from the configuration alone. A missing
// authorize_url therefore throws from build_authorize_url before any check is made. The answer is
// true or an exception, never false.
bool Kestrova::validate_oauth2() {
    const std::string url = build_authorize_url(Json::object());
    const auto [is_available, error_msg] = zendra::common::utils::http_utils::verify_url(url);
    if (!is_available) throw ValueError("OAuth2 服务器地址验证失败: " + error_msg);
    return true;
}

// Collects the query in a dictionary first and encodes it once at the end, so that `extra` can
// replace a parameter instead of adding it a second time.
std::string Kestrova::build_authorize_url(const Json& params) {
    px::require_dict(params, "params");
    const Json authorize_url = call_first(params, config, "authorize_url");
    if (is_empty(authorize_url)) throw ValueError("authorize_url is required");
    std::string base = px::require_text(authorize_url, "authorize_url");

    Json query = Json::object();
    // Decided by presence, not emptiness: a response_type given as null or "" is not replaced by
    // "code".
    query["response_type"] = params.contains("response_type") ? params["response_type"] : Json("code");
    query["client_id"] = call_first(params, config, "client_id");
    // The dictionaries say redirect_url, while the protocol's parameter is redirect_uri.
    if (Json redirect = call_first(params, config, "redirect_url"); !is_empty(redirect)) {
        query["redirect_uri"] = std::move(redirect);
    }
    // The call and the configuration use different keys here, "scope" and "default_scope", so
    // call_first does not fit.
    Json scope = params.value("scope", Json());
    if (is_empty(scope)) scope = configured(config, "default_scope");
    if (!is_empty(scope)) query["scope"] = std::move(scope);
    // Generated on every build, also when the caller brings a state of its own.
    std::string generated = utils::generate_state("oauth2_state");
    query["state"] = params.contains("state") ? params["state"] : Json(std::move(generated));
    // Merged last, so it can override any parameter above, state included. An `extra` that is not
    // a dictionary is ignored here, whereas the grants refuse it.
    if (const auto extra = params.find("extra"); extra != params.end() && extra->is_object())
        merge(query, *extra);

    // A bare "?" at the end is dropped before the query is joined: "/authorize?" becomes
    // "/authorize", while "/authorize?a=1" stays as it is.
    while (!base.empty() && base.back() == '?')
        base.pop_back();
    return http::append_query(base, zendra::urlencode(px::without_absent(query), true));
}

// Sends one request described by `options` and answers its JSON body. Options are applied in the
// dictionary's order and an unknown name throws, so a misspelt option cannot pass unnoticed. Error
// statuses, transport failures and unreadable JSON all reach the caller as RuntimeError, with
// details in the log.
Json Kestrova::_make_request(const std::string& url, const std::string& method, const Json& options) {
    px::require_dict(options, "options");
    // A copy, so headers given for one request do not leak into the defaults of the next.
    Json headers = _default_headers;
    http::Request request =
        px::provider_request(method, url, limits_.connect, limits_.request, limits_.max_answer_bytes);
    for (const auto& [name, value] : options.items()) {
        if (name == "headers") {
            px::require_dict(value, "headers");
            merge(headers, value);
        } else if (name == "params") {
            // Null means no query at all, which is what get_userinfo passes in "header" mode; a
            // value that is neither null nor a dictionary is handed on unchanged.
            if (value.is_object()) {
                request.params(px::without_absent(value));
            } else if (!value.is_null()) {
                request.params(value);
            }
        } else if (name == "json") {
            request.json(value);
        } else if (name == "data") {
            px::require_dict(value, "data");
            request.form(px::without_absent(value));
        } else if (name == "content") {
            request.body = px::require_text(value, "content");
        } else if (name == "timeout") {
            // Null keeps the limit set when the request was created.
            if (value.is_null()) continue;
            // Written as !(x > 0) so that NaN is refused along with zero and negative numbers. The
            // upper bound, 86,400 seconds, is one day and keeps the conversion to milliseconds far
            // from overflow.
            if (!value.is_number() || !(value.get<double>() > 0) || value.get<double>() > 86'400)
                throw TypeError("timeout must be a number of seconds above 0, not " + text_form(value));
            // Seconds become whole milliseconds by truncation: 1.5 gives 1500, while 0.0004 would
            // give 0 and is raised to 1.
            request.timeout = std::chrono::milliseconds(
                std::max<std::int64_t>(1, static_cast<std::int64_t>(value.get<double>() * 1000)));
            // Only ever lowers the connect limit: with a connect limit of 10 s, a timeout of 5
            // makes it 5 s and a timeout of 60 leaves it at 10 s.
            request.connect_timeout = std::min(request.connect_timeout, request.timeout);
        } else if (name == "auth") {
            if (!value.is_array() || value.size() != 2 || !value[0].is_string() || !value[1].is_string())
                throw TypeError("auth must be a [user, password] pair of texts");
            request.basic_auth = std::make_pair(value[0].get<std::string>(), value[1].get<std::string>());
        } else {
            throw TypeError("_make_request() got an unexpected option '" + name + "'");
        }
    }
    // Done after the loop because "headers" may stand anywhere among the options, and the merged
    // set must be complete before nulls are skipped.
    set_headers(request, headers);

    http::Response response;
    try {
        response = http::send(request);
        http::raise_for_status(response);
    } catch (const http::HTTPStatusError& e) {
        log().error("HTTP error {} for {} {}: {}", e.status_code(), method, http::url_for_log(url),
                    loggable(e.what()));
        // The exception carries the status alone, for example "Request failed with status 404";
        // the text of the original error goes to the log.
        throw RuntimeError("Request failed with status " + std::to_string(e.status_code()));
    } catch (const http::RequestError& e) {
        log().error("Request failed: {} {}, error: {}", method, http::url_for_log(url), loggable(e.what()));
        throw RuntimeError(std::string("Request failed: ") + e.what());
    }
    Json body;
    try {
        body = px::parse_json(response.body);
    } catch (const ValueError& e) {
        log().error("JSON decode failed: {}", loggable(e.what()));
        throw RuntimeError("Invalid JSON response");
    }
    return px::object_or_null(std::move(body), "the answer of " + http::url_for_log(url));
}

// The common end of the three grants: adds the client's credentials, posts the form and answers
// the parsed body. Arguments are checked before the request is built.
Json Kestrova::_post_token(const std::string& token_url, const Json& data, const Json& headers) {
    px::require_dict(data, "data");
    px::require_dict_or_absent(headers, "headers");
    const auto auth = _client_auth();
    Json fields = data;
    // With keep_given true, a client_id or client_secret that a grant's `extra` put into the form
    // takes precedence over the configured one.
    if (!auth) add_form_credentials(fields, config, true);

    http::Request request =
        px::provider_request("POST", token_url, limits_.connect, limits_.token, limits_.max_answer_bytes);
    request.form(px::without_absent(fields));
    // Given headers replace the default Accept altogether; they are not merged with it.
    set_headers(request, is_empty(headers) ? Json{{"Accept", "application/json"}} : headers);
    if (auth) request.basic_auth = *auth;

    http::Response response;
    // Only a request that got no usable answer is turned into RuntimeError here. The status check
    // stands outside the try so that its exception passes through unchanged.
    try {
        response = http::send(request);
    } catch (const http::RequestError& e) {
        log().error("Token request failed: {}", loggable(e.what()));
        throw RuntimeError(std::string("Token request failed: ") + e.what());
    }
    // An error answer (invalid_grant, invalid_client) goes to the caller with its body.
    http::raise_for_status(response);
    Json body;
    try {
        body = px::parse_json(response.body);
    } catch (const ValueError& e) {
        log().error("Token response JSON decode failed: {}", loggable(e.what()));
        throw RuntimeError("Token endpoint returned invalid JSON");
    }
    return px::object_or_null(std::move(body), "the token endpoint's answer");
}

// Trades an authorization code for tokens. The endpoint may come from the call or the
// configuration, but the code is taken from `params` alone; both are checked before anything is
// sent.
Json Kestrova::fetch_token(const Json& params) {
    px::require_dict(params, "params");
    const Json token_url = call_first(params, config, "token_url");
    if (is_empty(token_url)) throw ValueError("token_url is required for fetch_token");
    const Json code = params.value("code", Json());
    if (is_empty(code)) throw ValueError("authorization code 'code' is required");
    Json fields = Json::object();
    fields["grant_type"] = "authorization_code";
    fields["code"] = code;
    // OAuth 2.0 expects the same redirect_uri as in the authorize request. build_authorize_url
    // picks it by the same rule, so passing the same redirect_url to both, or to neither, keeps
    // them equal.
    if (Json redirect = call_first(params, config, "redirect_url"); !is_empty(redirect)) {
        fields["redirect_uri"] = std::move(redirect);
    }
    merge_grant_extra(fields, params);
    return _post_token(px::require_text(token_url, "token_url"), fields);
}

// Sets no scope field, not even the configured default_scope; a caller who wants one passes it in
// params["extra"].
Json Kestrova::refresh_token(const std::string& refresh_token, const Json& params) {
    px::require_dict_or_absent(params, "params");
    const Json p = is_empty(params) ? Json::object() : params;
    const Json token_url = call_first(p, config, "token_url");
    if (is_empty(token_url)) throw ValueError("token_url is required for refresh_token");
    Json fields = Json::object();
    fields["grant_type"] = "refresh_token";
    fields["refresh_token"] = refresh_token;
    merge_grant_extra(fields, p);
    return _post_token(px::require_text(token_url, "token_url"), fields);
}

Json Kestrova::client_credentials(const Json& params) {
    px::require_dict_or_absent(params, "params");
    // Json::value throws on null, so absent params become an empty dictionary before "scope" is
    // read.
    const Json p = is_empty(params) ? Json::object() : params;
    const Json token_url = call_first(p, config, "token_url");
    if (is_empty(token_url)) throw ValueError("token_url is required for client_credentials");
    Json fields = Json::object();
    fields["grant_type"] = "client_credentials";
    Json scope = p.value("scope", Json());
    if (is_empty(scope)) scope = configured(config, "default_scope");
    if (!is_empty(scope)) fields["scope"] = std::move(scope);
    merge_grant_extra(fields, p);
    return _post_token(px::require_text(token_url, "token_url"), fields);
}

// Builds the request without sending it, which lets revoke_token still add headers and drop the
// body. `url_key` serves only to name the setting when the address is not a text.
http::Request Kestrova::exchange_request(const Json& url, const char* url_key, Json fields) {
    const auto auth = _client_auth();
    // With keep_given false, the configured credentials replace any of the same name in the form,
    // the opposite of _post_token.
    if (!auth) add_form_credentials(fields, config, false);
    http::Request request = px::provider_request("POST", px::require_text(url, url_key), limits_.connect,
                                                 limits_.exchange, limits_.max_answer_bytes);
    request.form(px::without_absent(fields));
    if (auth) request.basic_auth = *auth;
    return request;
}

// Asks the server about `token` and hands back its answer unread; whether the token is active is
// for the caller to see in it. An error status throws from raise_for_status.
Json Kestrova::introspect_token(const std::string& token, const Json& params) {
    px::require_dict_or_absent(params, "params");
    const Json url = call_first(params, config, "introspect_url");
    if (is_empty(url)) throw ValueError("introspect_url is required for introspect_token");
    Json data = Json::object();
    data["token"] = token;
    const http::Request request = exchange_request(url, "introspect_url", std::move(data));
    http::Response response;
    try {
        response = http::send(request);
    } catch (const http::RequestError& e) {
        log().debug("introspect request exception: {}", loggable(e.what()));
        throw RuntimeError(std::string("Introspect request failed: ") + e.what());
    }
    http::raise_for_status(response);
    Json body;
    try {
        body = px::parse_json(response.body);
    } catch (const ValueError&) {
        throw RuntimeError("Introspect endpoint returned non-json response");
    }
    // Valid JSON of another kind, such as [] or "ok", is refused with the same message as text
    // that does not parse; null is let through.
    if (!body.is_object() && !body.is_null())
        throw RuntimeError("Introspect endpoint returned non-json response");
    return body;
}

// `head_params` holds HTTP headers, not call parameters, which is why the address comes from the
// configuration alone. A refusal by the server gives false; only a request without an answer
// throws.
bool Kestrova::revoke_token(const std::string& token, const Json& head_params,
                            const std::string& token_type_hint) {
    px::require_dict_or_absent(head_params, "head_params");
    const Json url = configured(config, "revoke_url");
    if (is_empty(url)) throw ValueError("revoke_url is required for revoke_token");
    Json data = Json::object();
    data["token"] = token;
    data["token_type_hint"] = token_type_hint;
    // The same token is sent under two names, "token" and "access_token".
    data["access_token"] = token;
    http::Request request = exchange_request(url, "revoke_url", std::move(data));
    if (!is_empty(head_params)) set_headers(request, head_params);
    // The status alone decides: the body is never read, so its size cannot turn an answer into a failure.
    request.keep_body = false;
    try {
        const http::Response response = http::send(request);
        // There is no raise_for_status here: a 400, for instance, is an ordinary false.
        return response.status == 200 || response.status == 204;
    } catch (const http::RequestError& e) {
        log().debug("revoke request exception: {}", loggable(e.what()));
        throw RuntimeError(std::string("Revoke request failed: ") + e.what());
    }
}

// Reads the user's data with an access token, sent either in the Authorization header or in the
// query. The result is whatever _make_request answers, null included.
Json Kestrova::get_userinfo(const std::string& access_token, const Json& params) {
    px::require_dict_or_absent(params, "params");
    const Json p = params.is_null() ? Json::object() : params;
    const Json url = call_first(p, config, "userinfo_url");
    if (is_empty(url)) throw ValueError("userinfo_url is required for get_userinfo");
    // The call's value goes first, then the configuration's, then "header". An empty value in the
    // call is passed over, but a key present in the configuration is taken whatever it holds.
    Json auth_method = "header";
    if (const auto it = p.find("userinfo_auth_method"); it != p.end() && !is_empty(*it)) {
        auth_method = *it;
    } else if (config.contains("userinfo_auth_method")) {
        auth_method = config["userinfo_auth_method"];
    }
    Json headers = Json::object();
    if (const auto it = p.find("extra_headers"); it != p.end() && !it->is_null()) {
        px::require_dict(*it, "extra_headers");
        headers = *it;
    }
    Json request_params = nullptr;
    if (auth_method == "header") {
        // Merged after extra_headers, so an "Authorization" given there is replaced by the one for
        // this token.
        merge(headers, _get_auth_header(access_token));
    } else if (auth_method == "query") {
        request_params = Json::object();
        request_params["access_token"] = access_token;
        request_params["client_id"] = configured(config, "client_id");
    } else {
        throw ValueError("Unsupported userinfo_auth_method: " + text_form(auth_method));
    }
    Json options = Json::object();
    options["headers"] = std::move(headers);
    options["params"] = std::move(request_params);
    try {
        return _make_request(px::require_text(url, "userinfo_url"), "GET", options);
    } catch (const RuntimeError& e) {
        log().error("Failed to fetch userinfo: {}", loggable(e.what()));
        // The prefix is put before the inner message, giving for example "Userinfo request failed:
        // Request failed with status 401".
        throw RuntimeError(std::string("Userinfo request failed: ") + e.what());
    }
}

// Completes a login from the authorization code to the user's data. `params` serves both steps:
// fetch_token takes code and extra from it, get_userinfo takes userinfo_url and extra_headers.
Json Kestrova::sso_login(const Json& params) {
    px::require_dict(params, "params");
    const Json token_data = fetch_token(params);
    const Json access_token = token_data.is_object() ? token_data.value("access_token", Json()) : Json();
    // Error statuses have already thrown in _post_token, so this handles an accepted answer that
    // carries no token, a null one included.
    if (is_empty(access_token)) {
        // The answer may hold other tokens even without an access_token, so it passes through
        // px::masked before it is logged.
        log().error("Token response: {}", loggable(text_form(px::masked(token_data))));
        const Json error = token_data.is_object() ? token_data.value("error", Json()) : Json();
        const Json description =
            token_data.is_object() ? token_data.value("error_description", Json()) : Json();
        // An answer with error "invalid_grant" and description "expired" reads "Get access_token
        // failed: invalid_grant[expired]".
        throw ValueError("Get access_token failed: " + text_form(error) + "[" + text_form(description) + "]");
    }
    Json userinfo = get_userinfo(px::require_text(access_token, "access_token"), params);
    // Added only to a non-empty dictionary, so a null or empty userinfo stays recognizable as
    // such. A "token_data" sent by the server is overwritten.
    if (userinfo.is_object() && !userinfo.empty()) userinfo["token_data"] = token_data;
    return userinfo;
}

// Answers the address to send the browser to, revoking `token` on the way when both it and a
// revoke_url are set.
std::optional<std::string> Kestrova::logout(const Json& token) {
    const Json revoke_url = configured(config, "revoke_url");
    Json logout_url = configured(config, "logout_redirect_url");
    // Remembers which setting supplied the address, so that the error for a value that is not a
    // text names the right key.
    const char* source = "logout_redirect_url";
    if (is_empty(logout_url)) {
        logout_url = configured(config, "redirect_url");
        source = "redirect_url";
    }
    log().info("Logout URL: {}, Revoke URL: {}", logged_url(logout_url), logged_url(revoke_url));
    if (!is_empty(revoke_url) && !is_empty(token)) {
        // The result does not matter: the browser is logged out either way.
        (void)revoke_token(px::require_text(token, "token"));
    }
    if (logout_url.is_null()) return std::nullopt;
    return px::require_text(logout_url, source);
}

Json Kestrova::form_item() {
    return nullptr;
}

std::string Kestrova::basic_auth_header(const std::string& client_id, const std::string& client_secret) {
    const std::string credentials = client_id + ":" + client_secret;
    // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock also
    // writes a closing NUL. For "ab:cd", 5 bytes make (5 + 2) / 3 = 2 groups, so 8 characters and
    // a buffer of 9.
    std::vector<unsigned char> encoded(4 * ((credentials.size() + 2) / 3) + 1);
    const int length =
        EVP_EncodeBlock(encoded.data(), reinterpret_cast<const unsigned char*>(credentials.data()),
                        static_cast<int>(credentials.size()));
    // `length` does not count the NUL, so the header value ends with the last Base64 character.
    return "Basic " +
           std::string(reinterpret_cast<const char*>(encoded.data()), static_cast<std::size_t>(length));
}

// Leaves the construction to the factory, which gets the configuration and the "custom_kestrova"
// path under script_dir(). The caller owns the instance.
std::unique_ptr<Kestrova> get_instance(const Json& config) {
    return factory::wystrel::create_factory<Kestrova>().create_instance(config,
                                                                        script_dir() + "/custom_kestrova");
}

}  // namespace zendra_vantel::authentication::kestrova
