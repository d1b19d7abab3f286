/*
 * Checks the login states that generate_state hands out and check_state takes back: their shape,
 * their record in the cache, single use, binding to a prefix, expiry and concurrent checks. Both
 * functions work through the default cache, so the fixture puts its own memory cache there before
 * each test and takes it away afterwards. That cache reads a hand-driven counter instead of real
 * time, which lets a test reach expiry without sleeping.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "zendra/common/core/zendra_cache.hpp"
#include "zendra_vantel/authentication/utils.hpp"

namespace zendra_vantel::authentication::utils {
namespace {

namespace zc = zendra::common::core::zendra_cache;

// 43 characters of the URL-safe base64 alphabet: 32 random bytes without padding.
bool is_random_part(std::string_view text) {
    // 32 bytes are 256 bits, and at 6 bits a character that needs 43 characters. The lambda takes
    // unsigned char because std::isalnum is undefined for most negative values.
    return text.size() == 43 && std::all_of(text.begin(), text.end(), [](unsigned char c) {
               return std::isalnum(c) != 0 || c == '-' || c == '_';
           });
}

class StateTest : public ::testing::Test {
  protected:
    void SetUp() override { zc::set_default_cache(store); }
    void TearDown() override { zc::set_default_cache(nullptr); }

    // Declared before store, since store's initializer copies this pointer into the clock's lambda
    // and members are initialized in declaration order.
    std::shared_ptr<std::atomic<zc::Clock::rep>> ticks = std::make_shared<std::atomic<zc::Clock::rep>>(0);
    std::shared_ptr<zc::Cache> store = std::make_shared<zc::Cache>(std::make_shared<zc::MemoryBackend>(
        [t = ticks] { return zc::Clock::time_point(zc::Clock::duration(t->load())); }));
};

TEST_F(StateTest, StatesArePrefixAndRandomUrlSafeTextAndUnique) {
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
        const std::string state = generate_state("oauth2_state");
        // The prefix and its joining underscore take 13 characters, so substr(13) is the random
        // part.
        ASSERT_TRUE(state.starts_with("oauth2_state_") && is_random_part(state.substr(13))) << state;
        seen.insert(state);
    }
    EXPECT_EQ(seen.size(), 2000u);
    EXPECT_TRUE(is_random_part(generate_state("")));
    const std::string state = generate_state("oidc_state");
    EXPECT_EQ(store->get(kStateNamespace, kStateCacheName, state), zendra::Json("oidc_state"));
}

TEST_F(StateTest, ARecordedStatePassesOnceWithinItsTimeToLive) {
    const std::string state = generate_state("oidc_state");
    for (const char* refused : {"oauth2_state",  // another flow's state
                                "oidc",          // the prefix must be whole
                                "saml_state",    // another prefix of the same length
                                "oidc_statE"}) {
        EXPECT_FALSE(check_state(state, refused)) << refused;
    }
    EXPECT_TRUE(check_state(state, "oidc_state")) << "a refused prefix does not use the state up";
    EXPECT_FALSE(check_state(state));
    EXPECT_FALSE(check_state(state, "oidc_state"));

    for (const std::string& bad :
         std::vector<std::string>{"", "oidc_state_unknown", std::string(600, 'a'), "oidc_state"}) {
        EXPECT_FALSE(check_state(bad)) << bad.substr(0, 40);
    }

    // The clock then moves by exactly kStateTtl, so a state is already refused at the very end of
    // its lifetime, not one tick later.
    const std::string late = generate_state("oauth2_state");
    *ticks += std::chrono::duration_cast<zc::Clock::duration>(kStateTtl).count();
    EXPECT_FALSE(check_state(late)) << "expired";
}

TEST_F(StateTest, OfConcurrentCallbacksExactlyOneAccepts) {
    const std::string state = generate_state("oauth2_state");
    std::atomic<int> accepted{0};
    std::vector<std::thread> threads;
    // The threads use state and accepted by reference, which works because the joins below come
    // before either goes out of scope.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] { accepted += check_state(state) ? 1 : 0; });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(accepted.load(), 1);
}

}  // namespace
}  // namespace zendra_vantel::authentication::utils
