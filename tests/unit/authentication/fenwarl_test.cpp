#include "zendra_vantel/authentication/fenwarl.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "support/log_capture.hpp"
#include "support/stand_in.hpp"
#include "zendra/common/form_encoding.hpp"
#include "zendra/common/utils/http_client.hpp"

namespace zendra_vantel::authentication::fenwarl {
namespace {

using zendra::testing::LogCapture;
using RequestError = zendra::common::utils::http_client::RequestError;

// A namespace name is an identifier compared as text. An answer that binds the same prefix to
// another name must not count as a CAS answer.
const std::string kCas = "http://www.yale.edu/tp/cas";

// A "/serviceValidate" answer in the CAS namespace under the usual prefix.
std::string answer(const std::string& inner) {
    // `inner` goes in unescaped, so a case can pass broken markup, undefined entities or raw bytes
    // through it.
    return "<cas:serviceResponse xmlns:cas=\"" + kCas + "\">" + inner + "</cas:serviceResponse>";
}

// ---- construction and URLs -------------------------------------------------------------------------------

TEST(FenwarlConstruction, RefusesArgumentsThatAreNotTextNamingThem) {
    // Only one argument is wrong in each row, so the name found in the message must be that of the
    // faulty one.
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
    // All closing slashes go, since "/login" and the other paths are appended to this text and
    // would otherwise follow a double slash.
    EXPECT_EQ(Fenwarl("https://sso.example/cas//", "http://app/cb").cas_server, "https://sso.example/cas");
    EXPECT_EQ(Fenwarl("https://sso.example/cas", "http://app/cb").cas_server, "https://sso.example/cas");

    // "state=cas" is added to the query, before any fragment, unless a state with a value is
    // already there. Names are compared decoded: "%73tate" is state, while "st+ate" is "st ate"
    // and doesn't count. Nor does an empty state or one inside the fragment. A slash at the very
    // end of the finished URL is dropped: "/#/" becomes "/?state=cas#/" and then "/?state=cas#",
    // whereas "/cb/" keeps its slash because the query follows it.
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
    // The IPv6 bracket is never closed, so the URL can't be split and is refused instead of being
    // passed on.
    EXPECT_THROW(Fenwarl("http://cas", "http://[::1/cb"), ValueError);
}

TEST(FenwarlUrls, LoginAndLogoutUrlsCarryTheFormEncodedService) {
    const Fenwarl client("https://sso.example/cas/", "http://app/cb");
    // The service is encoded whole, with its ':', '/', '?' and '=', so that its own query can't be
    // taken for part of the login URL's.
    EXPECT_EQ(client.get_login_url(),
              "https://sso.example/cas/login?service=http%3A%2F%2Fapp%2Fcb%3Fstate%3Dcas");
    // Logging out uses the service without its query, so the added state is not carried along.
    EXPECT_EQ(client.get_logout_url(), "https://sso.example/cas/logout?service=http%3A%2F%2Fapp%2Fcb");
    // An empty return address counts as none given.
    EXPECT_EQ(client.get_logout_url(nullptr, ""),
              "https://sso.example/cas/logout?service=http%3A%2F%2Fapp%2Fcb");
    // A given address loses its query, its fragment and then its closing slash: "/home/?x=1#top"
    // comes down to "/home".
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
    // The success and user elements count only in the CAS namespace, whatever their prefix, while
    // the children of the attributes element are taken by local name from any namespace. A user's
    // text is what comes before its first child element, so "tail" after <cas:x/> is left out. An
    // empty user element still gives a user, with a null name; a missing one gives no user.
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
            // The message reads `user`, which would be wrong for an empty optional, but it is
            // evaluated only when the expectation fails, and then there is a value.
            EXPECT_FALSE(user.has_value()) << c.name << ": " << user->dump();
        } else {
            // ASSERT and not EXPECT, because the next line reads the value.
            ASSERT_TRUE(user.has_value()) << c.name;
            // The dumps also compare the order of keys, which the repeated-name case relies on.
            EXPECT_EQ(user->dump(), c.expected.dump()) << c.name;
        }
    }
}

