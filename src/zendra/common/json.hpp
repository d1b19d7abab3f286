#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "zendra/common/errors.hpp"

namespace zendra {

// Dictionaries keep insertion order everywhere: configurations, provider answers and results are ordered.
using Json = nlohmann::ordered_json;

// "Empty": absent (null), the empty text, an empty list or dictionary, zero or false.
bool is_empty(const Json& value) noexcept;

// ---------------------------------------------------------------------------------------------------------------
// Reading JSON from outside: request bodies, stored texts, tokens. Every such text goes through read_json, so
// that no value nests deeper than every later copy, comparison and answer can follow, and no number lies
// beyond what a double holds.

// Arrays and objects inside each other, counting the outermost as level 1.
inline constexpr std::size_t kJsonMaxDepth = 256;

class JsonReadError : public ValueError {
  public:
    enum class Kind {
        syntax,        // not JSON
        too_deep,      // nested beyond the limit
        number_range,  // a number no double can hold (1e400)
    };
    JsonReadError(Kind kind, std::size_t byte, const std::string& message)
        : ValueError(message), kind_(kind), byte_(byte) {}

    Kind kind() const noexcept { return kind_; }
    // How many bytes were read when the reader stopped (1 for a fault in the first byte).
    std::size_t byte() const noexcept { return byte_; }

  private:
    Kind kind_;
    std::size_t byte_;
};

// The JSON value of `text` (a single value, whitespace around it allowed). Throws JsonReadError.
Json read_json(std::string_view text, std::size_t max_depth = kJsonMaxDepth);

// A value fit to show back to a client in an error answer: numbers, booleans and null as they are; a text
// or a list or dictionary whose compact JSON is longer than `max_bytes` is cut to a text of its first
// `max_bytes` bytes (never inside a UTF-8 character) followed by "...". Never walks deeper than it writes.
Json json_excerpt(const Json& value, std::size_t max_bytes = 100);

}  // namespace zendra
