#include "zendra_vantel/authentication/fenwarl.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.hpp"
#include "support/test_server.hpp"
#include "zendra/common/utils/http_client.hpp"
#include "zendra/web/application.hpp"

namespace zendra_vantel::authentication::fenwarl {
namespace {

using zendra::testing::LogCapture;
using RequestError = zendra::common::utils::http_client::RequestError;

const std::string kCas = "http://www.yale.edu/tp/cas";

// A "/serviceValidate" answer in the CAS namespace under the usual prefix.
std::string answer(const std::string& inner) {
    return "<cas:serviceResponse xmlns:cas=\"" + kCas + "\">" + inner + "</cas:serviceResponse>";
}

// ---- construction and URLs -------------------------------------------------------------------------------

TEST(FenwarlConstruction, RefusesArgumentsThatAreNotTextNamingThem) {
    const struct {
        Json cas_server, service_url;
        std::string named;
    } cases[] = {
        {nullptr, "http://app/cb", "cas_server"},
        {5, "http://app/cb", "cas_server"},
        {"http://cas", nullptr, "service_url"},
        {"http://cas", Json::array({"x"}), "service_url"},
    };
    for (const auto& c : cases) {
        try {
            Fenwarl client(c.cas_server, c.service_url);
            ADD_FAILURE() << "accepted " << c.cas_server.dump() << ", " << c.service_url.dump();
        } catch (const TypeError& e) {
            EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
        }
    }
}

TEST(FenwarlConstruction, NormalisesTheServerAndTheServiceUrl) {
    EXPECT_EQ(Fenwarl("https://sso.example/cas//", "http://app/cb").cas_server, "https://sso.example/cas");
    EXPECT_EQ(Fenwarl("https://sso.example/cas", "http://app/cb").cas_server, "https://sso.example/cas");

    const struct {
        std::string given, expected;
    } rows[] = {
        {"/cb", "/cb?state=cas"},
        {"/cb/", "/cb/?state=cas"},
        {"/cb?a=1", "/cb?a=1&state=cas"},
        {"/cb?state=x/", "/cb?state=x"},
        {"/#/login", "/?state=cas#/login"},
        {"/#/", "/?state=cas#"},
        {"/#/x?state=1", "/?state=cas#/x?state=1"},
        {"/cb?state=", "/cb?state=&state=cas"},
        {"/cb?state", "/cb?state&state=cas"},
        {"/cb?", "/cb?&state=cas"},
        {"/cb?%73tate=1", "/cb?%73tate=1"},
        {"/cb?st+ate=1", "/cb?st+ate=1&state=cas"},
        {"", "?state=cas"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(Fenwarl("http://cas", "https://app:8443" + row.given).service_url,
                  "https://app:8443" + row.expected)
            << row.given;
    }
    EXPECT_THROW(Fenwarl("http://cas", "http://[::1/cb"), ValueError);
}

TEST(FenwarlUrls, LoginAndLogoutUrlsCarryTheFormEncodedService) {
    const Fenwarl client("https://sso.example/cas/", "http://app/cb");
    EXPECT_EQ(client.get_login_url(),
              "https://sso.example/cas/login?service=http%3A%2F%2Fapp%2Fcb%3Fstate%3Dcas");
    EXPECT_EQ(client.get_logout_url(), "https://sso.example/cas/logout?service=http%3A%2F%2Fapp%2Fcb");
    EXPECT_EQ(client.get_logout_url(nullptr, ""),
              "https://sso.example/cas/logout?service=http%3A%2F%2Fapp%2Fcb");
    EXPECT_EQ(client.get_logout_url(nullptr, "https://portal.example/home/?x=1#top"),
              "https://sso.example/cas/logout?service=https%3A%2F%2Fportal.example%2Fhome");

    // The path "/" goes with the query and the fragment: the service is scheme and host alone.
    const Fenwarl spa("https://sso.example/cas", "http://app/#/login");
    EXPECT_EQ(spa.service_url, "http://app/?state=cas#/login");
    EXPECT_EQ(spa.get_logout_url(), "https://sso.example/cas/logout?service=http%3A%2F%2Fapp");
}

// ---- reading answers -------------------------------------------------------------------------------------

TEST(FenwarlParse, ReadsTheUserAndItsAttributesByNamespace) {
    const Fenwarl client("http://cas", "http://app/cb");
    const struct {
        std::string name, xml;
        Json expected;  // null: no user
    } cases[] = {
        {"attributes in order, a repeated name keeps its place and its last value",
         answer("<cas:authenticationSuccess><cas:user>alice</cas:user><cas:attributes>"
                "<cas:mail>first</cas:mail><cas:group>a</cas:group><cas:group>b</cas:group>"
                "</cas:attributes></cas:authenticationSuccess>"),
         {{"username", "alice"}, {"attributes", {{"mail", "first"}, {"group", "b"}}}}},
        {"no attributes element: username alone",
         answer("<cas:authenticationSuccess><cas:user>alice</cas:user></cas:authenticationSuccess>"),
         {{"username", "alice"}}},
        {"an empty attributes element",
         answer("<cas:authenticationSuccess><cas:user>alice</cas:user><cas:attributes/>"
                "</cas:authenticationSuccess>"),
         {{"username", "alice"}, {"attributes", Json::object()}}},
        {"an empty user element gives a null username",
         answer("<cas:authenticationSuccess><cas:user></cas:user></cas:authenticationSuccess>"),
         {{"username", nullptr}}},
        {"white space around the name stays",
         answer("<cas:authenticationSuccess><cas:user>\n  alice \n</cas:user></cas:authenticationSuccess>"),
         {{"username", "\n  alice \n"}}},
        {"any prefix, or the default namespace, bound to the CAS namespace",
         "<r xmlns='" + kCas + "'><authenticationSuccess><x:user xmlns:x='" + kCas +
             "'>bob</x:user><attributes><y:role xmlns:y='urn:other'>admin</y:role>"
             "<plain xmlns=''>p</plain></attributes></authenticationSuccess></r>",
         {{"username", "bob"}, {"attributes", {{"role", "admin"}, {"plain", "p"}}}}},
        {"references resolved, CDATA kept, text after a child element ignored",
         answer("<cas:authenticationSuccess><cas:user>a&amp;b&#x4E2D;&#25991;<![CDATA[<c>]]><cas:x/>tail"
                "</cas:user></cas:authenticationSuccess>"),
         {{"username", "a&b中文<c>"}}},
        {"the first success element found below the root",
         answer("<wrap><cas:authenticationSuccess><cas:user>deep</cas:user></cas:authenticationSuccess>"
                "</wrap><cas:authenticationSuccess><cas:user>late</cas:user></cas:authenticationSuccess>"),
         {{"username", "deep"}}},
        {"the protocol's failure answer",
         answer("<cas:authenticationFailure code='INVALID_TICKET'>nope"
                "</cas:authenticationFailure>"),
         nullptr},
        {"the root itself is not looked at",
         "<cas:authenticationSuccess xmlns:cas='" + kCas +
             "'><cas:user>alice</cas:user></cas:authenticationSuccess>",
         nullptr},
        {"a foreign namespace under the usual prefix",
         "<cas:serviceResponse xmlns:cas='http://example.org/not-cas'><cas:authenticationSuccess>"
         "<cas:user>alice</cas:user></cas:authenticationSuccess></cas:serviceResponse>",
         nullptr},
        {"no namespace at all",
         "<serviceResponse><authenticationSuccess><user>alice</user></authenticationSuccess></"
         "serviceResponse>",
         nullptr},
        {"success without a user",
         answer("<cas:authenticationSuccess><cas:attributes/></cas:authenticationSuccess>"), nullptr},
    };
    for (const auto& c : cases) {
        const std::optional<Json> user = client._parse_cas_response(c.xml);
        if (c.expected.is_null()) {
            EXPECT_FALSE(user.has_value()) << c.name << ": " << user->dump();
        } else {
            ASSERT_TRUE(user.has_value()) << c.name;
            EXPECT_EQ(user->dump(), c.expected.dump()) << c.name;
        }
    }
}

TEST(FenwarlParse, RefusesDocumentsThatAreNotWellFormedOrDeclareATypeAndLogsWhy) {
    const Fenwarl client("http://cas", "http://app/cb");
    const std::string success =
        "<cas:authenticationSuccess><cas:user>alice</cas:user></cas:authenticationSuccess>";
    const struct {
        std::string name, xml;
    } cases[] = {
        {"the empty text", ""},
        {"plain text", "this is not XML"},
        {"an unclosed element", answer(success).substr(0, 60)},
        {"text after the root", answer(success) + " trailing"},
        {"two root elements", answer(success) + answer(success)},
        {"internal entities (exponential expansion)",
         "<!DOCTYPE r [<!ENTITY a 'aaaaaaaaaa'><!ENTITY b '&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;'>]>" +
             answer("<cas:authenticationSuccess><cas:user>&b;</cas:user></cas:authenticationSuccess>")},
        {"an external entity",
         "<!DOCTYPE r [<!ENTITY x SYSTEM 'file:///etc/passwd'>]>" +
             answer("<cas:authenticationSuccess><cas:user>&x;</cas:user></cas:authenticationSuccess>")},
        {"a bare document type declaration", "<!DOCTYPE r>" + answer(success)},
        {"an undefined entity", answer("<cas:authenticationSuccess><cas:user>&nbsp;</cas:user>"
                                       "</cas:authenticationSuccess>")},
        {"a reference to an invalid character",
         answer("<cas:authenticationSuccess><cas:user>&#0;</cas:user></cas:authenticationSuccess>")},
        {"an unbound prefix", "<cas:serviceResponse>" + success + "</cas:serviceResponse>"},
        {"a duplicate attribute", "<r a='1' a='2'/>"},
        {"bytes that are not UTF-8", answer("<cas:authenticationSuccess><cas:user>\xff</cas:user>"
                                            "</cas:authenticationSuccess>")},
        {"a control character", answer(success) + std::string(1, '\x01')},
    };
    for (const auto& c : cases) {
        LogCapture log;
        try {
            (void)client._parse_cas_response(c.xml);
            ADD_FAILURE() << c.name << " was accepted";
        } catch (const ValueError& e) {
            EXPECT_TRUE(log.contains(
                std::string("error zendra_vantel.authentication.fenwarl: 解析CAS响应错误: ") + e.what()))
                << c.name << "\n"
                << log.text();
        }
    }
}

TEST(FenwarlParse, ReadsADeeplyNestedDocumentInLinearTime) {
    const Fenwarl client("http://cas", "http://app/cb");
    const int depth = 100'000;
    std::string xml = "<cas:serviceResponse xmlns:cas='" + kCas + "'>";
    for (int i = 0; i < depth; ++i)
        xml += "<a xmlns:p" + std::to_string(i % 50) + "='urn:x'>";
    for (int i = 0; i < depth; ++i)
        xml += "</a>";
    xml +=
        "<cas:authenticationSuccess><cas:user>alice</cas:user></cas:authenticationSuccess></"
        "cas:serviceResponse>";
    const auto start = std::chrono::steady_clock::now();
    const auto user = client._parse_cas_response(xml);
    ASSERT_TRUE(user.has_value());
    EXPECT_EQ((*user)["username"], "alice");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// ---- validation against a stand-in server
// ------------------------------------------------------------------

// Answers "/cas/serviceValidate" the way each test ticket asks, and remembers the query it was sent.
class StandIn {
  public:
    StandIn() : release_(std::make_shared<std::atomic<bool>>(false)) {
        auto app = std::make_shared<zendra::web::Application>();
        auto release = release_;
        auto seen = seen_;
        app->get("/cas/serviceValidate", [release, seen](zendra::web::Request& r) {
            std::string ticket, service;
            for (const auto& [name, value] : r.query) {
                if (name == "ticket") ticket = value;
                if (name == "service") service = value;
            }
            {
                std::lock_guard lock(seen->mutex);
                seen->queries.push_back({ticket, service, r.query.size()});
            }
            const auto xml = [](const std::string& body) {
                return zendra::web::Response::bytes(body, "text/xml; charset=utf-8");
            };
            if (ticket == "ST-404") return zendra::web::Response::bytes("gone", "text/plain", 404);
            if (ticket == "ST-fail")
                return xml(
                    answer("<cas:authenticationFailure code=\"INVALID_TICKET\">Ticket ST-fail not recognized"
                           "</cas:authenticationFailure>"));
            if (ticket == "ST-foreign")
                return xml(
                    "<cas:serviceResponse xmlns:cas='urn:elsewhere'><cas:authenticationSuccess>"
                    "<cas:user>mallory</cas:user></cas:authenticationSuccess></cas:serviceResponse>");
            if (ticket == "ST-empty-user")
                return xml(answer("<cas:authenticationSuccess><cas:user/></cas:authenticationSuccess>"));
            if (ticket == "ST-not-xml") return zendra::web::Response::bytes("<html>oops", "text/html");
            if (ticket == "ST-dtd")
                return xml(
                    "<!DOCTYPE r [<!ENTITY x SYSTEM 'file:///etc/hostname'>]>" +
                    answer(
                        "<cas:authenticationSuccess><cas:user>&x;</cas:user></cas:authenticationSuccess>"));
            if (ticket == "ST-big") return xml(answer(std::string(2 * 1024 * 1024, ' ')));
            if (ticket == "ST-latin1")
                return xml(answer(
                    "<cas:authenticationSuccess><cas:user>Ren\xe9</cas:user></cas:authenticationSuccess>"));
            if (ticket == "ST-hang") {
                for (int i = 0; i < 200 && !release->load(); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(25));
                return xml(answer(""));
            }
            return xml(
                answer("<cas:authenticationSuccess><cas:user>alice</cas:user><cas:attributes>"
                       "<cas:mail>alice@example.org</cas:mail><cas:group>a</cas:group>"
                       "<cas:group>b</cas:group></cas:attributes></cas:authenticationSuccess>"));
        });
        server_ = std::make_unique<zendra::testing::TestServer>(app);
    }
    ~StandIn() { release_->store(true); }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(server_->port()) + "/cas"; }

    struct Query {
        std::string ticket, service;
        std::size_t pairs;
    };
    std::vector<Query> queries() const {
        std::lock_guard lock(seen_->mutex);
        return seen_->queries;
    }

  private:
    struct Seen {
        std::mutex mutex;
        std::vector<Query> queries;
    };
    std::shared_ptr<std::atomic<bool>> release_;
    std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
    std::unique_ptr<zendra::testing::TestServer> server_;
};

class FenwarlValidate : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { stand_in_ = new StandIn(); }
    static void TearDownTestSuite() {
        delete stand_in_;
        stand_in_ = nullptr;
    }
    static Fenwarl client() {
        return Fenwarl(stand_in_->base(), "http://app.example/sso/callback?next=/home");
    }
    static StandIn* stand_in_;
};
StandIn* FenwarlValidate::stand_in_ = nullptr;

TEST_F(FenwarlValidate, SendsTheTicketAndServiceAsQueryValuesAndReadsTheUser) {
    const Fenwarl c = client();
    LogCapture log;
    const std::string ticket = "ST-1 &service=http://evil#x";
    const auto user = c.validate_ticket(ticket);
    ASSERT_TRUE(user.has_value());
    EXPECT_EQ(user->dump(), R"({"username":"alice","attributes":{"mail":"alice@example.org","group":"b"}})");
    const auto queries = stand_in_->queries();
    ASSERT_FALSE(queries.empty());
    EXPECT_EQ(queries.back().ticket, ticket);
    EXPECT_EQ(queries.back().service, "http://app.example/sso/callback?next=/home&state=cas");
    EXPECT_EQ(queries.back().pairs, 2u) << "the ticket must not add or cut parameters";
    EXPECT_TRUE(log.contains("info zendra_vantel.authentication.fenwarl: CAS验证响应: <cas:serviceResponse"));
}

TEST_F(FenwarlValidate, AnswersWithoutAUserUnlessTheServerConfirmsOne) {
    const Fenwarl c = client();
    for (const std::string ticket : {"ST-fail", "ST-foreign", "ST-404"}) {
        LogCapture log;
        EXPECT_FALSE(c.validate_ticket(ticket).has_value()) << ticket;
        EXPECT_TRUE(log.contains("CAS验证响应: ")) << ticket;
        EXPECT_FALSE(log.contains("error ")) << ticket << "\n" << log.text();
    }
    const auto empty = c.validate_ticket("ST-empty-user");
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE((*empty)["username"].is_null());
}

TEST_F(FenwarlValidate, UnreadableAnswersFailWithBothErrorLines) {
    const Fenwarl c = client();
    for (const std::string ticket : {"ST-not-xml", "ST-dtd"}) {
        LogCapture log;
        EXPECT_THROW((void)c.validate_ticket(ticket), ValueError) << ticket;
        const std::string text = log.text();
        const auto parse_line = text.find("error zendra_vantel.authentication.fenwarl: 解析CAS响应错误: ");
        const auto fail_line = text.find("error zendra_vantel.authentication.fenwarl: CAS验证失败: ");
        EXPECT_NE(parse_line, std::string::npos) << text;
        EXPECT_NE(fail_line, std::string::npos) << text;
        EXPECT_LT(parse_line, fail_line) << text;
    }
}

TEST_F(FenwarlValidate, BodyThatIsNotUtf8IsLoggedAndReadAsReplacementCharacters) {
    const Fenwarl c = client();
    LogCapture log;
    const auto user = c.validate_ticket("ST-latin1");
    ASSERT_TRUE(user.has_value());
    EXPECT_EQ((*user)["username"], "Ren\xEF\xBF\xBD");
    EXPECT_TRUE(log.contains("<cas:user>Ren\xEF\xBF\xBD</cas:user>")) << log.text();
    EXPECT_FALSE(log.contains("\xe9<")) << "raw bytes reached the log";
}

TEST_F(FenwarlValidate, OversizedAndHangingAnswersAreRequestErrors) {
    Fenwarl c = client();
    {
        LogCapture log;
        EXPECT_THROW((void)c.validate_ticket("ST-big"), RequestError);
        EXPECT_TRUE(log.contains("error zendra_vantel.authentication.fenwarl: CAS验证失败: ")) << log.text();
        EXPECT_FALSE(log.contains("CAS验证响应")) << "an oversized answer must not be logged";
    }
    c.timeout = std::chrono::milliseconds(300);
    LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW((void)c.validate_ticket("ST-hang"), RequestError);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_TRUE(log.contains("CAS验证失败: ")) << log.text();
}

TEST(FenwarlValidateCas, ChecksTheServerAddress) {
    auto app = std::make_shared<zendra::web::Application>();
    app->get("/cas", [](zendra::web::Request&) { return zendra::web::Response::json("here"); });
    zendra::testing::TestServer server(app);
    const std::string live = "http://127.0.0.1:" + std::to_string(server.port()) + "/cas";
    EXPECT_TRUE(Fenwarl(live, "http://app/cb").validate_cas());

    // A port nothing listens on: the server just went away.
    const std::string dead = "http://127.0.0.1:1/cas";
    try {
        (void)Fenwarl(dead, "http://app/cb").validate_cas();
        ADD_FAILURE() << "an unreachable server passed the check";
    } catch (const ValueError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("CAS 服务器地址验证失败: ", 0), 0u) << e.what();
    }
}

}  // namespace
}  // namespace zendra_vantel::authentication::fenwarl