TEST(FenwarlParse, RefusesDocumentsThatAreNotWellFormedOrDeclareATypeAndLogsWhy) {
    const Fenwarl client("http://cas", "http://app/cb");
    // Complete and valid by itself, so a case built on it can be refused only for the defect it
    // adds.
    const std::string success =
        "<cas:authenticationSuccess><cas:user>alice</cas:user></cas:authenticationSuccess>";
    // The cut to 60 characters keeps exactly the root's start tag, which then is never closed. The
    // entity case would expand to just 10 × 10 = 100 characters: it is refused for its type
    // declaration and not for its size, as the bare declaration is. Where the defect follows the
    // root, the user has already been read in full and must still not be returned.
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
            // The log line and the exception must carry the same reason, so the expected line is
            // built from the exception's own text.
            EXPECT_TRUE(log.contains(
                std::string("error zendra_vantel.authentication.fenwarl: 解析CAS响应错误: ") + e.what()))
                << c.name << "\n"
                << log.text();
        }
    }
}

TEST(FenwarlParse, ReadsADeeplyNestedDocumentInLinearTime) {
    const Fenwarl client("http://cas", "http://app/cb");
    // Every level declares a namespace prefix. Work that grew with the declarations in scope at
    // each element would come to about 100,000² / 2 = 5 billion steps, and a parser that recursed
    // for each level could run out of stack.
    const int depth = 100'000;
    std::string xml = "<cas:serviceResponse xmlns:cas='" + kCas + "'>";
    // Only 50 different prefixes are used, so inner levels keep redeclaring those of outer ones.
    for (int i = 0; i < depth; ++i)
        xml += "<a xmlns:p" + std::to_string(i % 50) + "='urn:x'>";
    for (int i = 0; i < depth; ++i)
        xml += "</a>";
    // The success element follows the closed nest, so it is found only after the whole nest has
    // been walked through and its prefixes undone.
    xml +=
        "<cas:authenticationSuccess><cas:user>alice</cas:user></cas:authenticationSuccess></"
        "cas:serviceResponse>";
    const auto start = std::chrono::steady_clock::now();
    const auto user = client._parse_cas_response(xml);
    ASSERT_TRUE(user.has_value());
    EXPECT_EQ((*user)["username"], "alice");
    // A generous bound: it separates linear from quadratic work and doesn't measure speed.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// ---- validation against a stand-in server
// ------------------------------------------------------------------

// The value of `name` in a raw query, decoded as a form value.
std::string query_value(const std::string& query, const std::string& name) {
    // Goes through the pairs from left to right and returns the first match. For
    // "ticket=ST-1&service=x" and "service", the first pair doesn't match, 12 characters are cut
    // off, and "x" is returned. Names are compared undecoded, a pair without '=' is passed over,
    // and a missing name gives "" just as an empty value does.
    for (std::string_view rest = query;;) {
        const auto amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        const auto eq = pair.find('=');
        if (eq != std::string_view::npos && pair.substr(0, eq) == name)
            return zendra::percent_decode_lenient(pair.substr(eq + 1), true);
        if (amp == std::string_view::npos) return "";
        rest.remove_prefix(amp + 1);
    }
}

// The answers of "/cas/serviceValidate" that a real server never gives, one per test ticket.
zendra::testing::Answer answer_for(const std::string& ticket) {
    using zendra::testing::Answer;
    // Declares UTF-8 in the header whatever bytes the body holds, which the ST-latin1 ticket below
    // makes use of.
    const auto xml = [](std::string body) {
        return Answer::text(std::move(body), 200, "text/xml; charset=utf-8");
    };
    // The body is no XML, so this ticket can end without an exception only if the status is looked
    // at before the body is parsed.
    if (ticket == "ST-404") return Answer::text("gone", 404);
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
    if (ticket == "ST-not-xml") return Answer::text("<html>oops", 200, "text/html");
    if (ticket == "ST-dtd")
        return xml("<!DOCTYPE r [<!ENTITY x SYSTEM 'file:///etc/hostname'>]>" +
                   answer("<cas:authenticationSuccess><cas:user>&x;</cas:user></cas:authenticationSuccess>"));
    // Well-formed XML with 2 MiB of blanks, so only its size can be the reason for refusing it.
    if (ticket == "ST-big") return xml(answer(std::string(2 * 1024 * 1024, ' ')));
    // The byte E9 followed by '<' is not valid UTF-8, yet the header says UTF-8.
    if (ticket == "ST-latin1")
        return xml(
            answer("<cas:authenticationSuccess><cas:user>Ren\xe9</cas:user></cas:authenticationSuccess>"));
    // The character set is whatever `type` declares; the user's bytes are sent as they are.
    const auto latin1 = [&](const std::string& user, const std::string& type) {
        return Answer::text(answer("<cas:authenticationSuccess><cas:user>" + user +
                                   "</cas:user></cas:authenticationSuccess>"),
                            200, type);
    };
    // This answer and the next differ in a single byte of the name. If unreadable bytes were
    // replaced by a common substitute, the two users would become one.
    if (ticket == "ST-jose-acute") return latin1("Jos\xe9", "text/xml; charset=ISO-8859-1");
    // Here the character set is quoted, in lower case and without a space before it, all of which
    // the header allows.
    if (ticket == "ST-jose-grave") return latin1("Jos\xe8", "text/xml;charset=\"iso-8859-1\"");
    // E9 is a letter in KOI8-R as well, so this is refused because the set isn't one the client
    // reads, not because the byte is invalid.
    if (ticket == "ST-koi8") return latin1("Jos\xe9", "text/xml; charset=koi8-r");
    // The header names no character set, so the one in the XML declaration has to be used.
    if (ticket == "ST-declared")
        return Answer::text("<?xml version='1.0' encoding='ISO-8859-1'?>" +
                                answer("<cas:authenticationSuccess><cas:user>Ren\xe9</cas:user>"
                                       "</cas:authenticationSuccess>"),
                            200, "text/xml");
    // Any other ticket gets a confirmed user, including the one with special characters in it.
    return xml(
        answer("<cas:authenticationSuccess><cas:user>alice</cas:user><cas:attributes>"
               "<cas:mail>alice@example.org</cas:mail><cas:group>a</cas:group>"
               "<cas:group>b</cas:group></cas:attributes></cas:authenticationSuccess>"));
}

// The server lives as long as the suite, not a single test, so its record of requests holds those
// of earlier tests too.
class FenwarlValidate : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        server_ = new zendra::testing::StandInServer();
        // The handler is given the raw query, so the ticket must be decoded before it can choose
        // an answer.
        server_->route("GET", "/cas/serviceValidate", [](const zendra::testing::SeenRequest& r) {
            return answer_for(query_value(r.query, "ticket"));
        });
        server_->hang("GET", "/hanging/serviceValidate");
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    // `base` selects the route and with it the server's behaviour. The service URL has a query of
    // its own, so the added state has to follow with '&'.
    static Fenwarl client(const std::string& base = "/cas") {
        return Fenwarl(server_->url(base), "http://app.example/sso/callback?next=/home");
    }
    static zendra::testing::StandInServer* server_;
};
zendra::testing::StandInServer* FenwarlValidate::server_ = nullptr;

