/*
 * Tests the logger under concurrency and the escaping of outside text before it is logged. The
 * first test points standard error at a temporary file, lets many threads log while captures are
 * created and destroyed, then parses what arrived and counts it. The redirection is process-wide,
 * so the descriptor is saved first and restored once the writers have finished. The remaining
 * tests compare loggable with literal results, for escaping and for length limits.
 */
#include "zendra/common/logging.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/log_capture.hpp"

namespace zendra::logging {
namespace {

// Many threads write while a capture comes and goes: standard error (a file here) and a capture that stays
// get every line whole and exactly once, in the exact line format, and the capture that comes and goes only
// ever sees whole lines.
TEST(LogSinks, LinesFromManyThreadsArriveWholeWhileSinksChange) {
    if (::isatty(STDERR_FILENO))
        GTEST_SKIP() << "standard error is a terminal: lines go out unbuffered, in colour";
    auto logger = get("zendra.test.fanout");
    // The process id keeps test processes running at the same time from sharing one file.
    std::string path = ::testing::TempDir() + "zendra-log-sinks-" + std::to_string(::getpid());
    int file = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    ASSERT_GE(file, 0);
    int saved = ::dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    // Flushing before each switch of the descriptor keeps buffered lines on the right side:
    // earlier ones stay out of the file, and the test's own lines reach it before standard error
    // is restored.
    logger->flush();
    ::dup2(file, STDERR_FILENO);

    constexpr int kThreads = 8;
    constexpr int kLines = 3000;
    const std::string padding(100, 'x');
    // Built before any writer starts and kept until the end, so it must see every line, unlike the
    // short-lived captures below.
    std::optional<zendra::testing::LogCapture> steady(std::in_place);
    std::atomic<bool> writing{true};
    // Needs no lock: only the churn thread appends, and the vector is read after that thread is
    // joined.
    std::vector<std::string> churned;
    std::thread churn([&] {
        while (writing) {
            zendra::testing::LogCapture passing;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            churned.push_back(passing.text());
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i)
                logger->info("t{} n{} {}", t, i, padding);
        });
    }
    for (auto& w : writers)
        w.join();
    // Cleared only after the writers are joined, so captures keep coming and going for as long as
    // lines are written.
    writing = false;
    churn.join();
    logger->flush();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(file);

    // The "tN nM" of a line of the exact form, or nothing. (Checked by hand: std::regex trips a false
    // maybe-uninitialized warning of this compiler in the sanitizer build.)
    auto key_of = [&](std::string_view line, bool stamped) -> std::optional<std::string> {
        // These helpers consume what they match from the front of line, a by-value view, so the
        // chain of && below walks through the text without changing the caller's string.
        auto digits = [&](std::size_t n) {
            if (line.size() < n) return false;
            for (std::size_t i = 0; i < n; ++i)
                if (line[i] < '0' || line[i] > '9') return false;
            line.remove_prefix(n);
            return true;
        };
        auto literal = [&](std::string_view text) {
            if (!line.starts_with(text)) return false;
            line.remove_prefix(text.size());
            return true;
        };
        auto number = [&] {
            std::size_t n = 0;
            while (n < line.size() && line[n] >= '0' && line[n] <= '9')
                ++n;
            return n > 0 && digits(n);
        };
        if (stamped && !(digits(4) && literal("-") && digits(2) && literal("-") && digits(2) &&
                         literal(" ") && digits(2) && literal(":") && digits(2) && literal(":") &&
                         digits(2) && literal(".") && digits(3) && literal(" info    ")))
            return std::nullopt;
        if (!stamped && !literal("info ")) return std::nullopt;
        if (!literal("zendra.test.fanout: t")) return std::nullopt;
        // The literal just consumed ended in "t", so stepping back one byte puts that letter into
        // the key, as in "t3 n17".
        const auto key_start = line.data() - 1;
        if (!(number() && literal(" n") && number())) return std::nullopt;
        std::string key(key_start, line.data());
        // The rest must be exactly the padding, which exposes lines that were cut short or run
        // together.
        if (!literal(" ") || line != padding) return std::nullopt;
        return key;
    };
    // Counts every line naming this logger, even a malformed one, which also fails the test;
    // repeated keys are caught through the set.
    auto count = [&](const std::string& text, bool stamped) {
        std::set<std::string> seen;
        std::istringstream lines(text);
        std::string line;
        std::size_t n = 0;
        while (std::getline(lines, line)) {
            if (line.find("zendra.test.fanout") == std::string::npos) continue;
            const auto key = key_of(line, stamped);
            EXPECT_TRUE(key) << line;
            if (key) {
                EXPECT_TRUE(seen.insert(*key).second) << "twice: " << line;
            }
            ++n;
        }
        return n;
    };
    std::ifstream in(path);
    std::stringstream written;
    written << in.rdbuf();
    std::remove(path.c_str());
    // 8 threads times 3000 lines is 24000; with no key seen twice, that total means nothing was
    // lost.
    EXPECT_EQ(count(written.str(), true), std::size_t{kThreads * kLines});
    EXPECT_EQ(count(steady->text(), false), std::size_t{kThreads * kLines});
    EXPECT_GT(churned.size(), 0u);
    // The totals are ignored because a passing capture may hold any share of the lines; the call
    // matters for the checks inside it.
    for (const auto& text : churned)
        count(text, false);
    steady.reset();
}

TEST(Loggable, OutsideTextCannotBreakTheLine) {
    // A backslash is doubled so that a typed \n differs from an escaped line break. Each invalid
    // UTF-8 byte turns into its own replacement character, hence two for \xff\xfe.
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
    // The limit applies to the input: 200 line breaks are kept, though they take 400 characters
    // once escaped.
    EXPECT_EQ(loggable(std::string(300, '\n')), [] {
        std::string e;
        for (int i = 0; i < 200; ++i)
            e += "\\n";
        return e + "...";
    }());
    EXPECT_EQ(loggable("abcdef", 3), "abc...");
    // The letter and the line break use up the limit of two, so only b is dropped.
    EXPECT_EQ(loggable("a\nb", 2), "a\\n...");
}

}  // namespace
}  // namespace zendra::logging
