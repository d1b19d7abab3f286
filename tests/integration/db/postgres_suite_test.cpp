// The shared database suite on a real PostgreSQL (one server for the suite, a fresh schema per test), plus
// what only PostgreSQL needs checked.

#include <memory>

#include "support/peers.hpp"
#include "unit/db/db_suite.hpp"

namespace zendra::testing::dbsuite {
namespace {

// Appends one parameter, with '?' if the URL has no query yet and '&' if it has. The item goes in
// as it is, so it must already be percent-encoded.
std::string with_query(const std::string& url, const std::string& item) {
    return url + (url.find('?') == std::string::npos ? "?" : "&") + item;
}

// Type argument for DbSuite, also used by PostgresOnly. The server is held in static state, so
// start() must run before fresh_database_url(), which dereferences peer. stop() leaves the counter
// alone.
struct PostgresTarget {
    static inline std::unique_ptr<PostgresPeer> peer;
    static inline int schemas = 0;

    static void start() {
        if (!peer) peer = std::make_unique<PostgresPeer>();
    }
    static void stop() { peer.reset(); }

    // A schema of its own for each test, reached through the search path given in the URL.
    static std::string fresh_database_url() {
        const std::string schema = "suite_" + std::to_string(++schemas);
        EngineOptions options;
        options.database_url = peer->url();
        options.pool_size = 1;
        Engine admin(std::move(options));
        Session s(admin);
        // PostgreSQL DDL is transactional: without the commit below, the connections a test opens
        // later would not see the schema.
        s.execute("CREATE SCHEMA " + schema);
        s.commit();
        // %3D is an encoded '=', so for the first schema the server receives -csearch_path=suite_1
        // as a startup option, and unqualified table names on every connection made with this URL
        // resolve there.
        return with_query(peer->url(), "options=-csearch_path%3D" + schema);
    }
};

INSTANTIATE_TYPED_TEST_SUITE_P(Postgres, DbSuite, ::testing::Types<PostgresTarget>);

class PostgresOnly : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { PostgresTarget::start(); }
    static void TearDownTestSuite() { PostgresTarget::stop(); }
};

TEST_F(PostgresOnly, ColumnsUseTheNativeTypes) {
    EngineOptions options;
    options.database_url = PostgresTarget::fresh_database_url();
    Engine e(std::move(options));
    EXPECT_EQ(e.backend(), Backend::postgresql);
    mig::apply(e, steps_v2());
    Session s(e);
    // current_schema() limits the result to this test's own note table, and ordering by position
    // makes rows[i] the column at position i + 1.
    auto rows = s.execute(
                     "SELECT column_name, data_type, is_identity, identity_generation FROM "
                     "information_schema.columns "
                     "WHERE table_schema = current_schema() AND table_name = :t ORDER BY ordinal_position",
                     {{"t", "note"}})
                    .rows;
    ASSERT_EQ(rows.size(), 10u);
    EXPECT_EQ(rows[0]["data_type"], "bigint");
    EXPECT_EQ(rows[0]["identity_generation"], "ALWAYS");
    EXPECT_EQ(rows[1]["data_type"], "character varying");
    EXPECT_EQ(rows[2]["data_type"], "boolean");
    EXPECT_EQ(rows[4]["data_type"], "integer");
    EXPECT_EQ(rows[7]["data_type"], "jsonb");
    EXPECT_EQ(rows[8]["data_type"], "timestamp without time zone");
    auto tag_id = s.execute(
        "SELECT data_type FROM information_schema.columns WHERE table_schema = current_schema() "
        "AND table_name = 'tag' AND column_name = 'id'");
    EXPECT_EQ(tag_id.scalar(), "integer");
}

TEST_F(PostgresOnly, CredentialsComeFromTheUrlAndStayOutOfMessages) {
    const std::string& url = PostgresTarget::peer->url();
    EngineOptions good;
    good.database_url = url;
    Engine e(good);
    EXPECT_EQ(e.description().find(PostgresTarget::peer->password()), std::string::npos) << e.description();

    // A wrong password is refused, and neither it nor the right one shows in the error.
    const std::string wrong = "wr%27ong%20pw";
    std::string bad_url = url;
    const auto at = bad_url.rfind('@');
    const auto colon = bad_url.find(':', bad_url.find("://") + 3);
    bad_url.replace(colon + 1, at - colon - 1, wrong);
    EngineOptions bad;
    bad.database_url = bad_url;
    try {
        Engine refused(bad);
        // Reached only if the constructor returns, so the test relies on Engine connecting, and
        // throwing DatabaseError, during construction.
        FAIL() << "connected with a wrong password";
    } catch (const DatabaseError& err) {
        const std::string text = err.what();
        // The URL carries the password percent-encoded; decoded it begins with wr'ong, which is
        // the form searched for here.
        EXPECT_EQ(text.find("wr'ong"), std::string::npos) << text;
        EXPECT_EQ(text.find(PostgresTarget::peer->password()), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace zendra::testing::dbsuite
