/*
 * Takes a request through the route list, the guards, the route's dependencies, the parameter and
 * body checks and the handler. A refusal or failure on the way is thrown, and failure_answer()
 * turns it into a response. Routes and guards are held in vectors that are not modified once
 * published: a change builds a new vector under mutex_ and calls changed(), which keeps it alive
 * and gives out a new version. Request threads compare that version with their own cached copy. As
 * earlier tables are kept too, memory grows with each change for as long as the application lives.
 */
#include "zendra/web/application.hpp"

#include <charconv>
#include <exception>

#include "zendra/common/core/db.hpp"
#include "zendra/common/logging.hpp"
#include "zendra/common/utf8.hpp"
#include "zendra/web/log_text.hpp"

namespace zendra::web {
namespace {

std::shared_ptr<spdlog::logger> log() {
    static auto logger = zendra::logging::get("zendra.web");
    return logger;
}

// The detail may be a plain text or a structured list; either way it is the single member of the
// body object.
Response detail_response(int status, const Json& detail) {
    Json body = Json::object();
    body["detail"] = detail;
    return Response::json(body, status);
}

// Gives the first part of an issue's location. Form fields are reported under "body", the same as
// uploaded files and JSON members.
const char* source_name(ParamSource s) {
    switch (s) {
        case ParamSource::Path:
            return "path";
        case ParamSource::Query:
            return "query";
        case ParamSource::Form:
            return "body";
    }
    return "query";
}

// The last separator is " or ": a, b and c become "'a', 'b' or 'c'", while a single choice gets no
// separator.
std::string choices_text(const std::vector<std::string>& choices) {
    std::string out;
    for (std::size_t i = 0; i < choices.size(); ++i) {
        if (i > 0) out += (i + 1 == choices.size()) ? " or " : ", ";
        out += "'" + choices[i] + "'";
    }
    return out;
}

std::optional<std::int64_t> parse_int(const std::string& text) {
    std::string_view v(text);
    // std::from_chars does not accept a leading plus sign, so it is taken off first and "+5" reads
    // as 5.
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    std::int64_t out = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    // The whole text must be used up: "12a" stops at the a and is refused, as are an empty text
    // and a number outside 64 bits.
    if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    return out;
}

// Matches the listed spellings exactly, without trimming or ignoring case; anything else gives
// nullopt, which check_params() reports as an issue.
std::optional<bool> parse_bool(const std::string& text) {
    static const char* truthy[] = {"true", "1", "yes", "on", "True", "TRUE", "y", "t"};
    static const char* falsy[] = {"false", "0", "no", "off", "False", "FALSE", "n", "f"};
    for (const char* t : truthy) {
        if (text == t) return true;
    }
    for (const char* f : falsy) {
        if (text == f) return false;
    }
    return std::nullopt;
}

// nullopt means that the parameter is absent. A path or form value that is present but empty is
// returned as an empty text and goes on to the checks.
std::optional<std::string> raw_value(const Request& req, const ParamSpec& spec) {
    switch (spec.source) {
        case ParamSource::Path: {
            auto it = req.path_params.find(spec.name);
            if (it == req.path_params.end()) return std::nullopt;
            return it->second;
        }
        case ParamSource::Query:
            return req.query_value(spec.name);
        case ParamSource::Form: {
            auto it = req.form.find(spec.name);
            if (it == req.form.end()) return std::nullopt;
            return it->second;
        }
    }
    return std::nullopt;
}

// A text that cannot enter as it stands: not UTF-8, or (with `refuse_nul`) holding a NUL, which a text stored
// or searched for on PostgreSQL cannot hold. Refused here, once for every route, so that no such text reaches
// the database to fail there or to be cut.
bool text_refused(const Json& loc, const std::string& text, bool refuse_nul,
                  std::vector<ValidationIssue>& issues) {
    switch (zendra::text_fault(text)) {
        case zendra::TextFault::none:
            return false;
        case zendra::TextFault::not_utf8:
            // The issue carries the text as to_valid_utf8 returns it, because issues end up in a
            // JSON answer, where the raw bytes have no place.
            issues.push_back({loc, "string_unicode",
                              "Input should be a valid string, unable to parse raw data as a unicode string",
                              zendra::to_valid_utf8(text)});
            return true;
        case zendra::TextFault::nul:
            if (!refuse_nul) return false;
            issues.push_back(
                {loc, "string_nul", "Input should be a text without the character U+0000", text});
            return true;
    }
    return false;
}

// The texts of a JSON body (values and keys) that hold a NUL, at most `limit` of them.
void find_nul_texts(const Json& value, Json& loc, std::vector<ValidationIssue>& issues, std::size_t limit) {
    if (issues.size() >= limit) return;
    if (value.is_string()) {
        (void)text_refused(loc, value.get_ref<const std::string&>(), true, issues);
    } else if (value.is_object()) {
        // loc is one path shared by the whole walk: each step adds its key or index and takes it
        // off again, so that siblings start from the same place. A NUL in the first element of
        // member "a" is reported at ["body", "a", 0]. When the key itself is refused, its value is
        // not searched.
        for (const auto& [key, member] : value.items()) {
            loc.push_back(key);
            if (!text_refused(loc, key, true, issues)) find_nul_texts(member, loc, issues, limit);
            loc.erase(loc.size() - 1);
        }
    } else if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i) {
            loc.push_back(i);
            find_nul_texts(value[i], loc, issues, limit);
            loc.erase(loc.size() - 1);
        }
    }
}

