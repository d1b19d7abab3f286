// Each real test peer starts, answers its own protocol on loopback, and is gone after stop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <ldap.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/peers.hpp"
#include "support/sso_browser.hpp"

namespace zendra::testing {
namespace {

using Json = nlohmann::json;

// The local addresses (hex, as the kernel lists them) of the TCP sockets listening on `port`.
std::vector<std::string> listening_addresses(int port) {
    // Reads the kernel's socket tables directly, so the answer also covers sockets bound to
    // addresses a test would never think to connect to. Both the IPv4 and the IPv6 table are read,
    // and a port nobody listens on gives an empty list.
    std::vector<std::string> out;
    char want[8];
    // The tables print a port as four upper-case hex digits, so 5432 becomes "1538". Padding and
    // case matter because the comparison below is on text.
    std::snprintf(want, sizeof want, "%04X", port);
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            // The local field reads ADDRESS:PORT, for example "0100007F:1538", so the cut at the
            // last colon leaves the address on its left and the port on its right.
            auto colon = local.rfind(':');
            // State 0A is TCP_LISTEN. Without this test, established connections on the same port
            // would be counted as listeners too.
            if (state == "0A" && colon != std::string::npos && local.substr(colon + 1) == want) {
                out.push_back(local.substr(0, colon));
            }
        }
    }
    return out;
}

// The peer must be reachable from this machine only.
void expect_loopback_only(int port) {
    auto addresses = listening_addresses(port);
    // An empty list would let the loop below pass without checking anything, so it fails here
    // first. The ASSERT leaves only this helper; the calling test runs on.
    ASSERT_FALSE(addresses.empty()) << "nothing listens on port " << port;
    // The kernel prints the IPv4 address as one 32-bit word in host order, so on a little-endian
    // machine the bytes 7F 00 00 01 read "0100007F". An IPv6 listener has 32 digits and therefore
    // fails as well, even on ::1.
    for (const auto& a : addresses)
        EXPECT_EQ(a, "0100007F") << "port " << port << " listens beyond 127.0.0.1";
}

// Stops the peer and checks the result from outside by trying its port. The tests call this last,
// after their own client connections have gone out of scope, since nothing can be asked of the
// peer afterwards.
void expect_gone(Peer& peer) {
    // Taken before the stop, so the later check doesn't depend on what a stopped peer reports.
    const int port = peer.port();
    peer.stop();
    EXPECT_FALSE(peer.running());
    EXPECT_FALSE(port_accepts_connections(port)) << peer.name() << " still accepts connections after stop";
    EXPECT_NO_THROW(peer.stop()) << "a second stop must do nothing";
}

// ---- PostgreSQL, through libpq
// -----------------------------------------------------------------------------

using PgConn = std::unique_ptr<PGconn, decltype(&PQfinish)>;
using PgResult = std::unique_ptr<PGresult, decltype(&PQclear)>;

// Sends the values apart from the SQL text, as $1, $2 and so on, so quotes in them need no
// escaping. The types are left for the server to infer, and both parameters and results travel as
// text. Errors are not thrown: the caller has to check PQresultStatus, which also reports a null
// result as a fatal error.
PgResult exec(PGconn* conn, const std::string& sql, const std::vector<std::string>& params = {}) {
    // These pointers borrow from params, which outlives the call. A value ends at its first zero
    // byte, because text parameters carry no length.
    std::vector<const char*> values;
    for (const auto& p : params)
        values.push_back(p.c_str());
    return PgResult(PQexecParams(conn, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                                 nullptr, nullptr, 0),
                    &PQclear);
}

