// The HTTP server's own promises, over raw loopback connections: requests it must refuse, guards before
// bodies, the time and size limits a client cannot stretch, handlers that cannot stall I/O, the stop's grace
// period, and client text escaped in log lines; exact transfer codings and Host headers, the small body limit
// of public routes, the bound on bodies buffered at once, quick routes answered without a handler slot, and
// password checks that give their slot up while they wait for the hashing pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <sys/socket.h>

#include "support/log_capture.hpp"
#include "support/raw_http.hpp"
#include "support/test_server.hpp"
#include "zendra/web/blocking.hpp"
#include "zendra/web/server.hpp"

namespace zendra::web {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::RawConnection;
using testing::TestServer;
using Clock = std::chrono::steady_clock;

// Lets a test hold handlers inside their slot until it opens the gate.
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
};

std::shared_ptr<Application> make_app(const Fixture& f) {
    auto app = std::make_shared<Application>();
    app->get("/fast", [](Request&) { return Response::json({{"fast", true}}); });
    app->get("/slow", [gate = f.gate](Request&) {
        gate->wait();
        return Response::json("slow");
    });
    app->get("/big", [](Request&) { return Response::bytes(std::string(32u << 20, 'b'), "text/plain"); });
    app->get("/bytes", [](Request&) { return Response::bytes("0123456789", "application/octet-stream"); });
    app->get("/stream", [](Request&) {
        auto n = std::make_shared<int>(0);
        return Response::streaming(
            [n]() -> std::optional<std::string> {
                if (*n == 3) return std::nullopt;
                return "part" + std::to_string((*n)++);
            },
            "text/plain");
    });
    // Header texts a handler might copy from its input: only the first is fit to send.
    app->get("/headers", [](Request&) {
        return Response::json("headers")
            .with_header("X-Kept", "yes")
            .with_header("X-Cr", "a\rInjected-Cr: 1")
            .with_header("X-Lf", "a\nInjected-Lf: 1")
            .with_header("X-Crlf", "a\r\nInjected-Crlf: 1")
            .with_header("X-Nul", std::string("a\0b", 3))
            .with_header("Bad Name", "v")
            .with_header("X-Colon:", "v");
    });
    app->get("/fail/{what}", [](Request&) -> Response { throw std::runtime_error("it broke"); },
             {.params = {path_text("what")}});
    app->post("/echo", [handled = f.handled](Request& r) {
        ++*handled;
        return Response::bytes(std::string(r.body), "application/octet-stream");
    });
    app->post("/public/echo",
              [handled = f.handled](Request& r) {
                  ++*handled;
                  return Response::bytes(std::string(r.body), "application/octet-stream");
              },
              {.is_public = true});
    app->get("/quick", [](Request&) { return Response::json({{"status", "ok"}}); }, {.quick = true});
    app->get("/hash", [gate = f.gate](Request&) {
        int n = run_hashing([gate] {
            gate->wait();
            return 7;
        });
        return Response::json(n);
    });
    app->post("/guarded/echo", [handled = f.handled](Request& r) {
        ++*handled;
        return Response::bytes(std::string(r.body), "application/octet-stream");
    });
    app->add_guard([](Request& req, const Route& route) {
        if (route.path().rfind("/guarded", 0) == 0 && req.header("Authorization") != "Bearer good") {
            throw HTTPException(401, "Not authenticated", {{"WWW-Authenticate", "Bearer"}});
        }
    });
    return app;
}

std::string get(const std::string& target, const std::string& extra = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n";
}

std::string post_head(const std::string& target, const std::string& extra) {
    return "POST " + target + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n";
}

