/*
 * Builds parameter declarations and routes, and matches request paths against them. A Route splits
 * its pattern once, when it is built, and match_path() compares a path with those segments.
 * add_api_route() puts the registry's prefix and tags on a new route, while include_router()
 * copies another router's routes under a longer prefix. Router::append_route() adds neither, so
 * its caller must pass a finished route.
 */
#include "zendra/web/routing.hpp"

#include <stdexcept>

namespace zendra::web {
namespace {

ParamSpec make(std::string name, ParamSource source, ParamKind kind, Json default_value, bool required) {
    ParamSpec p;
    p.name = std::move(name);
    p.source = source;
    p.kind = kind;
    p.required = required;
    p.default_value = std::move(default_value);
    return p;
}

template <class T>
ParamSpec optional_param(std::string name, ParamSource source, ParamKind kind, const std::optional<T>& d) {
    // Having no default is what makes a parameter required: query_int("page", 1) is optional with
    // default 1, while nullopt gives a required one with a null default.
    return make(std::move(name), source, kind, d ? Json(*d) : Json(), !d.has_value());
}

std::vector<std::string> split_path(const std::string& path) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        std::size_t slash = path.find('/', start);
        // The text before the first slash and after the last one counts too: "/a/b" gives "", "a",
        // "b", and "/a/" gives "", "a", "".
        out.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return out;
}

}  // namespace

ParamSpec path_int(std::string name) {
    // A path parameter needs no default: match_path() refuses an empty value for it, so a matched
    // route has one.
    return make(std::move(name), ParamSource::Path, ParamKind::Integer, {}, true);
}
ParamSpec path_text(std::string name) {
    return make(std::move(name), ParamSource::Path, ParamKind::Text, {}, true);
}
ParamSpec path_enum(std::string name, std::vector<std::string> choices) {
    auto p = make(std::move(name), ParamSource::Path, ParamKind::Enumeration, {}, true);
    p.choices = std::move(choices);
    return p;
}
ParamSpec query_int(std::string name, std::optional<std::int64_t> d) {
    return optional_param(std::move(name), ParamSource::Query, ParamKind::Integer, d);
}
ParamSpec query_text(std::string name, std::optional<std::string> d) {
    return optional_param(std::move(name), ParamSource::Query, ParamKind::Text, d);
}
ParamSpec query_enum(std::string name, std::vector<std::string> choices, std::optional<std::string> d) {
    auto p = optional_param(std::move(name), ParamSource::Query, ParamKind::Enumeration, d);
    p.choices = std::move(choices);
    return p;
}
ParamSpec query_bool(std::string name, std::optional<bool> d) {
    return optional_param(std::move(name), ParamSource::Query, ParamKind::Boolean, d);
}
ParamSpec form_text(std::string name, std::optional<std::string> d) {
    return optional_param(std::move(name), ParamSource::Form, ParamKind::Text, d);
}
ParamSpec form_bytes(std::string name, std::optional<std::string> d) {
    return optional_param(std::move(name), ParamSource::Form, ParamKind::Bytes, d);
}
ParamSpec form_int(std::string name, std::optional<std::int64_t> d) {
    return optional_param(std::move(name), ParamSource::Form, ParamKind::Integer, d);
}

BodySpec any_json_body(bool required) {
    // The any holds its own copy of the Json, so it does not depend on the lifetime of `j`.
    return BodySpec{required, [](const Json& j) { return std::any(j); }};
}

Route::Route(std::string method, std::string path, Handler handler, RouteOptions options)
    : method_(std::move(method)),
      path_(std::move(path)),
      handler_(std::move(handler)),
      options_(std::move(options)) {
    // From here on the members are used, since the parameters have been moved from.
    if (!handler_) throw std::invalid_argument("route " + path_ + " has no handler");
    for (auto& text : split_path(path_)) {
        Segment s;
        // The braces need a name between them: "{id}" becomes the parameter id, while "{}" is
        // matched as literal text.
        if (text.size() > 2 && text.front() == '{' && text.back() == '}') {
            s.is_param = true;
            s.text = text.substr(1, text.size() - 2);
        } else {
            s.text = std::move(text);
        }
        segments_.push_back(std::move(s));
    }
}

bool Route::match_path(const std::string& path, std::map<std::string, std::string>& params) const {
    // Walk the path's segments in place; no allocation unless the route matches.
    std::size_t start = 0;
    std::size_t index = 0;
    // Collected apart, so a failed match leaves `params` as it was; a successful one replaces its
    // whole content.
    std::map<std::string, std::string> found;
    while (true) {
        if (index >= segments_.size()) return false;
        std::size_t slash = path.find('/', start);
        std::size_t len = (slash == std::string::npos ? path.size() : slash) - start;
        const Segment& seg = segments_[index];
        if (seg.is_param) {
            // An empty segment is no value, so "/users/" does not match "/users/{id}".
            if (len == 0) return false;
            found.emplace(seg.text, path.substr(start, len));
        } else if (path.compare(start, len, seg.text) != 0) {
            return false;
        }
        ++index;
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    // The path ended before the pattern did, as "/a" does against "/a/b".
    if (index != segments_.size()) return false;
    params = std::move(found);
    return true;
}

Route Route::with_prefix(const std::string& prefix, const std::vector<std::string>& extra_tags) const {
    RouteOptions opts = options_;
    opts.tags.insert(opts.tags.begin(), extra_tags.begin(), extra_tags.end());
    // Goes through the constructor, so the segments are split again from the longer path; this
    // route stays unchanged.
    return Route(method_, prefix + path_, handler_, std::move(opts));
}

void RouteRegistry::add_api_route(const std::string& method, const std::string& path, Handler handler,
                                  RouteOptions options) {
    auto tags = route_tags();
    // The registry's tags go before the route's own.
    options.tags.insert(options.tags.begin(), tags.begin(), tags.end());
    append_route(Route(method, route_prefix() + path, std::move(handler), std::move(options)));
}

Router::Router(std::string prefix, std::vector<std::string> tags)
    : prefix_(std::move(prefix)), tags_(std::move(tags)) {}

void Router::append_route(Route route) {
    routes_.push_back(std::make_shared<const Route>(std::move(route)));
}

void Router::include_router(const Router& other, const std::string& prefix) {
    // With prefix_ "/api" and prefix "/v1", a route at "/items" is added as "/api/v1/items", with
    // this router's tags first. Routes added to `other` later are not picked up.
    for (const auto& r : other.routes())
        append_route(r->with_prefix(prefix_ + prefix, tags_));
}

}  // namespace zendra::web
