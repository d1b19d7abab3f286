#pragma once

// A throw-away PostgreSQL on loopback for a benchmark run, started with the test-service script.

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace zendra::bench {

// The test-service script that starts a throw-away PostgreSQL: ZENDRA_SOURCE_DIR, else the source tree that
// holds the build folder of this program, else the working folder.
inline std::string postgres_script() {
    std::vector<std::filesystem::path> candidates;
    if (const char* src = ::getenv("ZENDRA_SOURCE_DIR")) candidates.emplace_back(src);
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) candidates.push_back(exe.parent_path().parent_path().parent_path());
    candidates.push_back(std::filesystem::current_path());
    for (const auto& root : candidates) {
        const auto script = root / "scripts/peers/postgres";
        if (std::filesystem::exists(script)) return script.string();
    }
    return {};
}

// A PostgreSQL on loopback for this run; stopped and removed by the destructor (and by the script's own
// watchdog should this process die first).
class Postgres {
  public:
    Postgres() {
        script_ = postgres_script();
        if (script_.empty()) return;
        char tmpl[] = "/tmp/zendra-bench-pg-XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) return;
        dir_ = tmpl;
        const std::string command = "PEER_OWNER_PID=" + std::to_string(::getpid()) + " '" + script_ +
                                    "' start '" + dir_ + "' 2>/dev/null";
        FILE* out = ::popen(command.c_str(), "r");
        if (out == nullptr) return;
        std::map<std::string, std::string> values;
        char line[1024];
        while (std::fgets(line, sizeof line, out) != nullptr) {
            std::string text(line);
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
                text.pop_back();
            const auto eq = text.find('=');
            if (eq != std::string::npos) values[text.substr(0, eq)] = text.substr(eq + 1);
        }
        const int status = ::pclose(out);
        started_ = true;
        if (status == 0 && values.count("URL")) url_ = values["URL"];
    }
    ~Postgres() {
        if (started_) {
            const std::string command = "'" + script_ + "' stop '" + dir_ + "' >/dev/null 2>&1";
            if (std::system(command.c_str()) != 0)
                std::cerr << "could not stop PostgreSQL in " << dir_ << '\n';
        }
        if (!dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }
    Postgres(const Postgres&) = delete;
    Postgres& operator=(const Postgres&) = delete;

    const std::string& url() const { return url_; }

  private:
    std::string script_;
    std::string dir_;
    std::string url_;
    bool started_ = false;
};

}  // namespace zendra::bench
