/*
 * Decodes, checks, repairs and writes UTF-8. utf8_char_at holds all the rules of well-formedness;
 * the length, validity and repair functions are built on it, so they agree on what counts as a
 * character. A length of 0 is the sign of a bad sequence, and a loop that walks a text must handle
 * it or it would never advance.
 */
#include "zendra/common/utf8.hpp"

#include <cstdint>

namespace zendra {

// `at` must lie inside the text, since the lead byte is read without a check.
Utf8Char utf8_char_at(std::string_view text, std::size_t at) noexcept {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return {lead, 1};
    std::size_t length = 0;
    std::uint32_t cp = 0;
    // Lead bytes C0 and C1 could only begin overlong forms, so the range starts at C2 and two-byte
    // sequences need no overlong test below.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        cp = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        cp = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        cp = lead & 0x07u;
    } else {
        return {0, 0};
    }
    // Has to come before the loop, which reads the continuation bytes without checking the end.
    if (at + length > text.size()) return {0, 0};
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(at + k) & 0xC0u) != 0x80u) return {0, 0};
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (byte(at + k) & 0x3Fu);
    }
    const bool overlong = (length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
    return {static_cast<char32_t>(cp), length};
}

std::size_t utf8_sequence_length(std::string_view text, std::size_t at) noexcept {
    return utf8_char_at(text, at).length;
}

bool is_valid_utf8(std::string_view text) noexcept {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = utf8_sequence_length(text, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

TextFault text_fault(std::string_view text) noexcept {
    // A text with both faults is reported as not_utf8.
    if (!is_valid_utf8(text)) return TextFault::not_utf8;
    return text.find('\0') == std::string_view::npos ? TextFault::none : TextFault::nul;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string to_valid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t n = utf8_sequence_length(bytes, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // Moves on by a single byte, so a good character right after a broken sequence
            // survives: E2 82 41 gives two replacement characters and then "A".
            ++i;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

}  // namespace zendra
