#include <fstream>
#include <sstream>

#include "support/backends.hpp"
#include "unit/routes/route_table_suite.hpp"

namespace zendra::testing::routes {

INSTANTIATE_TYPED_TEST_SUITE_P(Sqlite, RouteTableSuite, ::testing::Types<SqliteBackend>);

// The README lists the routes between two markers; the list there is the table's, word for word.
TEST(RouteTable, ReadmeListsTheServedRoutes) {
    std::ifstream in(std::string(ZENDRA_SOURCE_DIR) + "/README.md");
    ASSERT_TRUE(in) << "README.md not found";
    std::stringstream text;
    text << in.rdbuf();
    const std::string readme = text.str();
    const std::string begin = "<!-- routes: begin -->\n", end = "<!-- routes: end -->";
    auto from = readme.find(begin);
    auto to = readme.find(end);
    ASSERT_NE(from, std::string::npos);
    ASSERT_NE(to, std::string::npos);
    from += begin.size();
    ASSERT_LE(from, to);
    EXPECT_EQ(readme.substr(from, to - from), readme_block())
        << "put this between the markers in README.md:\n"
        << readme_block();
}

}  // namespace zendra::testing::routes
