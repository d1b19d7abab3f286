#include "support/backends.hpp"
#include "unit/config/appearance_suite.hpp"

namespace zendra::testing::appearance {

INSTANTIATE_TYPED_TEST_SUITE_P(Sqlite, AppearanceSuite, ::testing::Types<SqliteBackend>);

}  // namespace zendra::testing::appearance