TEST_F(FenwarlValidate, SendsTheTicketAndServiceAsQueryValuesAndReadsTheUser) {
    const Fenwarl c = client();
    LogCapture log;
    // Put into the URL unencoded, this ticket would add a second service parameter, and its '#'
    // would cut off the rest.
    const std::string ticket = "ST-1 &service=http://evil#x";
    const auto user = c.validate_ticket(ticket);
    ASSERT_TRUE(user.has_value());
    EXPECT_EQ(user->dump(), R"({"username":"alice","attributes":{"mail":"alice@example.org","group":"b"}})");
    const auto seen = server_->seen("/cas/serviceValidate");
    // back() on an empty list is undefined, so the test has to stop here if no request arrived.
    ASSERT_FALSE(seen.empty());
    // The last request is this test's own; earlier ones may come from other tests.
    const std::string& query = seen.back().query;
    EXPECT_EQ(query_value(query, "ticket"), ticket);
    // CAS compares this service with the one the ticket was issued for, so it must be the same
    // text, state included, that the login URL carries.
    EXPECT_EQ(query_value(query, "service"), "http://app.example/sso/callback?next=/home&state=cas");
    // Two parameters have exactly one separator; any '&' from the ticket or the service has to
    // arrive encoded.
    EXPECT_EQ(std::count(query.begin(), query.end(), '&'), 1)
        << "the ticket must not add or cut parameters: " << query;
    EXPECT_TRUE(log.contains("info zendra_vantel.authentication.fenwarl: CAS验证响应: <cas:serviceResponse"));
}

