/*
 * Runs the shared route table suite with PostgresBackend as its only type.
 */
#include "support/backends.hpp"
#include "unit/routes/route_table_suite.hpp"

namespace zendra::testing::routes {

INSTANTIATE_TYPED_TEST_SUITE_P(Postgres, RouteTableSuite, ::testing::Types<PostgresBackend>);

}  // namespace zendra::testing::routes