// Goes from a plain query through a table round trip to a refused login, then stops the server.
// Each connection lives in its own block so that it is closed before the stop.
TEST(PeerPostgres, AnswersSqlOnLoopbackAndStops) {
    PostgresPeer peer;
    expect_loopback_only(peer.port());
    {
        // PQconnectdb hands back an object even when the connection fails, and that object holds
        // the error text. PQfinish is needed in both cases, which the unique_ptr takes care of.
        PgConn conn(PQconnectdb(peer.url().c_str()), &PQfinish);
        ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());

        auto one = exec(conn.get(), "SELECT 1");
        ASSERT_EQ(PQresultStatus(one.get()), PGRES_TUPLES_OK) << PQerrorMessage(conn.get());
        EXPECT_STREQ(PQgetvalue(one.get(), 0, 0), "1");

        auto created =
            exec(conn.get(),
                 "CREATE TABLE notes (id integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY, body text NOT "
                 "NULL, data jsonb)");
        ASSERT_EQ(PQresultStatus(created.get()), PGRES_COMMAND_OK) << PQerrorMessage(conn.get());
        // The second body would end the string and drop the table if it were pasted into the SQL,
        // and the third is multi-byte UTF-8. Both must come back byte for byte.
        const std::vector<std::string> bodies = {"first", "it's \"quoted\"; DROP TABLE notes; --", "第三"};
        for (const auto& body : bodies) {
            // Each body is stored twice, once as plain text and once inside a JSON object. The
            // quotes that dump() escapes are undone by the ->> operator when the rows are read.
            auto inserted = exec(conn.get(), "INSERT INTO notes (body, data) VALUES ($1, $2::jsonb)",
                                 {body, Json{{"body", body}}.dump()});
            ASSERT_EQ(PQresultStatus(inserted.get()), PGRES_COMMAND_OK) << PQerrorMessage(conn.get());
        }
        // Sorting by id gives the rows in insertion order, which lets row i be compared with
        // bodies[i].
        auto rows = exec(conn.get(), "SELECT id, body, data->>'body' FROM notes ORDER BY id");
        ASSERT_EQ(PQresultStatus(rows.get()), PGRES_TUPLES_OK) << PQerrorMessage(conn.get());
        ASSERT_EQ(PQntuples(rows.get()), static_cast<int>(bodies.size()));
        for (int i = 0; i < PQntuples(rows.get()); ++i) {
            // The identity column starts at 1 and grows by 1, so row 0 has id "1" and row 2 has id
            // "3".
            EXPECT_EQ(std::string(PQgetvalue(rows.get(), i, 0)), std::to_string(i + 1));
            EXPECT_EQ(PQgetvalue(rows.get(), i, 1), bodies[static_cast<std::size_t>(i)]);
            EXPECT_EQ(PQgetvalue(rows.get(), i, 2), bodies[static_cast<std::size_t>(i)]);
        }
    }
    {
        // Only the password differs from what the peer expects; user, port and database are its
        // own, so a refusal can't come from a mistyped target.
        std::string wrong = "postgresql://" + peer.user() +
                            ":not-the-password@127.0.0.1:" + std::to_string(peer.port()) + "/" +
                            peer.database();
        PgConn conn(PQconnectdb(wrong.c_str()), &PQfinish);
        EXPECT_NE(PQstatus(conn.get()), CONNECTION_OK) << "the server accepted a wrong password";
    }
    expect_gone(peer);
}

// ---- slapd, through libldap
// ----------------------------------------------------------------------------------

using Ldap = std::unique_ptr<LDAP, void (*)(LDAP*)>;

// Returns a handle that is configured but not yet connected: ldap_initialize only parses the URI,
// and libldap connects on the first operation. That is why the options set afterwards still apply
// to the connection. An unreachable server shows up in the bind, not here.
Ldap ldap_open(const std::string& uri) {
    LDAP* raw = nullptr;
    int rc = ldap_initialize(&raw, uri.c_str());
    if (rc != LDAP_SUCCESS) throw std::runtime_error(std::string("ldap_initialize: ") + ldap_err2string(rc));
    // Owned from here on, so the handle is released on every later path. The lambda captures
    // nothing and therefore converts to the plain function pointer that Ldap uses as its deleter.
    Ldap ld(raw, [](LDAP* l) { ldap_unbind_ext_s(l, nullptr, nullptr); });
    // Set explicitly because libldap otherwise falls back to protocol version 2, whose binds slapd
    // refuses by default.
    int version = LDAP_VERSION3;
    ldap_set_option(ld.get(), LDAP_OPT_PROTOCOL_VERSION, &version);
    timeval timeout{10, 0};
    ldap_set_option(ld.get(), LDAP_OPT_NETWORK_TIMEOUT, &timeout);
    return ld;
}

