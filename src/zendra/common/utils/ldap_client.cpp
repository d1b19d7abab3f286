/*
 * Turns an LDAP address into a Server, opens and binds a connection to it through libldap, and
 * copies search results out of libldap's memory. The constructor of Connection does the setup in a
 * fixed order: its own TCP connect, handing the socket to libldap, options, TLS for ldaps, socket
 * time-outs, then the bind. Only when the bind succeeds does the object take over the handle;
 * until then local owners release it. search() and unbind() share that handle and the bound_ flag,
 * which a lost server or an unbind clears for good.
 */
#include "zendra/common/utils/ldap_client.hpp"

#include <fcntl.h>
#include <ldap.h>
#include <netdb.h>
#include <openldap.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "zendra/common/sigpipe.hpp"
#include "zendra/common/utf8.hpp"

namespace zendra::common::utils::ldap_client {
namespace {

using std::chrono::milliseconds;

timeval to_timeval(milliseconds ms) {
    // A zero time-out means "do not wait at all" to some libldap calls: at least one millisecond.
    const auto count = std::max<milliseconds::rep>(ms.count(), 1);
    // The remainder goes into the microseconds, which must stay below one million: 1500 ms gives 1
    // s and 500000 us, and 0 ms, raised to 1, gives 0 s and 1000 us.
    return timeval{static_cast<time_t>(count / 1000), static_cast<suseconds_t>((count % 1000) * 1000)};
}

// "<what>: <libldap's text for rc> (<the server's or the TLS layer's diagnostic>)".
std::string describe(const std::string& what, int rc, LDAP* ld) {
    std::string text = what + ": " + ldap_err2string(rc);
    // Callers pass a null handle when there is none to ask, as before a handle exists or after
    // unbind has freed it.
    if (ld != nullptr) {
        char* diagnostic = nullptr;
        if (ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diagnostic) == LDAP_OPT_SUCCESS &&
            diagnostic != nullptr) {
            // An empty diagnostic adds no empty brackets, but it is still an allocation that has
            // to be freed.
            if (*diagnostic != '\0') text += " (" + to_valid_utf8(diagnostic) + ")";
            ldap_memfree(diagnostic);
        }
    }
    return text;
}

// Owns the handle while the constructor of Connection can still throw, and closes the socket along
// with it. The result code is dropped because a deleter has nobody to report it to.
struct Unbinder {
    void operator()(LDAP* ld) const noexcept { ldap_unbind_ext_s(ld, nullptr, nullptr); }
};
struct MessageFree {
    void operator()(LDAPMessage* m) const noexcept { ldap_msgfree(m); }
};
// The 0 tells libldap not to free the buffer behind the cursor, which belongs to the search
// result.
struct BerFree {
    void operator()(BerElement* b) const noexcept { ber_free(b, 0); }
};
struct MemFree {
    void operator()(char* p) const noexcept { ldap_memfree(p); }
};
// Frees the array and the values in it, so they must be copied before this runs.
struct ValuesFree {
    void operator()(berval** v) const noexcept { ldap_value_free_len(v); }
};

// A refused option is an error rather than something to skip: going on would leave the connection
// without a limit or check that the rest of the class counts on.
void set_option(LDAP* ld, int option, const void* value, const char* name) {
    if (ldap_set_option(ld, option, value) != LDAP_OPT_SUCCESS)
        throw LDAPException(std::string("libldap refused the option ") + name);
}

// The cast matters: isalnum is undefined for a negative char, which bytes above 0x7F are where
// char is signed.
bool is_host_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == '_';
}

// Looks at single characters only; whether they form an address is left to getaddrinfo. The dot
// admits an IPv4 tail.
bool is_ipv6_char(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.';
}

// The result is a view into the argument and lives no longer than the text behind it.
std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The size test has to come first, since std::equal reads as many characters of the text as the
// prefix has.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

// Refuses a text that a C string would cut short: libldap would act on a different base or filter.
void check_no_nul(const std::string& text, const char* what) {
    // find() searches the full length of the string, past the point where c_str() would end for
    // libldap: "dc=a", NUL, "b" would be taken as "dc=a".
    if (text.find('\0') != std::string::npos)
        throw LDAPException(std::string(what) + " holds a NUL character");
}

std::string system_error_text(int error) {
    return std::system_category().message(error);
}

