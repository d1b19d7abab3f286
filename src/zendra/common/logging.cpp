#include "zendra/common/logging.hpp"

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <stdexcept>

namespace zendra::logging {
namespace {

struct State {
    std::mutex mutex;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
    spdlog::sink_ptr stderr_sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
    spdlog::level::level_enum level = spdlog::level::info;

    State() {
        stderr_sink->set_pattern("%Y-%m-%d %H:%M:%S.%e %^%-7l%$ %n: %v");
        sinks->add_sink(stderr_sink);
    }
};

State& state() {
    static State s;
    return s;
}

}  // namespace

std::shared_ptr<spdlog::logger> get(const std::string& name) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (auto existing = spdlog::get(name)) return existing;
    auto logger = std::make_shared<spdlog::logger>(name, s.sinks);
    logger->set_level(s.level);
    logger->flush_on(spdlog::level::warn);
    spdlog::register_logger(logger);
    return logger;
}

void set_level(const std::string& level) {
    std::string lower = level;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (lower == "warning") lower = "warn";
    auto parsed = spdlog::level::from_str(lower);
    // from_str answers "off" for anything it does not know; only "off" itself may mean off.
    if (parsed == spdlog::level::off && lower != "off")
        throw std::invalid_argument("unknown log level: " + level);
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.level = parsed;
    spdlog::apply_all([parsed](const std::shared_ptr<spdlog::logger>& l) { l->set_level(parsed); });
}

void add_sink(const spdlog::sink_ptr& sink) {
    state().sinks->add_sink(sink);
}

void remove_sink(const spdlog::sink_ptr& sink) {
    state().sinks->remove_sink(sink);
}

void set_stderr_enabled(bool enabled) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.sinks->remove_sink(s.stderr_sink);
    if (enabled) s.sinks->add_sink(s.stderr_sink);
}

}  // namespace zendra::logging
