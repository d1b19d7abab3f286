/*
 * Serves scripted HTTP answers from a background thread and keeps a copy of each request it
 * handles. Catch-all httplib routes pass the requests to one function, which records them and
 * looks up the handler in a map, so routes can be added or replaced while the server runs. Test
 * threads and server threads share the map, the record and the stopping flag under one mutex.
 */
#include "support/stand_in.hpp"

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace zendra::testing {
namespace {

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // std::tolower is undefined for negative values, which a plain char above 127 can be,
        // hence the casts.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> SeenRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) return value;
    }
    return std::nullopt;
}

// Lives on the heap at a fixed address, which the lambdas and the thread rely on when they capture
// a raw pointer to it. The mutex guards stopping, routes and seen.
struct StandInServer::Impl {
    httplib::Server server;
    std::thread thread;
    int port = 0;

    mutable std::mutex mutex;
    std::condition_variable released;
    bool stopping = false;
    std::map<std::pair<std::string, std::string>, Handler> routes;
    std::vector<SeenRequest> seen;

    void handle(const httplib::Request& req, httplib::Response& res) {
        SeenRequest request{req.method, req.path, "", req.body, {}};
        if (const auto q = req.target.find('?'); q != std::string::npos)
            request.query = req.target.substr(q + 1);
        for (const auto& [name, value] : req.headers)
            request.headers.emplace_back(name, value);
        Handler handler;
        {
            // The request is recorded before it is answered, so unrouted and hanging ones show up
            // in seen() as well. The handler is copied and called after the lock is released: a
            // hanging handler takes the same mutex, and holding it here would deadlock.
            std::lock_guard lock(mutex);
            seen.push_back(request);
            const auto it = routes.find({req.method, req.path});
            if (it != routes.end()) handler = it->second;
        }
        const Answer answer = handler ? handler(request) : Answer::json({{"error", "not_found"}}, 404);
        res.status = answer.status;
        for (const auto& [name, value] : answer.headers)
            res.set_header(name, value);
        res.set_content(answer.body, answer.content_type);
    }
};

StandInServer::StandInServer() : impl_(std::make_unique<Impl>()) {
    auto* impl = impl_.get();
    const auto handler = [impl](const httplib::Request& req, httplib::Response& res) {
        impl->handle(req, res);
    };
    impl->server.Get(".*", handler);
    impl->server.Post(".*", handler);
    impl->server.Put(".*", handler);
    impl->server.Delete(".*", handler);
    // One request per connection, so no idle keep-alive connection is left to wait for at
    // shutdown.
    impl->server.set_keep_alive_max_count(1);
    // Binding happens before the thread starts, so the port is known and a failure can be thrown
    // from here.
    impl->port = impl->server.bind_to_any_port("127.0.0.1");
    if (impl->port <= 0) throw std::runtime_error("stand-in server: cannot bind a loopback port");
    impl->thread = std::thread([impl] { impl->server.listen_after_bind(); });
    // Waits up to 500 times 2 ms, about one second, for the listener to run, so that a test does
    // not start ahead of it.
    for (int i = 0; i < 500 && !impl->server.is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// Order matters: hanging handlers are woken first, since the join would otherwise wait for them up
// to their own limit. The flag is set under the mutex so that a handler about to sleep cannot miss
// the wake-up.
StandInServer::~StandInServer() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->released.notify_all();
    impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

int StandInServer::port() const {
    return impl_->port;
}

std::string StandInServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

// A second call for the same method and path replaces the handler; requests already being answered
// finish with their own copy of the old one.
void StandInServer::route(const std::string& method, const std::string& path, Handler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->routes[{method, path}] = std::move(handler);
}

void StandInServer::answer(const std::string& method, const std::string& path, Answer answer) {
    route(method, path, [answer](const SeenRequest&) { return answer; });
}

void StandInServer::hang(const std::string& method, const std::string& path) {
    auto* impl = impl_.get();
    route(method, path, [impl](const SeenRequest&) {
        // wait_for gives up the mutex while it sleeps, so other requests and seen() go on. It ends
        // when the destructor sets stopping.
        std::unique_lock lock(impl->mutex);
        // Bounded, so that a forgotten server cannot hold a test run.
        impl->released.wait_for(lock, std::chrono::seconds(30), [impl] { return impl->stopping; });
        return Answer::json("late");
    });
}

// Returns copies, because server threads may append to the record at any moment. The path is
// compared without its query.
std::vector<SeenRequest> StandInServer::seen(const std::string& path) const {
    std::lock_guard lock(impl_->mutex);
    if (path.empty()) return impl_->seen;
    std::vector<SeenRequest> out;
    for (const auto& request : impl_->seen) {
        if (request.path == path) out.push_back(request);
    }
    return out;
}

}  // namespace zendra::testing