// These limits apply to a single blocking receive or send on the socket, not to a whole exchange.
void set_socket_timeouts(int fd, milliseconds limit) {
    const timeval tv = to_timeval(limit);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A TCP connection to the server, made within its connect limit, trying each address its name resolves to.
// The socket is blocking when it is handed back.
int open_socket(const Server& server, const std::string& uri) {
    addrinfo hints{};
    // Both IPv4 and IPv6 addresses are wanted; the loop below tries them in the order the resolver
    // gives.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int gai = ::getaddrinfo(server.host.c_str(), std::to_string(server.port).c_str(), &hints, &found);
    if (gai != 0) throw LDAPSocketOpenError("cannot connect to " + uri + ": " + ::gai_strerror(gai));
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);

    // One deadline serves all addresses together: with a limit of 10000 ms, a first address that
    // fails after 7000 ms leaves 3000 ms for the others.
    const auto deadline = std::chrono::steady_clock::now() + server.connect_timeout;
    const auto timed_out = [&] {
        return LDAPSocketOpenError("cannot connect to " + uri + ": timed out after " +
                                   std::to_string(server.connect_timeout.count()) + " ms");
    };
    std::string failure = "no address";
    for (const addrinfo* a = addresses.get(); a != nullptr; a = a->ai_next) {
        // Non-blocking, so that connect() returns at once and poll() does the waiting under the
        // deadline. SOCK_CLOEXEC keeps the socket out of programs started by exec.
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) {
            failure = system_error_text(errno);
            continue;
        }
        int error = 0;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            error = errno;
            if (error == EINPROGRESS) {
                pollfd p{fd, POLLOUT, 0};
                int ready = 0;
                do {
                    // Worked out again after each interruption by a signal, so that signals cannot
                    // stretch the wait. It is held at 0 or above because a negative time-out makes
                    // poll() wait without end.
                    const auto left =
                        std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
                    ready = ::poll(&p, 1, static_cast<int>(std::max<milliseconds::rep>(left.count(), 0)));
                } while (ready < 0 && errno == EINTR);
                // The shared deadline is used up, so the remaining addresses are not tried.
                if (ready == 0) {
                    ::close(fd);
                    throw timed_out();
                }
                socklen_t length = sizeof error;
                // Writability only says that the attempt has ended. SO_ERROR tells how, and
                // overwrites the EINPROGRESS held in error with 0 on success; without it a good
                // connection would count as failed.
                if (ready < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
            }
        }
        // The code was saved in a variable of its own because close() may change errno.
        if (error != 0) {
            ::close(fd);
            failure = system_error_text(error);
            continue;
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        // From here the caller owns the descriptor and has to close it or pass it on.
        return fd;
    }
    // Reports the failure of the last address tried; earlier ones are overwritten.
    throw LDAPSocketOpenError("cannot connect to " + uri + ": " + failure);
}

// Bounds a blocking TLS handshake: when it outlives its limit, the socket is shut down, which ends the
// handshake with an error.
class HandshakeDeadline {
  public:
    // Starts the watcher thread at once. The predicate covers spurious wake-ups and a finish()
    // that comes before the thread has begun to wait. The descriptor must stay open until finish()
    // returns, or the shutdown could hit another file that got the same number.
    HandshakeDeadline(int fd, milliseconds limit)
        : watcher_([this, fd, limit] {
              std::unique_lock lock(mutex_);
              if (!changed_.wait_for(lock, limit, [this] { return done_; })) {
                  expired_ = true;
                  ::shutdown(fd, SHUT_RDWR);
              }
          }) {}
    // Joins on the exception path too; destroying a thread that is still joinable would end the
    // program.
    ~HandshakeDeadline() { finish(); }
    HandshakeDeadline(const HandshakeDeadline&) = delete;
    HandshakeDeadline& operator=(const HandshakeDeadline&) = delete;

    // Setting the flag under the mutex keeps the watcher from missing the notification between its
    // test and its wait. The join makes expired_ final and visible to the caller, and joinable()
    // lets the destructor call this a second time.
    void finish() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        if (watcher_.joinable()) watcher_.join();
    }
    // Whether the limit fired; read after finish().
    bool expired() const noexcept { return expired_; }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    bool expired_ = false;
    std::thread watcher_;  // last: starts once the state above exists
};

}  // namespace

