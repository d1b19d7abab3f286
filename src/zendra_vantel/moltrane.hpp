#pragma once

// AES text encryption for callers outside the system, in two schemes. The formats are a contract with texts
// that callers have already stored: a record or string made earlier must decrypt with the same key text.
//
// Texts are UTF-8. Base64 is the standard alphabet with "=" padding and no line breaks; decoding accepts
// ASCII only and skips characters outside the alphabet (white space, line breaks).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zendra_vantel/common.hpp"

namespace zendra_vantel::moltrane {

// Put in front of the IV that the simple scheme embeds in its output when the caller gave none.
inline constexpr std::string_view IV_MARKER = "zendra-aesiv-pre-";

// 针对固定字符串密钥和长文本的加密方案
class SecureEncryption {
  public:
    static constexpr int PBKDF2_ITERATIONS = 100000;
    static constexpr int SALT_LENGTH = 16;
    static constexpr int IV_LENGTH = 16;
    static constexpr int KEY_LENGTH = 32;

    // Key-derived scheme: the key text, one byte per character (ISO 8859-1), is stretched by PBKDF2-HMAC-SHA1
    // with a fresh 16-byte salt into an AES-256 key; the text is encrypted in CBC mode under a fresh IV.
    // Answers {"ciphertext", "iv", "salt", "iterations"} (Base64 texts and the count), in that order. A key
    // text with a character above U+00FF fails with ValueError.
    static Json encrypt_long_text(const std::string& plaintext, const std::string& key_string);

    // Reverses encrypt_long_text. A record without "iterations" was made with PBKDF2_ITERATIONS. Every
    // failure is a ValueError "Decryption failed: {error}".
    static std::string decrypt_long_text(const Json& encrypted_data, const std::string& key_string);

    // "{salt}:{iv}:{ciphertext}:{iterations}" from encrypt_long_text.
    static std::string encrypt_to_single_string(const std::string& plaintext, const std::string& key_string);

    // Reverses encrypt_to_single_string. Not exactly four pieces: ValueError "Invalid encrypted string
    // format"; a fourth piece that is no integer: ValueError without the "Decryption failed: " prefix.
    static std::string decrypt_from_single_string(const std::string& encrypted_string,
                                                  const std::string& key_string);

    // Simple scheme: the key text's UTF-8 bytes are the AES key (16, 24 or 32 bytes). Returns the plaintext,
    // or `encrypted_text` unchanged when it can't be decrypted (never encrypted, wrong key, no IV, bad Base64
    // ...). An embedded IV wins over `iv`. An empty key fails with ValueError "secretKey is empty"; an
    // unexpected failure with RuntimeError "decrypt error，please check parameters", the cause nested.
    static std::string simple_aes_decrypt(const std::string& encrypted_text, const std::string& secret_key,
                                          const std::optional<std::string>& iv = std::nullopt);

    // Base64 of the ciphertext when `iv` (16 UTF-8 bytes) is given; otherwise a random IV of 16 letters and
    // digits is drawn and the output is Base64 of IV_MARKER + IV + ciphertext. An empty key fails with
    // ValueError "secretKey is empty"; any other failure with RuntimeError "AES encrypt error", cause nested.
    static std::string simple_aes_encrypt(const std::string& plain_text, const std::string& secret_key,
                                          const std::optional<std::string>& iv = std::nullopt);
};

// `length` characters drawn independently and uniformly from a-z, A-Z, 0-9 with a cryptographically secure
// source; the empty text for a length of 0 or less.
std::string get_random_string(std::int64_t length = 16);

}  // namespace zendra_vantel::moltrane
