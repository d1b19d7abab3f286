#include <atomic>
#include <memory>
#include <unordered_map>

#include "zendra/common/core/db.hpp"

namespace zendra::common::core::db {

namespace {

std::atomic<std::uint64_t> next_registry{1};

// Each thread's sessions, by registry; destroyed (closed) when the thread ends.
std::unordered_map<std::uint64_t, std::unique_ptr<Session>>& thread_sessions() {
    thread_local std::unordered_map<std::uint64_t, std::unique_ptr<Session>> sessions;
    return sessions;
}

}  // namespace

ScopedSessions::ScopedSessions(const Engine& engine) : id_(next_registry++), pool_(engine.pool()) {}

ScopedSessions::~ScopedSessions() {
    try {
        remove();
    } catch (...) {
        // Closing only gives the connection back; a failure here has nothing left to undo.
    }
}

Session& ScopedSessions::operator()() {
    auto& slot = thread_sessions()[id_];
    if (!slot) slot = std::make_unique<Session>(pool_);
    return *slot;
}

bool ScopedSessions::has_session() const {
    const auto& sessions = thread_sessions();
    return sessions.find(id_) != sessions.end();
}

void ScopedSessions::remove() {
    auto& sessions = thread_sessions();
    auto it = sessions.find(id_);
    if (it == sessions.end()) return;
    auto session = std::move(it->second);
    sessions.erase(it);
    session->close();
}

}  // namespace zendra::common::core::db
