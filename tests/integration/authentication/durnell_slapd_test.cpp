// The LDAP client against a real OpenLDAP directory: users with one and several values, binary values and
// readable passwords, two organisational units, odd login names, plain LDAP and LDAP over TLS.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include "support/installed_plugin.hpp"
#include "support/log_capture.hpp"
#include "support/peers.hpp"
#include "support/temp_dir.hpp"
#include "zendra/common/core/config.hpp"
#include "zendra/common/logging.hpp"
#include "zendra_vantel/authentication/durnell.hpp"

namespace zendra_vantel::authentication::durnell {
namespace {

using zendra::testing::LogCapture;
using zendra::testing::SlapdPeer;

// These strings are initialised in the order they are written, so the suffix has to stand before
// the two base DNs built from it.
const std::string kSuffix = "dc=example,dc=org";
const std::string kPeople = "ou=people," + kSuffix;
const std::string kStaff = "ou=staff," + kSuffix;
// The logger's name as it appears in captured lines. The tests put the level in front, as in "info
// " + kLog.
const std::string kLog = "zendra_vantel.authentication.durnell: ";

// Gives 20 letters and digits. Without blanks, colons or line breaks the result can stand
// unencoded as an LDIF value. The static engine is seeded once, so later calls continue the same
// sequence.
std::string random_password() {
    static std::mt19937_64 engine{std::random_device{}()};
    static const char alphabet[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::string out;
    // sizeof counts the terminating NUL, so one is subtracted to keep it from being drawn.
    for (int i = 0; i < 20; ++i)
        out += alphabet[engine() % (sizeof alphabet - 1)];
    return out;
}

// The settings of the whole process: restored when a test ends.
class CaSetting {
  public:
    // saved_ takes a copy of the current value before the body overwrites it. Declare the object
    // before the client that needs the setting: locals are destroyed in reverse order, so the
    // setting then outlives the client.
    explicit CaSetting(std::string value) : saved_(setting()) { setting() = std::move(value); }
    ~CaSetting() { setting() = saved_; }

  private:
    static std::string& setting() { return zendra::common::core::config::settings().LDAP_TLS_CACERT; }
    std::string saved_;
};

// Established client-side TCP connections to `port` (the kernel's table lists both ends on loopback; the
// client end is the one whose remote port is the server's).
int connections_to(int port) {
    // The kernel's table writes ports as four upper-case hex digits, so port 389 becomes ":0185".
    // With the NUL that takes six of the eight bytes.
    char want[8];
    std::snprintf(want, sizeof want, ":%04X", port);
    int count = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        // The first line holds the column titles. A table that cannot be opened gives no lines
        // here and adds nothing to the count.
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            // State 01 is ESTABLISHED, so connections that are already closing do not count. The
            // size check keeps the start position of substr from wrapping below zero on a short
            // field.
            if (state == "01" && remote.size() > 5 && remote.substr(remote.size() - 5) == want) ++count;
        }
    }
    return count;
}

// One directory serves the whole suite, so a test must not stop it or change its entries. Each
// test builds its own client and, where it checks messages, its own log capture.
class DurnellSlapd : public ::testing::Test {
  protected:
    // The passwords must exist before the LDIF text is put together, because their values are
    // copied into it. In that text a blank line separates entries, and ou=staff comes before the
    // frank below it because a parent has to exist first. The two franks share a uid but have
    // different passwords, so a login shows which entry was found.
    static void SetUpTestSuite() {
        carol_password_ = random_password();
        odd_password_ = random_password();
        frank_staff_password_ = random_password();
        frank_people_password_ = random_password();
        // Passwords stored as they are: the service account reads them back, the client must not hand them
        // on.
        const std::string ldif = "dn: uid=carol," + kPeople + R"(
objectClass: inetOrgPerson
uid: carol
cn: Carol Chen
sn: Chen
mail: carol@example.org
jpegPhoto:: /9j/4AAQSkZJRg==
userPassword: )" + carol_password_ +
                                 R"(

dn: cn=odd one,)" + kPeople + R"(
objectClass: inetOrgPerson
cn: odd one
sn: One
uid: o*d(d)\y
userPassword: )" + odd_password_ +
                                 R"(

dn: )" + kStaff + R"(
objectClass: organizationalUnit
ou: staff

dn: uid=frank,)" + kStaff + R"(
objectClass: inetOrgPerson
uid: frank
cn: Frank Staff
sn: Staff
userPassword: )" + frank_staff_password_ +
                                 R"(

