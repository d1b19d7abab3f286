#pragma once

// A small LDAP v3 client on OpenLDAP's libldap: a server description made from an address, a connection that
// opens and binds as it is made, subtree searches with size and time limits, unbind. Every call blocks the
// calling thread; every wait is bounded (a connect limit and an operation limit). Certificates of ldaps
// servers are always verified, host name included.
//
// A connection serves one thread at a time.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zendra/common/errors.hpp"

struct ldap;  // libldap's handle (LDAP)

namespace zendra::common::utils::ldap_client {

// Every failure of this client. Its text names what failed, with libldap's explanation; it never holds a
// password.
class LDAPException : public zendra::Error {
  public:
    using zendra::Error::Error;
};

// The directory refused the credentials of a bind (or the client refused them before asking: an empty
// password with a DN, which directories treat as an anonymous bind, or a password without a DN).
class LDAPBindError : public LDAPException {
  public:
    using LDAPException::LDAPException;
};

// No connection to the server could be opened: refused, unreachable, timed out, or its TLS handshake failed
// (an untrusted or mismatching certificate among them).
class LDAPSocketOpenError : public LDAPException {
  public:
    using LDAPException::LDAPException;
};

// Where a directory is and how to reach it.
struct Server {
    std::string host;
    int port = 389;
    bool ssl = false;  // ldaps: TLS from the first byte
    std::chrono::milliseconds connect_timeout{10'000};
    // PEM file of the certificate authorities to trust for ldaps; empty: libldap's configuration (ldap.conf
    // TLS_CACERT or the LDAPTLS_CACERT environment variable, by default the system's store).
    std::string ca_file;

    // Reads an address in one of these forms (surrounding white space ignored):
    //   host, host:port, [ipv6], [ipv6]:port   plain LDAP, port 389 unless given
    //   ldap://host[:port][/]                  plain LDAP, port 389 unless given
    //   ldaps://host[:port][/]                 LDAP over TLS, port 636 unless given
    // The scheme is matched without regard to case. Anything else (another scheme, a DN or query after the
    // host, a user part, several hosts, a port outside 1-65535) throws LDAPException.
    static Server from_address(std::string_view address,
                               std::chrono::milliseconds connect_timeout = std::chrono::seconds(10));

    // The LDAP URL libldap is given: ldap://host:port or ldaps://host:port.
    std::string uri() const;
};

// A directory entry as a search returned it: the attributes in the order the directory sent them, each with
// its values as raw bytes.
struct Entry {
    std::string dn;
    std::vector<std::pair<std::string, std::vector<std::string>>> attributes;
};

struct SearchResult {
    // True when the directory answered success, or reported its size limit after sending entries.
    bool success = false;
    int result_code = 0;
    std::string message;  // libldap's text for the result code
    std::vector<Entry> entries;
};

// An open connection, bound as the user it was made for.
class Connection {
  public:
    // Opens a connection to `server` (within its connect limit) and binds with a simple bind as `user`
    // with `password`; both empty is an anonymous bind. Every later exchange waits at most
    // `operation_timeout`. Throws LDAPBindError, LDAPSocketOpenError or LDAPException.
    Connection(const Server& server, std::string_view user, std::string_view password,
               std::chrono::milliseconds operation_timeout = std::chrono::seconds(30));
    // Unbinds when still bound; never throws.
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Whether the bind holds: false after unbind and once the server was found gone.
    bool bound() const noexcept { return ld_ != nullptr && bound_; }

    // A subtree search under `base` (the empty text: the directory's default) with `filter` in the RFC 4515
    // string form, asking for `attributes` ("*" all user attributes; an empty list: all), at most
    // `size_limit` entries (0: the directory's own limit). A base that is no DN, a filter that does not
    // parse, a time-out or a lost connection throw LDAPException; an error the directory answers (no such
    // base, say) gives an unsuccessful result.
    SearchResult search(const std::string& base, const std::string& filter,
                        const std::vector<std::string>& attributes, int size_limit = 0);

    // Sends the unbind and releases the connection, whatever the outcome; later calls do nothing. Throws
    // LDAPException when the unbind could not be sent.
    void unbind();

  private:
    ::ldap* ld_ = nullptr;
    bool bound_ = false;
    std::chrono::milliseconds operation_timeout_;
};

// `value` escaped as an assertion value of an RFC 4515 filter: "*", "(", ")", "\" and NUL become a backslash
// and two hexadecimal digits; everything else stays as it is.
std::string escape_filter_value(std::string_view value);

}  // namespace zendra::common::utils::ldap_client
