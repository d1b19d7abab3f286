#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zendra/web/routing.hpp"

namespace zendra::web {

// Runs for every matched route before its parameters are checked: the place where the host plugs in
// authentication. It may refuse with HTTPException or leave values in the request's state.
using Guard = std::function<void(Request&, const Route&)>;

// The web application: one ordered route list, matched first to last. The list can be read (counted, sliced)
// and replaced as a whole while requests are being served.
class Application : public RouteRegistry {
  public:
    Application();

    // A snapshot of the route list.
    RouteList routes() const;
    std::size_t route_count() const;
    // Replaces the whole list in one step.
    void set_routes(RouteList routes);

    // Appends one route per route of `router`, with path prefix + the route's path, in the router's order.
    void include_router(const Router& router, const std::string& prefix = "");

    void add_guard(Guard guard);

    // Answers one request: routing, guards, dependencies, parameter and body checks, the handler, and the
    // mapping of failures to answers (HTTPException, 422, 500). The same as admit() followed by serve().
    Response handle(Request& request) const;

    // The two halves of handle(), for a server that decides on a request before it reads the body: admit()
    // finds the route and runs the guards from the method, path and headers alone, and gives the route, or
    // the answer when the request goes no further (404, 405, a guard's refusal). serve() runs the rest for
    // an admitted request once its body is in; the request keeps what the guards left in it.
    std::variant<RoutePtr, Response> admit(Request& request) const;
    Response serve(Request& request, const Route& route) const;
    // admit() where it needs no blocking work: when no route fits (404, 405) or the route is quick. nullopt:
    // admit() must run where it may block.
    std::optional<std::variant<RoutePtr, Response>> admit_quick(Request& request) const;

  protected:
    void append_route(Route route) override;

  private:
    RoutePtr route_for(Request& request) const;
    RoutePtr match(Request& request) const;  // throws 404 / 405
    void run_guards(Request& request, const Route& route) const;
    Response run(Request& request, const Route& route) const;

    // The routes and guards a request is matched against, read without the lock (see tables()).
    struct Tables {
        const RouteList* routes;
        const std::vector<Guard>* guards;
    };
    Tables tables() const;
    void changed();  // under mutex_, after routes_ or guards_ changed

    mutable std::mutex mutex_;
    std::shared_ptr<const RouteList> routes_ = std::make_shared<const RouteList>();
    std::shared_ptr<const std::vector<Guard>> guards_ = std::make_shared<const std::vector<Guard>>();
    // Every set of routes and guards this application has had, kept while it lives: a thread may still be
    // reading an earlier one. They change only while the application is put together.
    std::vector<std::shared_ptr<const void>> kept_;
    std::atomic<std::uint64_t> version_;
};

}  // namespace zendra::web