// Collects issues instead of stopping at the first, so a client learns of all its wrong parameters
// in one answer. A value reaches the request under its declared name and converted to its kind;
// one with an issue is not set, which does no harm because run() then never calls the handler.
void check_params(Request& req, const RouteOptions& opts, std::vector<ValidationIssue>& issues) {
    for (const auto& spec : opts.params) {
        Json loc = Json::array({source_name(spec.source), spec.name});
        auto raw = raw_value(req, spec);
        if (!raw) {
            if (spec.required) {
                issues.push_back({loc, "missing", "Field required", Json()});
            } else {
                // An absent optional parameter is still set, to its default, so the handler can
                // look it up by name in either case.
                req.set_param(spec.name, spec.default_value);
            }
            continue;
        }
        // A path segment names a resource that its route looks up itself; query and form texts may be stored
        // or searched for. A route that takes the bytes as sent checks them itself.
        if (spec.kind != ParamKind::Bytes &&
            text_refused(loc, *raw, spec.source != ParamSource::Path, issues))
            continue;
        switch (spec.kind) {
            // Bytes arrive here without the text check above, so their handler may get invalid
            // UTF-8 or a NUL.
            case ParamKind::Bytes:
            case ParamKind::Text:
                req.set_param(spec.name, *raw);
                break;
            case ParamKind::Integer:
                if (auto n = parse_int(*raw)) {
                    req.set_param(spec.name, *n);
                } else {
                    issues.push_back({loc, "int_parsing",
                                      "Input should be a valid integer, unable to parse string as an integer",
                                      *raw});
                }
                break;
            case ParamKind::Boolean:
                if (auto b = parse_bool(*raw)) {
                    req.set_param(spec.name, *b);
                } else {
                    issues.push_back({loc, "bool_parsing",
                                      "Input should be a valid boolean, unable to interpret input", *raw});
                }
                break;
            // Compared exactly, case included; the message lists the choices in their declared
            // order.
            case ParamKind::Enumeration: {
                bool ok = false;
                for (const auto& c : spec.choices)
                    ok = ok || c == *raw;
                if (ok) {
                    req.set_param(spec.name, *raw);
                } else {
                    issues.push_back({loc, "enum", "Input should be " + choices_text(spec.choices), *raw});
                }
                break;
            }
        }
    }
    // Only presence is checked here, and only for required files. Optional ones are left for the
    // handler to look for.
    for (const auto& f : opts.files) {
        if (f.required && req.files_named(f.name).empty()) {
            issues.push_back({Json::array({"body", f.name}), "missing", "Field required", Json()});
        }
    }
}

// Runs after check_params() and adds to the same list, so parameter and body issues are answered
// together. The decoded body passes the NUL check before spec.parse sees it.
void check_body(Request& req, const BodySpec& spec, std::vector<ValidationIssue>& issues) {
    if (req.body.empty()) {
        if (spec.required) issues.push_back({Json::array({"body"}), "missing", "Field required", Json()});
        // For an optional body no body value is set, so the handler must allow for its absence.
        return;
    }
    Json decoded;
    try {
        decoded = req.json();
    } catch (const JsonReadError& e) {
        std::string msg = "JSON decode error";
        // The reader's own words are added only for excessive depth; an ordinary syntax error gets
        // the short message, and its place is given by the byte position in the location.
        if (e.kind() == JsonReadError::Kind::too_deep) msg += ": " + std::string(e.what());
        if (e.kind() == JsonReadError::Kind::number_range) msg += ": number out of range";
        issues.push_back({Json::array({"body", e.byte()}), "json_invalid", msg, Json()});
        return;
    }
    auto nul = nul_text_issues(decoded, Json::array({"body"}));
    if (!nul.empty()) {
        issues.insert(issues.end(), nul.begin(), nul.end());
        return;
    }
    try {
        // The parser reports its findings by throwing; they are merged into the list here and do
        // not end the checks on their own.
        req.set_body_value(spec.parse(decoded));
    } catch (const RequestValidationError& e) {
        issues.insert(issues.end(), e.issues().begin(), e.issues().end());
    }
}

}  // namespace

