/*
 * Runs the shared typed suite of prompt API tests against SQLite.
 */
#include "support/backends.hpp"
#include "unit/velmark/velmark_suite.hpp"

namespace zendra::testing::velmark_api {

INSTANTIATE_TYPED_TEST_SUITE_P(Sqlite, VelmarkSuite, ::testing::Types<SqliteBackend>);

}  // namespace zendra::testing::velmark_api