TEST(ServerProtocol, RequestsThatCannotBeReadSafelyAreRefusedAndTheConnectionEnds) {
    Fixture f;
    TestServer server(make_app(f), ServerOptions{.max_header_count = 20, .max_header_bytes = 2048});
    const std::string chunked_abc = "3\r\nabc\r\n0\r\n\r\n";
    std::string many_lines;
    for (int i = 0; i < 21; ++i)
        many_lines += "X-Line-" + std::to_string(i) + ": x\r\n";
    struct Case {
        std::string name;
        std::string request;
        int status;
    };
    const std::vector<Case> cases = {
        {"conflicting lengths",
         "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
        {"length and chunked",
         "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nTransfer-Encoding: "
         "chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         400},
        {"a coding that is not chunked",
         "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\nabc", 400},
        // Only chunked alone, in one line: any other coding would hand the handler bytes that are not the
        // body.
        {"gzip before chunked", post_head("/echo", "Transfer-Encoding: gzip, chunked\r\n") + chunked_abc,
         400},
        {"chunked twice in one line",
         post_head("/echo", "Transfer-Encoding: chunked, chunked\r\n") + chunked_abc, 400},
        {"chunked in two lines",
         post_head("/echo", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n") + chunked_abc,
         400},
        {"identity", post_head("/echo", "Transfer-Encoding: identity\r\nContent-Length: 3\r\n") + "abc", 400},
        // An HTTP/1.1 request names exactly one host.
        {"HTTP/1.1 without Host", "GET /fast HTTP/1.1\r\n\r\n", 400},
        {"HTTP/1.1 with two Host lines", "GET /fast HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        {"two Host lines on a quick route", "GET /quick HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", 400},
        {"too many header lines", get("/fast", many_lines), 431},
        {"too many header bytes", get("/fast", "X-Big: " + std::string(3000, 'a') + "\r\n"), 431},
        {"a request line that is no request line", "HELLO\r\n\r\n", 400},
        {"an unknown protocol version", "GET /fast HTTP/3.0\r\nHost: t\r\n\r\n", 400},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        RawConnection c(server.port());
        ASSERT_TRUE(c.send(tc.request));
        auto answer = c.read_answer(10s);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, tc.status) << answer->head;
        EXPECT_EQ(answer->header("Connection"), "close");
        EXPECT_TRUE(c.closed_by_peer(10s));
    }
    EXPECT_EQ(f.handled->load(), 0);

    // The same length twice is one length.
    RawConnection c(server.port());
    ASSERT_TRUE(
        c.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc"));
    auto same = c.read_answer();
    ASSERT_TRUE(same);
    EXPECT_EQ(same->status, 200);
    EXPECT_EQ(same->body, "abc");
    // Chunked in any letter case is chunked; HTTP/1.0 needs no Host.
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

TEST(ServerProtocol, RangeHeadEchoAndPipelining) {
    Fixture f;
    TestServer server(make_app(f));
    RawConnection c(server.port());
    // Ranges are not served: the whole answer, every time.
    std::string many_ranges = "Range: bytes=0-1";
    for (int i = 0; i < 2000; ++i)
        many_ranges += ",0-1";
    ASSERT_TRUE(c.send(get("/bytes", "Range: bytes=2-4\r\n")));
    auto ranged = c.read_answer();
    ASSERT_TRUE(ranged);
    EXPECT_EQ(ranged->status, 200);
    EXPECT_EQ(ranged->body, "0123456789");
    EXPECT_EQ(ranged->header("Content-Range"), "");
    EXPECT_EQ(ranged->header("Accept-Ranges"), "");
    RawConnection many(server.port());
    ASSERT_TRUE(many.send(get("/bytes", many_ranges + "\r\n")));
    auto whole = many.read_answer();
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200);
    EXPECT_EQ(whole->body, "0123456789");

    // HEAD: the length of the GET answer, no body; the next request on the connection is read cleanly.
    ASSERT_TRUE(c.send("HEAD /bytes HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto head = c.read_answer(10s, true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->header("Content-Length"), "10");

    // Three requests in one write are answered in order on the one connection.
    ASSERT_TRUE(c.send(get("/fast") + get("/nowhere") + get("/bytes")));
    std::vector<int> statuses;
    for (int i = 0; i < 3; ++i) {
        auto a = c.read_answer();
        ASSERT_TRUE(a);
        statuses.push_back(a->status);
    }
    EXPECT_EQ(statuses, (std::vector<int>{200, 404, 200}));

    // A client that asks before sending its body gets the interim answer first.
    ASSERT_TRUE(
        c.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
    ASSERT_TRUE(c.readable(10s));
    char interim[64] = {};
    ASSERT_GT(::recv(c.fd(), interim, 25, 0), 0);
    EXPECT_EQ(std::string(interim).rfind("HTTP/1.1 100 Continue\r\n", 0), 0u) << interim;
    ASSERT_TRUE(c.send("hello"));
    auto echoed = c.read_answer();
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->body, "hello");

    // An HTTP/1.0 client cannot read chunks: a streamed answer ends with the connection instead.
    RawConnection old(server.port());
    ASSERT_TRUE(old.send("GET /stream HTTP/1.0\r\n\r\n"));
    auto streamed = old.read_answer();
    ASSERT_TRUE(streamed);
    EXPECT_EQ(streamed->header("Transfer-Encoding"), "");
    EXPECT_EQ(streamed->body, "part0part1part2");
}

TEST(ServerProtocol, AnswerHeadersThatWouldSplitTheHeadAreDropped) {
    Fixture f;
    TestServer server(make_app(f));
    LogCapture logs;
    auto answer = testing::raw_get(server.port(), "/headers");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, R"("headers")");
    EXPECT_EQ(answer->header("X-Kept"), "yes");
    for (const char* dropped : {"X-Cr:", "X-Lf:", "X-Crlf:", "X-Nul:", "Bad Name:", "X-Colon:", "Injected"})
        EXPECT_EQ(answer->head.find(dropped), std::string::npos) << dropped << " in\n" << answer->head;
    const std::string line = "answer header X-Crlf dropped: not a valid header";
    EXPECT_NE(logs.wait_for(line).find(line), std::string::npos);
}

TEST(ServerGuards, ARefusedRequestNeverHasItsBodyRead) {
    Fixture f;
    TestServer server(make_app(f));
    // 50 MB announced, none sent: the refusal comes at once, and the connection ends after it.
    RawConnection c(server.port());
    ASSERT_TRUE(c.send("POST /guarded/echo HTTP/1.1\r\nHost: t\r\nContent-Length: 50000000\r\n\r\n"));
    auto refused = c.read_answer(10s);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    EXPECT_EQ(refused->header("WWW-Authenticate"), "Bearer");
    EXPECT_EQ(refused->header("Connection"), "close");
    EXPECT_TRUE(c.closed_by_peer(15s));
    // The same for an unknown route: 404 before the body.
    RawConnection nowhere(server.port());
    ASSERT_TRUE(nowhere.send("POST /nowhere HTTP/1.1\r\nHost: t\r\nContent-Length: 50000000\r\n\r\n"));
    auto missing = nowhere.read_answer(10s);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(f.handled->load(), 0);

    // Admitted, the body is read and served, and the connection stays open.
    RawConnection ok(server.port());
    ASSERT_TRUE(
        ok.send("POST /guarded/echo HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer good\r\nContent-Length: "
                "4\r\n\r\nbody"));
    auto served = ok.read_answer();
    ASSERT_TRUE(served);
    EXPECT_EQ(served->body, "body");
    ASSERT_TRUE(ok.send(get("/fast")));
    EXPECT_TRUE(ok.read_answer());
    EXPECT_EQ(f.handled->load(), 1);
}

TEST(ServerLimits, SlowAndIdleClientsAreCutByTheTimeLimits) {
    Fixture f;
    TestServer server(make_app(f), ServerOptions{.header_timeout = 400ms,
                                                 .body_idle_timeout = 400ms,
                                                 .keep_alive_timeout = 400ms,
                                                 .send_timeout = 400ms});
    std::vector<RawConnection> clients;
    clients.emplace_back(server.port());  // connects, sends nothing
    clients.emplace_back(server.port());  // half a head
    ASSERT_TRUE(clients.back().send("GET /fast HTTP/1.1\r\nHost: t\r\n"));
    clients.emplace_back(server.port());  // a body that stops
    ASSERT_TRUE(clients.back().send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nab"));
    clients.emplace_back(server.port());  // one request, then idle on the open connection
    ASSERT_TRUE(clients.back().send(get("/fast")));
    ASSERT_TRUE(clients.back().read_answer());
    RawConnection trickle(server.port());  // keeps sending, but never finishes its head
    ASSERT_TRUE(trickle.send("GET /fast HTTP/1.1\r\n"));

    const auto start = Clock::now();
    std::atomic<bool> trickle_cut{false};
    std::thread trickler([&] {
        for (int i = 0; i < 100 && !trickle_cut; ++i) {
            std::this_thread::sleep_for(50ms);
            trickle_cut = !trickle.send("X-More: " + std::to_string(i) + "\r\n");
        }
    });
    // Nobody is cut before the limits.
    std::this_thread::sleep_for(100ms);
    for (auto& c : clients)
        EXPECT_FALSE(c.readable(0ms));
    for (std::size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(clients[i].closed_by_peer(10s));
    }
    EXPECT_TRUE(trickle.closed_by_peer(10s));
    trickle_cut = true;
    trickler.join();
    EXPECT_LT(Clock::now() - start, 10s);
}

TEST(ServerLimits, SlowHandlersLeaveIoAndOtherClientsServed) {
    Fixture f;
    TestServer server(make_app(f), ServerOptions{.workers = 2, .max_header_count = 5});
    auto slow = [&] {
        return std::async(std::launch::async, [&] { return testing::raw_get(server.port(), "/slow", 30s); });
    };
    auto first = slow();
    ASSERT_TRUE(f.gate->wait_for_waiting(1, 10s));
    // One slot busy: another client is served at once.
    auto t0 = Clock::now();
    auto fast = testing::raw_get(server.port(), "/fast");
    ASSERT_TRUE(fast);
    EXPECT_EQ(fast->status, 200);
    EXPECT_LT(Clock::now() - t0, 5s);
    // Every slot busy: handlers wait, but reading, refusing and answering go on.
    auto second = slow();
    ASSERT_TRUE(f.gate->wait_for_waiting(2, 10s));
    std::string lines;
    for (int i = 0; i < 6; ++i)
        lines += "X-" + std::to_string(i) + ": x\r\n";
    RawConnection refused(server.port());
    ASSERT_TRUE(refused.send(get("/fast", lines)));
    auto too_many = refused.read_answer(10s);
    ASSERT_TRUE(too_many);
    EXPECT_EQ(too_many->status, 431);
    RawConnection waiting(server.port());
    ASSERT_TRUE(waiting.send(get("/fast")));
    EXPECT_FALSE(waiting.readable(200ms));  // its handler waits for a slot
    f.gate->open();
    auto late = waiting.read_answer(10s);
    ASSERT_TRUE(late);
    EXPECT_EQ(late->status, 200);
    EXPECT_EQ(first.get()->status, 200);
    EXPECT_EQ(second.get()->status, 200);
}

TEST(ServerLimits, AClientThatStopsReadingHoldsNoWorker) {
    Fixture f;
    TestServer server(make_app(f), ServerOptions{.workers = 1, .send_timeout = 500ms});
    RawConnection reader_that_stops(server.port());
    int window = 65536;  // fixed, so the whole answer cannot vanish into the system's buffers
    ::setsockopt(reader_that_stops.fd(), SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    timeval patience{10, 0};  // reading on below must end even if the server never gave up
    ::setsockopt(reader_that_stops.fd(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    ASSERT_TRUE(reader_that_stops.send(get("/big")));
    std::this_thread::sleep_for(200ms);
    // The only worker made the 32 MB answer and is free again while the answer waits on the client.
    for (int i = 0; i < 3; ++i) {
        auto t0 = Clock::now();
        auto fast = testing::raw_get(server.port(), "/fast");
        ASSERT_TRUE(fast);
        EXPECT_EQ(fast->status, 200);
        EXPECT_LT(Clock::now() - t0, 5s);
    }
    // The answer makes no progress: the server gives the connection up.
    std::this_thread::sleep_for(2s);
    std::size_t got = 0;
    char buf[65536];
    for (;;) {
        ssize_t n = ::recv(reader_that_stops.fd(), buf, sizeof buf, 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    EXPECT_LT(got, 32u << 20);
}

TEST(ServerLimits, OpenConnectionsAreBounded) {
    Fixture f;
    TestServer server(make_app(f), ServerOptions{.max_connections = 3});
    std::vector<RawConnection> held;
    for (int i = 0; i < 3; ++i) {
        held.emplace_back(server.port());
        ASSERT_TRUE(held.back().send(get("/fast")));
        ASSERT_TRUE(held.back().read_answer());
    }
    RawConnection fourth(server.port());  // the system queues it; the server does not take it yet
    ASSERT_TRUE(fourth.send(get("/fast")));
    EXPECT_FALSE(fourth.readable(300ms));
    held.front().close();
    auto answer = fourth.read_answer(10s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
}

TEST(ServerStop, IdleConnectionsCloseAtOnceAndTricklersAtTheEndOfTheGrace) {
    Fixture f;
    auto server = std::make_unique<TestServer>(make_app(f), ServerOptions{.stop_grace = 2s});
    int port = server->port();
    RawConnection idle(port);
    ASSERT_TRUE(idle.send(get("/fast")));
    ASSERT_TRUE(idle.read_answer());
    RawConnection trickle(port);
    ASSERT_TRUE(trickle.send("GET /fast HTTP/1.1\r\n"));
    auto in_flight = std::async(std::launch::async, [port] { return testing::raw_get(port, "/slow", 30s); });
    ASSERT_TRUE(f.gate->wait_for_waiting(1, 10s));
    std::atomic<bool> done{false};
    std::thread trickler([&] {
        while (!done && trickle.send("X: y\r\n"))
            std::this_thread::sleep_for(50ms);
    });
    std::thread opener([&] {
        std::this_thread::sleep_for(100ms);
        f.gate->open();
    });
    const auto t0 = Clock::now();
    server.reset();  // stops
    const auto took = Clock::now() - t0;
    done = true;
    trickler.join();
    opener.join();
    EXPECT_LT(took, 6s);
    EXPECT_TRUE(idle.closed_by_peer(1s));
    EXPECT_TRUE(trickle.closed_by_peer(1s));
    auto answer = in_flight.get();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->header("Connection"), "close");
}

TEST(ServerLogging, ClientTextIsEscapedInLogLines) {
    Fixture f;
    TestServer server(make_app(f));
    LogCapture logs;
    auto forged = testing::raw_get(
        server.port(), "/x%0d%0a2026-01-01%20info%20zendra.access:%20GET%20/admin%20200%1b[2J%5c");
    ASSERT_TRUE(forged);
    EXPECT_EQ(forged->status, 404);
    auto failed = testing::raw_get(server.port(), "/fail/%0aERROR%20forged");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, 500);
    logs.wait_for("zendra.access: GET /fail/");
    // Access lines are written once the answer is out, so the failure line of the second request may come
    // before the first request's access line: read from whichever of these lines came first.
    auto text = logs.wait_for("zendra.access: GET /x");
    const auto first = std::min(text.find("zendra.access: GET /x"), text.find("zendra.web: GET /fail/"));
    ASSERT_NE(first, std::string::npos) << text;
    const auto line_start = text.rfind('\n', first);
    text = text.substr(line_start == std::string::npos ? 0 : line_start + 1);
    EXPECT_NE(
        text.find(
            "zendra.access: GET /x\\x0d\\x0a2026-01-01 info zendra.access: GET /admin 200\\x1b[2J\\x5c 404 "),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("zendra.web: GET /fail/\\x0aERROR forged failed: it broke"), std::string::npos)
        << text;
    // Every line the server wrote is one of its own.
    std::size_t lines = 0;
    for (char ch : text)
        lines += ch == '\n';
    EXPECT_EQ(lines, 3u) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

TEST(ServerAdmission, PublicRoutesTakeSmallBodiesOnly) {
    Fixture f;
    TestServer server(make_app(f), ServerOptions{.public_max_body_bytes = 4096});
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
    TestServer server(make_app(f),
                      ServerOptions{.max_body_bytes = 700u << 10, .body_buffer_bytes = 1u << 20});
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
    TestServer server(make_app(f), ServerOptions{.workers = 1});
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
