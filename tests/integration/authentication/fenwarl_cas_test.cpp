// The CAS client against a real CAS 2.0 server: a person logs in through the server's login form, the browser
// follows the redirect back to the service with a ticket, the client validates it once.
#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/log_capture.hpp"
#include "support/peers.hpp"
#include "support/sso_browser.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#include "zendra/common/form_encoding.hpp"
#include "zendra/common/utils/http_client.hpp"
#include "zendra/web/application.hpp"
#include "zendra_vantel/authentication/fenwarl.hpp"

namespace zendra_vantel::authentication::fenwarl {
namespace {

namespace http = zendra::common::utils::http_client;
using zendra::testing::CasPeer;
using zendra::testing::LogCapture;

// The service: the page the CAS server sends the browser back to, which keeps what it was given.
class Service {
  public:
    // The handler captures the shared record rather than this object, so what it writes to exists
    // for as long as the handler does.
    Service() {
        auto app = std::make_shared<zendra::web::Application>();
        auto seen = seen_;
        app->get("/sso/callback", [seen](zendra::web::Request& r) {
            std::lock_guard lock(seen->mutex);
            // Emptied first so that last_query shows the latest request alone; otherwise a ticket
            // from an earlier login would still be found after a callback that carried none.
            seen->query.clear();
            for (const auto& [name, value] : r.query)
                seen->query[name] = value;
            return zendra::web::Response::json("signed in");
        });
        server_ = std::make_unique<zendra::testing::TestServer>(app);
    }
    std::string callback() const {
        return "http://127.0.0.1:" + std::to_string(server_->port()) + "/sso/callback";
    }
    std::map<std::string, std::string> last_query() const {
        std::lock_guard lock(seen_->mutex);
        return seen_->query;
    }

  private:
    struct Seen {
        std::mutex mutex;
        std::map<std::string, std::string> query;
    };
    std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
    std::unique_ptr<zendra::testing::TestServer> server_;
};

class FenwarlCas : public ::testing::Test {
  protected:
    // One peer and one service are shared by the tests of the suite, so each test logs in for a
    // ticket of its own.
    static void SetUpTestSuite() {
        peer_ = new CasPeer();
        service_ = new Service();
    }
    static void TearDownTestSuite() {
        delete service_;
        delete peer_;
        service_ = nullptr;
        peer_ = nullptr;
    }

    // Logs the test user in through the server's form for the client's service and follows the redirect;
    // answers the ticket the service was given.
    static std::string log_in(const Fenwarl& client) {
        const auto login = zendra::testing::cas_browser_login(*peer_, client.get_login_url());
        EXPECT_EQ(login.service, client.service_url);
        EXPECT_EQ(login.status, 302);
        // Position 0 makes rfind a prefix test. The ticket is joined with & because the service
        // URL already has a query: /sso/callback?state=cas becomes
        // /sso/callback?state=cas&ticket=ST-...
        EXPECT_EQ(login.location.rfind(client.service_url + "&ticket=ST-", 0), 0u) << login.location;

        const http::Response back = http::send({.url = login.location});
        EXPECT_EQ(back.status, 200);
        // The service stores the query before it answers, so once send has returned this is the
        // query of the redirect just followed.
        const auto query = service_->last_query();
        EXPECT_EQ(query.count("state") ? query.at("state") : "", "cas");
        return query.count("ticket") ? query.at("ticket") : "";
    }

