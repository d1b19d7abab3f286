// The work behind one GET /api/v1/user/info, in-process (no network): the guard (bearer token, user read from
// SQLite), the answer, and its parts one by one. ZENDRA_BENCH_ITERATIONS fixes the number of iterations, so
// that an instruction count (valgrind --tool=callgrind) compares two builds exactly.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "zendra/app.hpp"
#include "zendra/apps/system/crud/user.hpp"
#include "zendra/common/core/config.hpp"
#include "zendra/common/core/db.hpp"
#include "zendra/common/core/security.hpp"

namespace {

namespace config = zendra::common::core::config;
namespace db = zendra::common::core::db;
namespace security = zendra::common::core::security;
using zendra::web::Application;
using zendra::web::Request;

// A complete application on a SQLite database in its own temporary folder, with a valid token for
// user 1. The process shares one instance through fixture().
struct Fixture {
    std::filesystem::path dir;
    std::shared_ptr<Application> app;
    std::string token;

    Fixture() {
        dir =
            std::filesystem::temp_directory_path() / ("zendra-user-info-bench-" + std::to_string(::getpid()));
        // Process ids come round again, so a folder of the same name may be left from an earlier
        // run; its database must not be picked up.
        std::filesystem::remove_all(dir);
        // The settings are overwritten before create_app, so the application, the engine and the
        // token work from this folder, key and password. The cleared DATABASE_URL leaves SQLite in
        // DATA_DIR as the database.
        auto& s = config::settings();
        s.DATA_DIR = dir.string();
        s.DATABASE_URL.clear();
        s.SECRET_KEY = "user-info-bench-key-0123456789abcdef";
        s.ADMIN_PASSWORD = "user-info-bench-password";
        app = zendra::app::create_app();
        db::Session session(db::engine());
        auto admin = zendra::apps::system::crud::user::get_user_by_id(session, 1);
        // The token is made directly from the user's fields, without a login request, and carries
        // the same lifetime setting as the application's tokens.
        token = security::create_access_token(admin->to_dict(), security::access_token_lifetime());
    }
    ~Fixture() {
        // The application goes first, then the engine it used, and the folder last, once the
        // database in it is closed.
        app.reset();
        db::reset_engine();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

// Hands out the pointer itself, not the fixture, so that main can destroy it at a chosen moment.
std::unique_ptr<Fixture>& fixture_holder() {
    static std::unique_ptr<Fixture> f;
    return f;
}

Fixture& fixture() {
    auto& f = fixture_holder();
    if (!f) f = std::make_unique<Fixture>();
    return *f;
}

Request user_info_request(const std::string& token) {
    Request req;
    req.method = "GET";
    req.path = "/api/v1/user/info";
    req.headers.emplace("Host", "127.0.0.1:8000");
    req.headers.emplace("Authorization", "Bearer " + token);
    return req;
}

void BM_UserInfo(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        // Building the request is inside the loop, so its cost is part of the figure, as in
        // BM_Health.
        Request req = user_info_request(f.token);
        auto res = f.app->handle(req);
        // Without this check a refused token would be timed as a very quick answer.
        if (res.status != 200) state.SkipWithError("user/info did not answer 200");
        benchmark::DoNotOptimize(res.body);
    }
}

// A request without a token through the same handle call, to set against BM_UserInfo.
void BM_Health(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        Request req;
        req.method = "GET";
        req.path = "/health";
        auto res = f.app->handle(req);
        benchmark::DoNotOptimize(res.body);
    }
}

void BM_DecodeToken(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto claims = security::decode_access_token(f.token);
        if (!claims) state.SkipWithError("the token was refused");
        benchmark::DoNotOptimize(claims);
    }
}

void BM_UserById(benchmark::State& state) {
    // Called for its effect: the engine used below needs the fixture's settings and database.
    fixture();
    for (auto _ : state) {
        // Opening the session is measured too, and a new one per iteration starts without rows
        // from the last lookup.
        db::Session session(db::engine());
        auto user = zendra::apps::system::crud::user::get_user_by_id(session, 1);
        if (!user) state.SkipWithError("no user 1");
        benchmark::DoNotOptimize(user);
    }
}

void BM_UserAnswer(benchmark::State& state) {
    auto& f = fixture();
    // The user is read once before the loop, so the figure covers just to_dict and the JSON
    // response.
    db::Session session(db::engine());
    auto user = zendra::apps::system::crud::user::get_user_by_id(session, 1);
    for (auto _ : state) {
        auto res = zendra::web::Response::json(user->to_dict());
        benchmark::DoNotOptimize(res.body);
    }
    (void)f;
}

}  // namespace

int main(int argc, char** argv) {
    const char* fixed = std::getenv("ZENDRA_BENCH_ITERATIONS");
    // Unset or non-numeric text gives 0, which leaves the choice of iterations to the library;
    // 5000 fixes each benchmark at 5,000.
    const auto iterations = fixed ? std::strtoll(fixed, nullptr, 10) : 0;
    for (auto [name, fn] :
         {std::pair{"BM_UserInfo", &BM_UserInfo}, std::pair{"BM_Health", &BM_Health},
          std::pair{"BM_DecodeToken", &BM_DecodeToken}, std::pair{"BM_UserById", &BM_UserById},
          std::pair{"BM_UserAnswer", &BM_UserAnswer}}) {
        auto* b = benchmark::RegisterBenchmark(name, fn);
        if (iterations > 0) b->Iterations(iterations);
    }
    benchmark::Initialize(&argc, argv);
    fixture();  // made before any measuring (the administrator's password hash alone takes a while)
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fixture_holder().reset();  // the database closes before the process's statics go
    return 0;
}
