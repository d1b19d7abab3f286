#pragma once

#include <string>

namespace zendra::testing {

// An HS256 token made by hand from any header and payload texts (not necessarily JSON objects), signed
// with `key`, so that tests can reach the checks that come after the signature. For JSON values use
// hs256_token (jwt_signer.hpp).
std::string hand_made_token(const std::string& header, const std::string& payload, const std::string& key);

}  // namespace zendra::testing
