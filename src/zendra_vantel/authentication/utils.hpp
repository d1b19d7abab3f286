#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace zendra_vantel::authentication::utils {

// Where handed-out states are recorded in the host cache, and for how long a callback may present one.
inline constexpr std::string_view kStateNamespace = "zendra_vantel:authentication";
inline constexpr std::string_view kStateCacheName = "state";
inline constexpr std::chrono::minutes kStateTtl{10};

// A new state for a sign-on round trip: `prefix` + "_" + 43 characters, the base64url form (no padding) of 32
// bytes from the secure random source; with an empty prefix, the 43 characters alone. The state is recorded
// in the host cache for kStateTtl, so a later callback can check it with check_state, also on another server
// process when the cache is shared. Throws RuntimeError when the random source fails and CacheError when the
// state cannot be recorded: a state nobody can check later is worthless.
std::string generate_state(const std::string& prefix);

// Consumes a recorded state: true once for a state generate_state handed out within kStateTtl, false for an
// unknown, expired or already used one. With a non-empty `prefix`, a state not made with that prefix is
// refused and left as it is. Throws CacheError when the cache cannot be asked.
bool check_state(const std::string& state, std::string_view prefix = {});

}  // namespace zendra_vantel::authentication::utils
