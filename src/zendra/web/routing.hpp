#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zendra/common/json.hpp"
#include "zendra/web/errors.hpp"
#include "zendra/web/request.hpp"
#include "zendra/web/response.hpp"

namespace zendra::web {

using Handler = std::function<Response(Request&)>;
// Runs before the parameters are checked; throws HTTPException to refuse the request (authentication, ...).
using Dependency = std::function<void(Request&)>;

enum class ParamSource { Path, Query, Form };
// Bytes: a text taken as sent, neither checked for UTF-8 nor for NUL; the handler decides what such a text
// means (a login name that no account can have).
enum class ParamKind { Integer, Text, Enumeration, Boolean, Bytes };

// A declared path, query or form parameter, checked before the handler runs.
struct ParamSpec {
    std::string name;
    ParamSource source = ParamSource::Query;
    ParamKind kind = ParamKind::Text;
    bool required = true;
    Json default_value;                // taken when an optional parameter is missing
    std::vector<std::string> choices;  // the allowed values of an enumeration
};

ParamSpec path_int(std::string name);
ParamSpec path_text(std::string name);
ParamSpec path_enum(std::string name, std::vector<std::string> choices);
ParamSpec query_int(std::string name, std::optional<std::int64_t> default_value = std::nullopt);
ParamSpec query_text(std::string name, std::optional<std::string> default_value = std::nullopt);
ParamSpec query_enum(std::string name, std::vector<std::string> choices,
                     std::optional<std::string> default_value = std::nullopt);
ParamSpec query_bool(std::string name, std::optional<bool> default_value = std::nullopt);
ParamSpec form_text(std::string name, std::optional<std::string> default_value = std::nullopt);
ParamSpec form_bytes(std::string name, std::optional<std::string> default_value = std::nullopt);
ParamSpec form_int(std::string name, std::optional<std::int64_t> default_value = std::nullopt);

// A declared JSON body: `parse` turns the decoded JSON into the transfer object, throwing
// RequestValidationError with locations under ["body", ...] when it does not fit.
struct BodySpec {
    bool required = true;
    std::function<std::any(const Json&)> parse;
};

// A body read into the transfer object T, which fills defaults for missing keys and throws
// RequestValidationError for values of the wrong kind: T::from_json(json, loc) of the model facility (issues
// located under ["body", ...]), or a hand-written T::validate(json).
template <class T>
BodySpec json_body(bool required = true) {
    return BodySpec{required, [](const Json& j) {
                        if constexpr (requires { T::from_json(j, Json::array({"body"})); }) {
                            return std::any(T::from_json(j, Json::array({"body"})));
                        } else {
                            return std::any(T::validate(j));
                        }
                    }};
}
// A body kept as JSON as it came (any JSON value).
BodySpec any_json_body(bool required = true);

// Declared file fields of a multipart form: a required one must carry at least one file.
struct FileSpec {
    std::string name;
    bool required = true;
};

struct RouteOptions {
    std::vector<ParamSpec> params;
    std::optional<BodySpec> body;
    std::vector<FileSpec> files;
    std::vector<Dependency> dependencies;
    std::vector<std::string> tags;
    std::string name;
    bool is_public = false;  // served without an access token
    // Answered on the thread that reads the request, guards included, never waiting for a handler slot: only
    // for handlers that take microseconds and never block (no database, files or outbound calls).
    bool quick = false;
};

class Route {
  public:
    Route(std::string method, std::string path, Handler handler, RouteOptions options = {});

    const std::string& method() const noexcept { return method_; }
    const std::string& path() const noexcept { return path_; }  // the full path text, e.g. /api/v1/x/{id}
    const RouteOptions& options() const noexcept { return options_; }
    const Handler& handler() const noexcept { return handler_; }

    // True when `path` fits the template; the texts of its {name} segments go to `params`.
    bool match_path(const std::string& path, std::map<std::string, std::string>& params) const;
    // The same route under a longer path (prefix + path), with extra tags.
    Route with_prefix(const std::string& prefix, const std::vector<std::string>& extra_tags = {}) const;

  private:
    struct Segment {
        std::string text;
        bool is_param = false;
    };
    std::string method_;
    std::string path_;
    Handler handler_;
    RouteOptions options_;
    std::vector<Segment> segments_;
};

using RoutePtr = std::shared_ptr<const Route>;
using RouteList = std::vector<RoutePtr>;

// Registration by method and path, shared by routers and the application.
class RouteRegistry {
  public:
    virtual ~RouteRegistry() = default;

    void add_api_route(const std::string& method, const std::string& path, Handler handler,
                       RouteOptions options = {});
    void get(const std::string& path, Handler handler, RouteOptions options = {}) {
        add_api_route("GET", path, std::move(handler), std::move(options));
    }
    void post(const std::string& path, Handler handler, RouteOptions options = {}) {
        add_api_route("POST", path, std::move(handler), std::move(options));
    }
    void put(const std::string& path, Handler handler, RouteOptions options = {}) {
        add_api_route("PUT", path, std::move(handler), std::move(options));
    }
    void patch(const std::string& path, Handler handler, RouteOptions options = {}) {
        add_api_route("PATCH", path, std::move(handler), std::move(options));
    }
    void del(const std::string& path, Handler handler, RouteOptions options = {}) {
        add_api_route("DELETE", path, std::move(handler), std::move(options));
    }

  protected:
    virtual void append_route(Route route) = 0;
    virtual std::string route_prefix() const { return {}; }
    virtual std::vector<std::string> route_tags() const { return {}; }
};

// A group of routes under a path prefix, with tags. Its routes carry the prefix in their path.
class Router : public RouteRegistry {
  public:
    explicit Router(std::string prefix = "", std::vector<std::string> tags = {});

    const std::string& prefix() const noexcept { return prefix_; }
    const std::vector<std::string>& tags() const noexcept { return tags_; }
    const RouteList& routes() const noexcept { return routes_; }

    // Appends every route of `other` under `prefix`, after this router's own prefix.
    void include_router(const Router& other, const std::string& prefix = "");

  protected:
    void append_route(Route route) override;
    std::string route_prefix() const override { return prefix_; }
    std::vector<std::string> route_tags() const override { return tags_; }

  private:
    std::string prefix_;
    std::vector<std::string> tags_;
    RouteList routes_;
};

}  // namespace zendra::web
