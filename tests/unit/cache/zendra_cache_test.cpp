/*
 * Exercises the cache layer from the bottom up: a memory backend with expiry and a size bound, a
 * store that adds joined keys and JSON text, and the wrappers that cache an operation's result or
 * drop an entry after one has run. The fixture ties one hand-moved clock, one backend and one
 * store together, so a test can write through a wrapper and then look at the raw entry underneath.
 * Other tests cover a backend that throws, the process-wide default cache and Redis addresses.
 * Tests that change the settings or the default cache restore or reset them at the end.
 */
#include "zendra/common/core/zendra_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "zendra/common/core/config.hpp"

namespace zendra::common::core::zendra_cache {
namespace {

using namespace std::chrono_literals;

// A clock that moves only when the test says so.
struct FakeClock {
    // Shared so that the function returned by now(), which copies the pointer, sees later
    // advance() calls and stays valid even if it outlives this object. Atomic, so that several
    // threads may read it at once.
    std::shared_ptr<std::atomic<Clock::rep>> ticks = std::make_shared<std::atomic<Clock::rep>>(0);
    MemoryBackend::Now now() const {
        return [t = ticks] { return Clock::time_point(Clock::duration(t->load())); };
    }
    // Const because the pointer stays the same and only the counter behind it moves. The argument
    // is converted to Clock::duration on the way in, so count() is in the unit of ticks.
    void advance(Clock::duration d) const { *ticks += d.count(); }
};

// A backend that has gone away.
class BrokenBackend : public Backend {
  public:
    // Reading, writing and erasing all throw, so a test can see how a wrapper treats a failure in
    // each of its steps.
    std::optional<std::string> get(const std::string&) override { throw CacheError("gone"); }
    void set(const std::string&, const std::string&, Ttl) override { throw CacheError("gone"); }
    bool erase(const std::string&) override { throw CacheError("gone"); }
    std::size_t erase_prefix(const std::string&) override { throw CacheError("gone"); }
};

// gtest builds a new fixture object for each test, so every test starts with an empty backend and
// the clock at zero.
class CacheTest : public ::testing::Test {
  protected:
    // The order of these members matters: they are initialized from top to bottom, backend needs
    // clock, and store needs backend.
    FakeClock clock;
    std::shared_ptr<MemoryBackend> backend = std::make_shared<MemoryBackend>(clock.now());
    std::shared_ptr<Cache> store = std::make_shared<Cache>(backend);

