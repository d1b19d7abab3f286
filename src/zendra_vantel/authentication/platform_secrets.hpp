#pragma once

// The secrets of a stored sign-on platform configuration (the OAuth 2.0 / OpenID Connect client secret and
// the LDAP service account's password) at rest and on display.
//
// At rest a secret is "zv-sealed:" followed by the single-string form of the key-derived AES scheme
// (moltrane) under the setting SSO_SECRET_KEY (empty: a random key kept in DATA_DIR/sso_secret_key). A
// configuration is sealed before it is stored and opened when a client is built from it; answers show the
// mask instead. The plain secrets are never logged.

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zendra_vantel/common.hpp"

namespace zendra_vantel::authentication::platform_secrets {

// The configuration keys whose values are secrets.
inline constexpr std::array<std::string_view, 2> SECRET_KEYS{"client_secret", "bind_pwd"};
// What answers show in place of a secret that is set; sent back unchanged, it keeps the stored secret.
inline constexpr std::string_view MASK = "******";
inline constexpr std::string_view SEALED_PREFIX = "zv-sealed:";

// The settings that decide where a secret is sent (the addresses it goes to and the account it proves). A
// secret sent back as MASK keeps the stored one only while every one of these is as stored: otherwise an
// administrator could point the platform at an address of their own and have the stored secret sent there.
std::vector<std::string_view> destination_keys(std::string_view secret_key);

// A secret sent back as MASK whose destination changed: the request must carry the secret itself again.
class SecretRequired : public ValueError {
  public:
    SecretRequired(std::string key, const std::string& changed)
        : ValueError("the " + key + " must be sent again because " + changed + " changed"),
          key_(std::move(key)) {}
    // The secret's configuration key.
    const std::string& key() const noexcept { return key_; }

  private:
    std::string key_;
};

// The key the secrets are sealed under: SSO_SECRET_KEY, or the secret kept in DATA_DIR.
std::string at_rest_key();

// True for a value that seal() made.
bool is_sealed(const Json& value);

// The configuration to store: each secret that is a non-empty text is sealed; a secret sent as MASK keeps the
// value `stored` holds under that key (sealed as stored), and is left out when `stored` holds none. Other
// values stay as they are. `incoming` must be a dictionary; `stored` may be anything (only a dictionary is
// read). A MASK whose destination keys differ from `stored` throws SecretRequired.
Json seal(const Json& incoming, const Json& stored = nullptr);

// The configuration with its sealed secrets opened, fit to build a client from. Values that are not sealed
// stay as they are (rows written before sealing existed). A sealed value that does not open under
// at_rest_key() throws RuntimeError naming the key and the setting, never the value.
Json open(const Json& config);

// `incoming` with each secret sent as MASK replaced by the opened secret that `stored` holds under that key
// (left out when it holds none): a configuration as the administrator edits it, fit to be checked. A MASK
// whose destination keys differ from `stored` throws SecretRequired.
Json unmask(const Json& incoming, const Json& stored);

// The configuration as answers show it: every secret that is set (not absent, not empty) becomes MASK.
Json mask(const Json& config);

}  // namespace zendra_vantel::authentication::platform_secrets
