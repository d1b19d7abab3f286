#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "zendra/web/application.hpp"
#include "zendra/web/urlencoded.hpp"

namespace zendra::common::core::config {
struct Settings;
}

namespace zendra::web {

struct ServerOptions {
    std::string host = "127.0.0.1";
    int port = 0;     // 0: any free port
    int workers = 8;  // handlers that may block and run at once (each on a thread of its own)
    std::size_t max_body_bytes = 64u * 1024u * 1024u;
    // Threads that each run an event loop owning the connections handed to it: they read, answer quick routes
    // and write, and never wait for a handler; 0: one per available core, 1 to 16.
    int io_threads = 0;
    // The whole request head must arrive within this time (counted from the connection or the first byte).
    std::chrono::milliseconds header_timeout{10'000};
    // A body that brings no byte for this long is given up.
    std::chrono::milliseconds body_idle_timeout{30'000};
    // An open connection that waits for its next request is closed after this long.
    std::chrono::milliseconds keep_alive_timeout{5'000};
    // An answer that the client does not read on for this long is given up.
    std::chrono::milliseconds send_timeout{30'000};
    std::size_t max_header_count = 100;     // more header lines: 431
    std::size_t max_header_bytes = 32'768;  // a longer request head (request line and headers): 431
    int max_connections = 10'000;           // further clients wait until one closes
    // After stop() begins, connections still open after this long are cut.
    std::chrono::milliseconds stop_grace{5'000};
    // Bodies of public routes (no token needed): larger ones are answered 413 before they are read.
    std::size_t public_max_body_bytes = 64u * 1024u;
    // Request bodies buffered at once, across all connections; a body that does not fit is answered 503.
    std::size_t body_buffer_bytes = 256u * 1024u * 1024u;
};

// The server options that the host's settings describe.
ServerOptions server_options(const common::core::config::Settings& settings);

// Serves an Application over HTTP/1.1, event-driven: io_threads event loops, each owning the connections it
// was handed, read requests, answer quick routes (and 404/405) in place and write answers; every other
// handler runs in a pool of `workers` threads, so neither a slow client nor a slow handler holds up anyone
// else. One access-log line per request; the route's guards run before a body is read; bodies above the size
// limit (a small one for public routes) are answered 413, and the bodies buffered at once are bounded; every
// wait on a client is bounded; a clean stop in which requests already being served finish.
class Server {
  public:
    Server(std::shared_ptr<Application> app, ServerOptions options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds the listening socket and returns the port (the chosen one when the options say 0).
    int bind();
    // Serves until stop(); binds first if needed. Returns false when the server could not listen.
    bool run();
    // Binds and serves on a background thread; returns once the socket accepts connections.
    void start();
    // Stops accepting, lets requests in flight finish (cutting what is still open after the grace period),
    // and waits until serving has ended. Idempotent.
    void stop();

    int port() const noexcept;
    const std::string& host() const noexcept;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zendra::web
