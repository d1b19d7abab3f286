/*
 * Checks that KeyError quotes its key in the message yet keeps the bare key apart, and that
 * raise_from attaches the exception being handled to a new one as its cause. Both cause_of and the
 * standard std::rethrow_if_nested have to find that cause, while the new exception can still be
 * caught by its own type.
 */
#include "zendra/common/errors.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <string>

namespace zendra {
namespace {

TEST(KeyErrorTest, MessageIsTheQuotedKey) {
    const KeyError error("iv");
    EXPECT_STREQ(error.what(), "'iv'");
    EXPECT_EQ(error.key(), "iv");
    EXPECT_STREQ(KeyError("").what(), "''");
}

// Raises a RuntimeError caused by a ValueError, the way a caller wraps a failure it caught.
void fail_with_cause() {
    try {
        throw ValueError("bad padding");
    } catch (const ValueError&) {
        // Must be called inside the handler, since the cause is the exception being handled at
        // that moment.
        raise_from(RuntimeError("decryption failed"));
    }
}

TEST(ErrorsTest, RaiseFromCarriesTheCause) {
    try {
        fail_with_cause();
        FAIL() << "no exception";
    } catch (const RuntimeError& error) {
        EXPECT_STREQ(error.what(), "decryption failed");
        const std::exception_ptr cause = cause_of(error);
        ASSERT_NE(cause, nullptr);
        EXPECT_THROW(std::rethrow_exception(cause), ValueError);
        try {
            std::rethrow_if_nested(error);
            FAIL() << "no nested exception";
        } catch (const ValueError& inner) {
            EXPECT_STREQ(inner.what(), "bad padding");
        }
    }
}

TEST(ErrorsTest, RaiseFromKeepsTheKeyErrorKey) {
    try {
        try {
            throw RuntimeError("lookup");
        } catch (const RuntimeError&) {
            raise_from(KeyError("iv"));
        }
    } catch (const KeyError& error) {
        // Attaching a cause must not lose the type, the key or the quoted message.
        EXPECT_EQ(error.key(), "iv");
        EXPECT_STREQ(error.what(), "'iv'");
        EXPECT_NE(cause_of(error), nullptr);
        return;
    }
    FAIL() << "KeyError not caught as itself";
}

TEST(ErrorsTest, NoCauseWithoutRaiseFrom) {
    const ValueError plain("x");
    EXPECT_EQ(cause_of(plain), nullptr);
    // Without a nested exception this standard call simply returns.
    EXPECT_NO_THROW(std::rethrow_if_nested(plain));
}

}  // namespace
}  // namespace zendra
