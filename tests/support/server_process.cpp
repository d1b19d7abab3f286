/*
 * Runs the server binary as a child process and watches it from outside through its health
 * endpoint, its log file and /proc. The constructor picks a port, spawns the child and polls until
 * it is ready; the other methods then work on pid_. A positive pid_ means a child that has not
 * been reaped yet, so the code that collects the exit status also sets pid_ to -1.
 */
#include "support/server_process.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/peers.hpp"
#include "support/raw_http.hpp"

namespace zendra::testing {
namespace {

using Clock = std::chrono::steady_clock;

// A file that cannot be opened gives an empty string, so log() works even before the child has
// written anything.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace

int free_loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in addr is still 0, which lets the kernel choose one; getsockname then writes the
    // chosen port back into addr.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("no free loopback port");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

ServerProcess::ServerProcess(const std::map<std::string, std::string>& env) : dir_("zendra-server-process") {
    port_ = free_loopback_port();
    std::map<std::string, std::string> full = {{"HOST", "127.0.0.1"},
                                               {"PORT", std::to_string(port_)},
                                               {"DATA_DIR", dir_.str() + "/data"},
                                               {"ADMIN_PASSWORD", kAdminPassword},
                                               {"DATABASE_URL", ""},
                                               {"REDIS_URL", ""},
                                               {"SECRET_KEY", ""}};
    // Entries from the caller replace the defaults of the same name. port_ is not read back from
    // the map, and the health check below polls port_.
    for (const auto& [k, v] : env)
        full[k] = v;
    pid_ =
        spawn_process({std::string(ZENDRA_BINARY_DIR) + "/zendra-server"}, full, dir_.str() + "/server.log");
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
        int status = 0;
        // With WNOHANG the call returns 0 while the child runs. Once it returns the pid, the child
        // is reaped and its number may be reused, so pid_ is cleared before anything else.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("zendra-server exited at start: " + log());
        }
        auto answer = raw_get(port_, "/health", std::chrono::milliseconds(500));
        if (answer && answer->status == 200) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The destructor does not run when a constructor throws, so the child has to be ended here.
    terminate(std::chrono::seconds(5));
    throw std::runtime_error("zendra-server did not answer within 30 s: " + log());
}

ServerProcess::~ServerProcess() {
    // Skipped after terminate(), which leaves pid_ at -1. Otherwise the blocking wait, repeated
    // when a signal interrupts it, leaves no zombie.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

// Finds the line that starts with the field name and a colon; stoul skips the blanks after it and
// stops at the unit, so "VmRSS:   1234 kB" gives 1234. Without such a line, or once the process is
// gone, the result is 0.
std::size_t ServerProcess::status_kib(const char* field) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) == 0) return std::stoul(line.substr(prefix.size()));
    }
    return 0;
}

std::size_t ServerProcess::rss_kib() const {
    return status_kib("VmRSS");
}

std::size_t ServerProcess::peak_rss_kib() const {
    return status_kib("VmHWM");
}

std::string ServerProcess::log() const {
    return read_file(dir_.str() + "/server.log");
}

std::string ServerProcess::wait_for_log(const std::string& needle, std::chrono::milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        std::string text = log();
        // The log is read before the clock is checked, so even a zero timeout gets one look. The
        // text comes back on timeout too, and the caller must check it for the needle.
        if (text.find(needle) != std::string::npos || Clock::now() >= deadline) return text;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int ServerProcess::terminate(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + timeout;
    int status = 0;
    for (;;) {
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) break;
        if (Clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            pid_ = -1;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    // An exit with code 3 gives 3; an end by SIGTERM (15) gives 128 + 15 = 143.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace zendra::testing
