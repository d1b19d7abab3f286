#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace zendra::testing {

// What a finished child process left behind.
struct CommandResult {
    int exit_code = -1;  // the exit status, or 128 + signal number when a signal ended it
    std::string out;
    std::string err;
};

// Runs argv[0] (a path) with argv, its environment being ours plus `env`, stdin from /dev/null. A child that
// outlives `timeout` is killed with its whole process group and std::runtime_error is thrown.
CommandResult run_command(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env = {},
                          std::chrono::seconds timeout = std::chrono::seconds(120));

// Starts argv[0] (a path) with argv, its environment being ours plus `env`, stdin from /dev/null and stdout
// and stderr appended to `output`, in a process group of its own. It is killed should this process die first.
// Returns its process id; std::runtime_error when it cannot be started.
pid_t spawn_process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                    const std::string& output);

// True when a TCP connection to 127.0.0.1:port is accepted.
bool port_accepts_connections(int port);

// A real server started by scripts/peers/NAME on a free loopback port, with its data in a fresh temporary
// folder; stopped (and the folder removed) when the object goes. The constructor returns once the server
// answers, or throws std::runtime_error carrying the script's error output.
class Peer {
  public:
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    virtual ~Peer();

    // A KEY=VALUE line printed by the start script; std::out_of_range naming the key when there is none.
    const std::string& value(const std::string& key) const;
    const std::map<std::string, std::string>& values() const { return values_; }
    int port() const { return port_; }
    const std::string& name() const { return name_; }
    const std::filesystem::path& dir() const { return dir_.path(); }

    // Stops the server and returns once it is gone; later calls do nothing. Throws when the script fails.
    void stop();
    bool running() const { return running_; }

  protected:
    explicit Peer(std::string name, const std::map<std::string, std::string>& env = {});

  private:
    std::string script() const;

    std::string name_;
    TempDir dir_;  // declared before the state so that it outlives the server using it
    std::map<std::string, std::string> values_;
    int port_ = 0;
    bool running_ = false;
};

// PostgreSQL with a password-protected user and an empty database of its own.
class PostgresPeer : public Peer {
  public:
    PostgresPeer() : Peer("postgres") {}
    // postgresql://USER:PASSWORD@127.0.0.1:PORT/DATABASE
    const std::string& url() const { return value("URL"); }
    const std::string& user() const { return value("USER"); }
    const std::string& password() const { return value("PASSWORD"); }
    const std::string& database() const { return value("DATABASE"); }
};

// OpenLDAP's slapd with the suffix dc=example,dc=org, a root DN, and two users (alice, bob) in
// ou=people and a group in ou=groups, plain and over TLS (ldaps, with a test CA); see scripts/peers/slapd
// for every key. `extra_ldif` (LDIF text) is added after the base entries.
namespace detail {
// A file holding LDIF text for the time a peer starts; removed when it goes.
struct LdifFile {
    explicit LdifFile(const std::string& text);
    ~LdifFile();
    LdifFile(const LdifFile&) = delete;
    LdifFile& operator=(const LdifFile&) = delete;
    std::string path;
};
}  // namespace detail

class SlapdPeer : private detail::LdifFile, public Peer {
  public:
    SlapdPeer() : SlapdPeer(std::string()) {}
    explicit SlapdPeer(const std::string& extra_ldif);
    const std::string& uri() const { return value("LDAP_URI"); }
    const std::string& ldaps_uri() const { return value("LDAPS_URI"); }
    const std::string& ca_file() const { return value("CA_FILE"); }
    const std::string& base_dn() const { return value("BASE_DN"); }
    const std::string& bind_dn() const { return value("BIND_DN"); }
    const std::string& bind_password() const { return value("BIND_PASSWORD"); }
};

// A CAS 2.0 server (Debian's python3-django-cas-server) with one user, USER with PASSWORD, whose attributes
// are email (USER_MAIL), displayName (USER_NAME) and alias (the two values of USER_ALIASES); any service on
// 127.0.0.1 may ask for tickets. See scripts/peers/cas.
class CasPeer : public Peer {
  public:
    CasPeer() : Peer("cas") {}
    // http://127.0.0.1:PORT, the base address of its /login, /logout and /serviceValidate.
    const std::string& url() const { return value("URL"); }
    const std::string& user() const { return value("USER"); }
    const std::string& password() const { return value("PASSWORD"); }
};

// Redis that needs the password (user "default"), and persists nothing.
class RedisPeer : public Peer {
  public:
    RedisPeer() : Peer("redis") {}
    // redis://default:PASSWORD@127.0.0.1:PORT/0
    const std::string& url() const { return value("URL"); }
    const std::string& password() const { return value("PASSWORD"); }
};

// An OpenID Connect / OAuth 2.0 provider with one test client (CLIENT_ID authenticates with HTTP Basic,
// CLIENT_ID_POST with form fields; both share CLIENT_SECRET) and one test account (USER_LOGIN,
// USER_PASSWORD). The code flow runs without a browser: see scripts/peers/oidc/server.mjs.
class OidcPeer : public Peer {
  public:
    explicit OidcPeer(const std::vector<std::string>& redirect_uris = {});
    const std::string& issuer() const { return value("ISSUER"); }
    const std::string& client_id() const { return value("CLIENT_ID"); }
    const std::string& client_secret() const { return value("CLIENT_SECRET"); }
};

}  // namespace zendra::testing
