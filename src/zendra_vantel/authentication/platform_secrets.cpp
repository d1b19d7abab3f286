#include "zendra_vantel/authentication/platform_secrets.hpp"

#include <map>
#include <mutex>

#include "zendra/common/core/config.hpp"
#include "zendra/common/core/security.hpp"
#include "zendra_vantel/moltrane.hpp"

namespace zendra_vantel::authentication::platform_secrets {
namespace {

using moltrane::SecureEncryption;

// Put before the secret inside the ciphertext: CBC without authentication may unpad the output of a wrong key
// by chance, so an opened value must start with it.
constexpr std::string_view kPlainHead = "sso:";
constexpr std::size_t kOpenedLimit = 64;

// Opening costs 100,000 PBKDF2 rounds; a sealed value once opened under a key is remembered in this process
// (a handful of platforms, each with one or two secrets).
std::mutex opened_mutex;
std::map<std::string, std::string> opened;

std::string open_value(const std::string& key_name, const std::string& sealed) {
    const std::string key = at_rest_key();
    const std::string memo_key = key + '\n' + sealed;
    {
        std::lock_guard lock(opened_mutex);
        if (auto it = opened.find(memo_key); it != opened.end()) return it->second;
    }
    const auto refuse = [&key_name] {
        return RuntimeError("the stored " + key_name +
                            " cannot be decrypted (is SSO_SECRET_KEY the one it was stored with?)");
    };
    std::string plain;
    try {
        plain = SecureEncryption::decrypt_from_single_string(sealed.substr(SEALED_PREFIX.size()), key);
    } catch (const std::exception&) {
        throw refuse();
    }
    if (!plain.starts_with(kPlainHead)) throw refuse();
    plain.erase(0, kPlainHead.size());
    std::lock_guard lock(opened_mutex);
    if (opened.size() >= kOpenedLimit) opened.clear();
    opened.emplace(memo_key, plain);
    return plain;
}

}  // namespace

std::string at_rest_key() {
    const std::string& configured = zendra::common::core::config::settings().SSO_SECRET_KEY;
    return configured.empty() ? zendra::common::core::security::data_dir_secret("sso_secret_key")
                              : configured;
}

std::vector<std::string_view> destination_keys(std::string_view secret_key) {
    // The OpenID Connect client sends its secret to the token endpoint of the discovery document at
    // metadata_url; the OAuth 2.0 client to its token, introspection and revocation addresses.
    if (secret_key == "client_secret")
        return {"metadata_url", "token_url", "introspect_url", "revoke_url", "client_id"};
    if (secret_key == "bind_pwd") return {"server_address", "bind_dn"};
    return {};
}

bool is_sealed(const Json& value) {
    return value.is_string() && value.get_ref<const std::string&>().starts_with(SEALED_PREFIX);
}

namespace {

// A missing key and null are the same setting.
Json setting(const Json& config, std::string_view key) {
    if (!config.is_object()) return nullptr;
    const auto it = config.find(std::string(key));
    return it == config.end() ? Json() : *it;
}

// Refuses a MASK for `key` when a setting that decides where that secret goes is not as stored.
void require_same_destination(const std::string& key, const Json& incoming, const Json& stored) {
    for (std::string_view destination : destination_keys(key)) {
        if (setting(incoming, destination) != setting(stored, destination))
            throw SecretRequired(key, std::string(destination));
    }
}

bool is_mask(const Json& value) {
    return value.is_string() && value.get_ref<const std::string&>() == MASK;
}

// Each secret of `incoming` sent back as MASK: `resolve` gives what stands in its place from the value
// `stored` holds under that key; a mask with nothing stored behind it is left out. Other secrets go to
// `plain`, which may change them.
template <class Resolve, class Plain>
Json replace_secrets(const Json& incoming, const Json& stored, Resolve resolve, Plain plain) {
    if (!incoming.is_object()) throw TypeError("the configuration must be a dictionary");
    Json out = incoming;
    for (std::string_view name : SECRET_KEYS) {
        const std::string key(name);
        if (!out.contains(key)) continue;
        if (!is_mask(out[key])) {
            plain(key, out[key]);
        } else if (stored.is_object() && stored.contains(key) && !is_empty(stored[key])) {
            require_same_destination(key, incoming, stored);
            out[key] = resolve(key, stored[key]);
        } else {
            out.erase(key);
        }
    }
    return out;
}

}  // namespace

Json seal(const Json& incoming, const Json& stored) {
    return replace_secrets(
        incoming, stored, [](const std::string&, const Json& kept) { return kept; },
        [](const std::string&, Json& value) {
            if (!value.is_string() || value.get_ref<const std::string&>().empty()) return;
            value = std::string(SEALED_PREFIX) +
                    SecureEncryption::encrypt_to_single_string(
                        std::string(kPlainHead) + value.get<std::string>(), at_rest_key());
        });
}

Json open(const Json& config) {
    if (!config.is_object()) return config;
    Json out = config;
    for (std::string_view name : SECRET_KEYS) {
        const std::string key(name);
        if (out.contains(key) && is_sealed(out[key])) out[key] = open_value(key, out[key].get<std::string>());
    }
    return out;
}

Json unmask(const Json& incoming, const Json& stored) {
    return replace_secrets(
        incoming, stored,
        [](const std::string& key, const Json& kept) {
            return is_sealed(kept) ? Json(open_value(key, kept.get<std::string>())) : kept;
        },
        [](const std::string&, Json&) {});
}

Json mask(const Json& config) {
    if (!config.is_object()) return config;
    Json out = config;
    for (std::string_view name : SECRET_KEYS) {
        const std::string key(name);
        if (!out.contains(key)) continue;
        const Json& value = out[key];
        if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty())) continue;
        out[key] = MASK;
    }
    return out;
}

}  // namespace zendra_vantel::authentication::platform_secrets