dn: uid=frank,)" + kPeople + R"(
objectClass: inetOrgPerson
uid: frank
cn: Frank People
sn: People
userPassword: )" + frank_people_password_ +
                                 "\n";
        // alice and bob are not in this LDIF: they come with the peer, and their passwords are
        // read from it as USER_PASSWORD and USER2_PASSWORD.
        peer_ = new SlapdPeer(ldif);
    }
    static void TearDownTestSuite() {
        delete peer_;
        peer_ = nullptr;
    }

    // Settings for the service account, searching ou=people by uid. Each key in `extra` replaces
    // the whole value of that key; nothing is merged below the top level. A null is stored as null
    // and does not remove the key, so {"user_filter", nullptr} tests a setting that is present but
    // null.
    static Json config(Json extra = Json::object()) {
        Json c = {{"server_address", peer_->uri()},
                  {"bind_dn", peer_->bind_dn()},
                  {"bind_pwd", peer_->bind_password()},
                  {"ou", kPeople},
                  {"user_filter", "uid"},
                  {"mapping", {{"account", "uid"}}}};
        for (const auto& [key, value] : extra.items())
            c[key] = value;
        return c;
    }
    static const std::string& alice_password() { return peer_->value("USER_PASSWORD"); }

    // Static because SetUpTestSuite is static and gtest makes a new fixture object for each test.
    static SlapdPeer* peer_;
    static std::string carol_password_, odd_password_, frank_staff_password_, frank_people_password_;
};
SlapdPeer* DurnellSlapd::peer_ = nullptr;
std::string DurnellSlapd::carol_password_, DurnellSlapd::odd_password_, DurnellSlapd::frank_staff_password_,
    DurnellSlapd::frank_people_password_;

TEST_F(DurnellSlapd, AuthenticatesAndGivesTheAttributesWithoutPasswords) {
    Durnell client(config());
    LogCapture log;
    const Json alice = client.authenticate_user("alice", alice_password());
    // The entry also has a cn, which would come before dn in alphabetical order, so this checks
    // that dn is put in first and that the order is kept.
    EXPECT_EQ(alice.begin().key(), "dn");
    EXPECT_EQ(alice["dn"], "uid=alice," + kPeople);
    EXPECT_EQ(alice["mail"], "alice@example.org");
    EXPECT_EQ(alice["cn"], "Alice Archer");
    EXPECT_EQ(alice["objectClass"], "inetOrgPerson");
    EXPECT_FALSE(alice.contains("userPassword"));
    EXPECT_TRUE(log.contains("info " + kLog + "找到用户DN: uid=alice," + kPeople)) << log.text();
    EXPECT_TRUE(log.contains("info " + kLog + "用户认证成功: alice")) << log.text();
    EXPECT_TRUE(log.contains("info " + kLog + "用户信息: {'dn': 'uid=alice," + kPeople + "', "))
        << log.text();
    EXPECT_TRUE(client.is_connected()) << "the service connection is kept for the next call";

    const Json bob = client.authenticate_user("bob", peer_->value("USER2_PASSWORD"));
    // An attribute with two values arrives as an array, while alice's single mail above is a plain
    // string.
    EXPECT_EQ(bob["mail"], Json({"bob@example.org", "b.baker@example.org"}));

    const Json carol = client.authenticate_user("carol", carol_password_);
    // The double colon in the LDIF marks a base64 value. The client must give the binary value
    // back as that same base64 text.
    EXPECT_EQ(carol["jpegPhoto"], "/9j/4AAQSkZJRg==");
    EXPECT_FALSE(carol.contains("userPassword"));
    // Read after the third login, so the checks below cover the log lines of all three users.
    // carol's password is stored in readable form, which makes her the case where it could show up
    // as it is.
    const std::string text = log.text();
    EXPECT_EQ(text.find(carol_password_), std::string::npos) << "a password reached the log";
    EXPECT_EQ(text.find("{SSHA}"), std::string::npos) << "a password hash reached the log";
    EXPECT_EQ(text.find("userPassword"), std::string::npos);
}

