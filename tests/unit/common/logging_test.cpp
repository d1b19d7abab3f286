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

// However long the text, the line shows a bounded excerpt: a flood of bytes costs one short line.
TEST(Loggable, LongTextIsCutAfterItsFirstCharacters) {
    EXPECT_EQ(loggable(std::string(kLoggableChars, 'a')), std::string(kLoggableChars, 'a')) << "not cut";
    EXPECT_EQ(loggable(std::string(10 * 1024 * 1024, 'a')), std::string(kLoggableChars, 'a') + "...");
    // Counted in characters, never cutting one, and escapes count as the one character they stand for.
    std::string chinese;
    for (int i = 0; i < 300; ++i)
        chinese += "名";
    std::string expected;
    for (int i = 0; i < 200; ++i)
        expected += "名";
    EXPECT_EQ(loggable(chinese), expected + "...");
    EXPECT_EQ(loggable(std::string(300, '\n')), [] {
        std::string e;
        for (int i = 0; i < 200; ++i)
            e += "\\n";
        return e + "...";
    }());
    EXPECT_EQ(loggable("abcdef", 3), "abc...");
    EXPECT_EQ(loggable("a\nb", 2), "a\\n...");
}

}  // namespace
}  // namespace zendra::logging
