#include "zendra/common/logging.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zendra::logging {
namespace {

TEST(Loggable, OutsideTextCannotBreakTheLine) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"alice", "alice"},
        {"张三 é", "张三 é"},
        {"a\nerror zendra.web: forged", "a\\nerror zendra.web: forged"},
        {"cr\rtab\t", "cr\\rtab\\t"},
        {"back\\slash", "back\\\\slash"},
        {std::string("nul\0esc\x1b del\x7f", 13), "nul\\x00esc\\x1b del\\x7f"},
        {"c1 \xc2\x85 ls \xe2\x80\xa8 ps \xe2\x80\xa9", "c1 \\u0085 ls \\u2028 ps \\u2029"},
        {"bad \xff\xfe utf8", "bad \xef\xbf\xbd\xef\xbf\xbd utf8"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(loggable(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace zendra::logging
