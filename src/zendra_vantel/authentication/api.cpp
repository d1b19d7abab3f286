#include "zendra_vantel/authentication/api.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "zendra/apps/system/models/system_model.hpp"
#include "zendra/common/core/config.hpp"
#include "zendra/common/core/deps.hpp"
#include "zendra/common/core/zendra_cache.hpp"
#include "zendra/common/form_encoding.hpp"
#include "zendra/common/json.hpp"
#include "zendra/common/logging.hpp"
#include "zendra/common/pyform.hpp"
#include "zendra/common/utf8.hpp"
#include "zendra/web/errors.hpp"
#include "zendra_vantel/authentication/durnell.hpp"
#include "zendra_vantel/authentication/fenwarl.hpp"
#include "zendra_vantel/authentication/kestrova.hpp"
#include "zendra_vantel/authentication/manage.hpp"
#include "zendra_vantel/authentication/platform_secrets.hpp"
#include "zendra_vantel/authentication/pravenik.hpp"
#include "zendra_vantel/authentication/utils.hpp"
#include "zendra_vantel/common.hpp"
#include "zendra_vantel/db.hpp"
#include "zendra_vantel/moltrane.hpp"

namespace zendra_vantel::authentication::api {

namespace db = zendra::common::core::db;
namespace deps = zendra::common::core::deps;
namespace web = zendra::web;
namespace secrets = platform_secrets;
using web::HTTPException;
using web::ValidationIssue;
using zendra::apps::system::models::system_model::AuthenticationModel;
using zendra::logging::loggable;

namespace {

constexpr std::int64_t kCas = 1, kOidc = 2, kLdap = 3, kOAuth2 = 4;
constexpr std::string_view kOidcPrefix = "oidc_state";
constexpr std::string_view kOAuth2Prefix = "oauth2_state";
constexpr std::string_view kCasState = "cas";
// A state longer than ours is cut short in the log.
constexpr std::size_t kLoggedStateLength = 80;
// The longest LDAP login name tried at the directory, in bytes.
constexpr std::size_t kMaxLoginName = 256;

std::shared_ptr<spdlog::logger> log() {
    return zendra::logging::get("zendra_vantel.authentication.api");
}

std::string platform_name(std::int64_t origin) {
    return manage::get_origin_name(origin).value_or("platform " + std::to_string(origin));
}

// ---------------------------------------------------------------------------------------------------------
// Request bodies

Json body_loc(std::string_view field) {
    return Json::array({"body", field});
}

[[noreturn]] void refuse_body(std::vector<ValidationIssue> issues) {
    throw web::RequestValidationError(std::move(issues));
}

// A platform code: 1 to 5, or (with `any`) any whole number; null when the value does not fit.
std::optional<std::int64_t> code_of(const Json& value, bool any, std::vector<ValidationIssue>& issues) {
    if (!value.is_number_integer()) {
        issues.push_back({body_loc("type"), value.is_null() ? "missing" : "int_type",
                          value.is_null() ? "Field required" : "Input should be a valid integer", value});
        return std::nullopt;
    }
    const bool huge = value.is_number_unsigned() && value.get<std::uint64_t>() > INT64_MAX;
    const std::int64_t code = huge ? 0 : value.get<std::int64_t>();
    if (!any && (code < 1 || code > 5)) {
        issues.push_back({body_loc("type"), "literal_error", "Input should be 1, 2, 3, 4 or 5", value});
        return std::nullopt;
    }
    return code;
}

// Why `text` cannot serve as an http or https address; empty when it can. The checks are those every later
// request and redirect relies on: the scheme, a host (an IPv6 one between brackets), a numeric port, and no
// space or control character anywhere.
std::string http_url_fault(std::string_view text) {
    const auto scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos) return "it is not an absolute address";
    std::string scheme(text.substr(0, scheme_end));
    for (char& c : scheme)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "http" && scheme != "https") return "only http and https addresses are accepted";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7f) return "it holds a space or a control character";
    }
    std::string_view authority = text.substr(scheme_end + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority, port;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos || close == 1) return "its IPv6 host is not closed by ']'";
        for (const char c : authority.substr(1, close - 1)) {
            if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.')
                return "its IPv6 host is not an IPv6 address";
        }
        host = authority.substr(0, close + 1);
        const std::string_view rest = authority.substr(close + 1);
        if (!rest.empty() && rest.front() != ':')
            return "its host is followed by something other than a port";
        if (!rest.empty()) port = rest.substr(1);
    } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty()) return "it names no host";
    if (host.find_first_of("[]") != std::string_view::npos) return "its host holds a stray bracket";
    if (!port.empty()) {
        if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) {
                return std::isdigit(static_cast<unsigned char>(c));
            }))
            return "its port is not a number";
        if (std::stoi(std::string(port)) > 65535) return "its port is beyond 65535";
    }
    return {};
}