    // Entries made with these options lie under zendra:common:rsa:private: followed by the value
    // that key_expression selects. The store is named explicitly, so the process-wide cache is not
    // involved.
    CacheOptions options(std::string key_expression = "flag", Ttl ttl = std::nullopt) const {
        return {.namespace_ = "zendra:common",
                .cacheName = "rsa:private",
                .keyExpression = std::move(key_expression),
                .ttl = ttl,
                .store = store};
    }
};

TEST_F(CacheTest, MemoryBackendExpiresEntriesAtTheirTimeToLive) {
    backend->set("a", "1", 100ms);
    backend->set("b", "2", std::nullopt);
    // The entry set at time 0 for 100ms is live at 99ms and gone at exactly 100ms: the end of the
    // time-to-live is not part of it.
    clock.advance(99ms);
    EXPECT_EQ(backend->get("a"), "1");
    EXPECT_EQ(backend->size(), 2u);
    clock.advance(1ms);
    EXPECT_EQ(backend->get("a"), std::nullopt);
    EXPECT_FALSE(backend->erase("a")) << "an expired entry is not live";
    clock.advance(24h);
    EXPECT_EQ(backend->get("b"), "2") << "no time-to-live: kept until dropped";

    // A new set replaces value and expiry; a non-positive time-to-live drops the entry.
    backend->set("b", "3", 10ms);
    EXPECT_EQ(backend->get("b"), "3");
    backend->set("b", "4", 0ms);
    EXPECT_EQ(backend->get("b"), std::nullopt);
    // Neither the expired a nor the dropped b is counted any more.
    EXPECT_EQ(backend->size(), 0u);
}

// Anonymous requests write entries (sign-on states): the process keeps at most so many, the oldest going
// first, and expired ones before any live one.
TEST_F(CacheTest, MemoryBackendKeepsAtMostItsBoundDroppingTheOldestFirst) {
    MemoryBackend bounded(clock.now(), 3);
    bounded.set("a", "1", std::nullopt);
    bounded.set("b", "2", std::nullopt);
    bounded.set("c", "3", std::nullopt);
    bounded.set("a", "1b", std::nullopt);  // written again: now the latest
    // By age the entries are now b, c, a, so a fourth key pushes out b, although a was inserted
    // first.
    bounded.set("d", "4", std::nullopt);
    EXPECT_EQ(bounded.size(), 3u);
    EXPECT_EQ(bounded.get("b"), std::nullopt) << "the oldest went";
    EXPECT_EQ(bounded.get("a"), "1b");
    EXPECT_EQ(bounded.get("c"), "3");
    EXPECT_EQ(bounded.get("d"), "4");

    // The reads above went a, c, d, yet c goes and a stays: reading an entry does not make it
    // younger, only writing does.
    bounded.set("short", "s", 10ms);  // drops c, the oldest
    // Of a, d and short, the last is the newest, but at 20ms it has expired and so has to go
    // before a, the oldest live one.
    clock.advance(20ms);
    bounded.set("e", "5", std::nullopt);  // the expired entry makes room, a live one stays
    EXPECT_EQ(bounded.get("a"), "1b");
    EXPECT_EQ(bounded.get("d"), "4");
    EXPECT_EQ(bounded.get("e"), "5");
    EXPECT_TRUE(bounded.erase("a"));
    EXPECT_EQ(bounded.erase_prefix("d"), 1u);
    // Erasing a and d leaves e alone, so f and g fill the three places without pushing it out.
    // Were erased keys still counted in the order of age, e could be lost here.
    bounded.set("f", "6", std::nullopt);
    bounded.set("g", "7", std::nullopt);
    EXPECT_EQ(bounded.size(), 3u);
    EXPECT_EQ(bounded.get("e"), "5");

    // Many writes stay within the bound.
    MemoryBackend many(clock.now(), 1000);
    for (int i = 0; i < 20'000; ++i)
        many.set("state:" + std::to_string(i), "x", 10min);
    EXPECT_EQ(many.size(), 1000u);
    EXPECT_EQ(many.get("state:19999"), "x");
    // The last 1000 writes, 19000 to 19999, remain, so 18999 is the newest one pushed out.
    EXPECT_EQ(many.get("state:18999"), std::nullopt);

    // The process cache takes its bound from the settings.
    auto& settings = config::settings();
    // settings refers to the process-wide object, so a full copy is taken here and written back at
    // the end; later tests would otherwise run with a bound of 2.
    const auto saved = settings;
    settings.REDIS_URL.clear();
    settings.CACHE_MAX_ENTRIES = 2;
    const auto from_settings = backend_from_settings();
    for (const char* key : {"x", "y", "z"})
        from_settings->set(key, "1", std::nullopt);
    // Three keys went into two places, so the first one written is gone.
    EXPECT_EQ(from_settings->get("x"), std::nullopt);
    EXPECT_EQ(from_settings->get("z"), "1");
    settings = saved;
}

TEST_F(CacheTest, KeysJoinNamespaceNameAndKeyValueAndNamespacesNest) {
    EXPECT_EQ(make_key("zendra:common", "rsa:private", "global"), "zendra:common:rsa:private:global");
    store->set("app", "user", "1", Json{{"n", 1}});
    store->set("app:sub", "user", "1", 2);
    store->set("apple", "user", "1", 3);
    // This test never moves the clock, so the 50ms do not run out and the entry is still there for
    // the later checks.
    store->set("other", "user", "1", 4, 50ms);
    EXPECT_EQ(backend->get("app:user:1"), R"({"n":1})") << "values are kept as JSON text";
    EXPECT_EQ(store->get("apple", "user", "1"), Json(3));

    // Two entries go: the one in app and the one in the nested app:sub. The key apple:user:1
    // starts with the same letters but not with "app:", so it stays.
    EXPECT_EQ(store->clear_namespace("app"), 2u);
    EXPECT_EQ(store->get("app", "user", "1"), std::nullopt);
    EXPECT_EQ(store->get("app:sub", "user", "1"), std::nullopt);
    EXPECT_EQ(store->get("apple", "user", "1"), Json(3)) << "a namespace is not a bare text prefix";
    EXPECT_EQ(store->get("other", "user", "1"), Json(4));

    // Written straight to the backend to get past the store's JSON encoding. Text that does not
    // parse reads as a miss, not as an exception.
    backend->set("other:user:bad", "{not json", std::nullopt);
    EXPECT_EQ(store->get("other", "user", "bad"), std::nullopt);
}

// key_value follows a dotted path into the arguments and gives the text used in the key. Strings
// are taken as they are, other values in Python's spelling: true is True, null is None. A missing
// name, a path into something that is no object, and arguments that are no object also give None,
// so they share an entry with a real null. An empty expression gives empty text.
TEST(KeyValueTest, SelectsTheNamedArgumentInItsTextForm) {
    // Nested braces become an object only when each element is a pair starting with a string, so
    // {"a", 1} is a list here.
    const Json args = {{"flag", "global"},
                       {"n", 7},
                       {"on", true},
                       {"none", nullptr},
                       {"user", {{"id", 42}, {"tags", {"a", 1}}}}};
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"flag", "global"},        {"n", "7"},        {"on", "True"},     {"none", "None"},
        {"missing", "None"},       {"user.id", "42"}, {"user.x", "None"}, {"flag.x", "None"},
        {"user.tags", "['a', 1]"}, {"", ""},
    };
    for (const auto& [expression, expected] : cases) {
        EXPECT_EQ(key_value(args, expression), expected) << expression;
    }
    EXPECT_EQ(key_value(Json::array({1}), "flag"), "None");
}

TEST_F(CacheTest, HitDoesNotRunTheOperationAndEachKeyValueHasItsOwnEntry) {
    std::map<std::string, int> runs;
    // cache(options()) gives a decorator, and calling that with the operation gives the cached
    // function. The result carries the run count of its flag, so a second run would show in the
    // returned value as 2.
    auto get = cache(options())([&](const Json& args) -> Json {
        const std::string flag = args["flag"].is_null() ? "None" : args["flag"].get<std::string>();
        ++runs[flag];
        return Json::array({"private-" + flag, runs[flag]});
    });

    EXPECT_EQ(get({{"flag", "global"}}), Json::array({"private-global", 1}));
    EXPECT_EQ(get({{"flag", "global"}}), Json::array({"private-global", 1}));
    EXPECT_EQ(get({{"flag", "tenant"}}), Json::array({"private-tenant", 1}));
    EXPECT_EQ(get({{"flag", nullptr}}), Json::array({"private-None", 1}));
    EXPECT_EQ(get({{"flag", "tenant"}, {"other", 1}}), Json::array({"private-tenant", 1}))
        << "only the named argument selects the entry";
    // Five calls with three key values make three runs and three entries.
    EXPECT_EQ(runs, (std::map<std::string, int>{{"global", 1}, {"tenant", 1}, {"None", 1}}));
    EXPECT_TRUE(backend->get("zendra:common:rsa:private:global").has_value());
    EXPECT_EQ(backend->size(), 3u);
}

TEST_F(CacheTest, ResultsExpireWithTheTimeToLiveAndFailuresAreNotKept) {
    int runs = 0;
    bool fail = true;
    auto get = cache(options("flag", 1s))([&](const Json&) -> Json {
        ++runs;
        if (fail) throw std::runtime_error("db down");
        return runs;
    });
    // The failed attempt raises runs to 1 and its exception reaches the caller, but nothing is
    // stored. The first stored result is therefore 2.
    EXPECT_THROW(get({{"flag", "global"}}), std::runtime_error);
    EXPECT_EQ(backend->size(), 0u);
    fail = false;
    EXPECT_EQ(get({{"flag", "global"}}), Json(2));
    clock.advance(999ms);
    EXPECT_EQ(get({{"flag", "global"}}), Json(2));
    // One second after the write the entry has expired, so the third run gives 3.
    clock.advance(1ms);
    EXPECT_EQ(get({{"flag", "global"}}), Json(3));
}

TEST_F(CacheTest, ClearCacheDropsTheEntryOnlyAfterTheOperationCompleted) {
    int reads = 0;
    auto get = cache(options())([&](const Json&) -> Json { return ++reads; });
    bool fail = false;
    bool entry_seen_by_body = false;
    // The body looks in the store directly. Calling get instead would refill a missing entry and
    // hide a removal that came too early.
    auto clean = clear_cache(options())([&](const Json& args) -> Json {
        // The entry is still there while the body runs.
        entry_seen_by_body =
            store->get("zendra:common", "rsa:private", args["flag"].get<std::string>()).has_value();
        if (fail) throw std::runtime_error("check failed");
        return "done";
    });

    get({{"flag", "global"}});
    get({{"flag", "tenant"}});
    // The entries now hold 1 for global and 2 for tenant. The body throws before the drop, so
    // global must still give 1.
    fail = true;
    EXPECT_THROW(clean({{"flag", "global"}}), std::runtime_error);
    EXPECT_EQ(get({{"flag", "global"}}), Json(1)) << "a failing clear leaves the entry";

    fail = false;
    EXPECT_EQ(clean({{"flag", "global"}}), Json("done"));
    EXPECT_TRUE(entry_seen_by_body);
    EXPECT_EQ(get({{"flag", "global"}}), Json(3)) << "the next read runs the operation again";
    EXPECT_EQ(get({{"flag", "tenant"}}), Json(2)) << "other key values keep their entries";

    // Another name in the same namespace is a different entry.
    auto other = clear_cache(
        {.namespace_ = "zendra:common", .cacheName = "other", .keyExpression = "flag", .store = store})(
        [](const Json&) { return Json(); });
    // This drops zendra:common:other:global, while the value 3 lies under rsa:private and stays.
    other({{"flag", "global"}});
    EXPECT_EQ(get({{"flag", "global"}}), Json(3));
}

using Triple = std::tuple<std::string, std::string, std::string>;

TEST_F(CacheTest, TypedOperationsKeepTheirSignature) {
    int reads = 0;
    std::string salt = "salt-1";
    // wrap pairs the positional parameters with the given names, so that keyExpression can select
    // one of them. The tuple is stored as JSON and turned back into a tuple on a hit.
    const auto get_private_key = cache(options()).wrap<Triple(std::optional<std::string>)>(
        [&](std::optional<std::string>) {
            ++reads;
            return Triple{"private", salt, "public"};
        },
        {"flag"});
    int cleans = 0;
    // Same options and same argument name as above, so clearing "global" reaches the entry that
    // get_private_key("global") made. The parameter types may differ, as only the key value
    // counts.
    const auto clean = clear_cache(options()).wrap<void(const std::optional<std::string>&)>(
        [&](const std::optional<std::string>&) {
            ++cleans;
            salt = "salt-2";
        },
        {"flag"});

    EXPECT_EQ(get_private_key("global"), (Triple{"private", "salt-1", "public"}));
    // Changes the source behind the cache's back. The hit for global keeps salt-1, while nullopt
    // has its own entry, None, and so runs the operation and picks up the new value.
    salt = "changed-directly";
    EXPECT_EQ(get_private_key("global"), (Triple{"private", "salt-1", "public"})) << "served from the entry";
    EXPECT_EQ(get_private_key(std::nullopt), (Triple{"private", "changed-directly", "public"}));
    EXPECT_TRUE(backend->get("zendra:common:rsa:private:None").has_value());
    EXPECT_EQ(reads, 2);

    // The body sets salt-2 before the entry is dropped, so the next read for global is the third
    // run. The None entry is untouched and keeps its older value.
    clean("global");
    EXPECT_EQ(cleans, 1);
    EXPECT_EQ(get_private_key("global"), (Triple{"private", "salt-2", "public"}));
    EXPECT_EQ(get_private_key(std::nullopt), (Triple{"private", "changed-directly", "public"}));
    EXPECT_EQ(reads, 3);

    // An entry of another shape (an older build's) is replaced, not returned or thrown.
    backend->set("zendra:common:rsa:private:old", R"({"unexpected": true})", std::nullopt);
    EXPECT_EQ(get_private_key("old"), (Triple{"private", "salt-2", "public"}));
    // An entry that cannot be turned into a Triple counts as a miss, hence the fourth run.
    EXPECT_EQ(reads, 4);

    // One name for two parameters is refused while wrapping, before any call.
    EXPECT_THROW((cache(options()).wrap<int(int, int)>([](int a, int b) { return a + b; }, {"a"})),
                 std::invalid_argument);
    // Only b is in the key: add(1, 2) stores 3 under 2, and add(5, 2) gets that 3 instead of 7. A
    // key expression has to cover every argument that changes the result.
    const auto add = cache(options("b")).wrap<int(int, int)>([](int a, int b) { return a + b; }, {"a", "b"});
    EXPECT_EQ(add(1, 2), 3);
    EXPECT_EQ(add(5, 2), 3) << "the entry of b=2";
}

TEST(CacheFailureTest, AReadOrWriteFailureRunsTheOperationButAFailedClearIsReported) {
    const CacheOptions options{.namespace_ = "ns",
                               .cacheName = "n",
                               .keyExpression = "k",
                               .store = std::make_shared<Cache>(std::make_shared<BrokenBackend>())};
    int runs = 0;
    auto get = cache(options)([&](const Json&) -> Json { return ++runs; });
    // The failed read counts as a miss, and the failed write does not cost the caller the result.
    // Nothing is kept, so the second call runs again and gives 2.
    EXPECT_EQ(get({{"k", 1}}), Json(1));
    EXPECT_EQ(get({{"k", 1}}), Json(2));

    bool body_ran = false;
    auto clean = clear_cache(options)([&](const Json&) -> Json {
        body_ran = true;
        return nullptr;
    });
    // Swallowing this error would let the caller believe that a stale entry is gone. The body has
    // already run by then, so a CacheError from here does not mean that the operation failed.
    EXPECT_THROW(clean({{"k", 1}}), CacheError);
    EXPECT_TRUE(body_ran);
}

TEST(DefaultCacheTest, DecoratorsWithoutAStoreUseTheProcessCacheOfTheCall) {
    auto first = std::make_shared<Cache>(std::make_shared<MemoryBackend>());
    auto second = std::make_shared<Cache>(std::make_shared<MemoryBackend>());
    int runs = 0;
    // With no store in the options the default cache is looked up at each call, not when wrapping,
    // so get can be built before a default is set and follows later changes.
    auto get = cache({.namespace_ = "ns", .cacheName = "n", .keyExpression = "k"})(
        [&](const Json&) -> Json { return ++runs; });

    set_default_cache(first);
    EXPECT_EQ(default_cache(), first);
    EXPECT_EQ(get({{"k", "x"}}), Json(1));
    EXPECT_EQ(get({{"k", "x"}}), Json(1));
    EXPECT_EQ(first->get("ns", "n", "x"), Json(1));
    set_default_cache(second);
    // second is empty, so the operation runs again although first still holds 1.
    EXPECT_EQ(get({{"k", "x"}}), Json(2));
    set_default_cache(nullptr);
    EXPECT_NE(default_cache(), nullptr) << "rebuilt from the settings";
    // Drops the rebuilt cache too, so that later tests do not share it.
    set_default_cache(nullptr);
}

TEST_F(CacheTest, ManyThreadsSeeConsistentEntries) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 2000;
    constexpr int kKeys = 16;
    std::atomic<int> runs{0};
    auto get = cache(options("k"))([&](const Json& args) -> Json {
        ++runs;
        return args["k"].get<int>() * 10;
    });
    auto clean = clear_cache(options("k"))([](const Json&) { return Json(); });

    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while threads run. The rest is
        // captured by reference, which holds because the threads are joined before those variables
        // go away.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                // 7 and 16 have no common factor, so each thread walks through all 16 keys,
                // starting from a different one.
                const int k = (i * 7 + t) % kKeys;
                // Each thread clears in 20 of its 2000 rounds, which makes 160 clears against
                // 15840 reads.
                if (i % 100 == 99) {
                    clean({{"k", k}});
                } else if (get({{"k", k}}) != Json(k * 10)) {
                    ++wrong;
                }
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GE(runs.load(), kKeys);
    // The limit is 8 * 2000 / 4 = 4000 runs. The lower limit of 16 holds because each key has to
    // be computed at least once.
    EXPECT_LT(runs.load(), kThreads * kRounds / 4) << "most reads are hits";

