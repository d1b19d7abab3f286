#include "zendra_vantel/authentication/utils.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>

#include "zendra/common/core/zendra_cache.hpp"
#include "zendra_vantel/common.hpp"

namespace zendra_vantel::authentication::utils {
namespace {

namespace cache = zendra::common::core::zendra_cache;

constexpr std::size_t kRandomBytes = 32;
constexpr std::size_t kRandomChars = 43;  // base64url of 32 bytes without padding
// Longer texts cannot be states; they are refused before they reach the cache.
constexpr std::size_t kMaxStateLength = 512;

std::string random_part() {
    std::array<unsigned char, kRandomBytes> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        throw RuntimeError("the secure random source failed");
    }
    std::array<unsigned char, 4 * ((kRandomBytes + 2) / 3) + 1> encoded{};
    const int length = EVP_EncodeBlock(encoded.data(), bytes.data(), static_cast<int>(bytes.size()));
    std::string text(reinterpret_cast<const char*>(encoded.data()), static_cast<std::size_t>(length));
    while (!text.empty() && text.back() == '=')
        text.pop_back();
    std::replace(text.begin(), text.end(), '+', '-');
    std::replace(text.begin(), text.end(), '/', '_');
    return text;
}

}  // namespace

std::string generate_state(const std::string& prefix) {
    std::string state = prefix.empty() ? random_part() : prefix + "_" + random_part();
    cache::default_cache()->set(kStateNamespace, kStateCacheName, state, Json(prefix),
                                std::chrono::duration_cast<std::chrono::milliseconds>(kStateTtl));
    return state;
}

bool check_state(const std::string& state, std::string_view prefix) {
    if (state.empty() || state.size() > kMaxStateLength) return false;
    // The random part has a fixed length, so the prefix is exactly what stands before it and its "_".
    if (!prefix.empty() && !(state.size() == prefix.size() + 1 + kRandomChars && state.starts_with(prefix) &&
                             state[prefix.size()] == '_')) {
        return false;
    }
    // Deleting is the check: of two callbacks presenting the same state, only one removes it.
    return cache::default_cache()->erase(kStateNamespace, kStateCacheName, state);
}

}  // namespace zendra_vantel::authentication::utils
