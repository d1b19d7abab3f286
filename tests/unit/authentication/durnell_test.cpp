/*
 * Checks an LDAP login client without any directory server. The first tests cover work that needs
 * no network: settings, search filters, base DNs, server addresses and the conversion of entry
 * attributes. The next ones drive connect() and the methods built on it against a closed and a
 * silent loopback port, and the last ones let the factory choose between a plug-in class and the
 * built-in one. As no bind succeeds here, the kinds of failure are told apart by their log lines,
 * so a LogCapture has to exist before the call whose lines it checks.
 */
#include "zendra_vantel/authentication/durnell.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/installed_plugin.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_listener.hpp"
#include "support/temp_dir.hpp"
#include "zendra_vantel/factory/wystrel.hpp"

namespace zendra_vantel::authentication::durnell {
namespace {

using namespace std::chrono_literals;
using zendra::testing::LogCapture;

// Stands between the level and the message, so an expected line is put together as "error " + kLog
// + message. A changed logger name breaks every expectation built on it.
const std::string kLog = "zendra_vantel.authentication.durnell: ";

// A loopback port that accepts TCP connections (the kernel completes them) but never says a word.
using SilentListener = zendra::testing::LoopbackListener;

// A loopback port nothing listens on.
int closed_port() {
    // Taking a port and letting it go gives a number that was free a moment ago, so a connection
    // to it is refused at once and the tests need not wait for a timeout.
    SilentListener taken;
    return taken.port();  // released when `taken` goes
}

// The DN and the password are both filled in, so that a client made from this gets past the check
// for empty credentials and fails on the address or the connection.
Json config_for(const std::string& address) {
    return {{"server_address", address}, {"bind_dn", "cn=admin,dc=example,dc=org"}, {"bind_pwd", "secret"}};
}

// ---- configuration
// -----------------------------------------------------------------------------------------

TEST(DurnellConfig, NeedsADictionaryAndKeepsItsSixKeys) {
    // A null, an array and a bare text must each be refused by the constructor itself, with a
    // message that names the argument.
    for (const Json& bad : {Json(nullptr), Json::array(), Json("ldap://x")}) {
        try {
            Durnell client(bad);
            ADD_FAILURE() << "accepted " << bad.dump();
        } catch (const TypeError& e) {
            EXPECT_NE(std::string(e.what()).find("config"), std::string::npos) << e.what();
        }
    }
    const Json mapping = {{"account", "uid"}};
    // Three of the keys read below are left out and must come back as null. The unknown key
    // "other" must not make the constructor throw.
    Durnell client(
        {{"server_address", "ldap://dir"}, {"ou", "ou=a|ou=b"}, {"mapping", mapping}, {"other", 1}});
    EXPECT_EQ(client.server_address, "ldap://dir");
    EXPECT_TRUE(client.bind_dn.is_null());
    EXPECT_TRUE(client.bind_pwd.is_null());
    EXPECT_TRUE(client.user_filter.is_null());
    EXPECT_EQ(client.mapping, mapping);
    // Construction only stores settings: there is no server description and no connection until
    // connecting is tried.
    EXPECT_FALSE(client.server.has_value());
    EXPECT_EQ(client.connection, nullptr);
    EXPECT_FALSE(client.is_connected());
}

TEST(DurnellFilter, BuildsEqualityItemsFromTheConfiguredAttributes) {
    // Names are split at '|', trimmed, and dropped when blank. Two or more are joined in an OR,
    // and a single one stands bare. Null and "" give the three default attributes, whereas a
    // setting of separators alone gives uid only: "|" leaves no name and becomes (uid=alice).
    const struct {
        Json user_filter;
        std::string expected;
    } rows[] = {
        {nullptr, "(|(uid=alice)(cn=alice)(sAMAccountName=alice))"},
        {"", "(|(uid=alice)(cn=alice)(sAMAccountName=alice))"},
        {"mail", "(mail=alice)"},
        {" uid | mail ", "(|(uid=alice)(mail=alice))"},
        {"|", "(uid=alice)"},
        {" | ", "(uid=alice)"},
        {"uid||cn|", "(|(uid=alice)(cn=alice))"},
    };
    for (const auto& row : rows) {
        Durnell client(Json{{"user_filter", row.user_filter}});
        EXPECT_EQ(client._build_search_filter("alice"), row.expected) << row.user_filter.dump();
    }
}

TEST(DurnellFilter, LoginNamesCanOnlyBeValues) {
    Durnell client(Json{{"user_filter", "uid"}});
    const struct {
        std::string username, expected;
    } rows[] = {
        {"alice)(uid=*", "(uid=alice\\29\\28uid=\\2a)"},
        {"*", "(uid=\\2a)"},
        {"a\\b", "(uid=a\\5cb)"},
        {std::string("a\0b", 3), "(uid=a\\00b)"},
        {"Zoë = ok & fine", "(uid=Zoë = ok & fine)"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(client._build_search_filter(row.username), row.expected) << row.username;
}

TEST(DurnellBaseDns, SplitsTheOuSetting) {
    // A setting without any DN gives a list with one empty text and not an empty list, so a loop
    // over the bases still runs once. Commas belong to the DN; only '|' separates.
    const struct {
        Json ou;
        std::vector<std::string> expected;
    } rows[] = {
        {nullptr, {""}},
        {"", {""}},
        {"|", {""}},
        {" ou=a,dc=x ", {"ou=a,dc=x"}},
        {"ou=a,dc=x | ou=b,dc=x||", {"ou=a,dc=x", "ou=b,dc=x"}},
    };
    for (const auto& row : rows) {
        Durnell client(Json{{"ou", row.ou}});
        EXPECT_EQ(client._get_base_dns(), row.expected) << row.ou.dump();
    }
}

TEST(DurnellServerAddress, ReadsTheFourFormsAndRefusesTheRest) {
    const struct {
        std::string address, host;
        int port;
        bool ssl;
        std::string uri;
    } good[] = {
        {"dir.example", "dir.example", 389, false, "ldap://dir.example:389"},
        {"dir.example:10389", "dir.example", 10389, false, "ldap://dir.example:10389"},
        {"ldap://dir.example", "dir.example", 389, false, "ldap://dir.example:389"},
        {"LDAP://dir.example:3389/", "dir.example", 3389, false, "ldap://dir.example:3389"},
        {"ldaps://dir.example", "dir.example", 636, true, "ldaps://dir.example:636"},
        {" ldaps://10.0.0.5:1636 ", "10.0.0.5", 1636, true, "ldaps://10.0.0.5:1636"},
        {"[::1]:389", "::1", 389, false, "ldap://[::1]:389"},
        {"ldaps://[fe80::1]", "fe80::1", 636, true, "ldaps://[fe80::1]:636"},
    };
    for (const auto& g : good) {
        const auto server = ldap::Server::from_address(g.address);
        EXPECT_EQ(server.host, g.host) << g.address;
        EXPECT_EQ(server.port, g.port) << g.address;
        EXPECT_EQ(server.ssl, g.ssl) << g.address;
        EXPECT_EQ(server.uri(), g.uri) << g.address;
    }
    // Each of these has one reason to be refused, among them a port outside 1 to 65535, a path or
    // a user name, two addresses in one text, an IPv6 address without brackets (its colons can't
    // be told from the port's), and brackets around something that is no IPv6 address.
    for (const std::string bad : {"", "   ", "http://dir", "ldapi:///var/run/slapd", "ldap://dir/dc=example",
                                  "ldap://user@dir", "dir:0", "dir:65536", "dir:x", "dir:", "ldap://:389",
                                  "ldap://a ldap://b", "::1", "[::1", "[dir]:389"}) {
        EXPECT_THROW((void)ldap::Server::from_address(bad), LDAPException) << bad;
    }
}

TEST(DurnellAttributes, GivesTextsListsAndBase64AndLeavesSecretsOut) {
    Durnell client(Json::object());
    // One value becomes a text, several become a list, and an attribute without values is left
    // out. Password attributes are dropped whatever their case or options, as with
    // "USERPASSWORD;x-opt". Base64 is used for bytes that are not UTF-8, for control characters
    // other than tab and newline, and for the ";binary" option, even where the value is plain
    // text: "AB" becomes "QUI=".
    const ldap::Entry entry{"uid=alice,ou=people,dc=example,dc=org",
                            {
                                {"uid", {"alice"}},
                                {"mail", {"alice@example.org", "a.archer@example.org"}},
                                {"userPassword", {"{SSHA}c2VjcmV0"}},
                                {"USERPASSWORD;x-opt", {"cleartext"}},
                                {"unicodePwd", {"\"p\0w\0\"\0"}},
                                {"sambaNTPassword", {"0123456789ABCDEF"}},
                                {"authPassword", {"MD5$x$y"}},
                                {"userPKCS12", {"\x30\x82"}},
                                {"jpegPhoto", {"\xff\xd8\xff\xe0"}},
                                {"userCertificate;binary", {"AB"}},
                                {"description", {std::string("bell\x07", 5)}},
                                {"displayName", {"Zoë\tArcher\n"}},
                                {"empty", {}},
                            }};
    const Json user = client._get_user_attributes(entry);
    // Comparing the dumps checks the order of the keys too: the DN first, then the attributes as
    // the entry lists them.
    EXPECT_EQ(user.dump(), Json({{"dn", "uid=alice,ou=people,dc=example,dc=org"},
                                 {"uid", "alice"},
                                 {"mail", {"alice@example.org", "a.archer@example.org"}},
                                 {"jpegPhoto", "/9j/4A=="},
                                 {"userCertificate;binary", "QUI="},
                                 {"description", "YmVsbAc="},
                                 {"displayName", "Zoë\tArcher\n"}})
                               .dump());
}

// ---- connecting and failing
// --------------------------------------------------------------------------------

TEST(DurnellConnect, ReportsEachKindOfFailureAsFalse) {
    const int port = closed_port();
    const std::string unreachable = "ldap://127.0.0.1:" + std::to_string(port);
    // Each row stops at a different stage and must get that stage's own message. The expected
    // lines are only beginnings where the rest is left to the system or the library.
    const struct {
        Json config;
        std::string line;
    } cases[] = {
        {config_for(unreachable), "error " + kLog + "无法连接到LDAP服务器: "},
        {{{"bind_dn", "cn=admin"}, {"bind_pwd", "x"}},
         "error " + kLog + "LDAP连接错误: no LDAP server address given"},
        {config_for("ldaps://127.0.0.1:" + std::to_string(port) + "/dc=x"),
         "error " + kLog + "LDAP连接错误: "},
        // Refused before any connection is tried: the address is not even reachable.
        {{{"server_address", unreachable}, {"bind_dn", "cn=admin,dc=example,dc=org"}, {"bind_pwd", ""}},
         "error " + kLog + "LDAP绑定失败: bind refused before sending it: the password is empty"},
        {{{"server_address", unreachable}, {"bind_dn", "cn=admin"}, {"bind_pwd", 42}},
         "error " + kLog + "未知错误: bind_pwd must be a text"},
    };
    for (const auto& c : cases) {
        Durnell client(c.config);
        // A capture for each case, so that a line logged by an earlier case can't satisfy this
        // one.
        LogCapture log;
        EXPECT_FALSE(client.connect()) << c.config.dump();
        // The opening line is due even when the address is missing or can't be read; a missing one
        // is shown as "None".
        EXPECT_TRUE(
            log.contains("info " + kLog + "正在连接LDAP服务器: " +
                         (c.config.contains("server_address") ? c.config["server_address"].get<std::string>()
                                                              : std::string("None"))))
            << log.text();
        EXPECT_TRUE(log.contains(c.line)) << c.line << "\n" << log.text();
        // A failed attempt must leave nothing half open behind, or later calls would take the
        // client for a connected one.
        EXPECT_FALSE(client.is_connected());
        EXPECT_EQ(client.connection, nullptr);
    }
}

TEST(DurnellConnect, TestConnectionOnAnUnreachableServer) {
    const std::string address = "127.0.0.1:" + std::to_string(closed_port());
    Durnell client(config_for(address));
    const Json result = client.test_connection();
    // The address is given back as it was configured, without the scheme and in no normalised
    // form.
    EXPECT_EQ(result.dump(), Json({{"success", false}, {"server", address}, {"message", "连接失败"}}).dump());
    // Without a configured address the result holds a null server, and nothing is thrown.
    EXPECT_EQ(Durnell(Json::object()).test_connection()["server"], nullptr);
}

TEST(DurnellConnect, SilentServersRunIntoTheLimits) {
    // The TCP connection succeeds here, so only the client's own time limits can end the wait.
    SilentListener silent;
    for (const std::string scheme : {"ldap", "ldaps"}) {
        Durnell client(config_for(scheme + "://127.0.0.1:" + std::to_string(silent.port())));
        client.connect_timeout = 300ms;
        client.operation_timeout = 300ms;
        LogCapture log;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(client.connect()) << scheme;
        // The bound is far above the two limits of 300 ms, to leave room for a slow machine, but
        // it still catches a limit that isn't applied.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << scheme;
        // Plain LDAP connects and then waits for the bind's answer; over TLS the handshake never ends.
        const std::string line = scheme == "ldap" ? "error " + kLog + "LDAP连接错误: "
                                                  : "error " + kLog + "无法连接到LDAP服务器: ";
        EXPECT_TRUE(log.contains(line)) << scheme << "\n" << log.text();
    }
}

TEST(DurnellAuthenticate, WithoutAConnectionFailsBeforeAnySearch) {
    Durnell client(config_for("ldap://127.0.0.1:" + std::to_string(closed_port())));
    LogCapture log;
    // Another exception type would leave this block and fail the test, so the type is checked as
    // well as the text.
    try {
        (void)client.authenticate_user("alice", "secret");
        ADD_FAILURE() << "authenticated without a directory";
    } catch (const GeneralError& e) {
        EXPECT_STREQ(e.what(), "无法建立LDAP连接！");
    }
    const std::string text = log.text();
    const auto warning = text.find("warning " + kLog + "连接未建立，尝试重新连接...");
    const auto failed = text.find("error " + kLog + "无法连接到LDAP服务器: ");
    // The newline makes this match a message that ends right here, not a longer one with the same
    // beginning.
    const auto gave_up = text.find("error " + kLog + "无法建立LDAP连接\n");
    EXPECT_LT(warning, failed) << text;
    EXPECT_LT(failed, gave_up) << text;
    // find() gives npos, the largest value, for a line that is missing. With the two comparisons
    // above, this one check therefore proves that all three lines are there and in order.
    EXPECT_NE(gave_up, std::string::npos) << text;
    EXPECT_FALSE(log.contains("用户认证过程中")) << text;

    LogCapture listing;
    // Listing users answers a missing connection with an empty array, where authenticating throws.
    EXPECT_EQ(client.search_users(), Json::array());
    EXPECT_FALSE(listing.contains("搜索用户时发生错误")) << listing.text();
}

// In LDAP a simple bind with a DN and no password is an unauthenticated bind, which a server may
// answer with success. Without this guard an empty password could pass for a correct one.
TEST(DurnellAuthenticate, NeverBindsWithAnEmptyPasswordOrDn) {
    Durnell client(Json::object());
    LogCapture log;
    // No server description is held: an attempt to bind would fail and log; these give false silently.
    EXPECT_FALSE(client._verify_password("uid=alice,dc=example,dc=org", ""));
    EXPECT_FALSE(client._verify_password("", "secret"));
    EXPECT_EQ(log.text(), "");
    // The counter-check: with both values present the bind is tried and fails with a log line, so
    // the silence above comes from the guard.
    EXPECT_FALSE(client._verify_password("uid=alice,dc=example,dc=org", "secret"));
    EXPECT_TRUE(log.contains("error " + kLog + "密码验证过程中发生错误: ")) << log.text();
}

TEST(DurnellScope, ClosingWithoutAConnectionDoesNothing) {
    Durnell client(config_for("ldap://127.0.0.1:" + std::to_string(closed_port())));
    LogCapture log;
    client.close();
    client.close();
    {
        // Entering the scope must not connect, and leaving it runs with `log` still capturing, so
        // a closing line from there would be seen as well.
        Durnell::Scope scope(client);
        EXPECT_EQ(&scope.client(), &client);
        EXPECT_FALSE(client.is_connected());
    }
    EXPECT_FALSE(log.contains("LDAP连接已关闭")) << log.text();
}

// ---- the factory
// -------------------------------------------------------------------------------------------

TEST(DurnellInstance, PrefersTheSiteClassFromTheScriptFolder) {
    zendra::testing::TempDir fresh;
    // The plug-in has to go into the folder returned here, the one the expected log line names.
    const std::string dir = zendra::testing::captured_script_dir(&script_dir, fresh.path());
    const Json config = {{"user_filter", "uid"}};
    // This call comes before the plug-in is installed and the next one after it. A factory that
    // remembered its first choice would fail below.
    EXPECT_EQ(get_ldap_instance(config)->_build_search_filter("a*"), "(uid=a\\2a)") << "no plug-in yet";

    // Declared before `client`, so it is destroyed after it: the object must not outlive the
    // installed plug-in its class comes from.
    zendra::testing::InstalledPlugin plugin(dir, "custom_durnell",
                                            zendra::testing::built_plugin("sso_durnell_site"));
    LogCapture log;
    const auto client = get_ldap_instance(config);
    ASSERT_NE(client, nullptr);
    // The site class searches by mail although the setting says uid, which shows whose method ran.
    // The value is escaped all the same.
    EXPECT_EQ(client->_build_search_filter("a*"), "(mail=a\\2a)");
    EXPECT_EQ(client->user_filter, "uid");
    EXPECT_TRUE(log.contains("info zendra_vantel.factory.wystrel: 使用自定义实现: " + dir +
                             "/custom_durnell-CustomDurnell"))
        << log.text();
    // The argument is checked with a plug-in installed too: no configuration and an array are both
    // refused.
    EXPECT_THROW((void)get_ldap_instance(), TypeError);
    EXPECT_THROW((void)get_ldap_instance(Json::array()), TypeError);
}

TEST(DurnellInstance, FallsBackToTheBuiltInClass) {
    // A path where no plug-in exists is no error; the built-in class is used.
    const auto client = factory::wystrel::create_factory<Durnell>().create_instance(
        {{"user_filter", "uid"}}, "/nonexistent/custom_durnell");
    EXPECT_EQ(client->_build_search_filter("a*"), "(uid=a\\2a)");
    EXPECT_THROW((void)factory::wystrel::create_factory<Durnell>().create_instance(nullptr, std::nullopt),
                 TypeError);
}

}  // namespace
}  // namespace zendra_vantel::authentication::durnell
