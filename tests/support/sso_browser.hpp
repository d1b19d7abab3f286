#pragma once

// What a browser does during a sign-on on the test peers (scripts/peers/oidc-provider, scripts/peers/cas):
// follows the login URL, signs in as the peer's test account through its form, and stops at the redirect back
// to the service, which it answers without following it.

#include <httplib.h>

#include <map>
#include <string>

#include "support/peers.hpp"

namespace zendra::testing {

// The cookies a browser keeps between the steps of a login (an empty value removes one).
class CookieJar {
  public:
    // Keeps the cookies of every Set-Cookie header of an answer.
    void take(const httplib::Result& res);
    // Keeps the cookie of one Set-Cookie header's value.
    void keep(const std::string& set_cookie);
    // The Cookie header's value, and the header itself.
    std::string value() const;
    httplib::Headers header() const { return {{"Cookie", value()}}; }

  private:
    std::map<std::string, std::string> cookies_;
};

// The value of one query pair of a URL, decoded; empty when the URL has none.
std::string query_value(const std::string& url, const std::string& name);

// The path and query of an absolute URL ("/a/b?c=d" of "http://host:1/a/b?c=d").
std::string path_and_query(const std::string& url);

// Signs in on the OpenID provider through `authorization_url` (the provider's own); answers the redirect back
// to the client (its redirect URI with code and state). Throws std::runtime_error when a step does not
// answer as the provider's browserless login does.
std::string oidc_browser_login(const OidcPeer& peer, const std::string& authorization_url);

// The CAS server's login form as the browser saw it, and where the server sent the browser after it.
struct CasLogin {
    std::string service;   // the form's hidden "service" field
    int status = 0;        // of the form's submission: 302 when the server accepted the login
    std::string location;  // the service URL with its ticket
};

// Opens `login_url` (the CAS server's /login with a service) and submits the form as the peer's user.
CasLogin cas_browser_login(const CasPeer& peer, const std::string& login_url);

}  // namespace zendra::testing
