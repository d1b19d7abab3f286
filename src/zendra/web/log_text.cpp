/*
 * Escapes text for the log in one pass from left to right. log_text() copies plain ASCII, asks
 * utf8_sequence() about what starts at a byte of 0x80 or more, and writes whatever that refuses as
 * \xNN.
 */
#include "zendra/web/log_text.hpp"

#include <cstdint>

namespace zendra::web {
namespace {

// The length of the well-formed UTF-8 sequence at the start of `s` (2 to 4 bytes), or 0.
std::size_t utf8_sequence(std::string_view s) {
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
    // Reads the first byte without a length check, so `s` must not be empty; log_text() calls this
    // only while i < text.size().
    const std::uint8_t b0 = byte(0);
    std::size_t len = 0;
    std::uint8_t lo = 0x80;
    std::uint8_t hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    if (s.size() < len) return 0;
    if (byte(1) < lo || byte(1) > hi) return 0;
    for (std::size_t i = 2; i < len; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    }
    return len;
}

bool plain(unsigned char c) {
    return c >= 0x20 && c < 0x7F && c != '\\';
}

}  // namespace

std::string log_text(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && plain(static_cast<unsigned char>(text[i])))
        ++i;
    // Text that is plain throughout returns here; otherwise the prefix already checked is copied
    // and escaping starts at i.
    if (i == text.size()) return std::string(text);

    static constexpr char hex[] = "0123456789abcdef";
    std::string out(text.substr(0, i));
    auto escape = [&](unsigned char c) {
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 0xF];
    };
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (plain(c)) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // Reached by C0, DEL and the backslash: a newline becomes \x0a, a backslash \x5c.
        if (c < 0x80) {
            escape(c);
            ++i;
            continue;
        }
        std::size_t len = utf8_sequence(text.substr(i));
        // U+0080..U+009F (C2 80..C2 9F) are control characters too; some terminals act on them.
        bool c1 = len == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
        // A malformed sequence costs one byte only, so what follows is judged afresh: E2 41
        // becomes \xe2 and then a plain A. A C1 character has both bytes escaped: C2 85 becomes
        // \xc2\x85.
        if (len == 0 || c1) {
            std::size_t n = len == 0 ? 1 : len;
            for (std::size_t k = 0; k < n; ++k)
                escape(static_cast<unsigned char>(text[i + k]));
            i += n;
            continue;
        }
        out.append(text.substr(i, len));
        i += len;
    }
    return out;
}

}  // namespace zendra::web
