#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace zendra::testing {

// An answer read off a raw connection.
struct RawAnswer {
    int status = 0;
    std::string head;  // status line and headers, as sent
    std::string body;  // de-chunked when the answer was chunked

    // The value of a header (case-insensitive name), or "" when absent.
    std::string header(const std::string& name) const;
};

// A plain TCP connection to a loopback port, for requests that an HTTP client library would not send (half
// headers, conflicting lengths, trickles) and for watching what the server does with the connection.
class RawConnection {
  public:
    explicit RawConnection(int port);
    ~RawConnection();
    RawConnection(RawConnection&& other) noexcept;
    RawConnection& operator=(RawConnection&&) = delete;
    RawConnection(const RawConnection&) = delete;

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // Sends all of `data`; false when the connection broke.
    bool send(const std::string& data);
    // Reads one whole answer (Content-Length, chunked, or up to the end of the connection); nullopt when none
    // came within `timeout` or the connection ended first. An answer to HEAD has no body, whatever its head
    // says.
    std::optional<RawAnswer> read_answer(std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                         bool to_head = false);
    // True when the server ends the connection (end of stream or reset) within `timeout`; bytes that arrive
    // meanwhile are dropped.
    bool closed_by_peer(std::chrono::milliseconds timeout);
    // Something arrived (or the connection ended) within `timeout`.
    bool readable(std::chrono::milliseconds timeout);
    void close();

  private:
    // Reads more into buffer_; false at the end of the stream, on error or after `deadline`.
    bool fill(std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    std::string buffer_;
};

// GET `target` on a fresh connection; the answer, or nullopt.
std::optional<RawAnswer> raw_get(int port, const std::string& target,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace zendra::testing