// Returns the LDAP result code instead of throwing, so that a test can expect a refusal as well as
// a success. The password is taken by value because berval wants a writable pointer.
int ldap_bind(LDAP* ld, const std::string& dn, std::string password) {
    berval cred{static_cast<ber_len_t>(password.size()), password.data()};
    return ldap_sasl_bind_s(ld, dn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
}

// Attribute values are lists because LDAP attributes can hold several. The names are keys exactly
// as the server spelled them, and reading one that is absent with [] gives an empty list, which
// then fails the comparison.
struct LdapEntry {
    std::string dn;
    std::map<std::string, std::vector<std::string>> attributes;
};

// Searches the whole subtree below base and copies everything out of libldap's memory, so the
// entries stay valid after the message is freed. The null attribute list asks for all user
// attributes. A search without matches returns an empty vector; only an error code throws.
std::vector<LdapEntry> ldap_find(LDAP* ld, const std::string& base, const std::string& filter) {
    LDAPMessage* raw = nullptr;
    timeval timeout{10, 0};
    int rc = ldap_search_ext_s(ld, base.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(), nullptr, 0, nullptr,
                               nullptr, &timeout, 0, &raw);
    // Wrapped before the code is checked, since a failed search can also leave a message behind
    // that has to be freed.
    std::unique_ptr<LDAPMessage, decltype(&ldap_msgfree)> res(raw, &ldap_msgfree);
    if (rc != LDAP_SUCCESS) throw std::runtime_error(std::string("ldap search: ") + ldap_err2string(rc));
    std::vector<LdapEntry> entries;
    // The entries are chained inside res and are freed with it, so e itself must not be released.
    for (LDAPMessage* e = ldap_first_entry(ld, res.get()); e != nullptr; e = ldap_next_entry(ld, e)) {
        LdapEntry entry;
        char* dn = ldap_get_dn(ld, e);
        entry.dn = dn;
        // ldap_get_dn allocates its string, and entry.dn holds a copy by now.
        ldap_memfree(dn);
        BerElement* ber = nullptr;
        for (char* a = ldap_first_attribute(ld, e, &ber); a != nullptr; a = ldap_next_attribute(ld, e, ber)) {
            berval** values = ldap_get_values_len(ld, e, a);
            // Creates the key even when the attribute comes without values, so its presence can be
            // tested separately from its contents.
            auto& list = entry.attributes[a];
            for (int i = 0; values != nullptr && values[i] != nullptr; ++i) {
                // Built from pointer and length because values may contain zero bytes.
                list.emplace_back(values[i]->bv_val, values[i]->bv_len);
            }
            ldap_value_free_len(values);
            ldap_memfree(a);
        }
        // The 0 keeps the underlying buffer, which belongs to the message and is freed with res.
        ber_free(ber, 0);
        entries.push_back(std::move(entry));
    }
    return entries;
}

// Searches as the service account first, then tries several logins, then looks at the directory
// through an ordinary user's eyes. Expected names and passwords come from the values the peer
// publishes.
TEST(PeerSlapd, BindsAndFindsLoadedEntriesOnLoopbackAndStops) {
    SlapdPeer peer;
    expect_loopback_only(peer.port());
    // The peer has a second listener for TLS. Its port is kept here because expect_gone looks only
    // at the main one.
    const int ldaps_port = std::stoi(peer.value("LDAPS_PORT"));
    expect_loopback_only(ldaps_port);
    EXPECT_EQ(peer.uri(), "ldap://127.0.0.1:" + std::to_string(peer.port()) + "/");
    {
        Ldap service = ldap_open(peer.uri());
        ASSERT_EQ(ldap_bind(service.get(), peer.bind_dn(), peer.bind_password()), LDAP_SUCCESS);

        auto alice = ldap_find(service.get(), peer.base_dn(), "(uid=" + peer.value("USER_UID") + ")");
        ASSERT_EQ(alice.size(), 1u);
        EXPECT_EQ(alice[0].dn, peer.value("USER_DN"));
        EXPECT_EQ(alice[0].attributes["mail"], std::vector<std::string>{peer.value("USER_MAIL")});
        EXPECT_EQ(alice[0].attributes["cn"], std::vector<std::string>{"Alice Archer"});

        auto staff = ldap_find(service.get(), peer.value("GROUPS_DN"), "(cn=staff)");
        ASSERT_EQ(staff.size(), 1u);
        // Vectors compare in order, so the server must return the two members in this sequence and
        // no others.
        EXPECT_EQ(staff[0].attributes["member"],
                  (std::vector<std::string>{peer.value("USER_DN"), peer.value("USER2_DN")}));
        // Finding nothing is a successful search, so this checks for an empty result and would
        // throw on an LDAP error.
        EXPECT_EQ(ldap_find(service.get(), peer.base_dn(), "(uid=nobody-here)").size(), 0u);
    }
    // Users log in with their own password, and only with it.
    struct Case {
        std::string dn, password;
        int expected;
    };
    // The third case gives one user the other's password, so a server that accepted any known
    // password would be caught. The last shows that the service account is checked too.
    const std::vector<Case> binds = {
        {peer.value("USER_DN"), peer.value("USER_PASSWORD"), LDAP_SUCCESS},
        {peer.value("USER2_DN"), peer.value("USER2_PASSWORD"), LDAP_SUCCESS},
        {peer.value("USER_DN"), peer.value("USER2_PASSWORD"), LDAP_INVALID_CREDENTIALS},
        {peer.bind_dn(), "not-the-password", LDAP_INVALID_CREDENTIALS},
    };
    for (const auto& c : binds) {
        // A new handle for each case, so no login can profit from the bind before it.
        Ldap ld = ldap_open(peer.uri());
        EXPECT_EQ(ldap_bind(ld.get(), c.dn, c.password), c.expected) << c.dn;
    }
    {
        // A user sees the directory but never another user's password.
        Ldap ld = ldap_open(peer.uri());
        ASSERT_EQ(ldap_bind(ld.get(), peer.value("USER_DN"), peer.value("USER_PASSWORD")), LDAP_SUCCESS);
        auto bob = ldap_find(ld.get(), peer.value("USERS_DN"), "(uid=bob)");
        ASSERT_EQ(bob.size(), 1u);
        // Seeing the mail proves that the entry is readable to this user, which gives the missing
        // userPassword on the next line its meaning.
        EXPECT_EQ(bob[0].attributes.count("mail"), 1u);
        EXPECT_EQ(bob[0].attributes.count("userPassword"), 0u);
    }
    expect_gone(peer);
    EXPECT_FALSE(port_accepts_connections(ldaps_port)) << "the ldaps listener outlived stop";
}

// ---- Redis, in RESP over a plain socket
// ----------------------------------------------------------------------

class RespClient {
  public:
    explicit RespClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (fd_ < 0) throw std::runtime_error("socket failed");
        // Limits each receive to ten seconds, so a reply that never comes turns into an exception
        // in fill() and not into a hung test.
        timeval timeout{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The destructor doesn't run when a constructor throws, so the descriptor is closed by
        // hand on this path.
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd_);
            throw std::runtime_error("cannot connect to port " + std::to_string(port));
        }
    }
    ~RespClient() { ::close(fd_); }
    // A copy would share the descriptor, and the second destructor would close it again.
    RespClient(const RespClient&) = delete;
    RespClient& operator=(const RespClient&) = delete;

    // Sends one command and returns its reply as the type byte followed by the text ("+PONG", "$value",
    // "-ERR ...", ":1"); a missing value reads "$nil".
    std::string command(const std::vector<std::string>& args) {
        // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) about `"$" + std::to_string(...)` here.
        std::string out(1, '*');
        // A command is an array of length-prefixed strings: PING goes out as *1, $4 and PING, each
        // followed by CR LF.
        out.append(std::to_string(args.size())).append("\r\n");
        // The prefix counts bytes, so an argument may itself contain line breaks or zero bytes.
        for (const auto& a : args)
            out.append(1, '$').append(std::to_string(a.size())).append("\r\n").append(a).append("\r\n");
        // send may accept only part of the data, hence the loop. MSG_NOSIGNAL makes a closed
        // connection an error return where SIGPIPE would otherwise end the whole test program.
        for (std::size_t sent = 0; sent < out.size();) {
            ssize_t n = ::send(fd_, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send failed");
            sent += static_cast<std::size_t>(n);
        }
        std::string head = line();
        if (head.empty()) throw std::runtime_error("empty reply");
        // Only a bulk string has a body after its first line. An array reply would leave its
        // elements in buffer_ to be mistaken for the next answer, so use commands that return a
        // single value.
        if (head[0] != '$') return head;
        long length = std::stol(head.substr(1));
        // RESP2 sends "$-1" for a missing value, and no body follows it.
        if (length < 0) return "$nil";
        // Two bytes more than the value, to consume the closing CR LF as well; the resize then
        // cuts them off.
        std::string body = take(static_cast<std::size_t>(length) + 2);
        body.resize(static_cast<std::size_t>(length));
        return std::string(1, '$').append(body);
    }

  private:
    // Returns the text up to the next CR LF and removes both from buffer_. Bytes that arrived
    // after it stay there for take().
    std::string line() {
        while (buffer_.find("\r\n") == std::string::npos)
            fill();
        auto end = buffer_.find("\r\n");
        std::string l = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        return l;
    }
    // Goes by count and never looks for a line end, which is what lets values contain CR LF.
    std::string take(std::size_t n) {
        while (buffer_.size() < n)
            fill();
        std::string out = buffer_.substr(0, n);
        buffer_.erase(0, n);
        return out;
    }
    void fill() {
        char buf[4096];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        // Zero means the server closed the connection, and a negative result covers errors and the
        // receive timeout.
        if (n <= 0) throw std::runtime_error("connection closed or timed out");
        buffer_.append(buf, static_cast<std::size_t>(n));
    }

    int fd_;
    // Bytes received but not yet consumed. One recv can bring half a line or a line together with
    // its body, so line() and take() both draw from here.
    std::string buffer_;
};

