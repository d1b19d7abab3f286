// zendra-server as a process of its own against anonymous clients that try to use it up: many large login
// bodies at once, and a flood of wrong-password logins while others use the server. Every loop is bounded in
// count and time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <iostream>
#include <thread>

#include "support/raw_http.hpp"
#include "support/server_process.hpp"
#include "zendra/common/json.hpp"

namespace zendra::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMiB = 1024;  // in KiB, as /proc counts

std::string login_request(const std::string& password) {
    const std::string body = "username=admin&password=" + password;
    return "POST /api/v1/login/access-token HTTP/1.1\r\nHost: test\r\n"
           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

double millis(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// The value below which `share` of the sorted times lie.
double percentile(std::vector<double> times, double share) {
    std::sort(times.begin(), times.end());
    auto at = static_cast<std::size_t>(share * static_cast<double>(times.size() - 1));
    return times[at];
}

TEST(ServerExhaustion, ManyLargeAnonymousLoginBodiesBufferLittle) {
    ServerProcess server;
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(raw_get(server.port(), "/health"));
    const std::size_t resting_peak = server.peak_rss_kib();

    // 48 clients at once each send a 20 MB login form (half with a length, half chunked) as fast as the
    // server takes it.
    constexpr std::size_t kBody = 20'000'000;
    std::vector<std::future<std::optional<RawAnswer>>> posts;
    for (int i = 0; i < 48; ++i) {
        posts.push_back(std::async(std::launch::async, [&, chunked = i % 2 == 1] {
            RawConnection c(server.port());
            std::string head =
                "POST /api/v1/login/access-token HTTP/1.1\r\nHost: test\r\n"
                "Content-Type: application/x-www-form-urlencoded\r\n";
            head += chunked ? "Transfer-Encoding: chunked\r\n\r\n"
                            : "Content-Length: " + std::to_string(kBody) + "\r\n\r\n";
            if (!c.send(head)) return std::optional<RawAnswer>();
            const std::string piece = chunked ? "100000\r\n" + std::string(1u << 20, 'p') + "\r\n"
                                              : "password=" + std::string((1u << 20) - 9, 'p');
            for (std::size_t sent = 0; sent < kBody && !c.readable(0ms); sent += 1u << 20) {
                if (!c.send(piece)) break;
            }
            return c.read_answer(30s);
        }));
    }
    for (auto& p : posts) {
        auto answer = p.get();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 413);
    }
    EXPECT_LT(server.peak_rss_kib(), resting_peak + 256 * kMiB) << "resting peak " << resting_peak << " KiB";
    std::cout << "48 anonymous 20 MB login bodies: peak resident memory " << resting_peak / 1024 << " -> "
              << server.peak_rss_kib() / 1024 << " MiB\n";
    auto after = raw_get(server.port(), "/health");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
    EXPECT_EQ(server.terminate(30s), 0);
}

TEST(ServerExhaustion, AFloodOfWrongPasswordsLeavesOtherRoutesServed) {
    ServerProcess server;
    RawConnection admin(server.port());
    ASSERT_TRUE(admin.send(login_request(ServerProcess::kAdminPassword)));
    auto token_answer = admin.read_answer(30s);
    ASSERT_TRUE(token_answer);
    ASSERT_EQ(token_answer->status, 200) << token_answer->body;
    const std::string token = read_json(token_answer->body)["access_token"].get<std::string>();

    // 64 clients each send wrong passwords, one login after another, until the measuring is over.
    std::atomic<bool> done{false};
    std::atomic<int> refused{0}, busy{0}, other{0};
    std::vector<std::thread> flood;
    const auto flood_end = Clock::now() + 60s;
    for (int i = 0; i < 64; ++i) {
        flood.emplace_back([&] {
            RawConnection c(server.port());
            while (!done && Clock::now() < flood_end) {
                if (!c.send(login_request("wrong-password"))) break;
                auto answer = c.read_answer(30s);
                if (!answer) break;
                (answer->status == 401 ? refused : answer->status == 503 ? busy : other)++;
                if (answer->header("Connection") == "close") break;
            }
        });
    }
    std::this_thread::sleep_for(1s);  // every hashing thread busy, the queue full

    RawConnection health(server.port());
    std::vector<double> health_ms;
    for (int i = 0; i < 200; ++i) {
        auto t0 = Clock::now();
        ASSERT_TRUE(health.send("GET /health HTTP/1.1\r\nHost: test\r\n\r\n"));
        auto answer = health.read_answer(10s);
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->status, 200);
        health_ms.push_back(millis(Clock::now() - t0));
    }
    RawConnection user(server.port());
    std::vector<double> user_ms;
    for (int i = 0; i < 100; ++i) {
        auto t0 = Clock::now();
        ASSERT_TRUE(user.send("GET /api/v1/user/info HTTP/1.1\r\nHost: test\r\nAuthorization: Bearer " +
                              token + "\r\n\r\n"));
        auto answer = user.read_answer(10s);
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->status, 200);
        user_ms.push_back(millis(Clock::now() - t0));
    }
    const int refused_during = refused.load();
    done = true;
    for (auto& t : flood)
        t.join();

    EXPECT_LT(percentile(health_ms, 0.99), 50.0);
    EXPECT_LT(percentile(user_ms, 0.5), 50.0);
    // The flood really ran: passwords were checked while the others were measured.
    EXPECT_GT(refused_during, 8);
    EXPECT_EQ(other.load(), 0);
    std::cout << "login flood: /health p50 " << percentile(health_ms, 0.5) << " ms, p99 "
              << percentile(health_ms, 0.99) << " ms; /api/v1/user/info p50 " << percentile(user_ms, 0.5)
              << " ms, p99 " << percentile(user_ms, 0.99) << " ms; logins 401: " << refused.load()
              << ", 503: " << busy.load() << "\n";
    EXPECT_EQ(server.terminate(30s), 0);
}

TEST(ServerExhaustion, LoginsBeyondTheHashingQueueAreRefusedAtOnce) {
    ServerProcess server({{"HASHING_WORKERS", "1"}, {"HASHING_QUEUE", "2"}});
    std::vector<std::future<std::pair<int, double>>> logins;
    for (int i = 0; i < 16; ++i) {
        logins.push_back(std::async(std::launch::async, [&] {
            RawConnection c(server.port());
            auto t0 = Clock::now();
            if (!c.send(login_request("wrong-password"))) return std::make_pair(0, 0.0);
            auto answer = c.read_answer(60s);
            return std::make_pair(answer ? answer->status : 0, millis(Clock::now() - t0));
        }));
    }
    int checked = 0, busy = 0;
    double slowest_busy = 0;
    for (auto& l : logins) {
        auto [status, ms] = l.get();
        if (status == 401) ++checked;
        if (status == 503) {
            ++busy;
            slowest_busy = std::max(slowest_busy, ms);
        }
        EXPECT_TRUE(status == 401 || status == 503) << status;
    }
    // At most one running and two waiting at any time.
    EXPECT_GE(checked, 3);
    EXPECT_GE(busy, 1);
    // Refused at once, not after waiting for a check (each takes a few hundred milliseconds).
    EXPECT_LT(slowest_busy, 2000.0);
    EXPECT_EQ(server.terminate(30s), 0);
}

}  // namespace
}  // namespace zendra::testing