// What a sign-on of each platform type needs from its configuration: keys that must hold non-empty text, and
// keys that, when set, must be http or https addresses (the LDAP server address is checked as a directory
// address).
struct PlatformNeeds {
    std::vector<std::string_view> required;
    std::vector<std::string_view> addresses;
};

PlatformNeeds needs_of(std::int64_t type) {
    switch (type) {
        case kCas:
            return {{"idpUri"}, {"idpUri", "casCallbackDomain"}};
        case kOidc:
            return {{"metadata_url", "client_id"}, {"metadata_url", "redirect_uri"}};
        case kLdap:
            return {{"server_address"}, {}};
        case kOAuth2:
            return {{"authorize_url", "token_url", "userinfo_url", "client_id"},
                    {"authorize_url", "token_url", "userinfo_url", "revoke_url", "introspect_url",
                     "redirect_url", "logout_redirect_url"}};
        default:
            return {};
    }
}

// The checks a platform of `type` must pass to be stored: what every later sign-on reads is there and can
// be used, so that a configuration that cannot work is refused now, naming the key, instead of failing
// every sign-on later.
void check_needs(std::int64_t type, const Json& config, std::vector<ValidationIssue>& issues) {
    const PlatformNeeds needs = needs_of(type);
    const auto loc = [](std::string_view key) { return Json::array({"body", "config", key}); };
    for (std::string_view key : needs.required) {
        const Json value = config.value(std::string(key), Json());
        if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty())) {
            issues.push_back({loc(key), "missing", "Field required", value});
        } else if (!value.is_string()) {
            issues.push_back({loc(key), "string_type", "Input should be a valid string", value});
        }
    }
    for (std::string_view key : needs.addresses) {
        const Json value = config.value(std::string(key), Json());
        if (is_empty(value)) continue;
        const std::string fault = value.is_string() ? http_url_fault(value.get_ref<const std::string&>())
                                                    : std::string("it is not text");
        if (!fault.empty())
            issues.push_back(
                {loc(key), "url_parsing", "Input should be a valid http or https URL, " + fault, value});
    }
    if (type == kLdap) {
        if (const Json address = config.value("server_address", Json()); address.is_string()) {
            try {
                (void)durnell::ldap::Server::from_address(address.get_ref<const std::string&>());
            } catch (const durnell::LDAPException& e) {
                issues.push_back(
                    {loc("server_address"), "value_error", std::string("Value error, ") + e.what(), address});
            }
        }
    }
}

// An attribute mapping as stored: a JSON object, or text holding one, whose values are texts (paths into
// the provider's user data).
void check_mapping(const Json& mapping, std::vector<ValidationIssue>& issues) {
    Json object = mapping;
    if (mapping.is_null()) return;
    if (mapping.is_string()) {
        const auto& text = mapping.get_ref<const std::string&>();
        if (text.empty()) return;
        try {
            object = zendra::read_json(text);
        } catch (const zendra::JsonReadError&) {
            object = nullptr;
        }
    }
    if (!object.is_object()) {
        issues.push_back({Json::array({"body", "config", "mapping"}), "value_error",
                          "Value error, the mapping must be a JSON object (or text holding one)", mapping});
        return;
    }
    for (const auto& [target, path] : object.items()) {
        if (!path.is_string())
            issues.push_back({Json::array({"body", "config", "mapping", target}), "string_type",
                              "Input should be a valid string (a path into the provider's user data)",
                              zendra::json_excerpt(path)});
    }
}