// The order of commands counts, because a successful AUTH holds for the rest of the connection:
// the refusals have to be seen first.
TEST(PeerRedis, AnswersRespOnLoopbackAndStops) {
    RedisPeer peer;
    expect_loopback_only(peer.port());
    EXPECT_EQ(peer.url(),
              "redis://default:" + peer.password() + "@127.0.0.1:" + std::to_string(peer.port()) + "/0");
    {
        RespClient redis(peer.port());
        // rfind with position 0 matches only at the start, so this asks whether the reply begins
        // with the error code and ignores the wording after it.
        EXPECT_EQ(redis.command({"PING"}).rfind("-NOAUTH", 0), 0u) << "the server answers without a password";
        EXPECT_EQ(redis.command({"AUTH", "default", "not-the-password"}).rfind("-WRONGPASS", 0), 0u);
        EXPECT_EQ(redis.command({"AUTH", "default", peer.password()}), "+OK");
        EXPECT_EQ(redis.command({"PING"}), "+PONG");
        const std::string value("binary\r\n\0value 第", 20);
        EXPECT_EQ(redis.command({"SET", "zendra:test:key", value, "EX", "60"}), "+OK");
        EXPECT_EQ(redis.command({"GET", "zendra:test:key"}), "$" + value);
        EXPECT_EQ(redis.command({"GET", "zendra:test:missing"}), "$nil");
        // DEL answers with the number of keys it removed, so ":1" also confirms that the key was
        // still there.
        EXPECT_EQ(redis.command({"DEL", "zendra:test:key"}), ":1");
        EXPECT_EQ(redis.command({"GET", "zendra:test:key"}), "$nil");
    }
    expect_gone(peer);
}

