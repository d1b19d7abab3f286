/*
 * Runs the client side of an OpenID Connect sign-in by turning the provider's discovery document
 * into URLs, requests and checks. A sign-in goes through get_authorization_url, then get_tokens
 * with the code that came back, then validate_id_token or get_userinfo; each of these first
 * obtains the document from discover_config, so no set-up call is needed. The document and the
 * issuer are the state that these calls change after construction, and mutex_ is held while they
 * are touched but not during a request. Input checks, null removal and answer parsing come from
 * provider_exchange.
 */
#include "zendra_vantel/authentication/pravenik.hpp"

#include <openssl/evp.h>

#include <array>

#include "zendra/common/core/config.hpp"
#include "zendra/common/form_encoding.hpp"
#include "zendra/common/pyform.hpp"
#include "zendra/common/utils/http_client.hpp"
#include "zendra/common/utils/http_utils.hpp"
#include "zendra/common/utils/jwks.hpp"
#include "zendra_vantel/authentication/provider_exchange.hpp"
#include "zendra_vantel/authentication/utils.hpp"
#include "zendra_vantel/factory/wystrel.hpp"

namespace zendra_vantel::authentication::pravenik {
namespace {

namespace http = zendra::common::utils::http_client;
namespace jwks = zendra::common::utils::jwks;
namespace px = provider_exchange;

// A key that is present with null gives null, not the fallback: {"scope": null} leaves scope null,
// and without_absent then drops it from the authorization URL.
Json configured(const Json& config, const char* key, Json fallback = nullptr) {
    const auto it = config.find(key);
    return it == config.end() ? fallback : *it;
}

// The reference points into `document` and dies with it; endpoint copies the text out, which lets
// callers pass the temporary that discover_config returns.
const Json& member(const Json& document, const char* name) {
    if (!document.is_object())
        throw TypeError(std::string("the discovery document must be a JSON object, not ") +
                        document.type_name());
    const auto it = document.find(name);
    if (it == document.end()) throw KeyError(name);
    return *it;
}

bool is_http_address(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos || scheme_end + 3 >= url.size()) return false;
    std::string scheme(url.substr(0, scheme_end));
    for (char& c : scheme)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return scheme == "http" || scheme == "https";
}

// An endpoint the document names: text, and an http or https address (the browser is sent to some of them).
std::string endpoint(const Json& document, const char* name) {
    const std::string& url = px::require_text(member(document, name), name);
    if (!is_http_address(url))
        throw ValueError(std::string(name) + " of the discovery document is not an http or https address");
    return url;
}

// Parsing comes before the shape check: a body that is not JSON is a ValueError, while a JSON
// array, text or number is a TypeError that carries `what`.
Json json_answer(const http::Request& request, std::string_view what) {
    const http::Response response = http::fetch(request);
    return px::object_or_null(px::parse_json(response.body), what);
}

}  // namespace

const std::string& script_dir() {
    // Initialised once even when threads race for the first call; a later change of the setting is
    // not seen.
    static const std::string dir = zendra::common::core::config::settings().SCRIPT_DIR;
    return dir;
}

Pravenik::Pravenik(const Json& cfg) : config(Json::object()) {
    px::require_dict_or_absent(cfg, "config");
    // Null and an empty dictionary both leave the empty object set above, so the look-ups below
    // work on a dictionary in every case.
    if (!is_empty(cfg)) config = cfg;
    metadata_url = configured(config, "metadata_url");
    client_id = configured(config, "client_id");
    client_secret = configured(config, "client_secret");
    scope = configured(config, "scope", "openid profile email");
    realm = configured(config, "realm");
    redirect_uri = configured(config, "redirect_uri", "");
}

Pravenik::~Pravenik() = default;

Json Pravenik::discover_config() {
    {
        std::lock_guard lock(mutex_);
        // Null doubles as the "not fetched yet" mark, so a provider that answers null is asked
        // again on the next call.
        if (!metadata.is_null()) return metadata;
    }
    if (is_empty(metadata_url)) throw ValueError("metadata_url is required for discover_config");
    const http::Response response =
        http::fetch(px::provider_request("GET", px::require_text(metadata_url, "metadata_url"),
                                         limits_.connect, limits_.request, limits_.max_answer_bytes));
    Json document = px::parse_json(response.body);
    // Locked again just to store. Threads that arrive before the first fetch ends may each fetch,
    // and the last to finish sets the kept copy; holding the lock across the request would make
    // them all wait for the provider.
    std::lock_guard lock(mutex_);
    metadata = document;
    return document;
}

std::string Pravenik::get_authorization_url(const Json& params) {
    px::require_dict(params, "params");
    const std::string authorization_endpoint = endpoint(discover_config(), "authorization_endpoint");
    Json query = Json::object();
    query["client_id"] = client_id;
    query["response_type"] = "code";
    query["scope"] = scope;
    query["redirect_uri"] = redirect_uri;
    // Generated on every call, also when the caller brings a state of its own.
    std::string generated = utils::generate_state("oidc_state");
    // A generated state reaches the caller only inside the returned URL. A "state" key holding
    // null counts as brought by the caller, and the parameter is then left out.
    query["state"] = params.contains("state") ? params["state"] : Json(std::move(generated));
    // A missing, null or empty verifier gives a URL without a challenge; any other value must be
    // text, or require_text throws.
    if (const Json verifier = params.value("code_verifier", Json()); !is_empty(verifier)) {
        query["code_challenge"] = _generate_code_challenge(px::require_text(verifier, "code_verifier"));
        query["code_challenge_method"] = "S256";
    }
    return http::append_query(authorization_endpoint, zendra::urlencode(px::without_absent(query)));
}

