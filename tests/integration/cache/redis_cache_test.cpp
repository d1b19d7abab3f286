// The host cache over a real Redis on loopback: entries shared between independent caches, binary-safe keys,
// credentials, reconnection, and a server that goes away.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/peers.hpp"
#include "zendra/common/core/config.hpp"
#include "zendra/common/core/zendra_cache.hpp"
#include "zendra_vantel/authentication/utils.hpp"

namespace zendra::common::core::zendra_cache {
namespace {

using namespace std::chrono_literals;

class RedisCacheTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { peer_ = new testing::RedisPeer(); }
    static void TearDownTestSuite() {
        delete peer_;
        peer_ = nullptr;
    }

    // A cache with a pool and connections of its own, as another server process would have.
    static std::shared_ptr<Cache> new_cache(const std::string& url, std::size_t pool_size = 4) {
        RedisOptions options = RedisOptions::from_url(url);
        options.pool_size = pool_size;
        return std::make_shared<Cache>(std::make_shared<RedisBackend>(options));
    }
    static std::shared_ptr<Cache> new_cache() { return new_cache(peer_->url()); }

    // Runs redis-cli against the peer (raw output: not a terminal); the password travels in the environment.
    static testing::CommandResult cli(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"/usr/bin/redis-cli", "-h", "127.0.0.1", "-p", peer_->value("PORT")};
        argv.insert(argv.end(), args.begin(), args.end());
        return testing::run_command(argv, {{"REDISCLI_AUTH", peer_->password()}}, std::chrono::seconds(20));
    }

    static testing::RedisPeer* peer_;
};
testing::RedisPeer* RedisCacheTest::peer_ = nullptr;

TEST_F(RedisCacheTest, TwoCachesShareEntriesThroughRedis) {
    auto first = new_cache();
    auto second = new_cache();
    const CacheOptions base{.namespace_ = "share:test", .cacheName = "rsa:private", .keyExpression = "flag"};
    int runs = 0;
    auto operation = [&](const Json& args) -> Json { return Json::array({args["flag"], ++runs}); };
    CacheOptions on_first = base, on_second = base;
    on_first.store = first;
    on_second.store = second;
    auto get_first = cache(on_first)(operation);
    auto get_second = cache(on_second)(operation);
    auto clean_second = clear_cache(on_second)([](const Json&) { return Json(); });

    EXPECT_EQ(get_first({{"flag", "global"}}), Json::array({"global", 1}));
    EXPECT_EQ(get_second({{"flag", "global"}}), Json::array({"global", 1})) << "served by the other cache";
    EXPECT_EQ(get_second({{"flag", "tenant"}}), Json::array({"tenant", 2}));
    EXPECT_EQ(cli({"GET", "share:test:rsa:private:global"}).out, "[\"global\",1]\n");

    clean_second({{"flag", "global"}});
    EXPECT_EQ(get_first({{"flag", "global"}}), Json::array({"global", 3})) << "dropped for every process";
    EXPECT_EQ(get_first({{"flag", "tenant"}}), Json::array({"tenant", 2}));
    EXPECT_EQ(first->clear_namespace("share"), 2u);
    EXPECT_EQ(second->get("share:test", "rsa:private", "tenant"), std::nullopt);

    // Time-to-live is Redis's own.
    first->set("share:ttl", "n", "k", 1, 150ms);
    EXPECT_EQ(second->get("share:ttl", "n", "k"), Json(1));
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (second->get("share:ttl", "n", "k") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(second->get("share:ttl", "n", "k"), std::nullopt);
    EXPECT_FALSE(second->erase("share:ttl", "n", "k"));
}

TEST_F(RedisCacheTest, KeysAndValuesTravelAsDataNotCommands) {
    auto store = new_cache();
    const std::vector<std::string> key_values = {"with space",
                                                 "line\r\nSET injected 1",
                                                 "star*",
                                                 "[a-z]?",
                                                 std::string("nul\0byte", 8),
                                                 "\xff\xfe",
                                                 ""};
    for (std::size_t i = 0; i < key_values.size(); ++i) {
        store->set("bin", "n", key_values[i], Json{{"i", i}, {"text", "value \r\n with *"}});
    }
    for (std::size_t i = 0; i < key_values.size(); ++i) {
        EXPECT_EQ(store->get("bin", "n", key_values[i]), (Json{{"i", i}, {"text", "value \r\n with *"}}))
            << i;
    }
    EXPECT_EQ(cli({"EXISTS", "injected"}).out, "0\n");

    // Clearing a namespace matches it literally, glob characters included.
    store->set("glob*", "n", "k", 1);
    store->set("globX", "n", "k", 2);
    store->set("glob?", "n", "k", 3);
    EXPECT_EQ(store->clear_namespace("glob*"), 1u);
    EXPECT_EQ(store->get("globX", "n", "k"), Json(2));
    EXPECT_EQ(store->get("glob?", "n", "k"), Json(3));
    EXPECT_EQ(store->clear_namespace("bin"), key_values.size());
}

TEST_F(RedisCacheTest, CredentialsAndDatabaseNumberAreHonoured) {
    const std::string port = peer_->value("PORT");
    const std::string wrong = "redis://default:not-the-password@127.0.0.1:" + port + "/0";
    try {
        new_cache(wrong)->get("ns", "n", "k");
        FAIL() << "a wrong password was accepted";
    } catch (const CacheError& e) {
        EXPECT_NE(std::string(e.what()).find("AUTH"), std::string::npos) << e.what();
        EXPECT_EQ(std::string(e.what()).find("not-the-password"), std::string::npos) << e.what();
    }
    EXPECT_THROW(new_cache("redis://127.0.0.1:" + port)->get("ns", "n", "k"), CacheError) << "no password";

    auto db0 = new_cache();
    auto db3 = new_cache("redis://:" + peer_->password() + "@127.0.0.1:" + port + "/3");
    db3->set("dbs", "n", "k", "three");
    EXPECT_EQ(db3->get("dbs", "n", "k"), Json("three"));
    EXPECT_EQ(db0->get("dbs", "n", "k"), std::nullopt);
    EXPECT_EQ(cli({"-n", "3", "GET", "dbs:n:k"}).out, "\"three\"\n");
    db3->clear_namespace("dbs");
}

TEST_F(RedisCacheTest, ReconnectsWhenTheServerDropsItsConnections) {
    auto store = new_cache(peer_->url(), 2);
    constexpr int kThreads = 6;
    std::atomic<int> wrong{0};
    auto hammer = [&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < 200; ++i) {
                    const std::string k = std::to_string((t + i) % 10);
                    store->set("pool", "n", k, k);
                    if (store->get("pool", "n", k) != Json(k)) ++wrong;
                }
            });
        }
        for (auto& th : threads)
            th.join();
    };
    hammer();  // more threads than connections: they wait for each other

    const auto killed = cli({"CLIENT", "KILL", "TYPE", "normal"});
    ASSERT_EQ(killed.exit_code, 0) << killed.err;
    EXPECT_NE(killed.out, "0\n") << "the pool's connections were open";
    // A large value written on a connection the server closed meets a reset socket mid-write (SIGPIPE).
    const std::string large(4 << 20, 'v');
    store->set("pool", "n", "after", large);
    EXPECT_EQ(store->get("pool", "n", "after"), Json(large));
    hammer();
    EXPECT_EQ(wrong.load(), 0);
    store->clear_namespace("pool");
}