// A configuration object: its secrets are texts, and its attribute mapping (read at every sign-on) is a JSON
// object or text that holds one, mapping to paths.
void check_config(const Json& config, std::vector<ValidationIssue>& issues) {
    if (!config.is_object()) {
        issues.push_back({body_loc("config"), config.is_null() ? "missing" : "dict_type",
                          config.is_null() ? "Field required" : "Input should be a valid dictionary",
                          config});
        return;
    }
    for (std::string_view key : secrets::SECRET_KEYS) {
        const Json value = config.contains(std::string(key)) ? config[std::string(key)] : Json();
        if (!value.is_null() && !value.is_string())
            issues.push_back({Json::array({"body", "config", key}), "string_type",
                              "Input should be a valid string", value});
    }
    if (config.contains("mapping")) check_mapping(config["mapping"], issues);
}

struct PlatformBody {
    std::int64_t type = 0;
    std::string name;
    Json config;
    bool enable = false;

    static PlatformBody validate(const Json& body) {
        if (!body.is_object())
            refuse_body({{Json::array({"body"}), "dict_type", "Input should be a valid dictionary", body}});
        std::vector<ValidationIssue> issues;
        PlatformBody out;
        const auto code = code_of(body.contains("type") ? body["type"] : Json(), false, issues);
        if (code) out.type = *code;
        const Json name = body.contains("name") ? body["name"] : Json();
        if (name.is_string()) {
            out.name = name.get<std::string>();
        } else if (!name.is_null()) {
            issues.push_back({body_loc("name"), "string_type", "Input should be a valid string", name});
        } else if (code) {
            out.name = platform_name(*code);
        }
        out.config = body.contains("config") ? body["config"] : Json();
        check_config(out.config, issues);
        if (code && out.config.is_object()) check_needs(*code, out.config, issues);
        const Json enable = body.contains("enable") ? body["enable"] : Json();
        if (enable.is_boolean()) {
            out.enable = enable.get<bool>();
        } else if (!enable.is_null()) {
            issues.push_back({body_loc("enable"), "bool_type", "Input should be a valid boolean", enable});
        }
        if (!issues.empty()) refuse_body(std::move(issues));
        return out;
    }
};

struct ValidateBody {
    std::int64_t type = 0;
    Json config;

    static ValidateBody validate(const Json& body) {
        if (!body.is_object())
            refuse_body({{Json::array({"body"}), "dict_type", "Input should be a valid dictionary", body}});
        std::vector<ValidationIssue> issues;
        ValidateBody out;
        if (auto code = code_of(body.contains("type") ? body["type"] : Json(), true, issues))
            out.type = *code;
        out.config = body.contains("config") ? body["config"] : Json();
        check_config(out.config, issues);
        if (!issues.empty()) refuse_body(std::move(issues));
        return out;
    }
};

// ---------------------------------------------------------------------------------------------------------
// Stored platforms

// The stored configuration: a JSON object, or null when the row holds something else.
Json stored_object(const AuthenticationModel& row) {
    try {
        Json parsed = zendra::read_json(*row.config);
        return parsed.is_object() ? parsed : Json();
    } catch (const zendra::JsonReadError&) {
        return nullptr;
    }
}

// `step` (a seal or an unmask against the stored configuration), with a masked secret whose destination
// changed refused as a 422 naming the secret.
template <class Step>
Json secrets_kept(Step step) {
    try {
        return step();
    } catch (const secrets::SecretRequired& e) {
        refuse_body({{Json::array({"body", "config", e.key()}), "value_error",
                      std::string("Value error, ") + e.what(), std::string(secrets::MASK)}});
    }
}

Json row_answer(const AuthenticationModel& row) {
    Json out = row.dump();
    out["config"] = secrets::mask(stored_object(row));
    return out;
}

// The row of an enabled platform, read on a session of its own that is given back at once: the exchanges with
// the provider that follow may take a while and need no database connection.
std::shared_ptr<AuthenticationModel> enabled_platform(std::int64_t origin) {
    if (origin < 1 || origin > 5) return nullptr;
    db::Session session(db::engine());
    auto row = session.get<AuthenticationModel>(origin);
    return row && *row->enable ? row : nullptr;
}

[[noreturn]] void platform_unavailable(const deps::Trans& trans, std::int64_t origin) {
    log()->warn("sign-on platform {} is not configured or not enabled", origin);
    throw HTTPException(400, trans("i18n_authentication.platform_unavailable"));
}

// The cache that records sign-on states failed: the sign-on cannot go on, and it is not the provider's fault.
[[noreturn]] void cache_unavailable(const deps::Trans& trans, const std::exception& e) {
    log()->error("sign-on is unavailable, the cache failed: {}", loggable(e.what()));
    throw HTTPException(503, trans("i18n_authentication.temporarily_unavailable"));
}

