/*
 * Builds a signed three-part token from raw header and payload text. Neither is parsed, so a test
 * can pass malformed JSON or name any algorithm; the signature is HMAC-SHA256 regardless.
 */
#include "support/tokens.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>

#include "support/jwt_signer.hpp"

namespace zendra::testing {

std::string hand_made_token(const std::string& header, const std::string& payload, const std::string& key) {
    const std::string signing_input = b64url(header) + "." + b64url(payload);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size(), mac,
             &len) == nullptr) {
        throw std::runtime_error("HMAC failed");
    }
    // Only the first len bytes of mac are filled, 32 for SHA-256.
    return signing_input + "." + b64url(std::string_view(reinterpret_cast<char*>(mac), len));
}

}  // namespace zendra::testing
