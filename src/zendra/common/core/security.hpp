#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zendra/common/json.hpp"

namespace zendra::common::core::security {

// A signed access token (JWT, HS256) holding `data`'s fields and an "exp" claim `expires_delta` from now
// (ValueError when the delta is beyond kMaxTokenMinutes either way).
// The signing key is the SECRET_KEY setting or, when that is empty, a random key generated once and kept in
// DATA_DIR/secret_key (owner-only).
std::string create_access_token(const Json& data, std::chrono::minutes expires_delta);

// The claims of a token this server signed, or nullopt for any other token: a signature that does not match,
// a header that is not a JSON object naming "alg" "HS256" (a "typ" that is not a text, a "crit"), claims that
// are not a JSON object, an "exp" that is not a number in the future, an "iat" or "nbf" that is not a number
// or lies more than a minute ahead. Never throws for what the token holds.
std::optional<Json> decode_access_token(const std::string& token);
// Base64url without padding, as tokens carry it, into `out`; anything else (padding, other characters, stray
// bits in the last character) is refused with false, so that a token has exactly one spelling.
bool decode_base64url(std::string_view text, std::string& out);

// The shortest SECRET_KEY accepted, in bytes, and the longest token lifetime (100 years).
constexpr std::size_t kMinSecretKeyBytes = 32;
constexpr std::int64_t kMaxTokenMinutes = 52596000;  // 100 years of 365.25 days

// Checks SECRET_KEY (empty, or at least kMinSecretKeyBytes) and ACCESS_TOKEN_EXPIRE_MINUTES (1 to
// kMaxTokenMinutes); throws ValueError naming the setting. Called when the server starts.
void check_settings();
// ACCESS_TOKEN_EXPIRE_MINUTES, checked as by check_settings.
std::chrono::minutes access_token_lifetime();

// The key tokens are signed with (never logged). Throws ValueError for a SECRET_KEY that is too short.
std::string signing_key();
// The secret kept in the file DATA_DIR/<file_name>: read, or generated once (64 hexadecimal digits,
// owner-only, created exclusively so two servers starting at once agree). Never logged.
std::string data_dir_secret(const std::string& file_name);
// Forgets the cached key, so the next use reads the settings and DATA_DIR again (tests switch data folders).
void reset_signing_key();

// Passwords are kept as "pbkdf2_sha256$<iterations>$<salt>$<hash>" (salt and hash in Base64): PBKDF2-SHA256
// with a 16-byte random salt.
constexpr int kPasswordIterations = 600000;
std::string hash_password(const std::string& password, int iterations = kPasswordIterations);
// Compares in constant time; a malformed stored value never matches.
bool verify_password(const std::string& password, const std::string& stored);

}  // namespace zendra::common::core::security