TEST_F(DurnellSlapd, RefusesWrongAndEmptyPasswordsUnknownUsersAndFilterSyntaxInNames) {
    Durnell client(config({{"user_filter", nullptr}}));  // uid, cn or sAMAccountName
    const struct {
        std::string username, password, error;
    } cases[] = {
        {"alice", "not-her-password", "LDAP 密码错误！"},
        // The directory would take this as an anonymous bind and succeed: it must never be sent.
        {"alice", "", "LDAP 密码错误！"},
        {"nobody", alice_password(), "未找到用户: nobody"},
        {"alice)(uid=*", alice_password(), "未找到用户: alice)(uid=*"},
        {"*", alice_password(), "未找到用户: *"},
        {"ali*", alice_password(), "未找到用户: ali*"},
        {"alice)(|(cn=*", alice_password(), "未找到用户: alice)(|(cn=*"},
        // A line break in a login name must not start a forged log line.
        {"nobody\nerror zendra.web: forged", alice_password(),
         "未找到用户: nobody\nerror zendra.web: forged"},
    };
    // One client goes through all the cases, so a refusal must leave it usable for the next one.
    // The log capture is new each time, so a line from an earlier case cannot satisfy a check.
    for (const auto& c : cases) {
        LogCapture log;
        try {
            const Json user = client.authenticate_user(c.username, c.password);
            // Without this a login that succeeds would throw nothing and the case would pass
            // unnoticed.
            ADD_FAILURE() << c.username << " / '" << c.password << "' logged in as " << user.dump();
        } catch (const GeneralError& e) {
            EXPECT_EQ(e.what(), c.error) << c.username;
            // The exception carries the name as it was typed, while the log is expected to hold
            // its loggable form. The two matter separately for the name with a line break.
            const std::string logged = zendra::logging::loggable(c.error);
            EXPECT_TRUE(log.contains("error " + kLog + "用户认证过程中发生未知错误: " + logged))
                << log.text();
            // An unknown user is logged twice, as a warning by itself and within the general error
            // line. For a wrong password only the error line is required.
            if (c.error.starts_with("未找到用户")) {
                EXPECT_TRUE(log.contains("warning " + kLog + logged)) << log.text();
            }
            EXPECT_FALSE(log.contains("\nerror zendra.web")) << log.text();
            EXPECT_FALSE(log.contains("密码验证过程中发生错误")) << "a refused bind is not an error";
        }
    }
}

TEST_F(DurnellSlapd, NamesWithFilterCharactersMatchOnlyThemselves) {
    Durnell client(config());
    // The escaped backslash makes this the same eight characters as the uid in the raw LDIF
    // string. The entry is named by its cn, so the odd characters stay out of its DN.
    const Json odd = client.authenticate_user("o*d(d)\\y", odd_password_);
    EXPECT_EQ(odd["dn"], "cn=odd one," + kPeople);
    // Taken as a wildcard, "o*" would find the same entry, and the password given is the right one
    // for it. The refusal therefore shows that the star was matched literally.
    EXPECT_THROW((void)client.authenticate_user("o*", odd_password_), GeneralError);
}

