#pragma once

namespace zendra::testing {

// A TCP socket listening on 127.0.0.1 at a port the kernel picked: connections complete (the kernel accepts
// them into the backlog) whether or not the test ever accepts one. Closed when the object goes.
class LoopbackListener {
  public:
    LoopbackListener();
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    int port() const { return port_; }
    int fd() const { return fd_; }
    // Wakes a thread blocked in accept() on fd() and closes the socket.
    void close();

  private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace zendra::testing