// ---- OpenID provider, over HTTP
// ------------------------------------------------------------------------------

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (const auto& [key, value] : fields) {
        if (!out.empty()) out += '&';
        // Runs the same escaping over key and value; comparing the pointer with &key below tells
        // which of the two was just written.
        for (const std::string* part : {&key, &value}) {
            // Unsigned, because a negative char would be undefined for isalnum and would give a
            // wrong index into hex.
            for (unsigned char c : *part) {
                if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
                    out += static_cast<char>(c);
                } else {
                    // Each byte becomes a percent sign and two hex digits: ':' is 0x3A and gives
                    // "%3A", a space gives "%20", and a multi-byte character gives one such group
                    // per byte.
                    out += '%';
                    out += hex[c >> 4];
                    out += hex[c & 15];
                }
            }
            if (part == &key) out += '=';
        }
    }
    return out;
}

std::string path_of(const std::string& url, const std::string& issuer) {
    if (url.rfind(issuer, 0) == 0) return url.substr(issuer.size());
    return url;
}

// Collects six bits per character and writes out a byte whenever eight are there. For "TW", 19 and
// 22 combine to 1238 in 12 bits; shifted right by 4 that is 77, the letter M, and 4 bits remain.
// Bits left at the end are dropped. Padding with '=' throws, which suits JWT parts because they
// carry none.
std::string base64url_decode(const std::string& in) {
    std::string out;
    unsigned int acc = 0;
    int bits = 0;
    for (char c : in) {
        int v = c >= 'A' && c <= 'Z'   ? c - 'A'
                : c >= 'a' && c <= 'z' ? c - 'a' + 26
                : c >= '0' && c <= '9' ? c - '0' + 52
                : c == '-'             ? 62
                : c == '_'             ? 63
                                       : -1;
        if (v < 0) throw std::runtime_error("not base64url");
        // Old bits run off the top of the unsigned value, which is harmless because only the
        // lowest ones not yet written are used.
        acc = (acc << 6) | static_cast<unsigned int>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

// Throws when there was no answer or the body isn't JSON, but doesn't look at the status, so the
// bodies of refused requests can be read with it too.
Json json_of(const httplib::Result& res) {
    if (!res) throw std::runtime_error("no HTTP answer: " + httplib::to_string(res.error()));
    return Json::parse(res->body);
}

// Takes the endpoint paths from the discovery document, as a real client would, and follows one
// client token from issue through introspection to revocation.
TEST(PeerOidc, PublishesDiscoveryAndKeysAndIssuesClientTokensAndStops) {
    OidcPeer peer;
    expect_loopback_only(peer.port());
    const std::string& issuer = peer.issuer();
    EXPECT_EQ(issuer, "http://127.0.0.1:" + std::to_string(peer.port()));
    httplib::Client http("127.0.0.1", peer.port());
    http.set_connection_timeout(10);
    http.set_read_timeout(10);

    auto discovery_res = http.Get("/.well-known/openid-configuration");
    ASSERT_TRUE(discovery_res);
    ASSERT_EQ(discovery_res->status, 200);
    Json discovery = json_of(discovery_res);
    EXPECT_EQ(discovery["issuer"], issuer);
    for (const char* endpoint : {"jwks_uri", "authorization_endpoint", "token_endpoint", "userinfo_endpoint",
                                 "introspection_endpoint", "revocation_endpoint", "end_session_endpoint"}) {
        ASSERT_TRUE(discovery.contains(endpoint)) << endpoint;
        // Every endpoint has to lie below the issuer, and path_of relies on that further down to
        // reduce the URLs to paths.
        EXPECT_EQ(discovery[endpoint].get<std::string>().rfind(issuer + "/", 0), 0u) << endpoint;
    }
    for (const char* grant : {"authorization_code", "refresh_token", "client_credentials"}) {
        const auto& grants = discovery["grant_types_supported"];
        EXPECT_NE(std::find(grants.begin(), grants.end(), grant), grants.end()) << grant;
    }

    auto jwks_res = http.Get(path_of(discovery["jwks_uri"], issuer));
    ASSERT_TRUE(jwks_res);
    ASSERT_EQ(jwks_res->status, 200);
    Json jwks = json_of(jwks_res);
    ASSERT_EQ(jwks["keys"].size(), 1u);
    const Json& key = jwks["keys"][0];
    EXPECT_EQ(key["kty"], "RSA");
    EXPECT_TRUE(key.contains("kid") && key.contains("n") && key.contains("e"));
    // In an RSA key "d" is the private exponent, while "n" and "e" make up the public half.
    EXPECT_FALSE(key.contains("d")) << "the published key set leaks the private key";

    const std::string token_path = path_of(discovery["token_endpoint"], issuer);
    const auto basic =
        httplib::Headers{httplib::make_basic_authentication_header(peer.client_id(), peer.client_secret())};
    const char* form = "application/x-www-form-urlencoded";

    // The body is already encoded; %3A is the colon in "api:read", which the answer must show
    // decoded.
    auto token_res = http.Post(token_path, basic, "grant_type=client_credentials&scope=api%3Aread", form);
    ASSERT_TRUE(token_res);
    ASSERT_EQ(token_res->status, 200) << token_res->body;
    Json token = json_of(token_res);
    EXPECT_EQ(token["token_type"], "Bearer");
    EXPECT_EQ(token["scope"], "api:read");
    const std::string access_token = token["access_token"];
    ASSERT_FALSE(access_token.empty());

    // The form-authenticated client gets one too; a wrong secret gets nothing.
    auto post_res = http.Post(token_path,
                              form_encode({{"grant_type", "client_credentials"},
                                           {"client_id", peer.value("CLIENT_ID_POST")},
                                           {"client_secret", peer.client_secret()}}),
                              form);
    ASSERT_TRUE(post_res);
    EXPECT_EQ(post_res->status, 200) << post_res->body;
    const auto wrong =
        httplib::Headers{httplib::make_basic_authentication_header(peer.client_id(), "not-the-secret")};
    auto refused = http.Post(token_path, wrong, "grant_type=client_credentials", form);
    // A result is true for any HTTP answer, including a refusal, and false only when none arrived.
    // The status therefore needs its own check.
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    EXPECT_EQ(json_of(refused)["error"], "invalid_client");

    const std::string introspect_path = path_of(discovery["introspection_endpoint"], issuer);
    const std::string token_form = form_encode({{"token", access_token}});
    // Asked once before and once after the revocation with the same form, so the change in
    // "active" can only come from the revocation between them.
    Json before = json_of(http.Post(introspect_path, basic, token_form, form));
    EXPECT_EQ(before["active"], true);
    EXPECT_EQ(before["client_id"], peer.client_id());

    auto revoked = http.Post(path_of(discovery["revocation_endpoint"], issuer), basic, token_form, form);
    ASSERT_TRUE(revoked);
    EXPECT_EQ(revoked->status, 200);
    Json after = json_of(http.Post(introspect_path, basic, token_form, form));
    // Introspection still answers normally for a revoked token and says so in the body, so json_of
    // can read it.
    EXPECT_EQ(after["active"], false);

    expect_gone(peer);
}

// Plays the browser's part by hand: each redirect is read from the Location header and the next
// request is built from it. The steps depend on one another, from the interaction to the code to
// the tokens, hence the many ASSERTs.
TEST(PeerOidc, CodeFlowRunsWithoutBrowser) {
    // Nothing needs to listen here, because the final redirect is only inspected and never
    // followed.
    const std::string redirect_uri = "http://127.0.0.1:9/sso/callback";
    OidcPeer peer({redirect_uri, "http://127.0.0.1:9/other"});
    EXPECT_EQ(peer.value("REDIRECT_URI"), redirect_uri);
    const std::string& issuer = peer.issuer();
    httplib::Client http("127.0.0.1", peer.port());
    http.set_connection_timeout(10);
    http.set_read_timeout(10);
    CookieJar jar;

    auto auth = http.Get("/auth?" + form_encode({{"client_id", peer.client_id()},
                                                 {"response_type", "code"},
                                                 {"scope", "openid email profile"},
                                                 {"redirect_uri", redirect_uri},
                                                 {"state", "state-1"},
                                                 {"nonce", "nonce-1"}}));
    ASSERT_TRUE(auth);
    ASSERT_EQ(auth->status, 303) << auth->body;
    // Cookies are taken over before the next request, which sends them back through jar.header().
    jar.take(auth);
    const std::string interaction = path_of(auth->get_header_value("Location"), issuer);
    ASSERT_EQ(interaction.rfind("/interaction/", 0), 0u) << interaction;

    auto page = http.Get(interaction, jar.header());
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("name=\"password\""), std::string::npos);

    const char* form = "application/x-www-form-urlencoded";
    // The wrong password comes first and uses the same interaction as the right one below, so this
    // also shows that a failed attempt doesn't end the login.
    auto bad =
        http.Post(interaction + "/login", jar.header(),
                  form_encode({{"login", peer.value("USER_LOGIN")}, {"password", "not-the-password"}}), form);
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 401);

    auto login = http.Post(
        interaction + "/login", jar.header(),
        form_encode({{"login", peer.value("USER_LOGIN")}, {"password", peer.value("USER_PASSWORD")}}), form);
    ASSERT_TRUE(login);
    ASSERT_EQ(login->status, 303) << login->body;
    jar.take(login);
    // After the login the provider redirects to itself once more, and only the answer to this
    // request leads to the application's callback.
    auto resume = http.Get(path_of(login->get_header_value("Location"), issuer), jar.header());
    ASSERT_TRUE(resume);
    ASSERT_EQ(resume->status, 303) << resume->body;
    const std::string callback = resume->get_header_value("Location");
    ASSERT_EQ(callback.rfind(redirect_uri + "?", 0), 0u) << callback;
    // The state has to come back exactly as sent; a client uses it to match the callback to its
    // own request.
    EXPECT_EQ(query_value(callback, "state"), "state-1");
    const std::string code = query_value(callback, "code");
    ASSERT_FALSE(code.empty()) << callback;

    const auto basic =
        httplib::Headers{httplib::make_basic_authentication_header(peer.client_id(), peer.client_secret())};
    // The redirect URI is sent again because the provider compares it with the one the code was
    // issued for.
    auto exchanged = http.Post(
        "/token", basic,
        form_encode({{"grant_type", "authorization_code"}, {"code", code}, {"redirect_uri", redirect_uri}}),
        form);
    ASSERT_TRUE(exchanged);
    ASSERT_EQ(exchanged->status, 200) << exchanged->body;
    Json tokens = json_of(exchanged);
    ASSERT_TRUE(tokens.contains("refresh_token"));
    const std::string id_token = tokens["id_token"];
    auto first_dot = id_token.find('.');
    auto second_dot = id_token.find('.', first_dot + 1);
    // Checking the second dot is enough: if the first is missing, first_dot + 1 wraps to 0 and the
    // second search finds nothing either.
    ASSERT_NE(second_dot, std::string::npos);
    // A JWT is header.payload.signature, and the middle part holds the claims. With dots at 2 and
    // 7 the length is 7 - 2 - 1 = 4. The signature is not verified here.
    Json claims = Json::parse(base64url_decode(id_token.substr(first_dot + 1, second_dot - first_dot - 1)));
    EXPECT_EQ(claims["iss"], issuer);
    EXPECT_EQ(claims["aud"], peer.client_id());
    EXPECT_EQ(claims["nonce"], "nonce-1");
    EXPECT_EQ(claims["sub"], peer.value("USER_SUB"));
    EXPECT_EQ(claims["email"], peer.value("USER_EMAIL"));

    auto me = http.Get("/me", {{"Authorization", "Bearer " + tokens["access_token"].get<std::string>()}});
    ASSERT_TRUE(me);
    ASSERT_EQ(me->status, 200) << me->body;
    Json info = json_of(me);
    EXPECT_EQ(info["sub"], peer.value("USER_SUB"));
    EXPECT_EQ(info["email"], peer.value("USER_EMAIL"));
    EXPECT_EQ(info["preferred_username"], peer.value("USER_LOGIN"));
    EXPECT_EQ(info["name"], "Alice Archer");

    // The refresh token gets a new access token.
    auto refreshed = http.Post(
        "/token", basic,
        form_encode({{"grant_type", "refresh_token"}, {"refresh_token", tokens["refresh_token"]}}), form);
    ASSERT_TRUE(refreshed);
    ASSERT_EQ(refreshed->status, 200) << refreshed->body;
    // The refresh has to happen before the code is used again below, since that second use takes
    // the refresh token's validity with it.
    EXPECT_NE(json_of(refreshed)["access_token"], tokens["access_token"]);

    // The code is single-use (a second use also revokes what the first gave).
    auto again = http.Post(
        "/token", basic,
        form_encode({{"grant_type", "authorization_code"}, {"code", code}, {"redirect_uri", redirect_uri}}),
        form);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 400);

    expect_gone(peer);
}

