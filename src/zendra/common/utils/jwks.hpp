#pragma once

// Signed JSON Web Tokens (compact JWS) checked against a provider's published key set (JWKS).
//
// Only RSA signatures are accepted, and only with the algorithm that the key itself allows: a key without
// "alg" verifies RS256, a key with "alg" RS384 or RS512 verifies that one. A token never picks its own
// algorithm (an RSA key is never used as an HMAC secret, "none" is never accepted). Keys whose "use" is not
// "sig", keys without "kid" and keys of other types are not signing keys; a token that names such a key, or
// that is signed with another algorithm, is refused as a token (InvalidTokenError). A token whose header
// lists critical extensions ("crit") is refused: none is understood here.
//
// Claims are returned in the order the token holds them.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zendra/common/errors.hpp"
#include "zendra/common/json.hpp"

namespace zendra::common::utils::jwks {

// The token itself is refused: malformed, a bad signature, an algorithm its key does not allow, expired, not
// yet valid, a wrong issuer or audience, a missing required claim.
class InvalidTokenError : public zendra::Error {
  public:
    using zendra::Error::Error;
};

// The key set could not be had (no answer, an error status, not a key set) or holds no signing key for the
// token. Not a verdict on the token.
class JWKSClientError : public zendra::Error {
  public:
    using zendra::Error::Error;
};

// An RSA public key of a key set, with the one algorithm it verifies.
class SigningKey {
  public:
    // Builds the key from a JWK; nullopt when the JWK is not an RSA signing key this module can use.
    static std::optional<SigningKey> from_jwk(const Json& jwk);

    const std::string& key_id() const noexcept { return key_id_; }
    const std::string& algorithm() const noexcept { return algorithm_; }  // "RS256", "RS384" or "RS512"
    // Whether `signature` is a valid signature of `data` under this key and its algorithm.
    bool verify(std::string_view data, std::string_view signature) const;

  private:
    struct Key;
    std::string key_id_;
    std::string algorithm_;
    std::shared_ptr<const Key> key_;
};

// Fetches a key set once per call of get_signing_key(s); keeps nothing between calls.
class JWKSClient {
  public:
    struct Options {
        std::chrono::milliseconds connect_timeout{10'000};
        std::chrono::milliseconds timeout{30'000};
        std::size_t max_response_bytes = 1024u * 1024u;
    };

    explicit JWKSClient(std::string uri, Options options);
    explicit JWKSClient(std::string uri) : JWKSClient(std::move(uri), Options{}) {}

    const std::string& uri() const noexcept { return uri_; }

    // The key set as JSON. Throws JWKSClientError when it cannot be fetched or is not a JSON object.
    Json fetch_data() const;
    // The usable signing keys of the set; JWKSClientError when there is none.
    std::vector<SigningKey> get_signing_keys() const;
    // The signing key with this key id; JWKSClientError when the set holds none.
    SigningKey get_signing_key(const std::optional<std::string>& kid) const;
    // The signing key named by the token's header (its "kid"). A token whose header cannot be read throws
    // InvalidTokenError before anything is fetched.
    SigningKey get_signing_key_from_jwt(std::string_view token) const;

  private:
    std::string uri_;
    Options options_;
};

struct DecodeOptions {
    // The token's "aud" (a text or a list of texts) must hold this; an empty audience refuses every token.
    std::string audience;
    // The token's "iss" must equal this exactly; an empty issuer refuses every token.
    std::string issuer;
    // Allowance for clock differences in the time claims.
    std::chrono::seconds leeway{0};
    // "exp" must be present (it is always checked when present).
    bool require_exp = true;
};

// The token's header, read without any check of its signature. InvalidTokenError when it is malformed.
Json unverified_header(std::string_view token);

// Verifies the token's signature with `key` (the token's "alg" must be the key's algorithm) and its claims,
// and returns the claims. Throws InvalidTokenError for every refusal.
Json decode(std::string_view token, const SigningKey& key, const DecodeOptions& options);

// Base64url without padding (RFC 7515 section 2).
std::string base64url_encode(std::string_view bytes);
// Strict: nullopt for characters outside the alphabet or an impossible length; "=" padding is tolerated.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace zendra::common::utils::jwks
