// Fuzz target of the access-token reader and its Base64url decoder. The decoder is held against OpenSSL's
// Base64 (after mapping the URL alphabet and padding): it must accept exactly the canonical unpadded texts
// and give the same bytes. The token reader gets the input as a token as it stands, and the input cut at its
// first NUL into a header and a payload, encoded and signed with the server's key, so that the reading goes
// past the signature: claims it accepts must be the payload as the JSON library reads it.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zendra/common/core/security.hpp"

namespace {

const char kKey[] = "fuzzing-key-fuzzing-key-fuzzing-key-0123";

std::string openssl_b64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string b64url(std::string_view bytes) {
    std::string out = openssl_b64(bytes);
    while (!out.empty() && out.back() == '=')
        out.pop_back();
    for (char& c : out) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    return out;
}

bool url_alphabet(std::string_view text) {
    for (unsigned char c : text) {
        if (!(std::isalnum(c) || c == '-' || c == '_')) return false;
    }
    return true;
}

// What the decoder must give: the bytes, or nothing for a text that is not canonical unpadded Base64url.
std::optional<std::string> reference_decode(std::string_view text) {
    if (!url_alphabet(text) || text.size() % 4 == 1) return std::nullopt;
    std::string padded(text);
    for (char& c : padded) {
        if (c == '-') c = '+';
        if (c == '_') c = '/';
    }
    std::size_t pad = (4 - padded.size() % 4) % 4;
    padded.append(pad, '=');
    std::string out(padded.size() / 4 * 3 + 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(padded.data()),
                            static_cast<int>(padded.size()));
    if (n < 0) __builtin_trap();  // every text of the alphabet with a length that is not 4n+1 decodes
    out.resize(static_cast<std::size_t>(n) - pad);
    if (b64url(out) != text) return std::nullopt;  // stray bits in the last character
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("SECRET_KEY", kKey, 1);
    setenv("LOG_LEVEL", "off", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace security = zendra::common::core::security;
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    std::string decoded;
    const bool ok = security::decode_base64url(input, decoded);
    const auto expected = reference_decode(input);
    if (ok != expected.has_value() || (ok && decoded != *expected)) __builtin_trap();

    if (security::decode_access_token(std::string(input))) __builtin_trap();  // nothing unsigned is accepted

    const std::size_t cut = input.find('\0');
    const std::string_view header =
        cut == std::string_view::npos ? R"({"alg":"HS256","typ":"JWT"})" : input.substr(0, cut);
    const std::string_view payload = cut == std::string_view::npos ? input : input.substr(cut + 1);
    const std::string signed_part = b64url(header) + "." + b64url(payload);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int mac_length = 0;
    HMAC(EVP_sha256(), kKey, static_cast<int>(sizeof kKey - 1),
         reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(), mac, &mac_length);
    const std::string token =
        signed_part + "." + b64url(std::string_view(reinterpret_cast<const char*>(mac), mac_length));
    if (auto claims = security::decode_access_token(token)) {
        zendra::Json theirs;
        try {
            theirs = zendra::Json::parse(payload);
        } catch (const zendra::Json::exception&) {
            __builtin_trap();
        }
        if (!theirs.is_object() || *claims != theirs) __builtin_trap();
    }
    return 0;
}
