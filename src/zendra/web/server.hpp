#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "zendra/web/application.hpp"

namespace zendra::web {

struct ServerOptions {
    std::string host = "127.0.0.1";
    int port = 0;  // 0: any free port
    int workers = 8;
    std::size_t max_body_bytes = 64u * 1024u * 1024u;
};

// Serves an Application over HTTP/1.1: one access-log line per request, bodies above the size limit answered
// 413, and a clean stop in which requests already being served finish.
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
    // Stops accepting, lets requests in flight finish, and waits for the serving thread. Idempotent.
    void stop();

    int port() const noexcept;
    const std::string& host() const noexcept;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Decodes application/x-www-form-urlencoded text (also used for query strings): "+" is a space, %XX a byte.
std::multimap<std::string, std::string> parse_urlencoded(std::string_view text);

}  // namespace zendra::web
