#include "support/peers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace zendra::testing {
namespace {

std::string errno_text(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// Closes a descriptor once, when the holder goes.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

std::vector<std::string> merged_environment(const std::map<std::string, std::string>& extra) {
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq != std::string::npos && extra.count(entry.substr(0, eq)) != 0) continue;
        out.push_back(std::move(entry));
    }
    for (const auto& [key, value] : extra)
        out.push_back(key + "=" + value);
    return out;
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Parses the KEY=VALUE lines of a start script; other lines are not ours to read.
std::map<std::string, std::string> parse_values(const std::string& text) {
    std::map<std::string, std::string> values;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        auto eq = line.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        std::string key = line.substr(0, eq);
        bool is_key = key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") == std::string::npos;
        if (is_key) values.emplace(std::move(key), line.substr(eq + 1));
    }
    return values;
}

}  // namespace

CommandResult run_command(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                          std::chrono::seconds timeout) {
    if (argv.empty()) throw std::invalid_argument("run_command: empty argv");
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error(errno_text("pipe2"));
    Fd out_read(out_pipe[0]);
    Fd out_write(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error(errno_text("pipe2"));
    Fd err_read(err_pipe[0]);
    Fd err_write(err_pipe[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);
    // Its own process group, so that a hung script can be killed together with what it started.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);

    std::vector<std::string> args = argv;
    std::vector<std::string> envs = merged_environment(env);
    auto c_args = c_strings(args);
    auto c_envs = c_strings(envs);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, args[0].c_str(), &actions, &attr, c_args.data(), c_envs.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        errno = rc;
        throw std::runtime_error(errno_text("cannot run " + args[0]));
    }
    out_write.reset();
    err_write.reset();

    CommandResult result;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool out_open = true;
    bool err_open = true;
    bool timed_out = false;
    char buf[4096];
    while (out_open || err_open) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd fds[2] = {{out_open ? out_read.get() : -1, POLLIN, 0},
                         {err_open ? err_read.get() : -1, POLLIN, 0}};
        int n = ::poll(fds, 2, static_cast<int>(left.count()));
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                (i == 0 ? out_open : err_open) = false;
            }
        }
    }
    if (timed_out) ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (timed_out) {
        throw std::runtime_error(args[0] + " did not finish within " + std::to_string(timeout.count()) +
                                 " s; its error output: " + result.err);
    }
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

pid_t spawn_process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                    const std::string& output) {
    if (argv.empty()) throw std::invalid_argument("spawn_process: empty argv");
    // Everything the child needs is made before fork: after it, only calls that are safe there.
    std::vector<std::string> args = argv;
    std::vector<std::string> envs = merged_environment(env);
    auto c_args = c_strings(args);
    auto c_envs = c_strings(envs);
    Fd out(::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (out.get() < 0) throw std::runtime_error(errno_text("cannot open " + output));
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error(errno_text("fork"));
    if (pid == 0) {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);  // the parent is already gone
        int in = ::open("/dev/null", O_RDONLY);
        if (in >= 0) ::dup2(in, STDIN_FILENO);
        ::dup2(out.get(), STDOUT_FILENO);
        ::dup2(out.get(), STDERR_FILENO);
        ::execve(c_args[0], c_args.data(), c_envs.data());
        ::_exit(127);
    }
    return pid;
}

bool port_accepts_connections(int port) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) throw std::runtime_error(errno_text("socket"));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

Peer::Peer(std::string name, const std::map<std::string, std::string>& env)
    : name_(std::move(name)), dir_("zendra-peer-" + name_) {
    running_ = true;  // from here on, a failure still stops whatever half-started
    try {
        // The script stops the server by itself should this process die without running the destructor.
        std::map<std::string, std::string> full_env = env;
        full_env["PEER_OWNER_PID"] = std::to_string(::getpid());
        CommandResult started =
            run_command({script(), "start", dir_.str()}, full_env, std::chrono::seconds(180));
        values_ = parse_values(started.out);
        if (started.exit_code != 0) {
            throw std::runtime_error("test peer " + name_ + " did not start (exit " +
                                     std::to_string(started.exit_code) + "): " + started.err);
        }
        auto it = values_.find("PORT");
        if (it == values_.end())
            throw std::runtime_error("test peer " + name_ + " printed no PORT: " + started.err);
        port_ = std::stoi(it->second);
    } catch (...) {
        try {
            stop();
        } catch (const std::exception& e) {
            std::cerr << e.what() << '\n';
        }
        throw;
    }
}

Peer::~Peer() {
    try {
        stop();
    } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
    }
}

std::string Peer::script() const {
    return std::string(ZENDRA_SOURCE_DIR) + "/scripts/peers/" + name_;
}

const std::string& Peer::value(const std::string& key) const {
    auto it = values_.find(key);
    if (it == values_.end()) throw std::out_of_range("test peer " + name_ + " has no value " + key);
    return it->second;
}

void Peer::stop() {
    if (!running_) return;
    running_ = false;
    CommandResult stopped = run_command({script(), "stop", dir_.str()}, {}, std::chrono::seconds(60));
    if (stopped.exit_code != 0) {
        throw std::runtime_error("test peer " + name_ + " did not stop (exit " +
                                 std::to_string(stopped.exit_code) + "): " + stopped.err);
    }
}

namespace {

std::map<std::string, std::string> oidc_env(const std::vector<std::string>& redirect_uris) {
    std::map<std::string, std::string> env;
    std::string joined;
    for (const auto& uri : redirect_uris)
        joined += (joined.empty() ? "" : " ") + uri;
    if (!joined.empty()) env["OIDC_REDIRECT_URIS"] = joined;
    return env;
}

}  // namespace

detail::LdifFile::LdifFile(const std::string& text) {
    if (text.empty()) return;
    char name[] = "/tmp/zendra-ldif-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) throw std::runtime_error("cannot create a temporary LDIF file");
    path = name;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!written) {
        std::filesystem::remove(path);
        throw std::runtime_error("cannot write the temporary LDIF file");
    }
}

detail::LdifFile::~LdifFile() {
    if (path.empty()) return;
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

SlapdPeer::SlapdPeer(const std::string& extra_ldif)
    : detail::LdifFile(extra_ldif),
      Peer("slapd", path.empty() ? std::map<std::string, std::string>{}
                                 : std::map<std::string, std::string>{{"SLAPD_EXTRA_LDIF", path}}) {}

OidcPeer::OidcPeer(const std::vector<std::string>& redirect_uris)
    : Peer("oidc-provider", oidc_env(redirect_uris)) {}

}  // namespace zendra::testing
