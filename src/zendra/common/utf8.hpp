#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zendra {

// The length of the well-formed UTF-8 sequence that starts at `text[at]` (1 to 4), or 0 when the bytes there
// are not one: a stray continuation byte, a truncated sequence, an overlong form, a surrogate or a code point
// beyond U+10FFFF.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at) noexcept;

// The character that starts at `text[at]`: its code point and the length of its sequence, or a length of 0
// (and no code point) where utf8_sequence_length answers 0.
struct Utf8Char {
    char32_t code_point;
    std::size_t length;
};
Utf8Char utf8_char_at(std::string_view text, std::size_t at) noexcept;

bool is_valid_utf8(std::string_view text) noexcept;

// Why a text from outside cannot be kept as it stands: bytes that are not UTF-8, or a NUL character, which
// PostgreSQL's texts cannot hold (a driver would cut the text there).
enum class TextFault { none, not_utf8, nul };
TextFault text_fault(std::string_view text) noexcept;

// Appends the UTF-8 form of a code point (U+0000..U+10FFFF; surrogates are the caller's to exclude).
void append_utf8(std::string& out, char32_t code_point);

// `bytes` as valid UTF-8: every byte that does not belong to a well-formed sequence becomes U+FFFD, so text
// from outside (an answer body, a directory value) can go into a log line or a JSON text safely.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace zendra