    static CasPeer* peer_;
    static Service* service_;
};
CasPeer* FenwarlCas::peer_ = nullptr;
Service* FenwarlCas::service_ = nullptr;

TEST_F(FenwarlCas, ValidatesATicketFromTheLoginFormOnceAndOnlyOnce) {
    // This base URL ends in a slash and the next test's does not; the client has to reach the
    // server with both.
    const Fenwarl client(peer_->url() + "/", service_->callback());
    EXPECT_TRUE(client.validate_cas());
    const std::string ticket = log_in(client);
    ASSERT_EQ(ticket.rfind("ST-", 0), 0u) << ticket;

    LogCapture log;
    const auto user = client.validate_ticket(ticket);
    ASSERT_TRUE(user.has_value()) << log.text();
    EXPECT_EQ((*user)["username"], peer_->user());
    const Json& attributes = (*user)["attributes"];
    EXPECT_EQ(attributes["email"], peer_->value("USER_MAIL"));
    EXPECT_EQ(attributes["displayName"], peer_->value("USER_NAME"));
    // The server sends one element per value; the last one wins.
    EXPECT_EQ(attributes["alias"], "carol2");
    // Attribute values arrive as text, so this is a string and not a boolean.
    EXPECT_EQ(attributes["isFromNewLogin"], "true");
    EXPECT_TRUE(log.contains("info zendra_vantel.authentication.fenwarl: CAS验证响应: <cas:serviceResponse"));

    LogCapture again;
    // The first validation used the ticket up at the server. The refusal comes back as an empty
    // optional and, unlike a failed connection, is not logged as an error.
    EXPECT_FALSE(client.validate_ticket(ticket).has_value()) << "a service ticket validated twice";
    EXPECT_TRUE(again.contains("INVALID_TICKET")) << again.text();
    EXPECT_FALSE(again.contains("error ")) << again.text();
}

TEST_F(FenwarlCas, RefusesTicketsItDidNotIssueOrIssuedForAnotherService) {
    const Fenwarl client(peer_->url(), service_->callback());
    EXPECT_FALSE(client.validate_ticket("ST-made-up").has_value());

    // A ticket is bound to the service it was issued for.
    const std::string ticket = log_in(client);
    // Same path, different query: the match covers more than the path, so a ticket issued for the
    // plain callback is refused here.
    const Fenwarl other(peer_->url(), service_->callback() + "?next=/elsewhere");
    LogCapture log;
    EXPECT_FALSE(other.validate_ticket(ticket).has_value());
    EXPECT_TRUE(log.contains("INVALID_SERVICE")) << log.text();
}

TEST(FenwarlHttps, ChecksTheServersCertificate) {
    // A server with a certificate that nobody vouches for, answering every ticket with a user.
    zendra::testing::TempDir dir;
    const auto made = zendra::testing::run_command(
        {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
         dir.str() + "/key.pem", "-out", dir.str() + "/cert.pem"});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    httplib::SSLServer server((dir.str() + "/cert.pem").c_str(), (dir.str() + "/key.pem").c_str());
    // A well-formed success answer: a client that skipped the certificate check would return the
    // user mallory rather than throw.
    server.Get("/cas/serviceValidate", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(
            "<cas:serviceResponse xmlns:cas='http://www.yale.edu/tp/cas'><cas:authenticationSuccess>"
            "<cas:user>mallory</cas:user></cas:authenticationSuccess></cas:serviceResponse>",
            "text/xml");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    // Checked before the thread starts: a fatal assertion after that would leave the test with a
    // joinable std::thread, whose destructor ends the process. The checks between start and join
    // are EXPECT for the same reason.
    ASSERT_GT(port, 0);
    std::thread serving([&] { server.listen_after_bind(); });

    const Fenwarl client("https://127.0.0.1:" + std::to_string(port) + "/cas", "https://app.example/cb");
    LogCapture log;
    EXPECT_THROW((void)client.validate_ticket("ST-1"), http::RequestError);
    EXPECT_TRUE(log.contains("error zendra_vantel.authentication.fenwarl: CAS验证失败: ")) << log.text();
    // The client logs the response it reads, as the first test shows, so the missing name means
    // the body never got that far.
    EXPECT_FALSE(log.contains("mallory")) << log.text();
    // Stop has to come before join, since listen_after_bind keeps the thread busy until the server
    // is stopped.
    server.stop();
    serving.join();
}

}  // namespace
}  // namespace zendra_vantel::authentication::fenwarl
