#pragma once

// Shared by the unit tests of the two single-sign-on clients: a fresh in-memory cache for the states they
// generate, log capture at debug level, and small URL helpers.

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <memory>
#include <string>

#include "support/log_capture.hpp"
#include "zendra/common/core/zendra_cache.hpp"
#include "zendra/common/logging.hpp"

namespace sso_test {

namespace zc = zendra::common::core::zendra_cache;

// The state pair's value in a URL, and the URL with that value replaced by "STATE".
struct StateSplit {
    std::string url;
    std::string state;
};

inline StateSplit split_state(const std::string& url) {
    // Found by hand: std::regex trips GCC 12's uninitialised-use warning in the sanitizer build.
    for (const char* lead : {"?state=", "&state="}) {
        const auto at = url.find(lead);
        if (at == std::string::npos) continue;
        const auto begin = at + 7;
        const auto end = std::min(url.find_first_of("&#", begin), url.size());
        return {url.substr(0, begin) + "STATE" + url.substr(end), url.substr(begin, end - begin)};
    }
    return {url, ""};
}

// Every state generated while the fixture lives goes to its own memory cache, so a test can count them.
class ClientTest : public ::testing::Test {
  protected:
    explicit ClientTest(std::string logger) : logger_name_(std::move(logger)) {}

    void SetUp() override {
        zc::set_default_cache(std::make_shared<zc::Cache>(backend_));
        logger_ = zendra::logging::get(logger_name_);
        saved_level_ = logger_->level();
        logger_->set_level(spdlog::level::debug);
    }
    void TearDown() override {
        logger_->set_level(saved_level_);
        zc::set_default_cache(nullptr);
    }

    std::size_t states_generated() const { return backend_->size(); }
    // The lines the client's logger wrote, one "level logger: message" per line.
    std::string lines() const {
        std::string out;
        const std::string text = capture_.text();
        std::size_t start = 0;
        while (start < text.size()) {
            const std::size_t end = text.find('\n', start);
            const std::string line = text.substr(start, end - start);
            if (line.find(" " + logger_name_ + ": ") != std::string::npos) out += line + "\n";
            if (end == std::string::npos) break;
            start = end + 1;
        }
        return out;
    }

    zendra::testing::LogCapture capture_;

  private:
    std::string logger_name_;
    std::shared_ptr<zc::MemoryBackend> backend_ = std::make_shared<zc::MemoryBackend>();
    std::shared_ptr<spdlog::logger> logger_;
    spdlog::level::level_enum saved_level_ = spdlog::level::info;
};

// An address where nothing listens.
inline constexpr const char* kDeadAddress = "http://127.0.0.1:1";

}  // namespace sso_test
