#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "zendra/common/json.hpp"

namespace zendra::testing {

// Base64url without padding, written independently of the code under test.
std::string b64url(std::string_view bytes);

// The compact form of a token: b64url(header) "." b64url(claims) "." b64url(signature).
std::string compact_token(const Json& header, const Json& claims, std::string_view signature);

// A token whose signature is HMAC-SHA-256 over the signing input, keyed with `secret`.
std::string hs256_token(const Json& header, const Json& claims, std::string_view secret);

// A fresh RSA key pair for signing test tokens as a provider would.
class RsaTestKey {
  public:
    explicit RsaTestKey(std::string kid, int bits = 2048);
    ~RsaTestKey();
    RsaTestKey(const RsaTestKey&) = delete;
    RsaTestKey& operator=(const RsaTestKey&) = delete;

    const std::string& kid() const { return kid_; }
    // The public JWK: kty, kid, n, e, then the members of `extra` (use, alg, ...).
    Json jwk(const Json& extra = Json::object()) const;
    // The public key in PEM (SubjectPublicKeyInfo), as a provider might publish it.
    std::string public_pem() const;
    // A token signed with RSASSA-PKCS1-v1_5 and SHA-256/384/512 for alg RS256/RS384/RS512. The header is
    // used as given (set its "alg" and "kid" yourself).
    std::string sign(const Json& header, const Json& claims, std::string_view alg = "RS256") const;

  private:
    struct Impl;
    std::string kid_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zendra::testing
