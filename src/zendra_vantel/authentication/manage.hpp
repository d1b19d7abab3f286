#pragma once

// The single-sign-on layer between outside callers and the identity-provider clients. Keeps no state, defines
// no class of its own and writes no log.
//
// This file has two halves:
//   - platform codes and local login: the code table and its conversions, the stored attribute mapping, the
//     mapping of a provider's user data onto local fields, and platform_login;
//   - dispatch by platform code (configuration check, login URL, logout), which routes a request to the
//     client of its platform; it sits in its own section below.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zendra/apps/system/schemas/logout_schema.hpp"
#include "zendra/common/core/db.hpp"
#include "zendra/common/core/schemas.hpp"
#include "zendra/i18n/i18n.hpp"
#include "zendra_vantel/common.hpp"

namespace zendra::web {
class Request;
}

namespace zendra_vantel::authentication::manage {

using Session = zendra::common::core::db::Session;
using Trans = zendra::i18n::Translator;
using Token = zendra::common::core::schemas::Token;
using LogoutSchema = zendra::apps::system::schemas::logout_schema::LogoutSchema;
using Request = zendra::web::Request;

// ---------------------------------------------------------------------------------------------------------------
// Platform codes and local login

// The platform names in code order; a code is the name's 1-based position: 1 cas, 2 oidc, 3 ldap, 4 oauth2,
// 5 saml2.
inline constexpr std::array<std::string_view, 5> origin_text_list{"cas", "oidc", "ldap", "oauth2", "saml2"};

// The name of a platform code, or nothing for a code outside 1 to 5.
std::optional<std::string> get_origin_name(std::int64_t origin);

// The code of a platform name (exact, case-sensitive). Throws ValueError for a name outside the table.
std::int64_t get_name_origin(std::string_view name);

// The attribute mapping used when a platform stores none: {"account": "username", "email": "email",
// "name": "name"}, a new dictionary on every call.
Json default_user_mapping();

// The attribute mapping stored as JSON text: a JSON object as parsed (document order, values unchecked); JSON
// null gives null (no mapping); nothing, the empty text, any other JSON value or text that is not JSON gives
// the default mapping. Never fails.
Json get_user_mapping(const std::optional<std::string>& mapping_json = std::nullopt);

// The local user fields of a provider's user data under `mapping` (see tarrowin::Tarrowin). Empty user data
// is returned as it is. Throws TypeError naming `user_data` or `mapping` when either is not a dictionary (a
// null mapping from get_user_mapping included).
Json get_user_info(const Json& user_data, const Json& mapping);

// Logs a platform account in as a local user and answers the host's access token.
//
// `session` is the caller's database session (a request's zendra_vantel::db::session(req), or a Session of
// the caller's own on the engine); `trans` translates the refusals; `origin` is the platform code;
// `user_data` holds "account" (the platform account, also the local account name), optional "name" and
// "email", and "token_data" (the provider's token answer, handed back untouched as Token::platform_info).
//
// The first login of an account on a platform creates the local user through the host's user creation
// (name falling back to the account, a placeholder address <account>@<platform>.sso.invalid when there is
// no e-mail, status 1, workspace 1) and the link row, and commits; later logins find the link and create
// nothing. The local user is always looked up by account. Refusals, HTTP 400 with a translated detail, in
// this order: no local user with that account, or a link row that belongs to another user
// ("i18n_login.account_pwd_error"); no workspace ("i18n_login.no_associated_ws"); disabled
// ("i18n_login.user_disable"). A missing or empty account is refused like a missing user, before anything is
// written. The token lives ACCESS_TOKEN_EXPIRE_MINUTES, read at every call.
//
// Two first logins of one account at the same moment end with one user and one link row: the one that loses
// the race to create them waits briefly (at most 3 s) for the winner's link row and logs in as the winner's
// user. Before that wait it rolls back whatever the session has not committed, so that it reads fresh rows.
//
// Throws TypeError when `user_data` is not a dictionary or its "account" is neither text nor absent. Errors
// of the database, the host's user creation (HTTP 400 for an account that exists without a link for this
// platform) and the token creation propagate.
Token platform_login(Session& session, const Trans& trans, int origin, const Json& user_data);

// ---------------------------------------------------------------------------------------------------------------
// Dispatch by platform code: configuration check, login URL and logout. Every call builds a new client of its
// platform (CAS directly; OpenID Connect, LDAP and OAuth 2.0 through their instance functions, so a custom
// implementation in SCRIPT_DIR stands in for the built-in client) and drops it at its end. Nothing is written
// to the database and nothing is logged here; what a client throws reaches the caller unchanged.
//
// `request` is only handed on to the CAS client; it may be null.

// Checks a platform configuration against its provider and answers the client's answer unchanged: code 1
// (CAS: "idpUri", "casCallbackDomain"), 2 (OpenID Connect) and 4 (OAuth 2.0) answer true or throw the
// client's ValueError when the address does not answer; 3 (LDAP) answers the connection test's "success"
// (false when the directory cannot be reached); 5 (SAML 2) answers true; any other code false without
// building a client. Throws TypeError when `data_dict` is not a dictionary, before any work.
Json validate_config(std::int64_t type, const Json& data_dict, const Request* request);

// The configuration check of platform code 5: true, whatever the dictionary holds. Throws TypeError when
// `data_dict` is not a dictionary.
bool validate_saml2(const Json& data_dict);

// The provider address to send a user to for logging in: code 1 the CAS login URL, 2 the OpenID Connect
// authorization URL, 4 the OAuth 2.0 authorization URL (both with a new state, built from the configuration
// alone: no value of the caller reaches them); the empty text for 3, 5 and any other code (no client is
// built). Throws TypeError when `data_dict` is not a dictionary, before any work.
std::string login_url(const Request* request, std::int64_t origin, const Json& data_dict);

// The provider's logout address for a user who logged in through the platform `dto->origin`, from the
// platform's stored configuration row (its sealed secrets opened): code 1 the CAS logout URL back to the
// service URL; 2 the OpenID Connect end-session URL for the "id_token" of `dto->data`; 4 the OAuth 2.0 logout
// URL after the "access_token" of `dto->data` was revoked; nothing for 3, 5 and any other code. Nothing, and
// nothing read, when `dto` is null or its origin is 0.
//
// Throws GeneralError without a message when the platform has no row; the JSON parser's error when the stored
// configuration is not JSON (for every code); TypeError when it is not a dictionary (code 1); ValueError
// "Invalid token data format" when `dto->data` (codes 2 and 4) is not empty and not a JSON object; and what
// the clients throw.
std::optional<std::string> logout(Session& session, const Request* request, const LogoutSchema* dto);

}  // namespace zendra_vantel::authentication::manage
