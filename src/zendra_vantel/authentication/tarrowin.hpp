#pragma once

// Nested attribute mapping: turns an identity provider's nested user data into flat local user fields. A
// mapping names, for each local field, a dotted path into the provider's data; the result holds, for each
// field whose path leads to a value, that value's text form. Stateless; safe on any number of threads.

#include <string_view>

#include "zendra_vantel/common.hpp"

namespace zendra_vantel::authentication::tarrowin {

// Path syntax: segments separated by "." (no escape, nothing trimmed, empty segments kept). A segment is an
// index segment when it holds a "[digits]" group that does not start at its first character and has no line
// feed before it (users[0], a[2]b, [0][1]); the list is the value under the segment with every "[digits]"
// group removed, the index the digits of the first group, read by value however many digits it has. Any
// other segment is a dictionary key, taken whole ([0], users[-1], users[], 0). Only ASCII digits count.
class Tarrowin {
  public:
    Tarrowin() = delete;

    // For each entry of `mapping_map` (target key -> source path), in its order, the text form of the value
    // at the path in `user_map`; entries whose value is absent (missing or null) are left out, every other
    // value (0, false, "", [], {}) is kept. Throws TypeError naming `user_map` or `mapping_map` when either
    // is not a dictionary, and naming `path` when a source path is not text (no partial result).
    static Json map_nested_user_data(const Json& user_map, const Json& mapping_map);

    // The value at `path` in `source_map`, or nullptr when the path leads nowhere or to null. The pointer
    // refers into `source_map`. Used by map_nested_user_data.
    static const Json* _get_nested_value(const Json& source_map, std::string_view path);
};

}  // namespace zendra_vantel::authentication::tarrowin
