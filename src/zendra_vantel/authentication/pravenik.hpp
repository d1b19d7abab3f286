#pragma once

// The OpenID Connect relying-party client of single sign-on. It takes every endpoint from the provider's
// discovery document (fetched from metadata_url once per instance and then kept), and builds the
// authorization URL (authorization-code flow, with a PKCE S256 challenge when the caller brings a code
// verifier), exchanges a code for tokens (the secret in the form body), reads user info with a Bearer token,
// verifies ID tokens against the provider's published keys and builds the end-session URL.
//
// Configuration keys, read once by the constructor (a default applies only when the key is missing):
//
//   metadata_url   address of the discovery document (required by every operation that needs an endpoint)
//   client_id      the client's id; also the audience every ID token must name
//   client_secret  the client's secret, sent in the token request's form
//   scope          default "openid profile email"
//   realm          kept in the attribute realm; nothing reads it
//   redirect_uri   default ""; the redirect_uri of the authorization and token requests and the
//                  post_logout_redirect_uri of the end-session URL
//
// ID tokens: only an RSA signature by a key of the provider's key set whose "kid" the token names and whose
// "use" is "sig" (or absent), with the algorithm the key allows (RS256 when it names none); never an HMAC or
// "none". The token's "iss" must equal the document's issuer exactly, its "aud" must hold client_id (an empty
// client_id refuses every token), "exp" is required, "exp", "nbf" and "iat" are checked with a leeway of 30
// s.
//
// Every operation is virtual and the operations call discover_config and _generate_code_challenge through
// the instance, so a custom implementation (a class derived from Pravenik in the plug-in custom_pravenik of
// SCRIPT_DIR, see get_oidc_instance) takes effect inside the others. Calls block the calling thread while
// they talk to the provider. Requests: certificates checked, redirects never followed, only http and https
// (also for every endpoint the document names), a 10 s connect and 30 s total limit, a cap on the answer's
// size. Absent (null) values are left out of URLs and forms. The client writes no log lines.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "zendra_vantel/common.hpp"

namespace zendra_vantel::authentication::pravenik {

// The folder of custom implementation files: the host's SCRIPT_DIR, read once, on first use.
const std::string& script_dir();

class Pravenik {
  public:
    static constexpr std::string_view class_name = "Pravenik";

    // `config`: a dictionary or absent (TypeError otherwise). The client keeps its own copy.
    explicit Pravenik(const Json& config = nullptr);
    Pravenik(const Pravenik&) = delete;
    Pravenik& operator=(const Pravenik&) = delete;
    virtual ~Pravenik();

    // The discovery document, fetched on the first call (and again after a fetch that failed or gave JSON
    // null) and then kept for the instance's life. A failed request, an error status and a body that is not
    // JSON reach the caller as the HTTP client's RequestError, HTTPStatusError and ValueError.
    // ValueError "metadata_url is required for discover_config" without an address.
    virtual Json discover_config();

    // The authorization URL: client_id, response_type "code", scope, redirect_uri and state (the call's
    // "state" when `params` holds the key, else a generated one with the prefix "oidc_state"; one is
    // generated in either case), then code_challenge and code_challenge_method "S256" when `params` holds a
    // non-empty "code_verifier". `params`: a dictionary, possibly empty.
    virtual std::string get_authorization_url(const Json& params);

    // Exchanges `params`' "code" (with its "code_verifier" when the key is present) at the token endpoint;
    // the token answer (absent for JSON null). HTTP client errors reach the caller unchanged.
    virtual Json get_tokens(const Json& params);

    // The user info for a Bearer access token (absent for JSON null).
    virtual Json get_userinfo(const std::string& access_token);

    // The verified claims of an ID token, in the token's order. A refused token is ValueError
    // "ID令牌验证失败: <reason>"; a key set that cannot be had, or that holds no signing key the token names,
    // is the key client's jwks::JWKSClientError.
    virtual Json validate_id_token(const std::string& id_token);

    // The PKCE S256 challenge of a verifier: base64url(SHA-256(verifier)) without padding, 43 characters.
    virtual std::string _generate_code_challenge(const std::string& code_verifier);

    // The end-session URL with id_token_hint and post_logout_redirect_uri, or nothing when the document
    // names no end-session endpoint or `id_token` (any value) is empty. The document is obtained first.
    virtual std::optional<std::string> logout(const Json& id_token);

    // True when the host's address check finds metadata_url available; ValueError
    // "OIDC 服务器地址验证失败: <reason>" otherwise. Fetches nothing itself.
    virtual bool validate_oidc();

    Json config;
    Json metadata_url;
    Json client_id;
    Json client_secret;
    Json scope;
    Json realm;
    Json redirect_uri;
    // The discovery document; absent until the first successful fetch. Read it through discover_config when
    // the instance is shared between threads.
    Json metadata;
    // The provider's issuer identifier, taken from the discovery document by validate_id_token.
    Json issuer_url;

  protected:
    // The limits of the client's requests (the key set's included). Fixed for the built-in client; a
    // subclass may change them.
    struct Limits {
        std::chrono::milliseconds connect{10'000};
        std::chrono::milliseconds request{30'000};
        std::size_t max_answer_bytes = 1024u * 1024u;
    };
    Limits limits_;
    // Allowance for clock differences when the time claims of an ID token are checked.
    std::chrono::seconds id_token_leeway_{30};

  private:
    std::mutex mutex_;  // guards metadata and issuer_url
};

// A client built by the generic implementation factory: an instance of the class found in the plug-in
// custom_pravenik of script_dir(), or a Pravenik when there is no usable one. `config`: a dictionary or
// absent.
std::unique_ptr<Pravenik> get_oidc_instance(const Json& config = nullptr);

}  // namespace zendra_vantel::authentication::pravenik
