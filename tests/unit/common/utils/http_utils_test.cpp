#include "zendra/common/utils/http_utils.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/test_server.hpp"
#include "zendra/web/application.hpp"

namespace zendra::common::utils::http_utils {
namespace {

using web::Request;
using web::Response;

// What the test server saw.
struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> methods;
    bool release_slow = false;
};

std::shared_ptr<web::Application> make_app(const std::shared_ptr<Seen>& seen) {
    auto app = std::make_shared<web::Application>();
    app->get("/ok", [seen](Request& r) {
        std::lock_guard lock(seen->mutex);
        seen->methods.push_back(r.method);
        return Response::bytes(std::string(1 << 20, 'x'), "text/plain");
    });
    app->get("/broken", [](Request&) { return Response::json({{"detail", "down"}}, 503); });
    app->get("/moved",
             [](Request&) { return Response::json(nullptr, 302).with_header("Location", "/broken"); });
    app->get("/slow", [seen](Request&) {
        std::unique_lock lock(seen->mutex);
        seen->changed.wait_for(lock, std::chrono::seconds(20), [&] { return seen->release_slow; });
        return Response::json("late");
    });
    return app;
}

class VerifyUrlTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        seen_ = std::make_shared<Seen>();
        server_ = new testing::TestServer(make_app(seen_));
    }
    static void TearDownTestSuite() {
        {
            std::lock_guard lock(seen_->mutex);
            seen_->release_slow = true;
        }
        seen_->changed.notify_all();
        delete server_;
        server_ = nullptr;
    }
    static std::string url(const std::string& path) {
        return "http://127.0.0.1:" + std::to_string(server_->port()) + path;
    }
    static std::shared_ptr<Seen> seen_;
    static testing::TestServer* server_;
};
std::shared_ptr<Seen> VerifyUrlTest::seen_;
testing::TestServer* VerifyUrlTest::server_ = nullptr;

TEST_F(VerifyUrlTest, AnyAnswerBelow500IsAvailable) {
    struct Case {
        std::string path;
        bool available;
    };
    // 404: no such route; 302 to a broken page: redirects are not followed.
    for (const Case& c : std::vector<Case>{
             {"/ok?state=x&y=1", true}, {"/nothing", true}, {"/moved", true}, {"/broken", false}}) {
        const auto [is_available, error_msg] = verify_url(url(c.path));
        EXPECT_EQ(is_available, c.available) << c.path << ": " << error_msg;
        EXPECT_EQ(error_msg.empty(), c.available) << c.path;
    }
    EXPECT_NE(verify_url(url("/broken")).error_msg.find("503"), std::string::npos);
    std::lock_guard lock(seen_->mutex);
    EXPECT_EQ(seen_->methods, std::vector<std::string>{"HEAD"}) << "the body is never asked for";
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

TEST(VerifyUrlFailureTest, ClosedPortGivesTheConnectionError) {
    const int port = closed_port();
    const auto [is_available, error_msg] =
        verify_url("http://127.0.0.1:" + std::to_string(port) + "/authorize");
    EXPECT_FALSE(is_available);
    EXPECT_NE(error_msg.find(std::to_string(port)), std::string::npos) << error_msg;
}

TEST(VerifyUrlFailureTest, OnlyHttpAndHttpsAreChecked) {
    for (const std::string url :
         {"file:///etc/passwd", "ftp://127.0.0.1/", "gopher://127.0.0.1:70/", "dict://127.0.0.1:11211/stat",
          "127.0.0.1:80/x", "", "http:/missing-slash"}) {
        const auto [is_available, error_msg] = verify_url(url);
        EXPECT_FALSE(is_available) << url;
        EXPECT_EQ(error_msg, "only http and https addresses can be checked") << url;
    }
    // The scheme is matched without regard to case, and anything malformed after it is libcurl's to refuse.
    EXPECT_FALSE(verify_url("HTTP://127.0.0.1:" + std::to_string(closed_port())).is_available);
    EXPECT_FALSE(verify_url("https://").error_msg.empty());
}

TEST_F(VerifyUrlTest, ASilentServerIsGivenUpWithinTheTimeOut) {
    const auto start = std::chrono::steady_clock::now();
    const auto [is_available, error_msg] = verify_url(url("/slow"));
    const auto took = std::chrono::steady_clock::now() - start;
    {
        std::lock_guard lock(seen_->mutex);
        seen_->release_slow = true;
    }
    seen_->changed.notify_all();
    EXPECT_FALSE(is_available);
    EXPECT_NE(error_msg.find("imed out"), std::string::npos) << error_msg;
    EXPECT_LT(took, std::chrono::seconds(7));
}

}  // namespace
}  // namespace zendra::common::utils::http_utils
