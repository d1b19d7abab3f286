/*
 * Runs the shared permission and permission-reliability suites on PostgreSQL, by giving each typed
 * suite PostgresBackend as its only type.
 */
#include "support/backends.hpp"
#include "unit/permissions/permission_reliability_suite.hpp"
#include "unit/permissions/permission_suite.hpp"

namespace zendra::testing::permission_rules {

INSTANTIATE_TYPED_TEST_SUITE_P(Postgres, PermissionSuite, ::testing::Types<PostgresBackend>);
INSTANTIATE_TYPED_TEST_SUITE_P(Postgres, PermissionReliabilitySuite, ::testing::Types<PostgresBackend>);

}  // namespace zendra::testing::permission_rules
