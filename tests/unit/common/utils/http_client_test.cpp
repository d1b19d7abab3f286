#include "zendra/common/utils/http_client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/test_server.hpp"
#include "zendra/web/application.hpp"

namespace zendra::common::utils::http_client {
namespace {

using std::chrono::milliseconds;

// Answers with what it was sent, so a test sees the request as the peer did.
std::shared_ptr<web::Application> echo_app(std::shared_ptr<std::atomic<bool>> release) {
    auto app = std::make_shared<web::Application>();
    auto echo = [](web::Request& r) {
        Json headers = Json::object();
        // Names lower-cased: a test asks for a header, not for the spelling it arrived in.
        for (const auto& [name, value] : r.headers) {
            std::string key = name;
            for (char& ch : key)
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            headers[key] = value;
        }
        Json query = Json::array();
        for (const auto& [name, value] : r.query)
            query.push_back({name, value});
        return web::Response::json({{"method", r.method},
                                    {"path", r.path},
                                    {"query", query},
                                    {"headers", headers},
                                    {"body", std::string(r.body)}});
    };
    app->get("/echo", echo);
    app->post("/echo", echo);
    app->get("/status/{code}", [](web::Request& r) {
        const int code = std::stoi(r.path_params.at("code"));
        return web::Response::json({{"error", "nope"}}, code);
    });
    app->get("/moved", [](web::Request&) {
        return web::Response::json(nullptr, 302).with_header("Location", "http://127.0.0.1:1/stolen");
    });
    app->get("/big",
             [](web::Request&) { return web::Response::bytes(std::string(64 * 1024, 'x'), "text/plain"); });
    app->get("/hang", [release](web::Request&) {
        for (int i = 0; i < 200 && !release->load(); ++i)
            std::this_thread::sleep_for(milliseconds(25));
        return web::Response::json("late");
    });
    return app;
}

class HttpClientTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        release_ = std::make_shared<std::atomic<bool>>(false);
        server_ = new testing::TestServer(echo_app(release_));
    }
    static void TearDownTestSuite() {
        release_->store(true);
        delete server_;
        server_ = nullptr;
    }
    static std::string url(const std::string& path) {
        return "http://127.0.0.1:" + std::to_string(server_->port()) + path;
    }
    static std::shared_ptr<std::atomic<bool>> release_;
    static testing::TestServer* server_;
};
std::shared_ptr<std::atomic<bool>> HttpClientTest::release_;
testing::TestServer* HttpClientTest::server_ = nullptr;

TEST_F(HttpClientTest, SendsQueryHeadersFormAndBasicAuthentication) {
    Request request{.method = "POST", .url = url("/echo?fixed=1")};
    request.params(Json{{"scope", Json::array({"openid", "email"})}, {"next", "a b&c"}})
        .header("Accept", "application/json")
        .form(Json{{"grant_type", "authorization_code"}, {"code", "x/y+z"}});
    request.basic_auth = std::make_pair("client", "s3cret:pw");
    const Json seen = fetch(request).json();

    EXPECT_EQ(seen["method"], "POST");
    // The URL's own query is kept and the new pairs are joined with "&", lists giving one pair per element.
    EXPECT_EQ(seen["query"],
              Json::parse(R"([["fixed","1"],["next","a b&c"],["scope","openid"],["scope","email"]])"))
        << "query pairs arrive sorted by name in the peer's map";
    EXPECT_EQ(seen["body"], "grant_type=authorization_code&code=x%2Fy%2Bz");
    EXPECT_EQ(seen["headers"]["content-type"], "application/x-www-form-urlencoded");
    EXPECT_EQ(seen["headers"]["accept"], "application/json");
    EXPECT_EQ(seen["headers"]["authorization"], "Basic Y2xpZW50OnMzY3JldDpwdw==");
    EXPECT_FALSE(seen["headers"].contains("user-agent")) << "no user agent unless a caller sets one";
    EXPECT_FALSE(seen["headers"].contains("expect"));
}

