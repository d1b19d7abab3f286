/*
 * Runs both typed suites on SqliteBackend; the Sqlite prefix keeps these test names apart from
 * those of another backend.
 */
#include "support/backends.hpp"
#include "unit/permissions/permission_reliability_suite.hpp"
#include "unit/permissions/permission_suite.hpp"

namespace zendra::testing::permission_rules {

INSTANTIATE_TYPED_TEST_SUITE_P(Sqlite, PermissionSuite, ::testing::Types<SqliteBackend>);
INSTANTIATE_TYPED_TEST_SUITE_P(Sqlite, PermissionReliabilitySuite, ::testing::Types<SqliteBackend>);

}  // namespace zendra::testing::permission_rules
