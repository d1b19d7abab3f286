#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <string>

#include "support/temp_dir.hpp"

namespace zendra::testing {

// zendra-server of this build run as a process of its own on a free loopback port, with a fresh data folder
// and the administrator password kAdminPassword; everything it logs goes to a file. For what only a real
// process shows: its memory, its signals, its exit status.
class ServerProcess {
  public:
    static constexpr const char* kAdminPassword = "admin-pw-for-tests";

    // Starts the server with these settings besides the defaults above; returns once /health answers, or
    // throws std::runtime_error with what it logged.
    explicit ServerProcess(const std::map<std::string, std::string>& env = {});
    ~ServerProcess();  // kills it if it still runs
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    // Resident memory now and at its highest so far, in KiB (from /proc).
    std::size_t rss_kib() const;
    std::size_t peak_rss_kib() const;
    // What it logged so far.
    std::string log() const;
    // Waits until its log holds `needle` (it writes in blocks, within 200 ms); the log.
    std::string wait_for_log(const std::string& needle, std::chrono::milliseconds timeout) const;

    // Sends SIGTERM and waits for the exit: its status (128 + signal when a signal ended it), or -1 when it
    // was still running after `timeout` and had to be killed.
    int terminate(std::chrono::milliseconds timeout);
    bool running() const { return pid_ > 0; }

  private:
    std::size_t status_kib(const char* field) const;

    TempDir dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// A free TCP port on 127.0.0.1 (free when asked; nothing holds it).
int free_loopback_port();

}  // namespace zendra::testing