TEST_F(FenwarlValidate, AnswersWithoutAUserUnlessTheServerConfirmsOne) {
    const Fenwarl c = client();
    // A refusal, a foreign namespace and a 404 all mean "not confirmed". They give an empty
    // result, and the answer is logged, but not as an error.
    for (const std::string ticket : {"ST-fail", "ST-foreign", "ST-404"}) {
        LogCapture log;
        EXPECT_FALSE(c.validate_ticket(ticket).has_value()) << ticket;
        EXPECT_TRUE(log.contains("CAS验证响应: ")) << ticket;
        EXPECT_FALSE(log.contains("error ")) << ticket << "\n" << log.text();
    }
    // Confirmed with an empty user element: the result has a value, but its username is null, so a
    // caller must look at the name as well.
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
        // The parser logs its reason first; then validate_ticket logs the failure of the whole
        // validation and lets the ValueError through. Both lines are needed, in this order.
        const auto parse_line = text.find("error zendra_vantel.authentication.fenwarl: 解析CAS响应错误: ");
        const auto fail_line = text.find("error zendra_vantel.authentication.fenwarl: CAS验证失败: ");
        EXPECT_NE(parse_line, std::string::npos) << text;
        EXPECT_NE(fail_line, std::string::npos) << text;
        EXPECT_LT(parse_line, fail_line) << text;
    }
}

// Names that differ in one letter stay two names: the answer is read in the character set it declares, and
// an answer that cannot be read so is refused, never patched with replacement characters.
TEST_F(FenwarlValidate, AnswersAreDecodedInTheirDeclaredCharacterSet) {
    const Fenwarl c = client();
    // The expected names are UTF-8: the single byte E9 of the answer has become the two bytes C3
    // A9.
    const struct {
        const char* ticket;
        const char* user;
    } read[] = {{"ST-jose-acute", "Jos\u00e9"}, {"ST-jose-grave", "Jos\u00e8"}, {"ST-declared", "Ren\u00e9"}};
    for (const auto& r : read) {
        const auto user = c.validate_ticket(r.ticket);
        ASSERT_TRUE(user.has_value()) << r.ticket;
        EXPECT_EQ((*user)["username"], r.user) << r.ticket;
    }
    // One answer breaks the character set it declares, the other declares one the client doesn't
    // read. Both end before any parsing, with a log line of their own.
    for (const char* ticket : {"ST-latin1", "ST-koi8"}) {
        LogCapture log;
        EXPECT_THROW((void)c.validate_ticket(ticket), ValueError) << ticket;
        EXPECT_TRUE(
            log.contains("error zendra_vantel.authentication.fenwarl: CAS验证响应无法按其字符集解码: "))
            << log.text();
        // These three bytes are U+FFFD in UTF-8, the character a lenient decoder puts in place of
        // what it can't read.
        EXPECT_FALSE(log.contains("\xEF\xBF\xBD")) << log.text();
    }
}

