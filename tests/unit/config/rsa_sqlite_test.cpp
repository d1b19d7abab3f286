#include "support/backends.hpp"
#include "unit/config/rsa_suite.hpp"

namespace zendra::testing::rsa {

INSTANTIATE_TYPED_TEST_SUITE_P(Sqlite, RsaSuite, ::testing::Types<SqliteBackend>);

}  // namespace zendra::testing::rsa