// The configuration to store: the callback URL under the platform's redirect key when the administrator left
// it empty, so the answer shows the address to register at the provider.
Json with_callback(std::int64_t origin, Json config) {
    const char* redirect_key = origin == kCas      ? "casCallbackDomain"
                               : origin == kOidc   ? "redirect_uri"
                               : origin == kOAuth2 ? "redirect_url"
                                                   : nullptr;
    if (redirect_key != nullptr && is_empty(config.value(redirect_key, Json())))
        config[redirect_key] = callback_url();
    return config;
}

// The configuration a sign-on uses: the stored one, with its secrets opened when `open_secrets`.
Json sign_on_config(std::int64_t origin, const AuthenticationModel& row, bool open_secrets = true) {
    const Json config = stored_object(row);
    if (config.is_null())
        throw RuntimeError("the stored configuration of platform " + std::to_string(origin) +
                           " is not a JSON object");
    return open_secrets ? secrets::open(config) : config;
}

// ---------------------------------------------------------------------------------------------------------
// Sign-on

// A sign-on the provider did not confirm; the reason goes to the log, never to the person signing on.
class Refused : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The value of one query pair of a URL, decoded; empty when there is none.
std::string query_param(std::string_view url, std::string_view name) {
    const auto q = url.find('?');
    if (q == std::string_view::npos) return {};
    std::string_view rest = url.substr(q + 1);
    rest = rest.substr(0, rest.find('#'));
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        if (pair.size() > name.size() && pair.substr(0, name.size()) == name && pair[name.size()] == '=')
            return zendra::percent_decode_lenient(pair.substr(name.size() + 1), true);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    }
    return {};
}

bool has_param(std::string_view url, std::string_view name) {
    const std::string needle = std::string(name) + "=";
    return url.find("?" + needle) != std::string_view::npos ||
           url.find("&" + needle) != std::string_view::npos;
}

// Binds a nonce and a PKCE verifier to the state of an OpenID Connect authorization URL, so that the callback
// accepts only an ID token made for this very request. A URL without a state of ours (a custom client's) or
// that already carries either is left as it is.
std::string bind_oidc_flow(std::string url) {
    const std::string state = query_param(url, "state");
    if (!state.starts_with(std::string(kOidcPrefix) + "_") || has_param(url, "nonce") ||
        has_param(url, "code_challenge"))
        return url;
    const std::string nonce = moltrane::get_random_string(32);
    const std::string verifier = moltrane::get_random_string(64);
    zendra::common::core::zendra_cache::default_cache()->set(
        utils::kStateNamespace, kFlowCacheName, state, Json{{"nonce", nonce}, {"code_verifier", verifier}},
        std::chrono::duration_cast<std::chrono::milliseconds>(utils::kStateTtl));
    const std::string challenge = pravenik::Pravenik(Json::object())._generate_code_challenge(verifier);
    const auto fragment = url.find('#');
    const std::string tail = fragment == std::string::npos ? std::string() : url.substr(fragment);
    if (fragment != std::string::npos) url.erase(fragment);
    return url + "&" +
           zendra::urlencode(
               Json{{"nonce", nonce}, {"code_challenge", challenge}, {"code_challenge_method", "S256"}}) +
           tail;
}

// What login bound to a state; taken once.
Json take_flow(const std::string& state) {
    const auto cache = zendra::common::core::zendra_cache::default_cache();
    std::optional<Json> flow = cache->get(utils::kStateNamespace, kFlowCacheName, state);
    cache->erase(utils::kStateNamespace, kFlowCacheName, state);
    return flow && flow->is_object() ? *flow : Json::object();
}

Json text_member(const Json& dict, const char* key) {
    return dict.is_object() && dict.contains(key) && dict[key].is_string() ? dict[key] : Json();
}