TEST_F(HttpClientTest, JsonBodyAndHeaderReplacement) {
    Request request{.method = "POST", .url = url("/echo")};
    request.header("accept", "text/plain").header("Accept", "application/json").json(Json{{"k", "v"}});
    const Json seen = fetch(request).json();
    EXPECT_EQ(seen["body"], R"({"k":"v"})");
    EXPECT_EQ(seen["headers"]["content-type"], "application/json");
    EXPECT_EQ(seen["headers"]["accept"], "application/json");
    EXPECT_EQ(request.headers.size(), 2u) << "a header set twice under any case is sent once";
}

TEST_F(HttpClientTest, ErrorStatusesCarryTheAnswerAndRedirectsAreNotFollowed) {
    const Response moved = send({.url = url("/moved")});
    EXPECT_EQ(moved.status, 302);
    EXPECT_EQ(moved.header("location"), "http://127.0.0.1:1/stolen");

    try {
        fetch({.url = url("/status/401?access_token=secret")});
        FAIL() << "401 must raise";
    } catch (const HTTPStatusError& e) {
        EXPECT_EQ(e.status_code(), 401);
        EXPECT_EQ(e.response().json()["error"], "nope");
        EXPECT_STREQ(e.what(),
                     ("Client error '401 Unauthorized' for url '" + url("/status/401") + "'").c_str())
            << "the query (which may hold secrets) is not in the text";
    }
    EXPECT_THROW(fetch({.url = url("/status/503")}), HTTPStatusError);
    EXPECT_THROW(fetch({.url = url("/moved")}), HTTPStatusError);
}

TEST_F(HttpClientTest, LimitsFireAsRequestErrors) {
    // The answer's size cap.
    EXPECT_NO_THROW(send({.url = url("/big"), .max_response_bytes = 64 * 1024}));
    try {
        send({.url = url("/big"), .max_response_bytes = 1000});
        FAIL() << "an answer over the cap must fail";
    } catch (const RequestError& e) {
        EXPECT_NE(std::string(e.what()).find("larger than 1000 bytes"), std::string::npos) << e.what();
    }
    // The total time limit.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(send({.url = url("/hang"), .timeout = milliseconds(300)}), RequestError);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    // A JSON body that is not JSON is a value error.
    EXPECT_THROW(send({.url = url("/big")}).json(), ValueError);
}

// A port that nothing listens on: bound once to learn a free number, then closed.
int closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

TEST(HttpClientRefusalTest, OnlyHttpAndHttpsAndWellFormedHeaders) {
    for (const std::string bad :
         {"file:///etc/passwd", "ftp://127.0.0.1/", "gopher://127.0.0.1/", "127.0.0.1/x", ""})
        EXPECT_THROW(send({.url = bad}), RequestError) << bad;
    EXPECT_THROW(send({.url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/"}), RequestError);
    Request injected{.url = "http://127.0.0.1:1/"};
    injected.header("X-Test", "a\r\nHost: evil");
    EXPECT_THROW(send(injected), ValueError);
}

TEST(HttpClientUrlTest, QueryJoiningAndLoggedForm) {
    struct Case {
        std::string url, query, joined;
    };
    for (const Case& c : std::vector<Case>{
             {"https://idp/authorize", "a=1", "https://idp/authorize?a=1"},
             {"https://idp/authorize?tenant=x", "a=1", "https://idp/authorize?tenant=x&a=1"},
             {"https://idp/authorize?", "a=1", "https://idp/authorize?a=1"},
             {"https://idp/authorize?x=1&", "a=1", "https://idp/authorize?x=1&a=1"},
             {"https://idp/authorize#frag", "a=1", "https://idp/authorize?a=1#frag"},
             {"https://idp/authorize", "", "https://idp/authorize"},
         }) {
        EXPECT_EQ(append_query(c.url, c.query), c.joined) << c.url;
    }
    EXPECT_EQ(url_for_log("https://user:pw@idp.example/token?code=abc#x"), "https://idp.example/token");
    EXPECT_EQ(url_for_log("http://idp/a@b?c"), "http://idp/a@b");
}

}  // namespace
}  // namespace zendra::common::utils::http_client
