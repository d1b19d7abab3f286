#pragma once

// The LDAP client of single sign-on (platform code 3): a service connection with the configured account, the
// search for a user by login name under one or more base DNs, the password check by a bind as the user's DN,
// the user's attributes as a dictionary, a user listing and a connection test.
//
// Everything here blocks the calling thread for the exchanges with the directory, each bounded by a connect
// limit (10 s) and an operation limit. An instance serves one caller at a time; get_ldap_instance gives each
// caller its own. Every operation is virtual, so a site can replace any one of them in a class derived from
// Durnell that it puts in the custom implementation file SCRIPT_DIR/custom_durnell.
//
// Log lines go to the logger "zendra_vantel.authentication.durnell", held by each instance.

#include <spdlog/logger.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zendra/common/utils/ldap_client.hpp"
#include "zendra_vantel/common.hpp"

namespace zendra_vantel::authentication::durnell {

namespace ldap = zendra::common::utils::ldap_client;
// The three error kinds an operation tells apart: every error of the LDAP client is an LDAPException.
using ldap::LDAPBindError;
using ldap::LDAPException;
using ldap::LDAPSocketOpenError;

// Attributes that never enter a user dictionary: they hold passwords or private keys, which the service
// account may be able to read (compared without regard to case, options such as ";binary" ignored).
inline constexpr std::string_view SECRET_ATTRIBUTES[] = {"userPassword",    "authPassword",    "unicodePwd",
                                                         "sambaNTPassword", "sambaLMPassword", "userPKCS12"};

class Durnell {
  public:
    static constexpr std::string_view class_name = "Durnell";

    // `config` must be a dictionary (TypeError otherwise, null included). Reads "server_address", "bind_dn",
    // "bind_pwd", "ou", "user_filter" and "mapping" (null when missing). Opens nothing.
    explicit Durnell(const Json& config);
    // Closes the service connection; never throws.
    virtual ~Durnell();
    Durnell(const Durnell&) = delete;
    Durnell& operator=(const Durnell&) = delete;

    // The configuration, as given; never changed.
    const Json server_address;  // "host", "host:port", "ldap://host[:port]" or "ldaps://host[:port]"
    const Json bind_dn;
    const Json bind_pwd;
    const Json ou;           // base DNs separated by "|"
    const Json user_filter;  // attribute names matched against the login name, separated by "|"
    const Json mapping;      // for the callers; not read here

    // The server description of the last connect, and the service connection.
    std::optional<ldap::Server> server;
    std::unique_ptr<ldap::Connection> connection;
    std::shared_ptr<spdlog::logger> logger;

    // Limits of every exchange: opening a connection (TCP and TLS) and each operation on it. A limit that
    // fires is an LDAP error.
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds operation_timeout{30'000};

    // Opens the service connection and binds as bind_dn (anonymously when bind_dn and bind_pwd are both
    // empty; a DN with an empty password is refused). A connection held before is unbound and replaced.
    // False on any failure, which is logged; never throws.
    virtual bool connect();

    // Whether a bound service connection is held.
    virtual bool is_connected();

    // The user dictionary of the user whose entry matches `username` and whose password is `password`.
    // Connects first when not connected. Throws GeneralError "无法建立LDAP连接！", "未找到用户: {username}"
    // or "LDAP 密码错误！" (also for an empty password, which is never sent), or the LDAP error of a step.
    virtual Json authenticate_user(const std::string& username, const std::string& password);

    // The filter that finds a user by login name: an equality item per configured attribute (uid, cn and
    // sAMAccountName when none is configured), OR-ed when there are several. The login name is escaped as
    // RFC 4515 says, so it can only ever be a value.
    virtual std::string _build_search_filter(const std::string& username);

    // The configured base DNs (never empty: the empty DN when none is configured).
    virtual std::vector<std::string> _get_base_dns();

    // The first entry that `search_filter` finds, base DN by base DN (at most one entry each); nothing when
    // none. An LDAP error under one base DN is logged and the next one is searched.
    virtual std::optional<ldap::Entry> _search_user(const std::string& search_filter,
                                                    const std::vector<std::string>& base_dns);

    // Whether the directory accepts a bind as `user_dn` with `password`, on a connection of its own that is
    // closed at once. An empty password or DN is false without any bind.
    virtual bool _verify_password(const std::string& user_dn, const std::string& password);

    // {"dn": ..., attribute: value, ...} in the entry's order: one value as a text, several as a list of
    // texts; a value that is not UTF-8 text (or of a binary attribute) as its Base64 text; password
    // attributes (SECRET_ATTRIBUTES) left out; an attribute without values gets no key.
    virtual Json _get_user_attributes(const ldap::Entry& user_entry);

    // User dictionaries of every entry that `custom_filter` ("(objectClass=person)" when empty) finds under
    // each base DN, asking for `attributes` (all when empty). An empty list when the connection fails or an
    // LDAP error occurs (logged).
    virtual Json search_users(const std::optional<std::string>& custom_filter = std::nullopt,
                              const std::optional<std::vector<std::string>>& attributes = std::nullopt);

    // {"success", "server", "message"[, "server_info": {"host", "port", "ssl"}]} after a connect (always
    // made; the connection stays held). Never throws.
    virtual Json test_connection();

    // Unbinds and drops the service connection, logging "LDAP连接已关闭"; nothing when none is held. Throws
    // the unbind's LDAP error (the connection is dropped all the same).
    virtual void close();

    // Entering and leaving a scope: enter connects (its result ignored) and gives the client; exit closes.
    virtual Durnell& enter();
    virtual void exit();

    // The client as a scoped resource: connected when the guard is made, closed when it goes, also while an
    // error is in flight (which it never replaces: an error of the close is dropped).
    class Scope {
      public:
        explicit Scope(Durnell& client) : client_(client.enter()) {}
        ~Scope() {
            try {
                client_.exit();
            } catch (...) {
            }
        }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
        Durnell& client() const noexcept { return client_; }

      private:
        Durnell& client_;
    };
};

// The folder of the custom implementation file: the host's SCRIPT_DIR, read once, on first use.
const std::string& script_dir();

// A new client for `config`: the class registered in SCRIPT_DIR/custom_durnell when there is one (first
// "CustomDurnell"), else Durnell. The constructor's TypeError for a missing configuration reaches the caller.
std::unique_ptr<Durnell> get_ldap_instance(const Json& config = nullptr);

}  // namespace zendra_vantel::authentication::durnell
