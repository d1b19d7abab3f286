#pragma once

#include "zendra/web/routing.hpp"

namespace zendra::apps::system::api::login {

// POST /login/access-token with the form fields `username` and `password`: {"access_token", "token_type"}.
// Wrong credentials give the same 401 whether the account exists or not. Public.
const web::Router& router();

// Creates the administrator account "admin" in workspace 1 when there is none: with the ADMIN_PASSWORD
// setting, or with a generated password that is written to the log this once.
void ensure_admin();

}  // namespace zendra::apps::system::api::login
