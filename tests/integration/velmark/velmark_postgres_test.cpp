/*
 * Runs the shared velmark suite with PostgresBackend as its only type.
 */
#include "support/backends.hpp"
#include "unit/velmark/velmark_suite.hpp"

namespace zendra::testing::velmark_api {

INSTANTIATE_TYPED_TEST_SUITE_P(Postgres, VelmarkSuite, ::testing::Types<PostgresBackend>);

}  // namespace zendra::testing::velmark_api
