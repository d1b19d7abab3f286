#pragma once

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace zendra::logging {

// The logger with this dotted name, created on first use. Every logger writes through one shared set of sinks
// (standard error by default), so a level or sink change reaches all of them.
std::shared_ptr<spdlog::logger> get(const std::string& name);

// Sets the level of every logger, present and future: "trace", "debug", "info", "warning", "error",
// "critical", "off" (case-insensitive). An unknown name throws std::invalid_argument.
void set_level(const std::string& level);

// Adds or removes a sink beside standard error; tests use it to read the lines a module writes.
void add_sink(const spdlog::sink_ptr& sink);
void remove_sink(const spdlog::sink_ptr& sink);

// Whether lines also go to standard error (on by default).
void set_stderr_enabled(bool enabled);

// How many characters of an outside text a log line shows.
inline constexpr std::size_t kLoggableChars = 200;

// Text from outside (a login name, a DN, a file name, a provider's answer, an exception's text) fit to stand
// inside one log line: bytes that are not UTF-8 become U+FFFD, and backslash and every control or
// line-separating character are written as escapes (\\, \n, \r, \t, \x1b, \u0085, \u2028, ...), so the text
// can never start a line of its own. Only the first `max_chars` characters are kept, followed by "..." when
// the text is longer: a 10 MB login name costs one short line, and the work stops there too.
std::string loggable(std::string_view text, std::size_t max_chars = kLoggableChars);

}  // namespace zendra::logging
