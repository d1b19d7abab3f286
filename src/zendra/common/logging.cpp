#include "zendra/common/logging.hpp"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "zendra/common/utf8.hpp"

namespace zendra::logging {
namespace {

// Standard error when it is not a terminal (a file, a pipe to a log collector): lines are gathered and
// written in blocks, within 200 ms and at once for warnings and errors (the loggers flush on them), instead
// of one write per line, which a busy server pays for on every request.
class BufferedStderrSink final : public spdlog::sinks::base_sink<std::mutex> {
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

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        buffer_.append(formatted.data(), formatted.size());
        if (buffer_.size() >= 64 * 1024) flush_();
    }
    void flush_() override {
        std::size_t at = 0;
        while (at < buffer_.size()) {
            ssize_t n = ::write(STDERR_FILENO, buffer_.data() + at, buffer_.size() - at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // nowhere to write to: the lines are dropped
            at += static_cast<std::size_t>(n);
        }
        buffer_.clear();
    }

  private:
    void flush_periodically() {
        std::unique_lock lock(stop_mutex_);
        while (!stop_.wait_for(lock, std::chrono::milliseconds(200), [this] { return stopping_; }))
            flush();
    }

    std::string buffer_;
    std::mutex stop_mutex_;
    std::condition_variable stop_;
    bool stopping_ = false;
    std::thread flusher_;  // last: starts once the rest is in place
};

spdlog::sink_ptr make_stderr_sink() {
    if (::isatty(STDERR_FILENO)) return std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
    return std::make_shared<BufferedStderrSink>();
}

struct State {
    std::mutex mutex;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
    spdlog::sink_ptr stderr_sink = make_stderr_sink();
    spdlog::level::level_enum level = spdlog::level::info;

    State() {
        stderr_sink->set_pattern("%Y-%m-%d %H:%M:%S.%e %^%-7l%$ %n: %v");
        sinks->add_sink(stderr_sink);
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
    state().sinks->add_sink(sink);
}

void remove_sink(const spdlog::sink_ptr& sink) {
    state().sinks->remove_sink(sink);
}

void set_stderr_enabled(bool enabled) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.sinks->remove_sink(s.stderr_sink);
    if (enabled) s.sinks->add_sink(s.stderr_sink);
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
