// The web layer's own cost: routing, checking and answering a small JSON route, in-process and over loopback.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include "zendra/web/application.hpp"
#include "zendra/web/server.hpp"

using namespace zendra::web;

namespace {

std::shared_ptr<Application> bench_app() {
    auto app = std::make_shared<Application>();
    // Twenty routes ahead of the measured one, so the first-to-last scan is part of the figure.
    for (int i = 0; i < 20; ++i) {
        app->get("/api/v1/filler" + std::to_string(i) + "/{id}",
                 [](Request&) { return Response::json(nullptr); }, {.params = {path_int("id")}});
    }
    app->get(
        "/api/v1/items/{id}",
        [](Request& r) {
            return Response::json({{"id", r.param_int("id")}, {"name", "item"}, {"page", r.param("page")}});
        },
        {.params = {path_int("id"), query_int("page", 1)}});
    return app;
}

void BM_DispatchSmallJsonRoute(benchmark::State& state) {
    auto app = bench_app();
    for (auto _ : state) {
        Request req;
        req.method = "GET";
        req.path = "/api/v1/items/42";
        req.query.emplace("page", "3");
        auto res = app->handle(req);
        benchmark::DoNotOptimize(res.body);
    }
}
BENCHMARK(BM_DispatchSmallJsonRoute);

void BM_LoopbackSmallJsonRoute(benchmark::State& state) {
    auto app = bench_app();
    Server server(app, ServerOptions{.host = "127.0.0.1", .port = 0, .workers = 4});
    server.start();
    httplib::Client client("127.0.0.1", server.port());
    client.set_keep_alive(true);
    for (auto _ : state) {
        auto res = client.Get("/api/v1/items/42?page=3");
        if (!res || res->status != 200) state.SkipWithError("request failed");
    }
    server.stop();
}
BENCHMARK(BM_LoopbackSmallJsonRoute)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
