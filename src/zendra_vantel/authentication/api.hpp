#pragma once

// The HTTP API through which a person signs on with a platform account, and through which the administrator
// configures the platforms (1 CAS, 2 OpenID Connect, 3 LDAP, 4 OAuth 2.0, 5 SAML 2).
//
// Routes, under the router prefix "/system/authentication" (tag "system/authentication"), in this order:
//   POST /platform        saves a platform's row from {"type", "name", "config", "enable"}; the administrator
//   GET  /platform        the rows; the administrator
//   POST /validate        checks {"type", "config"} against its provider: {"valid": ...}; the administrator
//   GET  /login/{origin}  {"url": the provider's login URL} of the stored, enabled platform; public
//   GET  /callback        the provider's redirect back (state and code, or state=cas and ticket): the host's
//                         token; public
//   POST /ldap/login      form fields username and password: the host's token; public
//   POST /logout          {"origin", "data"}: {"url": the provider's logout URL or null}; any signed-in user
// Administrator routes answer 401 without a token and 403 for anyone else. Answers show secrets masked;
// secrets are stored sealed (see platform_secrets.hpp). Log lines go to "zendra_vantel.authentication.api".

#include <string>
#include <string_view>

#include "zendra/web/routing.hpp"

namespace zendra_vantel::authentication::api {

// Where zendra-server mounts the router, and the router's own prefix.
inline constexpr std::string_view MOUNT_PREFIX = "/api/v1";
inline constexpr std::string_view ROUTER_PREFIX = "/system/authentication";

// The cache entries that bind an OpenID Connect sign-on's nonce and PKCE verifier to its state, for as long
// as the state lives.
inline constexpr std::string_view kFlowCacheName = "flow";

const zendra::web::Router& router();

// The address providers send browsers back to, to be registered at a provider: PUBLIC_BASE_URL (or
// http://HOST:PORT when it is empty) followed by "/api/v1/system/authentication/callback". Saving a platform
// whose configuration leaves its redirect address empty (casCallbackDomain, redirect_uri, redirect_url) stores
// this one there.
std::string callback_url();

}  // namespace zendra_vantel::authentication::api