Json oidc_user(const Json& config, const std::string& code, const Json& flow) {
    const auto client = pravenik::get_oidc_instance(config);
    Json params = {{"code", code}};
    if (flow.contains("code_verifier")) params["code_verifier"] = flow["code_verifier"];
    const Json tokens = client->get_tokens(params);
    const Json id_token = text_member(tokens, "id_token");
    const Json access_token = text_member(tokens, "access_token");
    if (id_token.is_null() || access_token.is_null())
        throw Refused("the token answer holds no ID token or no access token");
    const Json claims = client->validate_id_token(id_token.get<std::string>());
    const Json expected_nonce = flow.contains("nonce") ? flow["nonce"] : Json();
    if ((claims.contains("nonce") ? claims["nonce"] : Json()) != expected_nonce)
        throw Refused("the ID token's nonce is not the one of the sign-on request");
    Json user = client->get_userinfo(access_token.get<std::string>());
    const Json sub = text_member(claims, "sub");
    if (sub.is_null() || text_member(user, "sub") != sub)
        throw Refused("the user info's sub is not the ID token's sub");
    user["token_data"] = tokens;
    return user;
}

// Maps the provider's user onto the local fields with the platform's "mapping" and logs the account in.
zendra::common::core::schemas::Token sign_on(web::Request& request, const deps::Trans& trans,
                                             std::int64_t origin, const Json& config, const Json& user_data) {
    std::optional<std::string> mapping_json;
    if (const Json mapping = config.value("mapping", Json()); mapping.is_string()) {
        mapping_json = mapping.get<std::string>();
    } else if (mapping.is_object()) {
        mapping_json = mapping.dump();
    }
    const Json provider_user = user_data.is_object() ? user_data : Json::object();
    Json local = manage::get_user_info(provider_user, manage::get_user_mapping(mapping_json));
    if (provider_user.contains("token_data")) local["token_data"] = provider_user["token_data"];
    try {
        return manage::platform_login(zendra_vantel::db::session(request), trans, static_cast<int>(origin),
                                      local);
    } catch (const HTTPException& refused) {
        log()->warn("sign-on through {} refused for account {}: {}", platform_name(origin),
                    loggable(zendra::text_form(local.value("account", Json()))), loggable(refused.detail()));
        throw;
    }
}

// ---------------------------------------------------------------------------------------------------------
// Routes

web::Response save_platform(web::Request& request) {
    const auto& body = request.body_as<PlatformBody>();
    db::Session& session = zendra_vantel::db::session(request);
    std::shared_ptr<AuthenticationModel> row;
    // Two saves of a new platform at once: the second finds the first's row on its second round.
    for (int round = 0; round < 2; ++round) {
        row = session.get<AuthenticationModel>(body.type);
        const Json stored = row ? stored_object(*row) : Json();
        const Json config =
            secrets_kept([&] { return secrets::seal(with_callback(body.type, body.config), stored); });
        try {
            if (!row) {
                AuthenticationModel fresh;
                fresh.id = body.type;
                fresh.type = static_cast<std::int32_t>(body.type);
                fresh.name = body.name;
                fresh.config = config.dump();
                fresh.enable = body.enable;
                fresh.valid = false;
                fresh.create_time = zendra::common::core::model::DateTime::now();
                if (auto issues = zendra::common::core::model::oversized_text(fresh, Json::array({"body"}));
                    !issues.empty())
                    refuse_body(std::move(issues));
                row = session.add(std::move(fresh));
            } else {
                // A check recorded for another configuration says nothing about this one.
                if (secrets::unmask(with_callback(body.type, body.config), stored) != secrets::open(stored))
                    row->valid = false;
                row->name = body.name;
                row->config = config.dump();
                row->enable = body.enable;
                if (auto issues = zendra::common::core::model::oversized_text(*row, Json::array({"body"}));
                    !issues.empty())
                    refuse_body(std::move(issues));
                session.add(row);
            }
            session.commit();
            break;
        } catch (const db::IntegrityError&) {
            session.rollback();
            if (round == 1) throw;
        }
    }
    session.refresh(*row);
    log()->info("sign-on platform {} ({}) saved, {}", body.type, platform_name(body.type),
                body.enable ? "enabled" : "disabled");
    return web::Response::json(row_answer(*row));
}

web::Response list_platforms(web::Request& request) {
    Json out = Json::array();
    for (const auto& row : zendra_vantel::db::session(request)
                               .select<AuthenticationModel>()
                               .order_by(db::asc(&AuthenticationModel::id))
                               .all())
        out.push_back(row_answer(*row));
    return web::Response::json(out);
}

