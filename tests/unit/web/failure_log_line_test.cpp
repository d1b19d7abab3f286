// The web layer's line for a request that failed with an unexpected error: the error's text may carry what a
// client sent (an upload's file name, a login name), so it is bounded and escaped like any outside text.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "support/log_capture.hpp"
#include "support/test_server.hpp"
#include "zendra/common/logging.hpp"
#include "zendra/web/application.hpp"

namespace zendra::web {
namespace {

TEST(FailureLogLine, TheErrorsTextCannotForgeLinesOrFloodTheLog) {
    auto app = std::make_shared<Application>();
    app->get("/forged", [](Request&) -> Response {
        throw std::runtime_error("cannot store \"a.png\nerror zendra.web: GET /admin failed: forged\"");
    });
    app->get("/flood", [](Request&) -> Response { throw std::runtime_error(std::string(1 << 20, 'x')); });
    testing::TestServer server(app);
    testing::LogCapture log;
    auto client = server.client();
    EXPECT_EQ(client.get("/forged").status, 500);
    EXPECT_EQ(client.get("/flood").status, 500);
    const std::string text = log.text();
    EXPECT_NE(text.find("error zendra.web: GET /forged failed: cannot store \"a.png\\nerror zendra.web: GET "
                        "/admin failed: forged\""),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("\nerror zendra.web: GET /admin"), std::string::npos) << "a forged line of its own";
    EXPECT_NE(text.find("GET /flood failed: " + std::string(logging::kLoggableChars, 'x') + "...\n"),
              std::string::npos);
    EXPECT_LT(text.size(), 4096u) << "a megabyte of error text became a short line";
}

}  // namespace
}  // namespace zendra::web
