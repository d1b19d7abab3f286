/*
 * Runs the shared platform login tests on SQLite, so they need no database server.
 */
#include "support/backends.hpp"
#include "unit/authentication/manage_login_suite.hpp"

namespace zendra_vantel::authentication::manage::testing {

INSTANTIATE_TYPED_TEST_SUITE_P(Sqlite, PlatformLoginSuite, ::testing::Types<zendra::testing::SqliteBackend>);

}  // namespace zendra_vantel::authentication::manage::testing
