// What the server admits and where it runs it: exact transfer codings and Host headers, the small body limit
// of public routes, the bound on bodies buffered at once, quick routes answered without a handler slot, and
// password checks that give their slot up while they wait for the hashing pool.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "support/raw_http.hpp"
#include "support/test_server.hpp"
#include "zendra/web/blocking.hpp"
#include "zendra/web/server.hpp"

namespace zendra::web {
namespace {

using namespace std::chrono_literals;
using testing::RawConnection;
using testing::TestServer;
using Clock = std::chrono::steady_clock;

class Gate {
  public:
    void wait() {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    bool wait_for_waiting(int n, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return waiting_ >= n; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int waiting_ = 0;
    bool open_ = false;
};

struct Fixture {
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    std::shared_ptr<std::atomic<int>> handled = std::make_shared<std::atomic<int>>(0);

    std::shared_ptr<Application> app() const {
        auto app = std::make_shared<Application>();
        auto echo = [handled = handled](Request& r) {
            ++*handled;
            return Response::bytes(std::string(r.body), "application/octet-stream");
        };
        app->post("/echo", echo);
        app->post("/public/echo", echo, {.is_public = true});
        app->get("/fast", [](Request&) { return Response::json({{"fast", true}}); });
        app->get("/quick", [](Request&) { return Response::json({{"status", "ok"}}); }, {.quick = true});
        app->get("/slow", [gate = gate](Request&) {
            gate->wait();
            return Response::json("slow");
        });
        app->get("/hash", [gate = gate](Request&) {
            int n = run_hashing([gate] {
                gate->wait();
                return 7;
            });
            return Response::json(n);
        });
        return app;
    }
};

std::string post_head(const std::string& target, const std::string& extra) {
    return "POST " + target + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n";
}

TEST(ServerAdmission, TransferCodingsAndHostMustBeExact) {
    Fixture f;
    TestServer server(f.app());
    const std::string chunked_abc = "3\r\nabc\r\n0\r\n\r\n";
    struct Case {
        std::string name;
        std::string request;
        int status;
    };
    const std::vector<Case> cases = {
        {"gzip before chunked", post_head("/echo", "Transfer-Encoding: gzip, chunked\r\n") + chunked_abc,
         400},
        {"chunked twice in one line",
         post_head("/echo", "Transfer-Encoding: chunked, chunked\r\n") + chunked_abc, 400},
        {"chunked in two lines",
         post_head("/echo", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n") + chunked_abc,
         400},
        {"identity", post_head("/echo", "Transfer-Encoding: identity\r\nContent-Length: 3\r\n") + "abc", 400},
        {"HTTP/1.1 without Host", "GET /fast HTTP/1.1\r\n\r\n", 400},
        {"HTTP/1.1 with two Host lines", "GET /fast HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        {"two Host lines on a quick route", "GET /quick HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", 400},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        RawConnection c(server.port());
        ASSERT_TRUE(c.send(tc.request));
        auto answer = c.read_answer(10s);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, tc.status) << answer->head;
        EXPECT_EQ(answer->header("Connection"), "close");
        EXPECT_TRUE(c.closed_by_peer(15s));
    }
    EXPECT_EQ(f.handled->load(), 0);

    // What is exact is served: chunked in any letter case, and HTTP/1.0 without a Host.
    RawConnection c(server.port());
    ASSERT_TRUE(c.send(post_head("/echo", "Transfer-Encoding:  Chunked \r\n") + chunked_abc));
    auto echoed = c.read_answer();
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->status, 200);
    EXPECT_EQ(echoed->body, "abc");
    RawConnection old(server.port());
    ASSERT_TRUE(old.send("GET /fast HTTP/1.0\r\n\r\n"));
    auto answer = old.read_answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
}

TEST(ServerAdmission, PublicRoutesTakeSmallBodiesOnly) {
    Fixture f;
    TestServer server(f.app(), ServerOptions{.public_max_body_bytes = 4096});
    // Announced too long: refused from the head alone, none of the body sent.
    RawConnection announced(server.port());
    ASSERT_TRUE(announced.send(post_head("/public/echo", "Content-Length: 20000000\r\n")));
    auto refused = announced.read_answer(10s);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 413);
    EXPECT_EQ(refused->header("Connection"), "close");
    // Chunked: refused once the body passes the limit.
    RawConnection chunked(server.port());
    std::string pieces;
    for (int i = 0; i < 3; ++i)
        pieces += "800\r\n" + std::string(2048, 'x') + "\r\n";
    ASSERT_TRUE(chunked.send(post_head("/public/echo", "Transfer-Encoding: chunked\r\n") + pieces));
    auto too_long = chunked.read_answer(10s);
    ASSERT_TRUE(too_long);
    EXPECT_EQ(too_long->status, 413);
    EXPECT_EQ(f.handled->load(), 0);

    // Within the limit, and on a route that needs a token (here: none asked), the bodies are served.
    auto small = server.client().post("/public/echo", std::string(4096, 's'), "text/plain");
    EXPECT_EQ(small.status, 200);
    EXPECT_EQ(small.body.size(), 4096u);
    auto large = server.client().post("/echo", std::string(1u << 20, 'l'), "text/plain");
    EXPECT_EQ(large.status, 200);
    EXPECT_EQ(large.body.size(), 1u << 20);
}

TEST(ServerAdmission, BodiesBufferedAtOnceAreBounded) {
    Fixture f;
    // Room for one body of 600 KiB at a time.
    TestServer server(f.app(), ServerOptions{.max_body_bytes = 700u << 10, .body_buffer_bytes = 1u << 20});
    const std::size_t size = 600u << 10;
    RawConnection first(server.port());
    ASSERT_TRUE(first.send(post_head("/echo", "Content-Length: " + std::to_string(size) + "\r\n") + "abc"));
    std::this_thread::sleep_for(200ms);  // admitted, its body on the way
    RawConnection second(server.port());
    ASSERT_TRUE(second.send(post_head("/echo", "Content-Length: " + std::to_string(size) + "\r\n")));
    auto busy = second.read_answer(10s);
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->status, 503);
    EXPECT_EQ(busy->header("Retry-After"), "1");
    // A chunked body is held to the same budget as it grows.
    RawConnection growing(server.port());
    std::string pieces;
    for (int i = 0; i < 12; ++i)
        pieces += "10000\r\n" + std::string(0x10000, 'g') + "\r\n";
    ASSERT_TRUE(growing.send(post_head("/echo", "Transfer-Encoding: chunked\r\n") + pieces));
    auto refused = growing.read_answer(10s);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);

