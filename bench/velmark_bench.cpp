// Importing and exporting custom prompts through HTTP, against the same workbook work done by pandas with
// openpyxl in the same run. zendra-server runs as a child process on SQLite and on a throw-away PostgreSQL;
// the import (upload, reading, checks, storing) and the export (query and workbook) are timed at the client,
// and the server's peak resident memory is read from /proc for each. The Python side reads the very workbook
// that is imported, and writes a workbook of the same rows.
//
// ZENDRA_BENCH_PROMPTS (100000) rows, ZENDRA_BENCH_REPEATS (3) runs of each; medians are reported.

#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_postgres.hpp"
#include "zendra/common/core/db.hpp"
#include "zendra/common/excel/excel.hpp"
#include "zendra/common/json.hpp"

namespace {

namespace db = zendra::common::core::db;
namespace excel = zendra::common::excel;
using zendra::Json;
using Clock = std::chrono::steady_clock;

// Given to the server as ADMIN_PASSWORD and then used to log in, so both ends must take it from
// here. It goes into a form body unescaped, which its characters allow.
constexpr const char* kPassword = "bench-password";
// The rows name ds_0 to ds_12 at most (i % 7 and i % 13), so 13 data sources cover every name in
// the workbook.
constexpr int kDataSources = 13;

// An unset or empty variable gives the fallback. Text that does not begin with a number makes
// stoull throw, which ends the program, as main catches nothing.
std::size_t env_size(const char* name, std::size_t fallback) {
    const char* v = ::getenv(name);
    return v != nullptr && *v != '\0' ? static_cast<std::size_t>(std::stoull(v)) : fallback;
}

// Takes a copy because it sorts. An odd count gives the middle value, an even one the mean of the
// middle two: 4, 1, 3, 2 gives 2.5. Empty input gives 0, which happens when the Python side or a
// backend has no figures.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The rows of bench/excel_pandas.py, so that both sides work on the same data: a third for all data sources,
// the others naming two of 13 data sources.
std::string make_workbook(std::size_t n) {
    std::string unit;
    for (int i = 0; i < 5; ++i)
        unit += "根据销售表统计每个地区的月度销售额，并按同比增长率排序；";
    for (int i = 0; i < 4; ++i)
        unit += "Use the fiscal calendar. ";
    // The Python side cuts at 150 characters; these are the same 150 (UTF-8 aware).
    std::string prompt;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < unit.size() && chars < 150;) {
        // The lead byte tells how long a UTF-8 character is: 0x55 (U) is below 0x80, so 1 byte;
        // 0xE6 (the first byte of 根) lies between 0xE0 and 0xF0, so 3. The 150 characters come to
        // 135 * 3 + 15 = 420 bytes. Continuation bytes are not checked, so unit must be valid
        // UTF-8.
        const auto lead = static_cast<unsigned char>(unit[i]);
        const std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        prompt.append(unit, i, len);
        i += len;
        ++chars;
    }
    excel::XlsxWriter writer;
    writer.write_row({"name", "prompt", "datasource", "all_data_sources"});
    char name[32];
    for (std::size_t i = 0; i < n; ++i) {
        // Six digits at least, so row 42 is prompt-000042. Even a 20-digit number fits the 32
        // bytes.
        std::snprintf(name, sizeof name, "prompt-%06zu", i);
        std::string ds;
        // Row 0 has an empty list and the flag Y; row 8 gets "ds_1, ds_8" and N. Where both
        // remainders agree the same name stands twice, as in row 1 with "ds_1, ds_1".
        if (i % 3 != 0) ds = "ds_" + std::to_string(i % 7) + ", ds_" + std::to_string(i % 13);
        writer.write_row({std::string_view(name), std::string_view(prompt), std::string_view(ds),
                          std::string_view(i % 3 == 0 ? "Y" : "N")});
    }
    return writer.finish();
}

int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, which asks the kernel to choose a free one. getsockname then reads the
    // choice back, in network byte order, and closing the socket lets the server bind it. A failed
    // bind gives -1.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// A field of /proc/PID/status in KiB (VmHWM, VmRSS), or -1.
