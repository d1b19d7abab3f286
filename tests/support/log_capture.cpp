#include "support/log_capture.hpp"

#include <chrono>
#include <thread>

#include "zendra/common/logging.hpp"

namespace zendra::testing {

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
  public:
    std::string text() {
        std::lock_guard lock(mutex_);
        return text_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        text_.clear();
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        auto level = spdlog::level::to_string_view(msg.level);
        text_.append(level.data(), level.size());
        // spdlog names the level "warn" or "warning" depending on its version.
        if (level == spdlog::string_view_t("warn")) text_.append("ing");
        text_ += ' ';
        text_.append(msg.logger_name.data(), msg.logger_name.size());
        text_ += ": ";
        text_.append(msg.payload.data(), msg.payload.size());
        text_ += '\n';
    }
    void flush_() override {}

  private:
    std::string text_;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
    zendra::logging::add_sink(sink_);
}

LogCapture::~LogCapture() {
    zendra::logging::remove_sink(sink_);
}

std::string LogCapture::text() const {
    return sink_->text();
}

void LogCapture::clear() {
    sink_->clear();
}

std::string LogCapture::wait_for(const std::string& needle, int timeout_ms) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
        auto t = text();
        if (t.find(needle) != std::string::npos || std::chrono::steady_clock::now() >= deadline) return t;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace zendra::testing