    // Once the first body is served and freed, the next one fits.
    ASSERT_TRUE(first.send(std::string(size - 3, 'x')));
    auto served = first.read_answer(10s);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200);
    EXPECT_EQ(served->body.size(), size);
    auto next = server.client().post("/echo", std::string(size, 'n'), "text/plain");
    EXPECT_EQ(next.status, 200);
}

TEST(ServerAdmission, QuickRoutesAndHashingLogInsNeverWaitForASlot) {
    Fixture f;
    TestServer server(f.app(), ServerOptions{.workers = 1});
    // The only handler slot is taken by a request that waits in the hashing pool: it gives the slot up.
    auto hashing =
        std::async(std::launch::async, [&] { return testing::raw_get(server.port(), "/hash", 30s); });
    ASSERT_TRUE(f.gate->wait_for_waiting(1, 10s));
    auto t0 = Clock::now();
    auto fast = testing::raw_get(server.port(), "/fast");
    ASSERT_TRUE(fast);
    EXPECT_EQ(fast->status, 200);
    EXPECT_LT(Clock::now() - t0, 5s);

    // A handler that holds its slot: other handlers wait, a quick route is answered all the same.
    auto slow = std::async(std::launch::async, [&] { return testing::raw_get(server.port(), "/slow", 30s); });
    ASSERT_TRUE(f.gate->wait_for_waiting(2, 10s));
    t0 = Clock::now();
    auto quick = testing::raw_get(server.port(), "/quick");
    ASSERT_TRUE(quick);
    EXPECT_EQ(quick->status, 200);
    EXPECT_EQ(quick->body, R"({"status":"ok"})");
    EXPECT_LT(Clock::now() - t0, 5s);
    RawConnection waiting(server.port());
    ASSERT_TRUE(waiting.send("GET /fast HTTP/1.1\r\nHost: t\r\n\r\n"));
    EXPECT_FALSE(waiting.readable(200ms));
    f.gate->open();
    auto late = waiting.read_answer(10s);
    ASSERT_TRUE(late);
    EXPECT_EQ(late->status, 200);
    EXPECT_EQ(hashing.get()->body, "7");
    EXPECT_EQ(slow.get()->status, 200);
}

TEST(BlockingPoolQueue, WorkBeyondTheQueueIsRefusedAtOnce) {
    Gate gate;
    BlockingPool pool(1, 2);
    auto running = pool.try_submit([&] {
        gate.wait();
        return 1;
    });
    ASSERT_TRUE(running);
    ASSERT_TRUE(gate.wait_for_waiting(1, 10s));
    auto queued1 = pool.try_submit([] { return 2; });
    auto queued2 = pool.try_submit([] { return 3; });
    ASSERT_TRUE(queued1 && queued2);
    EXPECT_FALSE(pool.try_submit([] { return 4; }));
    gate.open();
    EXPECT_EQ(running->get() + queued1->get() + queued2->get(), 6);
    auto later = pool.try_submit([] { return 5; });
    ASSERT_TRUE(later);
    EXPECT_EQ(later->get(), 5);
}

}  // namespace
}  // namespace zendra::web