    // Of many threads dropping one entry, exactly one removes it.
    backend->set("race", "1", std::nullopt);
    // erase() has to check and remove in one step. Were they apart, two threads could both find
    // the entry and the sum would exceed 1.
    std::atomic<int> removed{0};
    std::vector<std::thread> erasers;
    for (int t = 0; t < kThreads; ++t)
        erasers.emplace_back([&] { removed += backend->erase("race") ? 1 : 0; });
    for (auto& th : erasers)
        th.join();
    EXPECT_EQ(removed.load(), 1);
}

TEST(RedisOptionsTest, ParsesAddressesAndRefusesBadOnes) {
    // The password contains a raw / and ?, which must not end the host part early, and an escaped
    // @, which comes back decoded.
    auto o = RedisOptions::from_url("redis://default:p%40ss/w?rd@127.0.0.1:6390/3");
    EXPECT_EQ(o.host, "127.0.0.1");
    EXPECT_EQ(o.port, 6390);
    EXPECT_EQ(o.db, 3);
    EXPECT_EQ(o.username, "default");
    EXPECT_EQ(o.password, "p@ss/w?rd");

    // Without a port and a path the defaults 6379 and 0 apply. Nothing before the colon means a
    // password without a user name.
    o = RedisOptions::from_url("redis://:secret@cache.local");
    EXPECT_EQ(o.host, "cache.local");
    EXPECT_EQ(o.port, 6379);
    EXPECT_EQ(o.db, 0);
    EXPECT_EQ(o.username, "");
    EXPECT_EQ(o.password, "secret");

    // The scheme is matched in any case, the brackets around an IPv6 address are removed, and a
    // query does not disturb the port.
    o = RedisOptions::from_url("REDIS://[::1]:7000/?timeout=1");
    EXPECT_EQ(o.host, "::1");
    EXPECT_EQ(o.port, 7000);
    EXPECT_EQ(o.password, "");

    // Refused are a missing or other scheme, a missing host, a port that is 0, too large or empty,
    // a database that is no number, a broken percent escape and an unclosed bracket. A message
    // that quotes the whole address fails the check below.
    for (const std::string bad : {"127.0.0.1:6379", "http://h", "rediss://:secret@h", "redis://:secret@",
                                  "redis://:secret@h:0", "redis://:secret@h:99999", "redis://:secret@h:",
                                  "redis://:secret@h/x", "redis://:sec%zzret@h", "redis://:secret@[::1"}) {
        try {
            RedisOptions::from_url(bad);
            ADD_FAILURE() << bad << " was accepted";
        } catch (const ValueError& e) {
            EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos)
                << "the password leaked: " << e.what();
        }
    }
}

}  // namespace
}  // namespace zendra::common::core::zendra_cache