TEST_F(RedisCacheTest, StatesAreSharedThroughTheConfiguredRedis) {
    namespace auth = zendra_vantel::authentication::utils;
    auto& settings = config::settings();
    const std::string saved = settings.REDIS_URL;
    settings.REDIS_URL = peer_->url();
    set_default_cache(nullptr);

    const std::string state = auth::generate_state("oidc_state");
    auto other_process = new_cache();
    EXPECT_EQ(other_process->get(auth::kStateNamespace, auth::kStateCacheName, state), Json("oidc_state"));
    const auto ttl = cli({"PTTL", std::string(auth::kStateNamespace) + ":state:" + state});
    EXPECT_GT(std::stoll(ttl.out), 9 * 60 * 1000) << ttl.out;
    EXPECT_TRUE(auth::check_state(state, "oidc_state"));
    EXPECT_FALSE(auth::check_state(state, "oidc_state"));
    EXPECT_EQ(other_process->get(auth::kStateNamespace, auth::kStateCacheName, state), std::nullopt);

    settings.REDIS_URL = saved;
    set_default_cache(nullptr);
}

TEST_F(RedisCacheTest, ARedisThatGoesAwayGivesErrorsNotCrashes) {
    testing::RedisPeer own;  // this test stops its server
    auto store = new_cache(own.url());
    store->set("gone", "n", "k", 1);  // leaves an open connection in the pool
    own.stop();

    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(store->get("gone", "n", "k"), CacheError);
    EXPECT_THROW(store->set("gone", "n", "k", 2), CacheError);
    EXPECT_THROW(store->clear_namespace("gone"), CacheError);

    const CacheOptions options{.namespace_ = "gone", .cacheName = "n", .keyExpression = "k", .store = store};
    int runs = 0;
    auto get = cache(options)([&](const Json&) -> Json { return ++runs; });
    EXPECT_EQ(get({{"k", 1}}), Json(1)) << "the operation still answers";
    EXPECT_EQ(get({{"k", 1}}), Json(2));
    bool body_ran = false;
    auto clean = clear_cache(options)([&](const Json&) -> Json {
        body_ran = true;
        return nullptr;
    });
    EXPECT_THROW(clean({{"k", 1}}), CacheError) << "the entry could not be dropped";
    EXPECT_TRUE(body_ran);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace
}  // namespace zendra::common::core::zendra_cache
