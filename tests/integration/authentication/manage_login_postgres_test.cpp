/*
 * Runs the shared PlatformLoginSuite tests against PostgreSQL by instantiating the typed suite
 * with PostgresBackend alone.
 */
#include "support/backends.hpp"
#include "unit/authentication/manage_login_suite.hpp"

namespace zendra_vantel::authentication::manage::testing {

INSTANTIATE_TYPED_TEST_SUITE_P(Postgres, PlatformLoginSuite,
                               ::testing::Types<zendra::testing::PostgresBackend>);

}  // namespace zendra_vantel::authentication::manage::testing
