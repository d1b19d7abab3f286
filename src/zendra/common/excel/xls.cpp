// .xls reader. The parser (FreeXL) is not robust against damaged files, so it runs in a helper process of
// ours, zendra-xls-reader, with bounds on its memory, CPU time and wall clock; the helper sends cells back as
// frames (xls_frames.hpp). A crash, a bound reached or an answer that does not decode is a
// CorruptWorkbookError naming the file, like any damaged workbook; the server itself never runs the parser.
// The helper is looked for beside the running program, then beside this library.

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <system_error>

#include "zendra/common/excel/backend.hpp"
#include "zendra/common/excel/xls_frames.hpp"

namespace zendra::common::excel::detail {
namespace {

// Opening a workbook gives a source that holds one file descriptor and reads the sheet names at
// once, so a damaged file already fails on opening. The names and each later sheet scan come from
// separate helper runs: the descriptor becomes the helper's standard input, and its standard
// output comes back through a pipe to a frame decoder. A run counts as good only after the pipe
// has ended, the helper has exited with status 0 and the decoder has been finished, in that order.
// A throw on the way kills and reaps the helper.
constexpr const char* kHelperName = "zendra-xls-reader";
// Wall clock of one helper run; its CPU time and memory it bounds itself.
constexpr std::chrono::seconds kHelperTime{60};

// The search runs once per process and its result is kept, including the empty string that stands
// for "not found", so a helper installed later is noticed only after a restart.
std::string find_helper() {
    static const std::string found = [] {
        std::vector<std::filesystem::path> folders;
        std::error_code ec;
        const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (!ec) folders.push_back(exe.parent_path());
        Dl_info info{};
        // The address of a function in this code leads to the binary it was loaded from, which may
        // be a shared library in another folder than the program.
        if (::dladdr(reinterpret_cast<const void*>(&find_helper), &info) != 0 && info.dli_fname != nullptr) {
            const auto library = std::filesystem::weakly_canonical(info.dli_fname, ec);
            if (!ec) {
                // For a library at /opt/x/lib/libz.so these two lines add /opt/x/lib and
                // /opt/x/bin.
                folders.push_back(library.parent_path());
                folders.push_back(library.parent_path().parent_path() / "bin");  // installed: lib/ and bin/
            }
        }
        for (const auto& folder : folders) {
            const auto candidate = folder / kHelperName;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        }
        return std::string();
    }();
    return found;
}

// A started helper; killed and reaped however the reading ends.
class Helper {
  public:
    // input_fd stays the caller's. The destructor does not run when a constructor throws, so the
    // failure paths here close the pipe themselves.
    Helper(int input_fd, const std::vector<std::string>& args, const std::string& where) {
        const std::string program = find_helper();
        if (program.empty())
            throw WorkbookIOError(std::string("cannot read ") + where + ": the .xls reader " + kHelperName +
                                  " is not installed beside the server");
        int pipe_fds[2];
        // Both ends close on exec; the copies made by dup2 below do not, so the helper keeps just
        // its standard streams.
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
            throw WorkbookIOError("cannot read " + where + ": " + std::strerror(errno));
        output_ = pipe_fds[0];
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input_fd, STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t none;
        sigemptyset(&none);
        sigset_t defaults;
        sigemptyset(&defaults);
        // Ignored signals stay ignored across exec. With the defaults restored, the helper dies
        // when it writes to a pipe nobody reads, and running out of CPU time shows up as a SIGXCPU
        // death that run() can name.
        sigaddset(&defaults, SIGPIPE);
        sigaddset(&defaults, SIGXCPU);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        // These pointers borrow from program and args, which must stay unchanged until posix_spawn
        // returns.
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        // The helper gets an empty environment, nothing of the server's.
        char* envp[] = {nullptr};
        // The error comes back as the return value, not in errno.
        const int error = ::posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), envp);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        ::close(pipe_fds[1]);
        if (error != 0) {
            pid_ = -1;
            ::close(output_);
            throw WorkbookIOError("cannot read " + where + ": cannot start " + program + ": " +
                                  std::strerror(error));
        }
    }

    ~Helper() {
        if (output_ >= 0) ::close(output_);
        // After reap() pid_ is -1. Without this test, kill(-1) would signal every process the
        // server may signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            reap();
        }
    }
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;

    int output() const noexcept { return output_; }

    // Waits for the helper's end; its wait status.
    int reap() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        // Once reaped, the number may be given to another process, so it is forgotten here.
        pid_ = -1;
        return status;
    }

  private:
    pid_t pid_ = -1;
    int output_ = -1;
};

