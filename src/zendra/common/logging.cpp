#include "zendra/common/logging.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "zendra/common/utf8.hpp"

namespace zendra::logging {
namespace {

// Set when a thread's cached logging state has been destroyed (the thread is ending, or the process is
// exiting): lines written later from destructors take a slower path that needs none of it. Plain flags, so
// they outlive every destructor of the thread.
thread_local bool stderr_local_gone = false;
thread_local bool fanout_local_gone = false;

// Standard error when it is not a terminal (a file, a pipe to a log collector): lines are gathered and
// written in blocks, within 200 ms and at once for warnings and errors (the loggers flush on them), instead
// of one write per line, which a busy server pays for on every request. Each thread formats its lines with a
// formatter of its own; the lock is held only to append the finished line.
class BufferedStderrSink final : public spdlog::sinks::sink {
  public:
    BufferedStderrSink() : flusher_([this] { flush_periodically(); }) {}
    ~BufferedStderrSink() override {
        {
            std::lock_guard lock(stop_mutex_);
            stopping_ = true;
        }
        stop_.notify_all();
        flusher_.join();
        flush();
    }

    void log(const spdlog::details::log_msg& msg) override {
        struct Local {
            const BufferedStderrSink* owner = nullptr;
            std::uint64_t version = 0;
            std::unique_ptr<spdlog::formatter> formatter;
            spdlog::memory_buf_t line;
            ~Local() { stderr_local_gone = true; }
        };
        if (stderr_local_gone) {
            // This thread is ending (its own formatter is gone): a line written from a destructor.
            spdlog::memory_buf_t line;
            {
                std::lock_guard lock(format_mutex_);
                formatter_->format(msg, line);
            }
            append(line);
            return;
        }
        thread_local Local local;
        const auto version = format_version_.load(std::memory_order_acquire);
        if (local.owner != this || local.version != version || !local.formatter) {
            std::lock_guard lock(format_mutex_);
            local.formatter = formatter_->clone();
            local.owner = this;
            local.version = format_version_.load(std::memory_order_relaxed);
        }
        local.line.clear();
        local.formatter->format(msg, local.line);
        append(local.line);
        if (local.line.capacity() > 64 * 1024)
            local.line = spdlog::memory_buf_t();  // one huge line is not kept
    }

    void flush() override {
        // One writer at a time, so blocks leave in the order they were filled; loggers go on appending
        // meanwhile.
        std::lock_guard write_lock(write_mutex_);
        {
            std::lock_guard lock(buffer_mutex_);
            buffer_.swap(writing_);
        }
        std::size_t at = 0;
        while (at < writing_.size()) {
            ssize_t n = ::write(STDERR_FILENO, writing_.data() + at, writing_.size() - at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // nowhere to write to: the lines are dropped
            at += static_cast<std::size_t>(n);
        }
        writing_.clear();
        if (writing_.capacity() > 256 * 1024) writing_.shrink_to_fit();
    }

    void set_pattern(const std::string& pattern) override {
        set_formatter(std::make_unique<spdlog::pattern_formatter>(pattern));
    }
    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
        std::lock_guard lock(format_mutex_);
        formatter_ = std::move(formatter);
        format_version_.fetch_add(1, std::memory_order_release);
    }

  private:
    void append(const spdlog::memory_buf_t& line) {
        bool full;
        {
            std::lock_guard lock(buffer_mutex_);
            buffer_.append(line.data(), line.size());
            full = buffer_.size() >= 64 * 1024;
        }
        if (full) flush();
    }

    void flush_periodically() {
        std::unique_lock lock(stop_mutex_);
        while (!stop_.wait_for(lock, std::chrono::milliseconds(200), [this] { return stopping_; }))
            flush();
    }

    std::mutex format_mutex_;
    std::unique_ptr<spdlog::formatter> formatter_ = std::make_unique<spdlog::pattern_formatter>();
    std::atomic<std::uint64_t> format_version_{1};
    std::mutex buffer_mutex_;
    std::string buffer_;
    std::mutex write_mutex_;
    std::string writing_;
    std::mutex stop_mutex_;
    std::condition_variable stop_;
    bool stopping_ = false;
    std::thread flusher_;  // last: starts once the rest is in place
};

spdlog::sink_ptr make_stderr_sink() {
    if (::isatty(STDERR_FILENO)) return std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
    return std::make_shared<BufferedStderrSink>();
}

// Hands every line to each sink of a set that may change while lines are written. A writing thread keeps its
// own copy of the set and takes the lock only when the set has changed since, so lines from many threads do
// not queue on one lock here; a sink that is removed stays alive while a thread still holds an older copy.
class FanoutSink final : public spdlog::sinks::sink {
  public:
    void add(const spdlog::sink_ptr& target) {
        std::lock_guard lock(mutex_);
        auto next = std::make_shared<List>(*sinks_);
        next->push_back(target);
        publish(std::move(next));
    }
    void remove(const spdlog::sink_ptr& target) {
        std::lock_guard lock(mutex_);
        auto next = std::make_shared<List>(*sinks_);
        next->erase(std::remove(next->begin(), next->end(), target), next->end());
        publish(std::move(next));
    }