// loc is taken by value because the search uses it as its working path.
std::vector<ValidationIssue> nul_text_issues(const Json& value, Json loc, std::size_t limit) {
    std::vector<ValidationIssue> issues;
    find_nul_texts(value, loc, issues, limit);
    return issues;
}

// Copies the list of shared pointers, so the caller can go through it without the lock and keeps
// its routes whatever is changed later.
RouteList Application::routes() const {
    std::lock_guard lock(mutex_);
    return *routes_;
}

std::size_t Application::route_count() const {
    std::lock_guard lock(mutex_);
    return routes_->size();
}

namespace {

// One counter for every application: a version names one application's tables, never another's that later
// lives at the same address.
std::uint64_t next_version() {
    static std::atomic<std::uint64_t> counter{0};
    // Relaxed order is enough because only uniqueness matters. The first value is 1, so the
    // version 0 of an empty thread cache matches no application.
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

// The initial empty tables are kept as well, since a thread may read and cache them before the
// first change.
Application::Application() : version_(next_version()) {
    kept_.push_back(routes_);
    kept_.push_back(guards_);
}

void Application::changed() {
    kept_.push_back(routes_);
    kept_.push_back(guards_);
    // Stored last, while mutex_ is held. A thread that sees the new version finds its cache
    // outdated, takes the lock and so reads the new pointers.
    version_.store(next_version(), std::memory_order_release);
}

// Each thread keeps the tables it last read and takes the lock only when they have changed since: every
// request reads them, from every I/O thread, and a shared lock or count would be fought over on each one.
Application::Tables Application::tables() const {
    struct Cached {
        const Application* owner = nullptr;
        std::uint64_t version = 0;
        Tables tables{};
    };
    // One slot per thread, not per application: a thread that alternates between two applications
    // refills it at each switch.
    thread_local Cached cached;
    if (cached.owner != this || cached.version != version_.load(std::memory_order_acquire)) {
        std::lock_guard lock(mutex_);
        cached.tables = Tables{routes_.get(), guards_.get()};
        cached.owner = this;
        // Read under the lock that also covers every change, so this version belongs to exactly
        // the tables copied above, and the mutex provides the ordering.
        cached.version = version_.load(std::memory_order_relaxed);
    }
    return cached.tables;
}

void Application::set_routes(RouteList routes) {
    // Built before the lock is taken, so the lock covers little more than the swap.
    auto next = std::make_shared<const RouteList>(std::move(routes));
    std::lock_guard lock(mutex_);
    routes_ = std::move(next);
    changed();
}

void Application::append_route(Route route) {
    std::lock_guard lock(mutex_);
    // A request may be going through the current list without a lock, so a copy is extended
    // instead. It copies pointers, not the routes.
    auto next = std::make_shared<RouteList>(*routes_);
    next->push_back(std::make_shared<const Route>(std::move(route)));
    routes_ = std::move(next);
    changed();
}

void Application::include_router(const Router& router, const std::string& prefix) {
    std::lock_guard lock(mutex_);
    auto next = std::make_shared<RouteList>(*routes_);
    for (const auto& r : router.routes())
        next->push_back(std::make_shared<const Route>(r->with_prefix(prefix)));
    // Published once for the whole router, so a request sees either all of its routes or none of
    // them.
    routes_ = std::move(next);
    changed();
}

void Application::add_guard(Guard guard) {
    std::lock_guard lock(mutex_);
    auto next = std::make_shared<std::vector<Guard>>(*guards_);
    // Guards run in the order they were added, so one that relies on what another leaves in the
    // request must be added after it.
    next->push_back(std::move(guard));
    guards_ = std::move(next);
    changed();
}

namespace {

// The answer to a failure while a request is being admitted or served.
Response failure_answer(const Request& request) {
    // Must be called from inside a catch block: the bare throw raises the current exception again
    // so that it can be sorted by type, and without one it would end the program. The particular
    // types stand before std::exception, which would otherwise catch those derived from it.
    try {
        throw;
    } catch (const HTTPException& e) {
        Response r = detail_response(e.status_code(), e.detail());
        for (const auto& [k, v] : e.headers())
            r.with_header(k, v);
        return r;
    } catch (const RequestValidationError& e) {
        return detail_response(422, e.detail());
    } catch (const common::core::db::DatabaseUnavailable& e) {
        // Nothing wrong with the request: the database did not answer in time or could not be reached.
        log()->warn("{} {}: the database is not available: {}", log_text(request.method),
                    log_text(request.path), e.what());
        return detail_response(503, "The database is not available");
    } catch (const std::exception& e) {
        // The cause goes to the log alone; the client gets a fixed text that tells nothing about
        // the inside of the server.
        log()->error("{} {} failed: {}", log_text(request.method), log_text(request.path),
                     zendra::logging::loggable(e.what()));
        return detail_response(500, "Internal Server Error");
    } catch (...) {
        log()->error("{} {} failed with an unknown error", log_text(request.method), log_text(request.path));
        return detail_response(500, "Internal Server Error");
    }
}

}  // namespace

Response Application::handle(Request& request) const {
    auto admitted = admit(request);
    if (auto* answer = std::get_if<Response>(&admitted)) return std::move(*answer);
    // The pointer held in admitted keeps the route alive while it is being served, even if the
    // list is replaced meanwhile.
    return serve(request, *std::get<RoutePtr>(admitted));
}

std::variant<RoutePtr, Response> Application::admit(Request& request) const {
    try {
        return route_for(request);
    } catch (...) {
        return failure_answer(request);
    }
}

Response Application::serve(Request& request, const Route& route) const {
    try {
        return run(request, route);
    } catch (...) {
        return failure_answer(request);
    }
}

// When it returns nullopt no guard has run yet, so a following admit() does not run them twice.
// That call repeats the match and sets the path parameters anew.
std::optional<std::variant<RoutePtr, Response>> Application::admit_quick(Request& request) const {
    try {
        RoutePtr route = match(request);
        if (!route->options().quick) return std::nullopt;
        run_guards(request, *route);
        return route;
    } catch (...) {
        return failure_answer(request);
    }
}

RoutePtr Application::route_for(Request& request) const {
    RoutePtr matched = match(request);
    run_guards(request, *matched);
    return matched;
}

RoutePtr Application::match(Request& request) const {
    // Stays valid without a lock, because changed() has put this list into kept_.
    const RouteList* routes = tables().routes;
    // HEAD is served by GET routes. The request keeps its own method, so later steps can still
    // tell the two apart.
    const std::string method = request.method == "HEAD" ? std::string("GET") : request.method;
    RoutePtr matched;
    std::string allowed;
    for (const auto& route : *routes) {
        std::map<std::string, std::string> params;
        if (!route->match_path(request.path, params)) continue;
        if (route->method() != method) {
            // The path fits but the method does not: the method is noted once and the search goes
            // on, as a later route may fit both. DELETE on a path with GET and POST routes ends
            // with "GET, POST".
            if (allowed.find(route->method()) == std::string::npos) {
                allowed += (allowed.empty() ? "" : ", ") + route->method();
            }
            continue;
        }
        matched = route;
        // Set only for the route that is chosen, so captures from a route with the wrong method do
        // not reach the request.
        request.path_params = std::move(params);
        break;
    }
    if (!matched) {
        // A path known under other methods gives 405 with the Allow header; one that no route fits
        // gives 404.
        if (!allowed.empty()) throw HTTPException(405, "Method Not Allowed", {{"Allow", allowed}});
        throw HTTPException(404, "Not Found");
    }
    return matched;
}

// The first guard that throws stops the rest. The loop goes over the shared vector itself, which
// kept_ holds, so the short-lived Tables value does not matter.
void Application::run_guards(Request& request, const Route& route) const {
    for (const auto& guard : *tables().guards)
        guard(request, route);
}

Response Application::run(Request& request, const Route& route) const {
    const RouteOptions& opts = route.options();
    // Run before the checks, so a refusal here comes ahead of a 422. The values that
    // check_params() sets are not there yet, so a dependency cannot count on them.
    for (const auto& dep : opts.dependencies)
        dep(request);

    std::vector<ValidationIssue> issues;
    check_params(request, opts, issues);
    if (opts.body) check_body(request, *opts.body, issues);
    // From here on the handler can rely on required parameters being present and each value having
    // its declared kind.
    if (!issues.empty()) throw RequestValidationError(std::move(issues));
    return route.handler()(request);
}

}  // namespace zendra::web