class XlsSource : public WorkbookSource {
  public:
    // Takes over fd: the failure paths below close it, since the destructor runs only for a fully
    // built object.
    XlsSource(int fd, const std::string& path, const ReadLimits& limits)
        : fd_(fd), path_(path), limits_(limits) {
        struct stat info {};
        if (::fstat(fd_, &info) != 0) {
            // close() may overwrite errno.
            const int saved = errno;
            ::close(fd_);
            throw WorkbookIOError("cannot read " + path + ": " + std::strerror(saved));
        }
        if (static_cast<std::uint64_t>(info.st_size) > limits.max_total_bytes) {
            ::close(fd_);
            throw WorkbookLimitError(path + " is larger than " + std::to_string(limits.max_total_bytes) +
                                     " bytes");
        }
        try {
            // Without a sink, this decoder serves for the names alone.
            XlsFrameDecoder decoder(limits_, path_, nullptr);
            run({"names"}, decoder);
            names_ = std::move(decoder.names());
        } catch (...) {
            ::close(fd_);
            throw;
        }
    }

    ~XlsSource() override { ::close(fd_); }
    XlsSource(const XlsSource&) = delete;
    XlsSource& operator=(const XlsSource&) = delete;

    const std::vector<std::string>& sheet_names() const override { return names_; }

    void scan(std::size_t index, CellSink& sink) override {
        // An index out of range throws from at() before a helper is started.
        XlsFrameDecoder decoder(limits_, "the sheet \"" + names_.at(index) + "\" of " + path_, &sink);
        run({"sheet", std::to_string(index)}, decoder);
    }

  private:
    void run(std::vector<std::string> args, XlsFrameDecoder& decoder) {
        // The bounds follow the command in a fixed order, as in: sheet 2 rows columns sheets
        // text-bytes.
        for (const std::size_t bound :
             {limits_.max_rows, limits_.max_columns, limits_.max_sheets, limits_.max_text_bytes})
            args.push_back(std::to_string(bound));
        Helper helper(fd_, args, path_);
        const auto deadline = std::chrono::steady_clock::now() + kHelperTime;
        std::array<char, 64 * 1024> buffer{};
        while (true) {
            // Worked out anew on each turn, so neither signals nor a slow trickle of output extend
            // the deadline. Less than a whole millisecond left rounds to 0 and counts as over.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0)
                damaged("the reader took longer than " + std::to_string(kHelperTime.count()) + " s");
            pollfd p{helper.output(), POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(left));
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) throw WorkbookIOError("cannot read " + path_ + ": " + std::strerror(errno));
            if (ready == 0) continue;  // the deadline is checked above
            const ssize_t n = ::read(helper.output(), buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw WorkbookIOError("cannot read " + path_ + ": " + std::strerror(errno));
            // End of file arrives only when no write end is open, which is why the Helper
            // constructor closes the parent's copy after spawning.
            if (n == 0) break;
            // Pieces are cut wherever a read happens to end, not at frame boundaries.
            decoder.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        }
        const int status = helper.reap();
        // The status is judged before the decoder is finished, so a crash is reported as a crash
        // and not as an incomplete answer.
        if (WIFSIGNALED(status)) {
            const int signal = WTERMSIG(status);
            damaged(signal == SIGXCPU ? std::string("the reader ran out of CPU time")
                                      : "the reader stopped on signal " + std::to_string(signal) + " (" +
                                            ::strsignal(signal) + ")");
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            damaged("the reader failed with exit status " + std::to_string(WEXITSTATUS(status)));
        decoder.finish();
    }

    [[noreturn]] void damaged(const std::string& why) const {
        throw CorruptWorkbookError(path_ + " is not a readable .xls workbook: " + why);
    }

    int fd_;
    std::string path_;
    // A copy, because scan() needs the limits long after the constructor's argument may be gone.
    ReadLimits limits_;
    std::vector<std::string> names_;
};

}  // namespace

std::unique_ptr<WorkbookSource> open_xls(std::string bytes, const std::string& path,
                                         const ReadLimits& limits) {
    // The helper needs a descriptor for its input; an anonymous memory file provides one without
    // touching the disk.
    const int fd = ::memfd_create("zendra-xls", MFD_CLOEXEC);
    if (fd < 0)
        throw WorkbookIOError(std::string("cannot hold the workbook in memory: ") + std::strerror(errno));
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A write may take only part of the data; done marks where the next one resumes.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int saved = errno;
            ::close(fd);
            throw WorkbookIOError(std::string("cannot hold the workbook in memory: ") + std::strerror(saved));
        }
        done += static_cast<std::size_t>(n);
    }
    // Freed before the source is built, so the workbook is not held twice while the helper runs.
    bytes = std::string();  // the memory file holds it now
    return std::make_unique<XlsSource>(fd, path, limits);
}

std::unique_ptr<WorkbookSource> open_xls_file(const std::string& path, const ReadLimits& limits) {
    // The size limit is checked on this open descriptor by the source, before a helper starts.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw WorkbookIOError("cannot read " + path + ": " + std::strerror(errno));
    return std::make_unique<XlsSource>(fd, path, limits);
}

}  // namespace zendra::common::excel::detail
