#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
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
    Application() = default;

    // A snapshot of the route list.
    RouteList routes() const;
    std::size_t route_count() const;
    // Replaces the whole list in one step.
    void set_routes(RouteList routes);

    // Appends one route per route of `router`, with path prefix + the route's path, in the router's order.
    void include_router(const Router& router, const std::string& prefix = "");

    void add_guard(Guard guard);

    // Answers one request: routing, guards, dependencies, parameter and body checks, the handler, and the
    // mapping of failures to answers (HTTPException, 422, 500).
    Response handle(Request& request) const;

  protected:
    void append_route(Route route) override;

  private:
    Response dispatch(Request& request, const RouteList& routes) const;

    mutable std::mutex mutex_;
    std::shared_ptr<const RouteList> routes_ = std::make_shared<const RouteList>();
    std::shared_ptr<const std::vector<Guard>> guards_ = std::make_shared<const std::vector<Guard>>();
};

}  // namespace zendra::web
