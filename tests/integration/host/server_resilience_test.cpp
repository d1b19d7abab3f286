// zendra-server as a process of its own, against clients that misbehave: many idle and stalled connections,
// oversized heads and bodies, bodies nobody is allowed to send, a stop under load with trickling clients, and
// settings it must refuse. Memory is read from /proc; every loop is bounded in count and time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "support/peers.hpp"
#include "support/raw_http.hpp"
#include "support/server_process.hpp"

namespace zendra::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMiB = 1024;  // in KiB, as /proc counts

std::string head(const std::string& method, const std::string& target, const std::string& extra = "") {
    return method + " " + target + " HTTP/1.1\r\nHost: test\r\n" + extra + "\r\n";
}

// Sends a head announcing a body, then the body in 1 MiB pieces for as long as no answer has come (a server
// that reads bodies it will refuse gets all of it). The answer.
std::optional<RawAnswer> post_until_answered(int port, const std::string& request_head,
                                             std::size_t body_bytes, bool chunked) {
    RawConnection c(port);
    if (!c.send(request_head)) return std::nullopt;
    const std::string piece(1u << 20, 'x');
    std::string chunk_head;
    {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        chunk_head = size;
    }
    for (std::size_t sent = 0; sent < body_bytes && !c.readable(0ms); sent += piece.size()) {
        bool ok = chunked ? c.send(chunk_head + piece + "\r\n") : c.send(piece);
        if (!ok) break;  // the server ended the connection; its answer may be waiting
    }
    if (chunked) c.send("0\r\n\r\n");
    return c.read_answer(30s);
}

TEST(ServerResilience, IdleAndStalledClientsDoNotStopOthersAndAreClosedByTheLimits) {
    ServerProcess server({{"HEADER_TIMEOUT_SECONDS", "2"}, {"KEEPALIVE_TIMEOUT_SECONDS", "2"}});
    std::vector<RawConnection> held;
    held.reserve(1200);
    for (int i = 0; i < 500; ++i) {
        held.emplace_back(server.port());  // connected, silent
        ASSERT_TRUE(held.back().connected());
    }
    for (int i = 0; i < 500; ++i) {  // one request each, then idle on the open connection
        held.emplace_back(server.port());
        ASSERT_TRUE(held.back().send(head("GET", "/health")));
        ASSERT_TRUE(held.back().read_answer(30s));
    }
    for (int i = 0; i < 200; ++i) {  // half a head, then nothing
        held.emplace_back(server.port());
        ASSERT_TRUE(held.back().send("GET /health HTTP/1.1\r\nHost: test\r\n"));
    }
    auto slowest = Clock::duration::zero();
    for (int i = 0; i < 50; ++i) {
        auto t0 = Clock::now();
        auto answer = raw_get(server.port(), "/health", 10s);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 200);
        slowest = std::max(slowest, Clock::now() - t0);
    }
    // Milliseconds on a quiet machine; the bound only tells a served client from a queued one.
    EXPECT_LT(slowest, 2s);

    const auto deadline = Clock::now() + 20s;
    int closed = 0;
    for (auto& c : held) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        closed += c.closed_by_peer(std::max(left, 0ms)) ? 1 : 0;
    }
    EXPECT_EQ(closed, 1200);
    EXPECT_EQ(server.terminate(30s), 0);
}

TEST(ServerResilience, OversizedRequestsLeaveMemoryNearItsRestingSize) {
    ServerProcess server;
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(raw_get(server.port(), "/health"));
    const std::size_t resting = server.rss_kib();
    const std::size_t resting_peak = server.peak_rss_kib();

    // 100,000 header lines (about 1.3 MB): refused once the head passes its limit.
    std::string lines;
    for (int i = 0; i < 100000; ++i)
        lines += "X-Line: " + std::to_string(i) + "\r\n";
    {
        RawConnection c(server.port());
        auto sender = std::async(std::launch::async, [&] { return c.send(head("GET", "/health", lines)); });
        auto answer = c.read_answer(30s);
        sender.wait();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 431);
    }
    // A 70 MB body against the 64 MiB limit: refused from its length.
    auto too_long = post_until_answered(server.port(),
                                        head("POST", "/api/v1/login/access-token",
                                             "Content-Type: application/x-www-form-urlencoded\r\n"
                                             "Content-Length: 70000000\r\n"),
                                        70'000'000, false);
    ASSERT_TRUE(too_long);
    EXPECT_EQ(too_long->status, 413);
    // 16 posts of 60 MB at once without a token: refused before their bodies.
    std::vector<std::future<std::optional<RawAnswer>>> posts;
    for (int i = 0; i < 16; ++i) {
        posts.push_back(std::async(std::launch::async, [&] {
            return post_until_answered(server.port(),
                                       head("POST", "/api/v1/lunqvar/save",
                                            "Content-Type: application/json\r\nContent-Length: 60000000\r\n"),
                                       60'000'000, false);
        }));
    }
    for (auto& p : posts) {
        auto answer = p.get();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 401);
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_LT(server.peak_rss_kib(), resting_peak + 48 * kMiB) << "resting peak " << resting_peak << " KiB";
    EXPECT_LT(server.rss_kib(), resting + 48 * kMiB) << "resting " << resting << " KiB";

    // A chunked body on a public route is read up to the limit, then refused; the memory goes back.
    auto chunked = post_until_answered(server.port(),
                                       head("POST", "/api/v1/login/access-token",
                                            "Content-Type: application/x-www-form-urlencoded\r\n"
                                            "Transfer-Encoding: chunked\r\n"),
                                       80u << 20, true);
    ASSERT_TRUE(chunked);
    EXPECT_EQ(chunked->status, 413);
    std::this_thread::sleep_for(300ms);
    EXPECT_LT(server.rss_kib(), resting + 48 * kMiB) << "resting " << resting << " KiB";
    // And the server goes on serving.
    auto after = raw_get(server.port(), "/health");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
    EXPECT_EQ(server.terminate(30s), 0);
}

