/*
 * A single background thread shuts the sockets of statements that outlast the limit. Each watch
 * adds an entry under the mutex and wakes the thread, which sleeps until the nearest deadline; the
 * watch and its entry share a flag telling whether the socket was shut.
 */
#include "zendra/common/core/db/watchdog.hpp"

#include <sys/socket.h>

#include <algorithm>

namespace zendra::common::core::db::detail {

Watchdog::Watchdog(std::chrono::milliseconds limit) : limit_(limit), thread_([this] { run(); }) {}

Watchdog::~Watchdog() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

Watchdog::Watch::Watch(Watchdog& dog, int socket)
    : dog_(&dog), fired_(std::make_shared<std::atomic<bool>>(false)) {
    {
        std::lock_guard lock(dog.mutex_);
        id_ = dog.next_++;
        dog.entries_.emplace(id_, Entry{socket, std::chrono::steady_clock::now() + dog.limit_, fired_});
    }
    dog.cv_.notify_all();
}

Watchdog::Watch::Watch(Watch&& other) noexcept
    : dog_(std::exchange(other.dog_, nullptr)), id_(other.id_), fired_(std::move(other.fired_)) {}

bool Watchdog::Watch::end() noexcept {
    if (dog_ == nullptr) return fired_ && fired_->load();
    {
        // run() shuts sockets while holding this mutex, so once the entry is erased the descriptor
        // can be closed or reused without being shut by mistake.
        std::lock_guard lock(dog_->mutex_);
        dog_->entries_.erase(id_);
    }
    dog_ = nullptr;
    return fired_->load();
}

void Watchdog::run() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
        const auto now = std::chrono::steady_clock::now();
        auto next = now + std::chrono::hours(1);
        for (auto& [id, e] : entries_) {
            // A fired entry stays in the map until end() erases it, and its past deadline must not
            // set the next wake-up.
            if (e.fired->load()) continue;
            if (e.deadline <= now) {
                // The blocked call on this socket returns with an error, and the connection is dropped.
                ::shutdown(e.socket, SHUT_RDWR);
                e.fired->store(true);
            } else {
                next = std::min(next, e.deadline);
            }
        }
        cv_.wait_until(lock, next);
    }
}

}  // namespace zendra::common::core::db::detail