web::Response validate(web::Request& request) {
    const auto& body = request.body_as<ValidateBody>();
    db::Session& session = zendra_vantel::db::session(request);
    const auto row = body.type >= 1 && body.type <= 5 ? session.get<AuthenticationModel>(body.type) : nullptr;
    const Json stored = row ? stored_object(*row) : Json();
    // Secrets sent back masked are the stored platform's, as long as they would go where they went before.
    const Json config = secrets_kept([&] { return secrets::unmask(body.config, stored); });
    Json valid;
    try {
        valid = manage::validate_config(body.type, config, &request);
    } catch (const ValueError& e) {
        throw HTTPException(400, e.what());
    } catch (const TypeError& e) {
        throw HTTPException(400, e.what());
    }
    // The outcome of checking exactly the stored configuration is kept with it.
    if (row && !stored.is_null() && secrets::open(stored) == config) {
        row->valid = valid.is_boolean() && valid.get<bool>();
        session.add(row);
        session.commit();
    }
    return web::Response::json({{"valid", valid}});
}

web::Response login(web::Request& request) {
    const auto trans = deps::trans(request);
    const std::int64_t origin = request.param_int("origin");
    const auto row = enabled_platform(origin);
    if (!row) platform_unavailable(trans, origin);
    std::string url;
    try {
        // Only the OpenID Connect and OAuth 2.0 clients build their URL from a configuration that holds a
        // secret; LDAP and SAML 2 answer the empty text without opening anything.
        const bool needs_secrets = origin == kOidc || origin == kOAuth2;
        url = manage::login_url(&request, origin, sign_on_config(origin, *row, needs_secrets));
        if (origin == kOidc) url = bind_oidc_flow(std::move(url));
    } catch (const zendra::common::core::zendra_cache::CacheError& e) {
        cache_unavailable(trans, e);
    } catch (const std::exception& e) {
        log()->warn("login URL of {} failed: {}", platform_name(origin), loggable(e.what()));
        throw HTTPException(502, trans("i18n_authentication.provider_unavailable"));
    }
    return web::Response::json({{"url", url}});
}

web::Response callback(web::Request& request) {
    const auto trans = deps::trans(request);
    const std::string state = request.query_value("state").value_or("");
    std::int64_t origin = 0;
    std::string_view prefix;
    if (state == kCasState) {
        origin = kCas;
    } else if (state.starts_with(std::string(kOidcPrefix) + "_")) {
        origin = kOidc;
        prefix = kOidcPrefix;
    } else if (state.starts_with(std::string(kOAuth2Prefix) + "_")) {
        origin = kOAuth2;
        prefix = kOAuth2Prefix;
    }
    // A state of ours works once, within its lifetime, and before anything is asked of a provider. (CAS
    // carries a fixed state; its tickets are single-use at the server.)
    Json flow = Json::object();
    try {
        if (origin == 0 || (!prefix.empty() && !utils::check_state(state, prefix))) {
            log()->warn("sign-on callback refused: unknown, expired or used state {}",
                        loggable(state, kLoggedStateLength));
            throw HTTPException(400, trans("i18n_authentication.state_invalid"));
        }
        if (origin == kOidc) flow = take_flow(state);
    } catch (const zendra::common::core::zendra_cache::CacheError& e) {
        cache_unavailable(trans, e);
    }
    const auto row = enabled_platform(origin);
    if (!row) platform_unavailable(trans, origin);
    const Json config = sign_on_config(origin, *row);

    Json user;
    try {
        if (const auto error = request.query_value("error"))
            throw Refused("the provider answered " + *error + ": " +
                          request.query_value("error_description").value_or(""));
        if (origin == kCas) {
            const std::string ticket = request.query_value("ticket").value_or("");
            if (ticket.empty()) throw Refused("no ticket");
            const fenwarl::Fenwarl cas(config.value("idpUri", Json()),
                                       config.value("casCallbackDomain", Json()));
            const auto confirmed = cas.validate_ticket(ticket, &request);
            if (!confirmed) throw Refused("the CAS server did not confirm the ticket");
            user = *confirmed;
        } else {
            // Only the code reaches the client: no endpoint, redirect or extra field comes from the request.
            const std::string code = request.query_value("code").value_or("");
            if (code.empty()) throw Refused("no code");
            user = origin == kOidc ? oidc_user(config, code, flow)
                                   : kestrova::get_instance(config)->sso_login(Json{{"code", code}});
        }
    } catch (const std::exception& e) {
        log()->warn("sign-on through {} failed: {}", platform_name(origin), loggable(e.what()));
        throw HTTPException(400, trans("i18n_authentication.sign_on_failed"));
    }
    return web::Response::json(sign_on(request, trans, origin, config, user).to_json());
}

