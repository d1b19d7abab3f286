/*
 * Runs the shared identity tests, a type-parameterized suite, with PostgresBackend as their type.
 */
#include "support/backends.hpp"
#include "unit/host/identity_suite.hpp"

namespace zendra::testing::identity {

INSTANTIATE_TYPED_TEST_SUITE_P(Postgres, IdentitySuite, ::testing::Types<PostgresBackend>);

}  // namespace zendra::testing::identity