Json Pravenik::get_tokens(const Json& params) {
    px::require_dict(params, "params");
    const std::string token_endpoint = endpoint(discover_config(), "token_endpoint");
    Json fields = Json::object();
    fields["client_id"] = client_id;
    fields["client_secret"] = client_secret;
    fields["code"] = params.value("code", Json());
    fields["grant_type"] = "authorization_code";
    fields["redirect_uri"] = redirect_uri;
    // Tested by presence, not by emptiness: an empty text is sent as it is, while null is dropped
    // below.
    if (params.contains("code_verifier")) fields["code_verifier"] = params["code_verifier"];
    http::Request request = px::provider_request("POST", token_endpoint, limits_.connect, limits_.request,
                                                 limits_.max_answer_bytes);
    // A client configured without a secret sends no client_secret field at all, since null values
    // are removed here.
    request.form(px::without_absent(fields));
    return json_answer(request, "the token endpoint's answer");
}

Json Pravenik::get_userinfo(const std::string& access_token) {
    const std::string userinfo_endpoint = endpoint(discover_config(), "userinfo_endpoint");
    http::Request request = px::provider_request("GET", userinfo_endpoint, limits_.connect, limits_.request,
                                                 limits_.max_answer_bytes);
    request.header("Authorization", "Bearer " + access_token);
    return json_answer(request, "the user-info answer");
}

Json Pravenik::validate_id_token(const std::string& id_token) {
    // One copy of the document supplies both the key address and the issuer, so the two belong
    // together even if another thread stores a newer document meanwhile.
    const Json document = discover_config();
    const std::string jwks_uri = endpoint(document, "jwks_uri");
    const std::string issuer = px::require_text(member(document, "issuer"), "issuer");
    {
        std::lock_guard lock(mutex_);
        issuer_url = issuer;
    }
    const jwks::JWKSClient keys(jwks_uri, {.connect_timeout = limits_.connect,
                                           .timeout = limits_.request,
                                           .max_response_bytes = limits_.max_answer_bytes});
    try {
        const jwks::SigningKey key = keys.get_signing_key_from_jwt(id_token);
        // A client_id that is not text becomes an empty audience, under which no token is
        // accepted, rather than switching the audience check off.
        return jwks::decode(id_token, key,
                            {.audience = client_id.is_string() ? client_id.get<std::string>() : std::string(),
                             .issuer = issuer,
                             .leeway = id_token_leeway_,
                             .require_exp = true});
    } catch (const jwks::InvalidTokenError& e) {
        // Only a refused token is reworded here; other exceptions, such as a failure to get the
        // keys, pass through unchanged.
        raise_from(ValueError(std::string("ID令牌验证失败: ") + e.what()));
    }
}

std::string Pravenik::_generate_code_challenge(const std::string& code_verifier) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(code_verifier.data(), code_verifier.size(), digest.data(), &length, EVP_sha256(),
                   nullptr) != 1)
        throw RuntimeError("SHA-256 failed");
    // `length` is the 32 bytes SHA-256 wrote, not the larger buffer: ten groups of 3 bytes give 40
    // characters and the last 2 bytes give 3, so 43.
    return jwks::base64url_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), length));
}

std::optional<std::string> Pravenik::logout(const Json& id_token) {
    const Json document = discover_config();
    if (!document.is_object())
        throw TypeError(std::string("the discovery document must be a JSON object, not ") +
                        document.type_name());
    // Looked up with find, not member, because this endpoint is optional and its absence must not
    // throw KeyError. Null and empty text count as absent as well, and are sorted out before
    // endpoint would reject them.
    const auto it = document.find("end_session_endpoint");
    if (it == document.end() || is_empty(*it)) return std::nullopt;
    if (is_empty(id_token)) return std::nullopt;
    Json query = Json::object();
    query["id_token_hint"] = id_token;
    query["post_logout_redirect_uri"] = redirect_uri;
    return http::append_query(endpoint(document, "end_session_endpoint"),
                              zendra::urlencode(px::without_absent(query)));
}

bool Pravenik::validate_oidc() {
    const auto [is_available, error_msg] =
        zendra::common::utils::http_utils::verify_url(zendra::text_form(metadata_url));
    // Failure is reported by the exception alone, so callers never see false from this
    // implementation.
    if (!is_available) throw ValueError("OIDC 服务器地址验证失败: " + error_msg);
    return true;
}

std::unique_ptr<Pravenik> get_oidc_instance(const Json& config) {
    return factory::wystrel::create_factory<Pravenik>().create_instance(config,
                                                                        script_dir() + "/custom_pravenik");
}

}  // namespace zendra_vantel::authentication::pravenik
