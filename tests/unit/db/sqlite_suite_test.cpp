// The shared database suite on SQLite, plus what only SQLite needs checked.

#include <chrono>
#include <filesystem>

#include "unit/db/db_suite.hpp"

namespace zendra::testing::dbsuite {
namespace {

struct SqliteTarget {
    static void start() {}
    static void stop() {}
    static std::string fresh_database_url() { return ""; }  // the fixture's own data folder
};

INSTANTIATE_TYPED_TEST_SUITE_P(Sqlite, DbSuite, ::testing::Types<SqliteTarget>);

class SqliteOnly : public ::testing::Test {
  protected:
    Engine make(const std::string& data_dir) {
        EngineOptions options;
        options.data_dir = data_dir;
        return Engine(std::move(options));
    }
    TempDir dir_{"zendra-sqlite"};
};

TEST_F(SqliteOnly, CreatesTheDataFolderAndUsesWriteAheadLogging) {
    const auto data = dir_.path() / "nested" / "data dir";
    Engine e = make(data.string());
    EXPECT_TRUE(std::filesystem::exists(data / "zendra.db"));
    EXPECT_EQ(e.backend(), Backend::sqlite);
    Session s(e);
    EXPECT_EQ(s.execute("PRAGMA journal_mode").scalar(), "wal");
    EXPECT_EQ(s.execute("PRAGMA foreign_keys").scalar(), "1");
    EXPECT_EQ(s.execute("PRAGMA busy_timeout").scalar(), "30000");
}

TEST_F(SqliteOnly, IdentityGuardRefusesEveryExplicitKey) {
    Engine e = make(dir_.str());
    mig::apply(e, steps_v1());
    Session s(e);
    // -1 is what SQLite shows the trigger for a key left to the database, so it must fail elsewhere (CHECK).
    for (const char* sql :
         {"INSERT INTO note (id, done) VALUES (1, 0)", "INSERT INTO note (id, done) VALUES (-1, 0)",
          "INSERT INTO note (id, done) VALUES (0, 0)", "INSERT INTO note (id, done) VALUES (7, 0)"}) {
        EXPECT_THROW(s.execute(sql), IntegrityError) << sql;
    }
    s.execute("INSERT INTO note (done) VALUES (0)");
    s.execute("INSERT INTO note (id, done) VALUES (NULL, 0)");
    s.commit();
    auto rows = s.execute("SELECT id FROM note ORDER BY id").rows;
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["id"], 1);
    EXPECT_EQ(rows[1]["id"], 2);
}

TEST_F(SqliteOnly, UrlFormNamesTheFile) {
    const auto file = dir_.path() / "elsewhere" / "x.db";
    EngineOptions options;
    options.database_url = "sqlite:///" + file.string();
    Engine e(std::move(options));
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(e.description(), "sqlite:" + file.string());
    EngineOptions bad;
    bad.database_url = "mysql://u:p@h/d";
    EXPECT_THROW(Engine{bad}, ValueError);
}

// A writer that cannot have the file's write lock within the busy timeout (the database time limit) is told
// the database is not available, and nothing waits longer than that.
TEST_F(SqliteOnly, AWriterKeptFromTheLockPastTheTimeLimitIsToldTheDatabaseIsUnavailable) {
    EngineOptions options;
    options.data_dir = dir_.str();
    options.busy_timeout = std::chrono::milliseconds(300);
    Engine holder(options), waiter(options);
    Session held(holder);
    held.begin();
    Session blocked(waiter);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(blocked.begin(), DatabaseUnavailable);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    held.rollback();
    EXPECT_NO_THROW(blocked.begin());
}

}  // namespace
}  // namespace zendra::testing::dbsuite
