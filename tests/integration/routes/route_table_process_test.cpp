// The route table against zendra-server itself, run as a process on each backend: what its start-up mounts
// answers as the table says.

#include <gtest/gtest.h>

#include "support/backends.hpp"
#include "support/server_process.hpp"
#include "unit/routes/route_table_suite.hpp"

namespace zendra::testing::routes {
namespace {

template <class Backend>
class ZendraServerRoutes : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { Backend::start(); }
    static void TearDownTestSuite() { Backend::stop(); }
};

using Backends = ::testing::Types<SqliteBackend, PostgresBackend>;
TYPED_TEST_SUITE(ZendraServerRoutes, Backends);

TYPED_TEST(ZendraServerRoutes, AnswersAsTheTableSays) {
    const std::string url = TypeParam::fresh_database_url();
    // SqliteBackend gives an empty URL, so that process starts without a DATABASE_URL entry;
    // PostgresBackend gives a URL bound to a schema made for this test.
    ServerProcess server(url.empty() ? std::map<std::string, std::string>{}
                                     : std::map<std::string, std::string>{{"DATABASE_URL", url}});
    HttpClient login(server.port());
    auto r = login.post_form("/api/v1/login/access-token",
                             {{"username", "admin"}, {"password", ServerProcess::kAdminPassword}});
    // A fatal check, because the admin calls below need the token that a failed login would not
    // give.
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string admin = r.json()["access_token"];

    expect_answers(server.port(), Caller::Nobody, "");
    expect_answers(server.port(), Caller::Admin, admin);
    expect_405_and_404(server.port(), admin);
    // Comes last, since the checks above need a running server. Exit status 0 is expected after a
    // termination request with a ten-second limit; the server's log is shown otherwise.
    EXPECT_EQ(server.terminate(std::chrono::seconds(10)), 0) << server.log();
}

}  // namespace
}  // namespace zendra::testing::routes
