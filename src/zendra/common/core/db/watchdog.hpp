#pragma once

// Cuts off statements that run past a time limit by shutting their connection's socket. A database that
// stops answering (a frozen server, a lost network) would otherwise hold the calling thread for good, and a
// server-side statement timeout cannot help when the server itself is what does not answer.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace zendra::common::core::db::detail {

class Watchdog {
  public:
    explicit Watchdog(std::chrono::milliseconds limit);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    std::chrono::milliseconds limit() const noexcept { return limit_; }

    // One statement watched from its construction to end() (or its destruction). The socket stays open as
    // long as the watch lasts: the connection is not closed while a statement runs on it.
    class Watch {
      public:
        Watch() = default;  // watches nothing
        Watch(Watchdog& dog, int socket);
        ~Watch() { end(); }
        Watch(Watch&& other) noexcept;
        Watch& operator=(Watch&&) = delete;
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;

        // Stops watching; whether the limit was reached (and the socket shut).
        bool end() noexcept;

      private:
        Watchdog* dog_ = nullptr;
        std::uint64_t id_ = 0;
        std::shared_ptr<std::atomic<bool>> fired_;
    };

  private:
    struct Entry {
        int socket;
        std::chrono::steady_clock::time_point deadline;
        std::shared_ptr<std::atomic<bool>> fired;
    };

    void run();

    std::chrono::milliseconds limit_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::map<std::uint64_t, Entry> entries_;  // in start order, so the first one ends soonest
    std::uint64_t next_ = 1;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace zendra::common::core::db::detail