TEST_F(DurnellSlapd, SearchesTheBaseDnsInOrder) {
    const std::string people = kPeople;
    {
        // A base DN the directory does not hold: nothing found there, the next one is searched.
        Durnell client(config({{"ou", "ou=nowhere," + kSuffix + " | " + people}}));
        LogCapture log;
        // This list has blanks around the separator and the next one has none; both forms must be
        // split properly.
        EXPECT_EQ(client.authenticate_user("alice", alice_password())["dn"], "uid=alice," + people);
        EXPECT_FALSE(log.contains("在基础DN")) << log.text();
    }
    {
        // Not a DN at all: an LDAP error, logged, and the next one is searched.
        Durnell client(config({{"ou", "not a dn|" + people}}));
        LogCapture log;
        EXPECT_EQ(client.authenticate_user("alice", alice_password())["dn"], "uid=alice," + people);
        EXPECT_TRUE(log.contains("warning " + kLog + "在基础DN not a dn 中搜索时出错: ")) << log.text();
    }
    {
        // A hit under the first base DN ends the search: frank of ou=people is never considered.
        Durnell client(config({{"ou", kStaff + "|" + people}}));
        EXPECT_EQ(client.authenticate_user("frank", frank_staff_password_)["cn"], "Frank Staff");
        try {
            (void)client.authenticate_user("frank", frank_people_password_);
            ADD_FAILURE() << "the second base DN was searched";
        } catch (const GeneralError& e) {
            EXPECT_STREQ(e.what(), "LDAP 密码错误！");
        }
    }
    {
        // Two entries match under the suffix: the directory stops at the size limit of one and that entry
        // counts.
        Durnell client(config());
        // _search_user is called directly here, without authenticate_user before it, so the test
        // opens the connection itself.
        ASSERT_TRUE(client.connect());
        const auto entry = client._search_user("(uid=frank)", {kSuffix});
        ASSERT_TRUE(entry.has_value());
        // Which of the two franks the directory returns first is not fixed, so either one is
        // accepted.
        EXPECT_TRUE(entry->dn == "uid=frank," + kStaff || entry->dn == "uid=frank," + people) << entry->dn;
    }
    // Null, empty text and a lone separator with blanks must all behave like a missing base DN.
    for (const Json& none : {Json(nullptr), Json(""), Json(" | ")}) {
        // One search under the empty base, which this directory starts at its suffix.
        Durnell client(config({{"ou", none}}));
        EXPECT_EQ(client.authenticate_user("bob", peer_->value("USER2_PASSWORD"))["uid"], "bob")
            << none.dump();
    }
}

TEST_F(DurnellSlapd, FindsUsersByEveryConfiguredAttribute) {
    Durnell by_mail(config({{"user_filter", "mail"}}));
    EXPECT_EQ(by_mail.authenticate_user("alice@example.org", alice_password())["uid"], "alice");
    // The configured attribute replaces uid and is not added to it, so the plain login name no
    // longer finds alice.
    EXPECT_THROW((void)by_mail.authenticate_user("alice", alice_password()), GeneralError);

    Durnell by_either(config({{"user_filter", " uid | mail "}}));
    EXPECT_EQ(by_either.authenticate_user("alice", alice_password())["uid"], "alice");
    // This is bob's second mail address: a match on one value of a multi-valued attribute is
    // enough, and the blanks around the attribute names in the setting are ignored.
    EXPECT_EQ(by_either.authenticate_user("b.baker@example.org", peer_->value("USER2_PASSWORD"))["uid"],
              "bob");
}

TEST_F(DurnellSlapd, ListsUsers) {
    Durnell client(config());
    LogCapture log;
    const Json people = client.search_users();
    std::vector<std::string> dns;
    for (const auto& user : people)
        dns.push_back(user["dn"]);
    // The five are alice, bob, carol, the odd one and the frank of ou=people. The other frank lies
    // under ou=staff, outside the configured base DN.
    EXPECT_EQ(dns.size(), 5u) << people.dump();
    EXPECT_NE(std::find(dns.begin(), dns.end(), "uid=alice," + kPeople), dns.end());
    EXPECT_TRUE(log.contains("info " + kLog + "搜索到 5 个用户")) << log.text();
    for (const auto& user : people)
        EXPECT_FALSE(user.contains("userPassword")) << user.dump();

    // Overlapping base DNs list an entry once per base DN that holds it.
    Durnell overlapping(config({{"ou", kSuffix + "|" + kPeople}}));
    const Json twice = overlapping.search_users("(uid=alice)", std::vector<std::string>{"mail"});
    // An assertion that stops the test, because twice[0] is read next.
    ASSERT_EQ(twice.size(), 2u) << twice.dump();
    // Comparing the dumped text also fixes the key order and shows that only the requested mail
    // comes along with the dn.
    EXPECT_EQ(twice[0].dump(), Json({{"dn", "uid=alice," + kPeople}, {"mail", "alice@example.org"}}).dump());

    // A base DN that does not exist is skipped; a filter that does not parse gives nothing at all.
    Durnell mixed(config({{"ou", "ou=nowhere," + kSuffix + "|" + kStaff}}));
    // The single hit is frank; the ou=staff entry itself must not be listed as a user, even with
    // an empty filter.
    EXPECT_EQ(mixed.search_users("", std::vector<std::string>{}).size(), 1u);
    LogCapture errors;
    EXPECT_EQ(mixed.search_users("(uid=frank"), Json::array());
    EXPECT_TRUE(errors.contains("error " + kLog + "搜索用户时发生错误: ")) << errors.text();
}

