/*
 * Runs the shared faithful-text tests, a type-parameterized suite, with PostgresBackend as their
 * type.
 */
#include "support/backends.hpp"
#include "unit/db/faithful_text_suite.hpp"

namespace zendra::testing::faithful_text {

INSTANTIATE_TYPED_TEST_SUITE_P(Postgres, FaithfulTextSuite, ::testing::Types<PostgresBackend>);

}  // namespace zendra::testing::faithful_text