// A peer whose script cannot find its server: it must fail loudly with the script's own explanation.
class PostgresWithoutServer : public Peer {
  public:
    // Points the script at a directory that doesn't exist, so the failure arises inside the base
    // constructor and no object ever comes into being.
    PostgresWithoutServer() : Peer("postgres", {{"PG_BINDIR", "/nonexistent/bin"}}) {}
};

// ---- CAS server, over HTTP
// ----------------------------------------------------------------------------------

TEST(PeerCas, ServesItsLoginPageOnLoopbackAndStops) {
    CasPeer peer;
    expect_loopback_only(peer.port());
    EXPECT_EQ(peer.url(), "http://127.0.0.1:" + std::to_string(peer.port()));
    httplib::Client client("127.0.0.1", peer.port());
    auto login = client.Get("/login");
    ASSERT_TRUE(login);
    EXPECT_EQ(login->status, 200);
    EXPECT_NE(login->body.find("name=\"username\""), std::string::npos);
    // Without a ticket and a service the validation endpoint refuses, in the protocol's own words.
    auto validate = client.Get("/serviceValidate");
    ASSERT_TRUE(validate);
    // Only the body is checked, because the CAS protocol reports this refusal as an error code
    // within its XML answer.
    EXPECT_NE(validate->body.find("INVALID_REQUEST"), std::string::npos) << validate->body;
    expect_gone(peer);
}

TEST(PeerSupport, FailedStartThrowsWithTheScriptsErrorOutput) {
    try {
        PostgresWithoutServer peer;
        // Reached only if the constructor returned. FAIL records the failure and leaves the test
        // without throwing, so the handler below doesn't see it.
        FAIL() << "started without a server";
    } catch (const std::runtime_error& e) {
        // Looks for the script's own words in the exception, so a start that failed for some other
        // reason doesn't pass.
        EXPECT_NE(std::string(e.what()).find("no PostgreSQL server binaries found"), std::string::npos)
            << e.what();
    }
}

}  // namespace
}  // namespace zendra::testing