TEST_F(DurnellSlapd, TestConnectionReportsTheServerAndKeepsTheConnection) {
    Durnell client(config());
    const Json ok = client.test_connection();
    // The dumps are compared as text, so the order of the keys is part of what is checked. The
    // port comes from the peer, since it belongs to this particular run.
    EXPECT_EQ(ok.dump(),
              Json({{"success", true},
                    {"server", peer_->uri()},
                    {"message", "连接成功"},
                    {"server_info", {{"host", "127.0.0.1"}, {"port", peer_->port()}, {"ssl", false}}}})
                  .dump());
    EXPECT_TRUE(client.is_connected());

    const struct {
        Json password;
        std::string line;
    } refused[] = {
        {"wrong",
         "error " + kLog + "LDAP绑定失败: bind as " + peer_->bind_dn() + " refused: Invalid credentials"},
        // The directory would accept it as anonymous; the client refuses it before asking.
        {"", "error " + kLog + "LDAP绑定失败: bind refused before sending it: the password is empty"},
    };
    for (const auto& r : refused) {
        // Only the service password differs from the working settings, so the failure can come
        // only from the bind.
        Durnell bad(config({{"bind_pwd", r.password}}));
        LogCapture log;
        const Json result = bad.test_connection();
        // A refused bind is reported in the result and not thrown. The message there stays
        // general, and the reason is looked for in the log.
        EXPECT_EQ(result["success"], false);
        EXPECT_EQ(result["message"], "连接失败");
        EXPECT_FALSE(result.contains("server_info"));
        EXPECT_TRUE(log.contains(r.line)) << log.text();
    }
}

TEST_F(DurnellSlapd, ConnectReplacesTheHeldConnectionAndCloseEndsIt) {
    // Counted before the client connects, so that the later checks measure only the change and
    // connections left from elsewhere do not disturb them.
    const int before = connections_to(peer_->port());
    Durnell client(config());
    ASSERT_TRUE(client.connect());
    EXPECT_EQ(connections_to(peer_->port()), before + 1);
    ASSERT_TRUE(client.connect());
    // Still one more than before and not two: the second connect() must close the connection it
    // replaces.
    EXPECT_EQ(connections_to(peer_->port()), before + 1) << "the replaced connection was left open";

    LogCapture log;
    client.close();
    // The second call must do nothing. The whole log text is compared below, so a second closing
    // message would fail the test.
    client.close();
    EXPECT_EQ(connections_to(peer_->port()), before);
    EXPECT_FALSE(client.is_connected());
    // Closing ends the connection but keeps the server settings on the client.
    EXPECT_TRUE(client.server.has_value());
    EXPECT_EQ(log.text(), "info " + kLog + "LDAP连接已关闭\n");

    {
        // Scope connects when it is made and closes when the block ends, without a call to
        // connect() or close() here.
        Durnell::Scope scope(client);
        EXPECT_TRUE(client.is_connected());
    }
    EXPECT_FALSE(client.is_connected());
    {
        // The first client is closed by now, so the one extra connection belongs to this object.
        // It is never closed explicitly, which leaves that to its destructor.
        auto scoped = std::make_unique<Durnell>(config());
        ASSERT_TRUE(scoped->connect());
        EXPECT_EQ(connections_to(peer_->port()), before + 1);
    }
    EXPECT_EQ(connections_to(peer_->port()), before) << "destruction must close the connection";
}