Server Server::from_address(std::string_view address, milliseconds connect_timeout) {
    // A full copy for the error messages, since the view being parsed is cut down step by step.
    const std::string shown(address);
    auto refuse = [&](const std::string& why) -> LDAPException {
        return LDAPException("invalid LDAP server address '" + to_valid_utf8(shown) + "': " + why);
    };
    std::string_view rest = trim(address);
    if (rest.empty()) throw LDAPException("no LDAP server address given");

    Server server;
    server.connect_timeout = connect_timeout;
    if (starts_with_ignoring_case(rest, "ldaps://")) {
        server.ssl = true;
        server.port = 636;
        rest.remove_prefix(8);
    } else if (starts_with_ignoring_case(rest, "ldap://")) {
        rest.remove_prefix(7);
    } else if (rest.find("://") != std::string_view::npos) {
        throw refuse("only ldap:// and ldaps:// addresses are supported");
    }
    // Drops a single slash; with two, the one left over is refused by the next test.
    if (rest.ends_with('/')) rest.remove_suffix(1);
    if (rest.find_first_of("/?#@ \t") != std::string_view::npos)
        throw refuse("only a host and a port may follow the scheme");

    std::string_view port_text;
    if (rest.starts_with('[')) {
        const auto close = rest.find(']');
        if (close == std::string_view::npos) throw refuse("unbalanced '['");
        // For "[a::b]:636" the bracket closes at index 5, so four characters from index 1 give
        // "a::b", and removing six leaves ":636" for the port.
        server.host = std::string(rest.substr(1, close - 1));
        if (server.host.empty() || !std::all_of(server.host.begin(), server.host.end(), is_ipv6_char))
            throw refuse("not an IPv6 address between '[' and ']'");
        rest.remove_prefix(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') throw refuse("unexpected text after ']'");
            port_text = rest.substr(1);
            if (port_text.empty()) throw refuse("empty port");
        }
    } else {
        // Splits at the first colon, so an IPv6 address without brackets fails: "a::b" gives the
        // host "a" and the port text ":b", which is not a number.
        const auto colon = rest.find(':');
        server.host = std::string(rest.substr(0, colon));
        if (colon != std::string_view::npos) {
            port_text = rest.substr(colon + 1);
            if (port_text.empty()) throw refuse("empty port");
        }
        if (server.host.empty()) throw refuse("no host");
        if (!std::all_of(server.host.begin(), server.host.end(), is_host_char))
            throw refuse(
                "the host may hold letters, digits, '.', '-' and '_' only (an IPv6 address goes in [])");
    }
    // An empty text here means that no port was written, since a colon with nothing after it was
    // refused above; the scheme's default then stands.
    if (!port_text.empty()) {
        // Five digits at most keep std::stoi within int: the largest value, 99999, is left to the
        // range test.
        if (port_text.size() > 5 ||
            !std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; }))
            throw refuse("the port is not a number");
        const int port = std::stoi(std::string(port_text));
        if (port < 1 || port > 65535) throw refuse("the port is outside 1-65535");
        server.port = port;
    }
    return server;
}

std::string Server::uri() const {
    const bool v6 = host.find(':') != std::string::npos;
    return std::string(ssl ? "ldaps://" : "ldap://") + (v6 ? "[" + host + "]" : host) + ":" +
           std::to_string(port);
}