    void log(const spdlog::details::log_msg& msg) override {
        with_sinks([&msg](const List& targets) {
            for (const auto& target : targets) {
                if (target->should_log(msg.level)) target->log(msg);
            }
        });
    }
    void flush() override {
        with_sinks([](const List& targets) {
            for (const auto& target : targets)
                target->flush();
        });
    }
    void set_pattern(const std::string& pattern) override {
        with_sinks([&pattern](const List& targets) {
            for (const auto& target : targets)
                target->set_pattern(pattern);
        });
    }
    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
        with_sinks([&formatter](const List& targets) {
            for (const auto& target : targets)
                target->set_formatter(formatter->clone());
        });
    }

  private:
    using List = std::vector<spdlog::sink_ptr>;

    void publish(std::shared_ptr<List> next) {
        sinks_ = std::move(next);
        version_.fetch_add(1, std::memory_order_release);
    }

    template <class Use>
    void with_sinks(Use use) {
        struct Local {
            const FanoutSink* owner = nullptr;
            std::uint64_t version = 0;
            std::shared_ptr<const List> sinks;
            std::shared_ptr<const List> previous;  // a sink that logs while it writes still walks this one
            ~Local() { fanout_local_gone = true; }
        };
        if (fanout_local_gone) {
            // This thread is ending (its copy is gone): a line written from a destructor.
            std::shared_ptr<const List> sinks;
            {
                std::lock_guard lock(mutex_);
                sinks = sinks_;
            }
            use(*sinks);
            return;
        }
        thread_local Local local;
        if (local.owner != this || local.version != version_.load(std::memory_order_acquire)) {
            std::lock_guard lock(mutex_);
            local.previous = std::move(local.sinks);
            local.sinks = sinks_;
            local.owner = this;
            local.version = version_.load(std::memory_order_relaxed);
        }
        use(*local.sinks);
    }

    std::mutex mutex_;
    std::shared_ptr<const List> sinks_ = std::make_shared<const List>();
    std::atomic<std::uint64_t> version_{1};
};

struct State {
    std::mutex mutex;
    std::shared_ptr<FanoutSink> sinks = std::make_shared<FanoutSink>();
    spdlog::sink_ptr stderr_sink = make_stderr_sink();
    spdlog::level::level_enum level = spdlog::level::info;

    State() {
        stderr_sink->set_pattern("%Y-%m-%d %H:%M:%S.%e %^%-7l%$ %n: %v");
        sinks->add(stderr_sink);
    }
};

State& state() {
    static State s;
    return s;
}

}  // namespace

std::shared_ptr<spdlog::logger> get(const std::string& name) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (auto existing = spdlog::get(name)) return existing;
    auto logger = std::make_shared<spdlog::logger>(name, s.sinks);
    logger->set_level(s.level);
    logger->flush_on(spdlog::level::warn);
    spdlog::register_logger(logger);
    return logger;
}

void set_level(const std::string& level) {
    std::string lower = level;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (lower == "warning") lower = "warn";
    auto parsed = spdlog::level::from_str(lower);
    // from_str answers "off" for anything it does not know; only "off" itself may mean off.
    if (parsed == spdlog::level::off && lower != "off")
        throw std::invalid_argument("unknown log level: " + level);
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.level = parsed;
    spdlog::apply_all([parsed](const std::shared_ptr<spdlog::logger>& l) { l->set_level(parsed); });
}

void add_sink(const spdlog::sink_ptr& sink) {
    state().sinks->add(sink);
}

void remove_sink(const spdlog::sink_ptr& sink) {
    state().sinks->remove(sink);
}

void set_stderr_enabled(bool enabled) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.sinks->remove(s.stderr_sink);
    if (enabled) s.sinks->add(s.stderr_sink);
}

std::string loggable(std::string_view text, std::size_t max_chars) {
    std::string out;
    out.reserve(std::min(text.size(), max_chars) + 8);
    static constexpr char kHex[] = "0123456789abcdef";
    std::size_t chars = 0;
    for (std::size_t at = 0; at < text.size(); ++chars) {
        if (chars == max_chars) {
            out += "...";
            break;
        }
        const auto byte = static_cast<unsigned char>(text[at]);
        const std::size_t length = utf8_sequence_length(text, at);
        if (length == 0) {
            out += "\xef\xbf\xbd";  // U+FFFD for a byte that is not part of a UTF-8 character
            ++at;
            continue;
        }
        if (length == 1) {
            switch (byte) {
                case '\\':
                    out += "\\\\";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                default:
                    if (byte < 0x20 || byte == 0x7f) {
                        out += "\\x";
                        out.push_back(kHex[byte >> 4]);
                        out.push_back(kHex[byte & 0xf]);
                    } else {
                        out.push_back(static_cast<char>(byte));
                    }
            }
            ++at;
            continue;
        }
        // C1 controls (U+0080..U+009F) and the line and paragraph separators (U+2028, U+2029).
        const auto second = static_cast<unsigned char>(text[at + 1]);
        const bool c1 = length == 2 && byte == 0xc2 && second <= 0x9f;
        const bool separator = length == 3 && byte == 0xe2 && second == 0x80 &&
                               (static_cast<unsigned char>(text[at + 2]) & 0xfe) == 0xa8;
        if (c1) {
            out += "\\u00";
            out.push_back(kHex[second >> 4]);
            out.push_back(kHex[second & 0xf]);
        } else if (separator) {
            out += (static_cast<unsigned char>(text[at + 2]) == 0xa8) ? "\\u2028" : "\\u2029";
        } else {
            out.append(text, at, length);
        }
        at += length;
    }
    return out;
}

}  // namespace zendra::logging
