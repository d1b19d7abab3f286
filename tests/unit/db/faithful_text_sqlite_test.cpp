#include "support/backends.hpp"
#include "unit/db/faithful_text_suite.hpp"

namespace zendra::testing::faithful_text {

INSTANTIATE_TYPED_TEST_SUITE_P(Sqlite, FaithfulTextSuite, ::testing::Types<SqliteBackend>);

}  // namespace zendra::testing::faithful_text
