// zendra-server: the host application serving the add-on over HTTP.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <thread>

#include "zendra/app.hpp"
#include "zendra/common/core/config.hpp"
#include "zendra/common/core/zendra_cache.hpp"
#include "zendra/common/logging.hpp"
#include "zendra/web/server.hpp"
#include "zendra_vantel/host_extensions.hpp"

int main() {
    // SIGINT and SIGTERM are taken by one thread with sigwait, so no other thread is interrupted by them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    auto log = zendra::logging::get("zendra.server");
    try {
        auto& settings = zendra::common::core::config::settings();
        zendra::logging::set_level(settings.LOG_LEVEL);
        std::filesystem::create_directories(settings.DATA_DIR);

        // A malformed REDIS_URL is reported now rather than at the first cached call.
        zendra::common::core::zendra_cache::default_cache();
        auto app = zendra::app::create_app(zendra_vantel::host_extensions());
        zendra::web::Server server(app, zendra::web::server_options(settings));
        server.bind();

        std::thread waiter([&] {
            int sig = 0;
            sigwait(&stop_signals, &sig);
            log->info("received {}, stopping: requests in flight finish first",
                      sig == SIGINT ? "SIGINT" : "SIGTERM");
            server.stop();
        });
        bool ok = server.run();
        if (!ok) {
            // The accept loop ended on its own: wake the waiter so it can be joined.
            pthread_kill(waiter.native_handle(), SIGTERM);
        }
        waiter.join();
        log->info("stopped");
        return ok ? 0 : 1;
    } catch (const std::exception& e) {
        log->critical("cannot start: {}", e.what());
        return 1;
    }
}