// The destructor does not run when a constructor throws, so anything acquired below needs a local
// owner or an explicit close until the last two lines.
Connection::Connection(const Server& server, std::string_view user, std::string_view password,
                       milliseconds operation_timeout)
    : operation_timeout_(operation_timeout) {
    // Directories treat a simple bind with a DN and an empty password as an anonymous bind that succeeds
    // (RFC 4513 5.1.2): a password check would then let anybody in.
    if (!user.empty() && password.empty())
        throw LDAPBindError("bind refused before sending it: the password is empty");
    if (user.empty() && !password.empty())
        throw LDAPBindError("bind refused before sending it: a password without a DN");
    // A string_view need not end in NUL, and libldap takes the DN as a C string.
    const std::string dn(user);
    check_no_nul(dn, "the bind DN");
    const std::string uri = server.uri();

    // Held to the end of the constructor, because the handshake and the bind write to the socket,
    // and a write to one the peer has closed raises SIGPIPE.
    SigpipeGuard guard;
    const int fd = open_socket(server, uri);
    LDAP* raw = nullptr;
    // libldap gets a socket that is already connected, so the connect limit is the one kept by
    // open_socket(). The URI still tells it which server this is. On failure the descriptor has
    // not changed hands and is closed here.
    int rc = ldap_init_fd(fd, LDAP_PROTO_TCP, uri.c_str(), &raw);
    if (rc != LDAP_SUCCESS || raw == nullptr) {
        ::close(fd);
        throw LDAPException(describe("cannot use " + uri, rc, nullptr));
    }
    std::unique_ptr<LDAP, Unbinder> ld(raw);  // owns the socket from here on

    // libldap starts from version 2 of the protocol unless told otherwise.
    const int version = LDAP_VERSION3;
    set_option(ld.get(), LDAP_OPT_PROTOCOL_VERSION, &version, "protocol version");
    // Referrals would make libldap contact other servers on its own, anonymously.
    set_option(ld.get(), LDAP_OPT_REFERRALS, LDAP_OPT_OFF, "referrals");
    // With a network time-out, libldap runs the TLS handshake on a non-blocking socket and, in this version,
    // spins on a silent server for ever. The socket stays blocking; HandshakeDeadline bounds the handshake.
    const timeval no_network_timeout{-1, 0};
    set_option(ld.get(), LDAP_OPT_NETWORK_TIMEOUT, &no_network_timeout, "network time-out");
    const timeval operation = to_timeval(operation_timeout);
    set_option(ld.get(), LDAP_OPT_TIMEOUT, &operation, "operation time-out");
    if (server.ssl) {
        // A TLS context of this handle's own: verification is demanded whatever ldap.conf says, and a CA
        // file given here applies to this connection only.
        const int demand = LDAP_OPT_X_TLS_DEMAND;
        set_option(ld.get(), LDAP_OPT_X_TLS_REQUIRE_CERT, &demand, "certificate check");
        if (!server.ca_file.empty()) {
            check_no_nul(server.ca_file, "the CA file name");
            set_option(ld.get(), LDAP_OPT_X_TLS_CACERTFILE, server.ca_file.c_str(), "CA file");
        }
        // 0 asks for a client context. It is built from the TLS options the handle holds at this
        // moment, so the certificate check and the CA file must be set before it.
        const int client = 0;
        rc = ldap_set_option(ld.get(), LDAP_OPT_X_TLS_NEWCTX, &client);
        if (rc != LDAP_OPT_SUCCESS) {
            const std::string with =
                server.ca_file.empty() ? std::string() : " with CA file " + server.ca_file;
            throw LDAPException(describe("cannot set up TLS for " + uri + with, rc, ld.get()));
        }
        HandshakeDeadline deadline(fd, server.connect_timeout);
        rc = ldap_install_tls(ld.get());
        // Must come before expired() is read, and before the socket is used further, so that a
        // late watcher cannot shut it down during the bind.
        deadline.finish();
        // Tested before rc: the shutdown makes the handshake fail with a less telling error, and a
        // handshake that finished just as the limit fired is left with a dead socket.
        if (deadline.expired())
            throw LDAPSocketOpenError("TLS handshake with " + uri + " timed out after " +
                                      std::to_string(server.connect_timeout.count()) + " ms");
        if (rc != LDAP_SUCCESS)
            throw LDAPSocketOpenError(describe("TLS handshake with " + uri + " failed", rc, ld.get()));
    }
    // A peer that stalls inside an answer must not hold a read or a write for ever either.
    set_socket_timeouts(fd, operation_timeout);

    // The length travels with the pointer, so the password needs no closing NUL and may hold one.
    // The cast only suits the type of the berval field.
    berval credentials{static_cast<ber_len_t>(password.size()), const_cast<char*>(password.data())};
    rc = ldap_sasl_bind_s(ld.get(), dn.c_str(), LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr, nullptr);
    if (rc != LDAP_SUCCESS) {
        const std::string who = dn.empty() ? std::string("anonymous bind") : "bind as " + to_valid_utf8(dn);
        // A positive code is the directory's answer; a negative one is libldap's (time-out, lost connection).
        if (rc > 0) throw LDAPBindError(describe(who + " refused", rc, ld.get()));
        throw LDAPException(describe(who + " failed", rc, ld.get()));
    }
    // Nothing after this point throws, so the handle has one owner at any time: first ld, then the
    // object.
    ld_ = ld.release();
    bound_ = true;
}

Connection::~Connection() {
    // unbind() can throw, and an exception that leaves a destructor ends the program.
    try {
        unbind();
    } catch (...) {
        // The connection is released either way.
    }
}