web::Response ldap_login(web::Request& request) {
    const auto trans = deps::trans(request);
    const std::string username = request.param_text("username");
    const std::string password = request.param_text("password");
    const auto row = enabled_platform(kLdap);
    if (!row) platform_unavailable(trans, kLdap);
    const Json config = sign_on_config(kLdap, *row);
    // One answer for every refusal; the log tells them apart.
    const auto refuse = [&](const std::string& why) {
        log()->warn("LDAP login refused for {}: {}", loggable(username), loggable(why));
        return HTTPException(400, trans("i18n_login.account_pwd_error"));
    };
    if (username.empty() || password.empty()) throw refuse("empty login name or password");
    // No directory holds such a name; refused before any directory work, and before the name could reach
    // an error text (which a NUL would cut short).
    if (username.size() > kMaxLoginName)
        throw refuse("login name longer than " + std::to_string(kMaxLoginName) + " bytes");
    if (username.find('\0') != std::string::npos) throw refuse("login name holding a NUL character");
    if (zendra::text_fault(username) != zendra::TextFault::none) throw refuse("login name that is not UTF-8 text");
    Json user;
    try {
        user = durnell::get_ldap_instance(config)->authenticate_user(username, password);
    } catch (const std::exception& e) {
        throw refuse(e.what());
    }
    return web::Response::json(sign_on(request, trans, kLdap, config, user).to_json());
}

web::Response logout(web::Request& request) {
    const auto trans = deps::trans(request);
    const auto& dto = request.body_as<manage::LogoutSchema>();
    db::Session& session = zendra_vantel::db::session(request);
    if (*dto.origin != 0) {
        const auto row = session.get<AuthenticationModel>(*dto.origin);
        if (!row || !*row->enable) platform_unavailable(trans, *dto.origin);
    }
    std::optional<std::string> url;
    try {
        url = manage::logout(session, &request, &dto);
    } catch (const zendra::JsonReadError& e) {
        // Only the stored configuration can be at fault here: the token data's faults are value errors.
        log()->error("logout through {} failed: {}", platform_name(*dto.origin), loggable(e.what()));
        throw HTTPException(502, trans("i18n_authentication.provider_unavailable"));
    } catch (const ValueError& e) {
        throw HTTPException(400, e.what());
    } catch (const std::exception& e) {
        log()->warn("logout through {} failed: {}", platform_name(*dto.origin), loggable(e.what()));
        throw HTTPException(502, trans("i18n_authentication.provider_unavailable"));
    }
    return web::Response::json({{"url", url ? Json(*url) : Json()}});
}

void admin_only(web::Request& request) {
    (void)deps::admin_user(request);
}

}  // namespace

std::string callback_url() {
    const auto& s = zendra::common::core::config::settings();
    std::string base = s.PUBLIC_BASE_URL;
    if (base.empty()) {
        const bool ipv6 = s.HOST.find(':') != std::string::npos;
        base = "http://" + (ipv6 ? "[" + s.HOST + "]" : s.HOST) + ":" + std::to_string(s.PORT);
    }
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    return base + std::string(MOUNT_PREFIX) + std::string(ROUTER_PREFIX) + "/callback";
}

const web::Router& router() {
    static const web::Router r = [] {
        web::Router router(std::string(ROUTER_PREFIX), {"system/authentication"});
        router.post(
            "/platform", save_platform,
            {.body = web::json_body<PlatformBody>(), .dependencies = {admin_only}, .name = "save_platform"});
        router.get("/platform", list_platforms, {.dependencies = {admin_only}, .name = "list_platforms"});
        router.post(
            "/validate", validate,
            {.body = web::json_body<ValidateBody>(), .dependencies = {admin_only}, .name = "validate"});
        router.get("/login/{origin}", login,
                   {.params = {web::path_int("origin")}, .name = "login", .is_public = true});
        router.get("/callback", callback, {.name = "callback", .is_public = true});
        router.post("/ldap/login", ldap_login,
                    {.params = {web::form_bytes("username", ""), web::form_bytes("password", "")},
                     .name = "ldap_login",
                     .is_public = true});
        router.post("/logout", logout, {.body = web::json_body<manage::LogoutSchema>(), .name = "logout"});
        return router;
    }();
    return r;
}

}  // namespace zendra_vantel::authentication::api