long proc_kib(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // The colon keeps a field from matching a longer name that starts the same way. stol skips
        // the blanks and stops before the unit, so "VmHWM:   51200 kB" gives 51200. A process that
        // is gone has no such file, and the result is -1.
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

// Starts the peak-memory figure afresh at the current resident size.
void reset_peak(pid_t pid) {
    // Without a reset VmHWM covers the server's whole life, and an earlier import would hide the
    // peak of a later export. The temporary stream closes at the end of the statement, so the
    // write is done before the caller goes on.
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

// zendra-server as a child process on a free loopback port.
class Server {
  public:
    Server(const std::filesystem::path& binary, const std::filesystem::path& data_dir,
           const std::string& db_url) {
        port_ = free_port();
        // This list becomes the child's whole environment, not an addition to it, so settings in
        // the caller's shell cannot change the measurement. PATH alone is carried over.
        std::vector<std::string> env{"HOST=127.0.0.1",
                                     "PORT=" + std::to_string(port_),
                                     "DATA_DIR=" + data_dir.string(),
                                     "DATABASE_URL=" + db_url,
                                     "ADMIN_PASSWORD=" + std::string(kPassword),
                                     "LOG_LEVEL=warning"};
        if (const char* path = ::getenv("PATH")) env.push_back(std::string("PATH=") + path);
        pid_ = ::fork();
        // In the child, execve needs arrays of char pointers that end in null; they point into
        // env, which must not change after this. If execve fails, _exit leaves at once, without
        // running the parent's destructors or flushing its output buffers a second time.
        if (pid_ == 0) {
            std::vector<char*> envp;
            for (auto& e : env)
                envp.push_back(e.data());
            envp.push_back(nullptr);
            std::string bin = binary.string();
            char* argv[] = {bin.data(), nullptr};
            ::execve(bin.c_str(), argv, envp.data());
            ::_exit(127);
        }
        httplib::Client probe("127.0.0.1", port_);
        // Up to 200 tries with 50 ms between them, so the server has about 10 seconds to answer. A
        // child that could not start never answers, and up_ stays false.
        for (int i = 0; i < 200; ++i) {
            if (auto r = probe.Get("/health"); r && r->status == 200) {
                up_ = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~Server() {
        // The guard matters because kill with -1 would signal every process it may reach. Waiting
        // reaps the child and makes sure the server has ended before its database or folder is
        // taken away.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    bool up() const { return up_; }
    pid_t pid() const { return pid_; }

    // A new client per call, so the timed requests include opening the connection. The 600-second
    // limits leave room for large imports, which would outlast the library's short defaults.
    httplib::Client client(const std::string& token = "") const {
        httplib::Client c("127.0.0.1", port_);
        c.set_read_timeout(600);
        c.set_write_timeout(600);
        if (!token.empty()) c.set_bearer_token_auth(token);
        return c;
    }

  private:
    int port_ = -1;
    pid_t pid_ = -1;
    bool up_ = false;
};

// The times and peaks of one backend. An empty error means that the runs all passed their checks;
// otherwise main prints the error in place of the medians.
struct Figures {
    std::vector<double> import_s;
    std::vector<double> export_s;
    long import_peak_kib = 0;
    long export_peak_kib = 0;
    long idle_kib = 0;
    std::string error;
};

Figures run_backend(const std::string& name, const std::filesystem::path& binary,
                    const std::filesystem::path& dir, const std::string& db_url, const std::string& workbook,
                    std::size_t n, std::size_t repeats) {
    Figures f;
    const auto data_dir = dir / ("data-" + name);
    std::filesystem::create_directories(data_dir);
    // The server lives as long as this function, so on any return it is stopped before the caller
    // goes on to the next backend or shuts PostgreSQL down.
    Server server(binary, data_dir, db_url);
    if (!server.up()) {
        f.error = "the server did not start";
        return f;
    }
    std::string token;
    if (auto r = server.client().Post("/api/v1/login/access-token",
                                      "username=admin&password=" + std::string(kPassword),
                                      "application/x-www-form-urlencoded");
        r && r->status == 200) {
        token = Json::parse(r->body)["access_token"].get<std::string>();
    } else {
        f.error = "login failed";
        return f;
    }

    // The data sources the rows name, straight into the server's database.
    db::EngineOptions options;
    // The same URL and folder the server was given, so both processes open one database; an empty
    // URL means SQLite in data_dir. This comes after the server is up because its tables must
    // exist before the inserts.
    options.database_url = db_url;
    options.data_dir = data_dir.string();
    options.pool_size = 1;
    db::Engine engine(options);
    {
        db::Session s(engine);
        for (int d = 0; d < kDataSources; ++d)
            s.execute("INSERT INTO core_datasource (name, oid) VALUES (:n, 1)",
                      {{"n", "ds_" + std::to_string(d)}});
        s.commit();
    }
    // Taken after login and seeding but before the first upload, as the baseline for the peaks.
    f.idle_kib = proc_kib(server.pid(), "VmRSS");

    // Built once ahead of the loop, so assembling the upload is not timed.
    const httplib::MultipartFormDataItems upload{
        {"file", workbook, "prompts.xlsx",
         "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"}};
    for (std::size_t i = 0; i < repeats; ++i) {
        {
            // Empties the table before the clock starts, so each run stores the same n rows into
            // an empty table.
            db::Session s(engine);
            s.execute("DELETE FROM velmark");
            s.commit();
        }
        // Peak and resident size are set and read right before the request, and the peak again
        // right after it, so the figure belongs to this import. The largest over the runs is kept.
        reset_peak(server.pid());
        const long rss_before = proc_kib(server.pid(), "VmRSS");
        const auto start = Clock::now();
        auto r = server.client(token).Post("/api/v1/system/velmark/GENERATE_SQL/uploadExcel", upload);
        const double took = seconds_since(start);
        const long peak = proc_kib(server.pid(), "VmHWM");
        f.import_peak_kib = std::max(f.import_peak_kib, peak);
        // An empty r means that no HTTP answer came at all; the message then names the connection
        // error instead of a status and body.
        if (!r || r->status != 200) {
            f.error = "import failed: " +
                      (r ? std::to_string(r->status) + " " + r->body : httplib::to_string(r.error()));
            return f;
        }
        const Json answer = Json::parse(r->body);
        // A 200 alone is not enough: rows may have been turned down, and an import that stored
        // fewer would look faster than it is.
        if (answer["success_count"] != n) {
            f.error = "import stored " + answer["success_count"].dump() + " of " + std::to_string(n) + ": " +
                      r->body;
            return f;
        }
        // Recorded after the checks, so a median never includes a failed or partial import.
        f.import_s.push_back(took);
        std::printf("  %s import %zu: %.2f s, server memory %.0f MiB before, peak %.0f MiB\n", name.c_str(),
                    i + 1, took, static_cast<double>(rss_before) / 1024, static_cast<double>(peak) / 1024);
    }
    // The exports read what the last import left behind, n prompts, so this loop has to follow the
    // import loop.
    for (std::size_t i = 0; i < repeats; ++i) {
        reset_peak(server.pid());
        const long rss_before = proc_kib(server.pid(), "VmRSS");
        const auto start = Clock::now();
        auto r = server.client(token).Get("/api/v1/system/velmark/GENERATE_SQL/export");
        const double took = seconds_since(start);
        const long peak = proc_kib(server.pid(), "VmHWM");
        f.export_peak_kib = std::max(f.export_peak_kib, peak);
        if (!r || r->status != 200) {
            f.error = "export failed";
            return f;
        }
        if (i == 0) {
            // The export holds every prompt (checked once, outside the timing).
            auto book = excel::Workbook::from_bytes(r->body);
            const auto rows = book.read_sheet(book.sheet_names().front()).rows.size();
            if (rows != n) {
                f.error = "the export holds " + std::to_string(rows) + " rows";
                return f;
            }
        }
        f.export_s.push_back(took);
        std::printf("  %s export %zu: %.2f s (%zu bytes), server memory %.0f MiB before, peak %.0f MiB\n",
                    name.c_str(), i + 1, took, r->body.size(), static_cast<double>(rss_before) / 1024,
                    static_cast<double>(peak) / 1024);
    }
    return f;
}

// Figures from the Python side. They count just when ran is true, which run_python sets after the
// last call; an early return leaves it false, even with some times already stored.
struct PythonFigures {
    std::vector<double> read_s;
    std::vector<double> write_s;
    long peak_kib = 0;
    bool ran = false;
};

// bench/excel_pandas.py: the first call writes once and reads the workbook `repeats` times (under as many
// names), the others only write.
PythonFigures run_python(const std::filesystem::path& dir, const std::filesystem::path& workbook,
                         std::size_t n, std::size_t repeats) {
    PythonFigures p;
    for (std::size_t call = 0; call < repeats; ++call) {
        std::string command = "/usr/bin/python3 " + std::string(ZENDRA_BENCH_DIR) + "/excel_pandas.py " +
                              std::to_string(n) + " '" + (dir / "pandas-out.xlsx").string() + "'";
        if (call == 0) {
            for (std::size_t i = 0; i < repeats; ++i) {
                // The script reports its read times by path, so the same path given several times
                // would leave a single entry. A copy per read keeps them apart.
                const auto copy = dir / ("read-" + std::to_string(i) + ".xlsx");
                std::filesystem::copy_file(workbook, copy, std::filesystem::copy_options::overwrite_existing);
                command += " '" + copy.string() + "'";
            }
        }
        // Error output is dropped; a missing interpreter or package shows in the exit status
        // checked below.
        command += " 2>/dev/null";
        FILE* pipe = ::popen(command.c_str(), "r");
        if (pipe == nullptr) return p;
        std::string out;
        char buf[4096];
        while (std::size_t got = std::fread(buf, 1, sizeof buf, pipe))
            out.append(buf, got);
        if (::pclose(pipe) != 0) return p;
        // With exceptions off, bad JSON gives a discarded value instead of a throw, and the Python
        // side counts as not run.
        const Json result = Json::parse(out, nullptr, false);
        if (result.is_discarded()) return p;
        p.write_s.push_back(result["write_s"].get<double>());
        for (const auto& [path, seconds] : result["read_s"].items()) {
            // Pandas must have seen all n rows, or its time would not be comparable. Calls after
            // the first read no files, so this loop then has nothing to do.
            if (result["rows"][path] != n) return p;
            p.read_s.push_back(seconds.get<double>());
        }
        p.peak_kib = std::max(p.peak_kib, result["peak_rss_kib"].get<long>());
        std::printf("  pandas+openpyxl call %zu: write %.2f s%s\n", call + 1, p.write_s.back(),
                    call == 0 ? ", reads done" : "");
    }
    p.ran = true;
    return p;
}

}  // namespace

int main() {
    const std::size_t n = env_size("ZENDRA_BENCH_PROMPTS", 100000);
    // At least one run, since a median of no runs is 0 and the rates and ratios below divide by
    // the medians.
    const std::size_t repeats = std::max<std::size_t>(1, env_size("ZENDRA_BENCH_REPEATS", 3));
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // Two levels up from the program: build/bench/velmark_bench leads to build/zendra-server.
    const auto binary = exe.parent_path().parent_path() / "zendra-server";
    if (ec || !std::filesystem::exists(binary)) {
        std::cout << "velmark_bench: zendra-server not found beside the bench folder\n";
        return 0;
    }
    char tmpl[] = "/tmp/zendra-bench-velmark-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return 1;
    const std::filesystem::path dir = tmpl;

    std::printf("== custom prompts: import and export of %zu prompts through HTTP, %zu runs each\n", n,
                repeats);
    // One set of bytes serves both sides: uploaded from memory to the server, and written to a
    // file for Python.
    const std::string workbook = make_workbook(n);
    const auto workbook_path = dir / "prompts.xlsx";
    std::ofstream(workbook_path, std::ios::binary) << workbook;
    std::printf("  workbook: %zu bytes\n", workbook.size());

    // Runs before any server is started, so the two sides do not compete for processor or memory.
    const PythonFigures python = run_python(dir, workbook_path, n, repeats);
    if (!python.ran)
        std::printf(
            "  pandas+openpyxl: not run (needs /usr/bin/python3 with python3-pandas and python3-openpyxl)\n");

    std::vector<std::pair<std::string, Figures>> results;
    results.emplace_back("sqlite", run_backend("sqlite", binary, dir, "", workbook, n, repeats));
    {
        // The block keeps PostgreSQL running until run_backend has returned, with its server
        // stopped and its own connection closed.
        zendra::bench::Postgres postgres;
        if (postgres.url().empty()) {
            std::printf("  postgresql: not started, its half is skipped\n");
        } else {
            results.emplace_back(
                "postgresql", run_backend("postgresql", binary, dir, postgres.url(), workbook, n, repeats));
        }
    }

    const double py_read = median(python.read_s);
    const double py_write = median(python.write_s);
    if (python.ran) {
        std::printf("pandas+openpyxl: median read %.2f s, median write %.2f s, peak memory %.0f MiB\n",
                    py_read, py_write, static_cast<double>(python.peak_kib) / 1024);
    }
    for (const auto& [name, f] : results) {
        // A failed backend is reported and passed over, so the other one still gets its figures.
        if (!f.error.empty()) {
            std::printf("%s: FAILED: %s\n", name.c_str(), f.error.c_str());
            continue;
        }
        const double imp = median(f.import_s);
        const double exp = median(f.export_s);
        std::printf(
            "%s: median HTTP import %.2f s (%.0f rows/s), median HTTP export %.2f s; server memory idle %.0f "
            "MiB, peak %.0f MiB importing, %.0f MiB exporting\n",
            name.c_str(), imp, static_cast<double>(n) / imp, exp, static_cast<double>(f.idle_kib) / 1024,
            static_cast<double>(f.import_peak_kib) / 1024, static_cast<double>(f.export_peak_kib) / 1024);
        // Above 1 means that the HTTP side was faster. If pandas reads in 10 s and the import
        // takes 2 s, the ratio is 5.0 and the goal is just met.
        if (python.ran) {
            // Goals: the whole HTTP export at least 10 times as fast as pandas writing the same rows from
            // memory, the whole HTTP import (database included) at least 5 times as fast as pandas reading.
            std::printf(
                "%s: pandas read / HTTP import = %.1fx (goal 5x: %s), pandas write / HTTP export = %.1fx "
                "(goal 10x: %s)\n",
                name.c_str(), py_read / imp, py_read / imp >= 5 ? "met" : "NOT met", py_write / exp,
                py_write / exp >= 10 ? "met" : "NOT met");
        }
    }
    std::filesystem::remove_all(dir, ec);
    return 0;
}