SearchResult Connection::search(const std::string& base, const std::string& filter,
                                const std::vector<std::string>& attributes, int size_limit) {
    // A handle whose connection was lost is never used again: libldap would reconnect on its own, without
    // the limits and checks this class sets up.
    if (!bound()) throw LDAPException("search on a connection that is closed or was lost");
    check_no_nul(base, "the search base");
    check_no_nul(filter, "the search filter");
    // The DN is parsed just to report bad syntax before anything is sent; the parsed form is
    // thrown away. An empty base skips the test.
    if (!base.empty()) {
        LDAPDN parsed = nullptr;
        if (ldap_str2dn(base.c_str(), &parsed, LDAP_DN_FORMAT_LDAPV3) != LDAP_SUCCESS)
            throw LDAPException("invalid DN syntax of the search base '" + to_valid_utf8(base) + "'");
        ldap_dnfree(parsed);
    }
    // Holds pointers into the caller's strings, which outlive the call, and ends with a null
    // pointer as libldap expects.
    std::vector<char*> attrs;
    for (const auto& a : attributes) {
        check_no_nul(a, "an attribute name");
        attrs.push_back(const_cast<char*>(a.c_str()));
    }
    attrs.push_back(nullptr);

    timeval limit = to_timeval(operation_timeout_);
    LDAPMessage* raw = nullptr;
    int rc = 0;
    {
        SigpipeGuard guard;
        rc = ldap_search_ext_s(ld_, base.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(),
                               attributes.empty() ? nullptr : attrs.data(), 0, nullptr, nullptr, &limit,
                               size_limit, &raw);
    }
    // Takes ownership before rc is looked at, because libldap can hand back a result along with an
    // error code.
    std::unique_ptr<LDAPMessage, MessageFree> result(raw);
    // Negative codes come from libldap and throw; the directory's own answers are zero or positive
    // and go into the result. Only a lost server clears bound_, so a search that timed out leaves
    // the connection usable. The handle itself is kept for unbind() to free.
    if (rc < 0) {
        if (rc == LDAP_SERVER_DOWN) bound_ = false;
        throw LDAPException(describe("search under '" + to_valid_utf8(base) + "' failed", rc, ld_));
    }

    SearchResult out;
    out.result_code = rc;
    out.message = ldap_err2string(rc);
    for (LDAPMessage* e = ldap_first_entry(ld_, result.get()); e != nullptr; e = ldap_next_entry(ld_, e)) {
        Entry entry;
        if (std::unique_ptr<char, MemFree> dn(ldap_get_dn(ld_, e)); dn) entry.dn = dn.get();
        // ber_raw is the cursor that libldap allocates for walking the attributes, so it can be
        // given an owner only after ldap_first_attribute() has filled it in.
        BerElement* ber_raw = nullptr;
        std::unique_ptr<char, MemFree> name(ldap_first_attribute(ld_, e, &ber_raw));
        std::unique_ptr<BerElement, BerFree> ber(ber_raw);
        // The next name is fetched before reset() frees the current one, and a null name ends the
        // loop.
        for (; name; name.reset(ldap_next_attribute(ld_, e, ber.get()))) {
            std::vector<std::string> values;
            if (std::unique_ptr<berval*, ValuesFree> vals(ldap_get_values_len(ld_, e, name.get())); vals) {
                // The array ends with a null pointer. Copying by length keeps binary values with
                // zero bytes whole.
                for (berval** v = vals.get(); *v != nullptr; ++v)
                    values.emplace_back((*v)->bv_val, (*v)->bv_len);
            }
            entry.attributes.emplace_back(name.get(), std::move(values));
        }
        out.entries.push_back(std::move(entry));
    }
    // A search limited to 100 entries that finds more succeeds with those 100, while result_code
    // still shows the size limit. The same code without entries is a failure.
    out.success = rc == LDAP_SUCCESS || (rc == LDAP_SIZELIMIT_EXCEEDED && !out.entries.empty());
    return out;
}

void Connection::unbind() {
    if (ld_ == nullptr) return;
    // The members are cleared before the call, so that a throw below cannot lead to a second free:
    // the destructor then finds no handle and returns.
    LDAP* ld = ld_;
    ld_ = nullptr;
    bound_ = false;
    int rc = 0;
    {
        SigpipeGuard guard;
        rc = ldap_unbind_ext_s(ld, nullptr, nullptr);  // frees the handle whatever it answers
    }
    // A server that is already gone has nothing left to release.
    if (rc != LDAP_SUCCESS && rc != LDAP_SERVER_DOWN)
        throw LDAPException(describe("unbind failed", rc, nullptr));
}

// Meant for a single value before it is put into a filter; a whole filter would lose its own
// brackets and stars. A NUL turns into the text "\00", which passes the NUL check in search().
std::string escape_filter_value(std::string_view value) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        if (c == '*' || c == '(' || c == ')' || c == '\\' || c == '\0') {
            // Splits the byte into two hexadecimal digits: "*" is 0x2A, so "a*(b)" becomes
            // "a\2a\28b\29".
            const auto byte = static_cast<unsigned char>(c);
            out += '\\';
            out += hex[byte >> 4];
            out += hex[byte & 0x0F];
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace zendra::common::utils::ldap_client