TEST(FenwarlCharset, DecodeCasBody) {
    // An empty optional means refused. The header's character set comes first, then the XML
    // declaration's, then UTF-8. US-ASCII takes only bytes below 80 hex, so "Jose" passes and E9
    // doesn't. The declaration stays in the text as it was, although the result is UTF-8 by then,
    // so a parser given this text must not decode by it again.
    const struct {
        std::string body, content_type;
        std::optional<std::string> text;
    } cases[] = {
        {"Jos\xe9", "text/xml; charset=ISO-8859-1", "Jos\u00e9"},
        {"Jos\xe9", "text/xml; charset=latin1", "Jos\u00e9"},
        {"Jos\u00e9", "text/xml; charset=UTF-8", "Jos\u00e9"},
        {"Jos\u00e9", "text/xml", "Jos\u00e9"},
        {"Jos\xe9", "text/xml", std::nullopt},
        {"Jos\xe9", "text/xml; charset=utf-8", std::nullopt},
        {"Jose", "text/xml; charset=us-ascii", "Jose"},
        {"Jos\xe9", "text/xml; charset=us-ascii", std::nullopt},
        {"Jos\xe9", "text/xml; charset=windows-1251", std::nullopt},
        {"<?xml version=\"1.0\" encoding=\"iso-8859-1\"?><a>\xe9</a>", "",
         "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?><a>\u00e9</a>"},
        // The header wins over the declaration.
        {"<?xml version=\"1.0\" encoding=\"iso-8859-1\"?><a>\u00e9</a>", "text/xml; charset=utf-8",
         "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?><a>\u00e9</a>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode_cas_body(c.body, c.content_type), c.text) << c.body << " / " << c.content_type;
}

TEST_F(FenwarlValidate, OversizedAndHangingAnswersAreRequestErrors) {
    Fenwarl c = client();
    {
        LogCapture log;
        EXPECT_THROW((void)c.validate_ticket("ST-big"), RequestError);
        EXPECT_TRUE(log.contains("error zendra_vantel.authentication.fenwarl: CAS验证失败: ")) << log.text();
        // The line with the answer's text must come only after the size check, or a huge body
        // would end up in the log.
        EXPECT_FALSE(log.contains("CAS验证响应")) << "an oversized answer must not be logged";
    }
    Fenwarl hanging = client("/hanging");
    // Has to be set before the call, as it limits the request that follows.
    hanging.timeout = std::chrono::milliseconds(300);
    LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW((void)hanging.validate_ticket("ST-1"), RequestError);
    // Ten times the limit, to allow for a slow machine while still catching a request that ignores
    // its timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_TRUE(log.contains("CAS验证失败: ")) << log.text();
}

TEST(FenwarlValidateCas, ChecksTheServerAddress) {
    zendra::testing::StandInServer server;
    // Only HEAD is given an answer, the method the address check uses: it needs no body.
    server.answer("HEAD", "/cas", zendra::testing::Answer::text(""));
    EXPECT_TRUE(Fenwarl(server.url("/cas"), "http://app/cb").validate_cas());

    // A port nothing listens on: the server just went away.
    const std::string dead = "http://127.0.0.1:1/cas";
    try {
        (void)Fenwarl(dead, "http://app/cb").validate_cas();
        ADD_FAILURE() << "an unreachable server passed the check";
    } catch (const ValueError& e) {
        // rfind() from position 0 can match only at the start, so this tests for a beginning; the
        // system's own text after it is left open. The connection failure reaches the caller as a
        // ValueError with this prefix.
        EXPECT_EQ(std::string(e.what()).rfind("CAS 服务器地址验证失败: ", 0), 0u) << e.what();
    }
}

}  // namespace
}  // namespace zendra_vantel::authentication::fenwarl