TEST(ServerResilience, AForgedLogLineStaysOneEscapedLine) {
    ServerProcess server;
    auto answer = raw_get(server.port(),
                          "/x%0d%0a2026-01-01%2000:00:00.000%20info%20%20%20%20zendra.access:%20GET"
                          "%20/admin%20200%201.0ms%1b[8m");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 404);
    auto log = server.wait_for_log("GET /x", 5s);
    EXPECT_NE(
        log.find("zendra.access: GET /x\\x0d\\x0a2026-01-01 00:00:00.000 info    zendra.access: GET /admin "
                 "200 1.0ms\\x1b[8m 404 "),
        std::string::npos)
        << log;
    EXPECT_EQ(log.find("\n2026-01-01"), std::string::npos);
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
    EXPECT_EQ(server.terminate(30s), 0);
}

TEST(ServerResilience, SigtermUnderLoadAnswersEveryAcceptedRequestWithinTheGrace) {
    ServerProcess server({{"STOP_GRACE_SECONDS", "2"}, {"LOG_LEVEL", "info"}});
    const int port = server.port();
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::atomic<int> not_taken{0};  // refused or reset before any byte of an answer: never accepted
    std::atomic<int> broken{0};     // an answer cut short, or a wrong one
    std::vector<std::thread> clients;
    for (int i = 0; i < 8; ++i) {
        clients.emplace_back([&] {
            for (int n = 0; n < 5000 && !stop; ++n) {
                RawConnection c(port);
                if (!c.connected() || !c.send(head("GET", "/health", "Connection: close\r\n"))) {
                    ++not_taken;
                    continue;
                }
                auto answer = c.read_answer(20s);
                if (answer && answer->status == 200 && answer->body == R"({"status":"ok"})") {
                    ++answered;
                } else if (!answer) {
                    ++not_taken;
                } else {
                    ++broken;
                }
            }
        });
    }
    // Clients that trickle their heads and would hold a stop forever without the grace period.
    std::vector<RawConnection> tricklers;
    for (int i = 0; i < 5; ++i) {
        tricklers.emplace_back(port);
        tricklers.back().send("GET /health HTTP/1.1\r\n");
    }
    std::thread trickler([&] {
        for (int n = 0; n < 200 && !stop; ++n) {
            for (auto& t : tricklers)
                t.send("X: y\r\n");
            std::this_thread::sleep_for(100ms);
        }
    });
    std::this_thread::sleep_for(700ms);
    // A login (a deliberate ~0.3 s of key stretching) in flight when the signal comes.
    auto login = std::async(std::launch::async, [port] {
        RawConnection c(port);
        std::string body = std::string("username=admin&password=") + ServerProcess::kAdminPassword;
        c.send(head("POST", "/api/v1/login/access-token",
                    "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n") +
               body);
        return c.read_answer(30s);
    });
    std::this_thread::sleep_for(50ms);
    const int before = answered.load();
    auto t0 = Clock::now();
    const int status = server.terminate(30s);
    const auto took = Clock::now() - t0;
    stop = true;
    for (auto& c : clients)
        c.join();
    trickler.join();

    EXPECT_EQ(status, 0);
    EXPECT_LT(took, 2s + 4s);  // the grace period, and time for a loaded machine
    EXPECT_GT(before, 0);
    EXPECT_EQ(broken.load(), 0) << answered << " answered, " << not_taken << " not taken";
    auto signed_in = login.get();
    ASSERT_TRUE(signed_in);
    EXPECT_EQ(signed_in->status, 200);
}

TEST(ServerResilience, SettingsOutOfRangeStopTheStartWithAClearMessage) {
    TempDir data("zendra-settings");
    const std::vector<std::pair<std::map<std::string, std::string>, std::string>> cases = {
        {{{"WORKERS", "100000"}}, "setting WORKERS must be between 1 and 1024 threads, not 100000"},
        {{{"WORKERS", "0"}}, "setting WORKERS must be between 1 and 1024 threads, not 0"},
        {{{"WORKERS", "-1"}}, "setting WORKERS must be between 1 and 1024 threads, not -1"},
        {{{"MAX_HEADER_BYTES", "10"}},
         "setting MAX_HEADER_BYTES must be between 1024 and 1048576 bytes, not 10"},
    };
    for (auto [env, message] : cases) {
        SCOPED_TRACE(message);
        env["DATA_DIR"] = data.str();
        env["PORT"] = std::to_string(free_loopback_port());
        auto result = run_command({std::string(ZENDRA_BINARY_DIR) + "/zendra-server"}, env, 60s);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_NE(result.err.find("cannot start: " + message), std::string::npos) << result.err;
    }
}

}  // namespace
}  // namespace zendra::testing
