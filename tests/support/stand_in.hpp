#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zendra/common/json.hpp"

namespace zendra::testing {

// A request as a stand-in server received it, raw.
struct SeenRequest {
    std::string method;
    std::string path;
    std::string query;  // the raw query text, without "?"
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;

    // The first header of that name (case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
};

struct Answer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;

    static Answer json(const Json& value, int status = 200) {
        return {status, value.dump(), "application/json", {}};
    }
    static Answer text(std::string body, int status = 200, std::string type = "text/plain") {
        return {status, std::move(body), std::move(type), {}};
    }
};

// An HTTP server on 127.0.0.1 (ephemeral port) that answers what a test tells it to, for the answers a real
// provider never gives, and records every request. Routes are matched by method and exact path; anything
// else gets 404. Stopped when the object goes; requests still waiting on a hanging route are let go first.
class StandInServer {
  public:
    using Handler = std::function<Answer(const SeenRequest&)>;

    StandInServer();
    ~StandInServer();
    StandInServer(const StandInServer&) = delete;
    StandInServer& operator=(const StandInServer&) = delete;

    int port() const;
    // "http://127.0.0.1:PORT" + path.
    std::string url(std::string_view path = "") const;

    void route(const std::string& method, const std::string& path, Handler handler);
    void answer(const std::string& method, const std::string& path, Answer answer);
    // A route that never answers while the server lives (for time limits).
    void hang(const std::string& method, const std::string& path);

    // The requests received so far (all, or those to one path), oldest first.
    std::vector<SeenRequest> seen(const std::string& path = "") const;
    std::size_t count(const std::string& path) const { return seen(path).size(); }

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zendra::testing
