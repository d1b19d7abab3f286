#pragma once

#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <string>

namespace zendra::testing {

// Captures, while it lives, every line the named loggers write, as "level logger: message" lines
// ("warning" is written "warning").
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const;
    bool contains(const std::string& needle) const { return text().find(needle) != std::string::npos; }
    // Lines written by another thread after an answer went out (the access log) may come a moment later.
    std::string wait_for(const std::string& needle, int timeout_ms = 2000) const;
    void clear();

  private:
    class Sink;
    std::shared_ptr<Sink> sink_;
};

}  // namespace zendra::testing
