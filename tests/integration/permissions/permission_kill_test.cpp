// The server killed with SIGKILL while clients keep saving rules, three times over, on both backends: every
// acknowledged save is there afterwards, and no record outlives a save that did not finish.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "support/backends.hpp"
#include "support/peers.hpp"
#include "support/temp_dir.hpp"
#include "unit/permissions/permission_reliability_suite.hpp"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace zendra::testing::permission_rules {
namespace {

// Binds to port 0, which makes the kernel choose an unused port, and reads the choice back with
// getsockname. The socket is closed again so that the server can bind the port itself.
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("no free port");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

// zendra-server as a child process with our environment plus `env`, its output in `log`.
class ServerProcess {
  public:
    ServerProcess(const std::map<std::string, std::string>& env, const std::filesystem::path& log) {
        std::vector<std::string> vars;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string var(*e);
            // Inherited variables that env also sets are left out, so no name occurs twice.
            // "PORT=80" is cut to "PORT" for the lookup.
            if (!env.contains(var.substr(0, var.find('=')))) vars.push_back(var);
        }
        for (const auto& [k, v] : env)
            vars.push_back(k + "=" + v);
        // Holds pointers into the strings of vars, so it is filled only once vars is complete;
        // another push_back there could move the strings.
        std::vector<char*> envp;
        for (auto& v : vars)
            envp.push_back(v.data());
        envp.push_back(nullptr);
        std::string binary = std::string(ZENDRA_BINARY_DIR) + "/zendra-server";
        char* argv[] = {binary.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        // Opened for appending because the servers of all cycles write to the same log one after
        // the other.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0600);
        // The actions run in the order they were added, so standard output already points to the
        // log when standard error is made a copy of it.
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        // Returns the error number directly, with 0 for success.
        const int rc = ::posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) throw std::runtime_error("cannot start " + binary);
    }
    ~ServerProcess() { kill(); }

    // Asks without blocking. A child that has ended is reaped here, and pid_ is cleared so that
    // kill() can't later signal an unrelated process that got the same number.
    bool exited() {
        int status = 0;
        if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) pid_ = -1;
        return pid_ <= 0;
    }
    // Can be called repeatedly, and the destructor does so again. SIGKILL gives the server no
    // chance to flush or clean up, which is the situation under test.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        // Waits until the process is really gone, so the next cycle doesn't meet it still holding
        // the port or the database.
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
};

template <class Backend>
class PermissionKillTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { Backend::start(); }
    static void TearDownTestSuite() { Backend::stop(); }
};

using BothBackends = ::testing::Types<SqliteBackend, PostgresBackend>;
TYPED_TEST_SUITE(PermissionKillTest, BothBackends);

// All three cycles share one data directory, database and port, so each new server has to start
// from what the killed one left.
TYPED_TEST(PermissionKillTest, NoAcknowledgedSaveIsLostAndNoRecordIsOrphanedByAKill) {
    TempDir data("zendra-kill");
    const std::string url = TypeParam::fresh_database_url();
    const std::string password = "kill-test-admin-pw";
    const int port = free_port();
    const std::map<std::string, std::string> env = {{"HOST", "127.0.0.1"},
                                                    {"PORT", std::to_string(port)},
                                                    {"DATA_DIR", data.str()},
                                                    {"DATABASE_URL", url},
                                                    {"ADMIN_PASSWORD", password},
                                                    {"LOG_LEVEL", "error"},
                                                    {"SECRET_KEY", std::string(48, 's')},
                                                    {"WORKERS", "8"}};
    std::mt19937 random(std::random_device{}());
    // Guards acknowledged, which the client threads of a cycle append to together.
    std::mutex mutex;
    std::vector<std::string> acknowledged;
    for (int cycle = 0; cycle < 3; ++cycle) {
        ServerProcess server(env, data.path() / "server.log");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!port_accepts_connections(port)) {
            // Checked on every round so that a server that stops early fails the test at once and
            // not after 30 seconds.
            ASSERT_FALSE(server.exited()) << "the server stopped; see " << (data.path() / "server.log");
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the server did not start";
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        auto login = HttpClient(port).post_form("/api/v1/login/access-token",
                                                {{"username", "admin"}, {"password", password}});
        ASSERT_EQ(login.status, 200) << login.body;
        const std::string bearer = "Bearer " + login.json()["access_token"].get<std::string>();
        // Ten records per rule make each save consist of several writes, which gives the kill a
        // chance to land between them.
        Json records = Json::array();
        for (int k = 0; k < 10; ++k)
            records.push_back({{"name", std::string(1, 'p').append(std::to_string(k))}});

        std::vector<std::thread> clients;
        for (int t = 0; t < 4; ++t) {
            // t is copied because the loop changes it while the threads run; the rest is shared by
            // reference and outlives them, since they are joined within the cycle.
            clients.emplace_back([&, t] {
                HttpClient c(port);
                c.set_header("Authorization", bearer);
                for (int i = 0; i < 100000; ++i) {
                    // Cycle, thread and counter make each name unique, for example "c1t2n15", so a
                    // stored rule can be traced to exactly one save.
                    std::string name = "c";
                    name.append(std::to_string(cycle)).append("t").append(std::to_string(t));
                    name.append("n").append(std::to_string(i));
                    auto r = c.post_json("/api/v1/lunqvar/save", {{"name", name}, {"permissions", records}});
                    if (r.status != 200) return;  // the server is gone
                    std::lock_guard lock(mutex);
                    acknowledged.push_back(name);
                }
            });
        }
        // A random pause of 300 to 799 ms, so the kill hits a different point of the work each
        // time.
        std::this_thread::sleep_for(std::chrono::milliseconds(300 + random() % 500));
        // Must come before the joins, because the clients go on saving until a request fails.
        server.kill();
        for (auto& c : clients)
            c.join();
    }

    // Read the database the killed servers left behind.
    auto saved = common::core::config::settings();
    // This process now reads the same database as the servers did. The settings are changed before
    // the engine is reset and put back at the end for the tests that follow.
    common::core::config::settings().DATA_DIR = data.str();
    common::core::config::settings().DATABASE_URL = url;
    db::reset_engine();
    EXPECT_EQ(table_faults(), std::vector<std::string>{});
    {
        // The block ends the session before the engine is reset again.
        db::Session s(db::engine());
        std::set<std::string> stored;
        for (const auto& rule : s.select<Herrimot>().all())
            stored.insert(**rule->name);
        // Without a single acknowledged save the loop below would have nothing to check and would
        // pass.
        EXPECT_GT(acknowledged.size(), 0u);
        // Checked in one direction only: a save may have been committed just before the kill
        // without its answer arriving, so extra stored rules are no error.
        for (const auto& name : acknowledged)
            EXPECT_TRUE(stored.contains(name)) << name << " was acknowledged but is gone";
    }
    db::reset_engine();
    common::core::config::settings() = saved;
}

}  // namespace
}  // namespace zendra::testing::permission_rules