TEST_F(DurnellSlapd, LdapsVerifiesTheDirectoryAgainstTheConfiguredCa) {
    const std::string ldaps = peer_->ldaps_uri();
    const int ldaps_port = std::stoi(peer_->value("LDAPS_PORT"));
    {
        // Stays in force for the whole block, including the client by_name below.
        CaSetting trust(peer_->ca_file());
        Durnell client(config({{"server_address", ldaps}}));
        EXPECT_EQ(client.authenticate_user("alice", alice_password())["uid"], "alice");
        const Json info = client.test_connection()["server_info"];
        EXPECT_EQ(info.dump(), Json({{"host", "127.0.0.1"}, {"port", ldaps_port}, {"ssl", true}}).dump());

        // The certificate names 127.0.0.1 only.
        Durnell by_name(config({{"server_address", "ldaps://localhost:" + std::to_string(ldaps_port)}}));
        LogCapture log;
        // Directory, port and CA are the same as for the login that worked; only the host name in
        // the address differs, and that alone must make the connection fail.
        EXPECT_FALSE(by_name.connect());
        EXPECT_TRUE(log.contains("error " + kLog + "无法连接到LDAP服务器: ")) << log.text();
    }
    {
        // Without the test CA the system's store does not know the directory's certificate.
        CaSetting system_store("");
        Durnell client(config({{"server_address", ldaps}}));
        LogCapture log;
        EXPECT_FALSE(client.connect());
        EXPECT_TRUE(log.contains("error " + kLog +
                                 "无法连接到LDAP服务器: TLS handshake with ldaps://127.0.0.1:" +
                                 std::to_string(ldaps_port) + " failed"))
            << log.text();
    }
    {
        CaSetting missing("/nonexistent/ca.pem");
        Durnell client(config({{"server_address", ldaps}}));
        LogCapture log;
        // A configured CA file that cannot be found has to fail the connection, with its path in
        // the log so that the wrong setting can be recognised.
        EXPECT_FALSE(client.connect());
        EXPECT_TRUE(log.contains("/nonexistent/ca.pem")) << log.text();
    }
}

TEST_F(DurnellSlapd, ComesFromTheFactoryWithoutACustomFile) {
    // An empty directory is handed over as the script directory, so the factory has no custom file
    // to pick up and must give the built-in class.
    zendra::testing::TempDir fresh;
    (void)zendra::testing::captured_script_dir(&script_dir, fresh.path());
    const auto client = get_ldap_instance(config());
    // typeid asks for the exact class, where a dynamic_cast would also accept one derived from it.
    EXPECT_EQ(typeid(*client), typeid(Durnell));
    EXPECT_EQ(client->test_connection()["success"], true);
    EXPECT_EQ(client->mapping, Json({{"account", "uid"}}));
}

TEST(DurnellLostDirectory, AConnectionWhoseServerWentAwayIsReplacedNextTime) {
    // This test has a directory of its own because it stops it; doing that to the suite's shared
    // one would break the other tests.
    SlapdPeer peer;
    Durnell client(Json{{"server_address", peer.uri()},
                        {"bind_dn", peer.bind_dn()},
                        {"bind_pwd", peer.bind_password()},
                        {"user_filter", "uid"}});
    ASSERT_TRUE(client.connect());
    // Stopped only after the connection is held, so the client still believes it is connected when
    // the next login starts.
    peer.stop();
    {
        // The search writes to a socket the server has closed: an LDAP error under the base DN, not a dead
        // process.
        LogCapture log;
        EXPECT_THROW((void)client.authenticate_user("alice", "x"), GeneralError);
        // No "ou" is configured, so the base DN in the message is empty and two blanks stand side
        // by side.
        EXPECT_TRUE(log.contains("warning " + kLog + "在基础DN  中搜索时出错: ")) << log.text();
        // The failed search must also drop the connection. Otherwise the next login would use the
        // dead socket again and never try to reconnect.
        EXPECT_FALSE(client.is_connected());
    }
    // A new capture, so the reconnect warning checked at the end must come from this second login.
    // It fails earlier than the first one did, when connecting and not when searching, and so
    // gives a different error.
    LogCapture log;
    try {
        (void)client.authenticate_user("alice", "x");
        ADD_FAILURE() << "authenticated without a directory";
    } catch (const GeneralError& e) {
        EXPECT_STREQ(e.what(), "无法建立LDAP连接！");
    }
    EXPECT_TRUE(log.contains("warning " + kLog + "连接未建立，尝试重新连接...")) << log.text();
}

}  // namespace
}  // namespace zendra_vantel::authentication::durnell
