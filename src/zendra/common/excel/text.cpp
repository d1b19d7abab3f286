// Text helpers of the workbook layer: the writer's one-pass check and escape of a cell's text, the readers'
// _xHHHH_ decoding and the text form of number cells.

#include "zendra/common/excel/text.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "zendra/common/pyform.hpp"
#include "zendra/common/utf8.hpp"

namespace zendra::common::excel::detail {
namespace {

using zendra::append_utf8;
using zendra::utf8_sequence_length;

bool is_hex(char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// True when text[pos..] starts with "_xHHHH".
bool hex_prefix_at(std::string_view text, std::size_t pos) noexcept {
    return pos + 6 <= text.size() && text[pos] == '_' && text[pos + 1] == 'x' && is_hex(text[pos + 2]) &&
           is_hex(text[pos + 3]) && is_hex(text[pos + 4]) && is_hex(text[pos + 5]);
}

// True when text[pos..] starts with "_xHHHH_".
bool hex_sequence_at(std::string_view text, std::size_t pos) noexcept {
    return hex_prefix_at(text, pos) && pos + 7 <= text.size() && text[pos + 6] == '_';
}

char32_t hex_sequence_value(std::string_view text, std::size_t pos) noexcept {
    char32_t value = 0;
    for (std::size_t i = 2; i < 6; ++i)
        value = value * 16 + static_cast<char32_t>(hex_value(text[pos + i]));
    return value;
}

constexpr std::uint64_t EVERY_BYTE = 0x0101010101010101ULL;
constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ULL;

bool has_zero_byte(std::uint64_t word) noexcept {
    return ((word - EVERY_BYTE) & ~word & HIGH_BITS) != 0;
}

// For a word of ASCII bytes: true when one of them is a control character (below 0x20).
bool has_control_byte(std::uint64_t word) noexcept {
    return ((word - EVERY_BYTE * 0x20) & ~word & HIGH_BITS) != 0;
}

// True when the 8 bytes are printable ASCII without a '_', so need no look beyond counting.
bool plain_block(const char* at) noexcept {
    std::uint64_t word = 0;
    std::memcpy(&word, at, sizeof word);
    return (word & HIGH_BITS) == 0 && !has_control_byte(word) && !has_zero_byte(word ^ (EVERY_BYTE * '_'));
}

// A control character that XML 1.0 cannot hold (all but tab, line feed and carriage return), or a carriage
// return, which a reader turns into a line feed.
bool escaped_control(unsigned char byte) noexcept {
    return byte < 0x20 && byte != '\t' && byte != '\n';
}

// U+FFFE or U+FFFF (EF BF BE, EF BF BF), which XML 1.0 cannot hold either.
bool noncharacter_at(const unsigned char* bytes, std::size_t i, std::size_t size) noexcept {
    return i + 3 <= size && bytes[i] == 0xEF && bytes[i + 1] == 0xBF && (bytes[i + 2] & 0xFE) == 0xBE;
}

}  // namespace

CellTextScan scan_cell_text(std::string_view text) noexcept {
    CellTextScan scan;
    const char* data = text.data();
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    const std::size_t size = text.size();
    const auto continuation = [&](std::size_t k) { return (bytes[k] & 0xC0u) == 0x80u; };
    std::size_t i = 0;
    while (i < size) {
        const unsigned char byte = bytes[i];
        if (byte < 0x80) {
            // Runs of plain ASCII, 8 bytes at a time: most texts are mostly that.
            if (i + 8 <= size && plain_block(data + i)) {
                i += 8;
                scan.chars += 8;
                continue;
            }
            if ((byte == '_' && hex_sequence_at(text, i)) || escaped_control(byte)) scan.needs_escape = true;
            ++i;
        } else if (byte >= 0xE1 && byte <= 0xEF && byte != 0xED && i + 3 <= size && continuation(i + 1) &&
                   continuation(i + 2)) {
            // The common three-byte case (most of the Basic Multilingual Plane, CJK included): no overlong
            // form or surrogate starts with these leads (0xE0 and 0xED take the full check).
            if (byte == 0xEF && noncharacter_at(bytes, i, size)) scan.needs_escape = true;
            i += 3;
        } else {
            const std::size_t n = utf8_sequence_length(text, i);
            if (n == 0) {
                scan.valid_utf8 = false;
                return scan;
            }
            i += n;
        }
        ++scan.chars;
    }
    return scan;
}

std::string escape_cell_text(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 16);
    static constexpr char kHex[] = "0123456789ABCDEF";
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char byte = bytes[i];
        if (escaped_control(byte)) {
            out += "_x00";
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
            out += '_';
            continue;
        }
        if (byte == 0xEF && noncharacter_at(bytes, i, text.size())) {
            out += bytes[i + 2] == 0xBE ? "_xFFFE_" : "_xFFFF_";
            i += 2;
            continue;
        }
        // A "_xHHHH" followed by "_", or by a character escaped here (whose escape starts with "_"), would
        // read as an escape: its "_" is escaped itself.
        if (byte == '_' && hex_prefix_at(text, i) && i + 6 < text.size() &&
            (text[i + 6] == '_' || escaped_control(bytes[i + 6]) ||
             noncharacter_at(bytes, i + 6, text.size())))
            out += "_x005F";
        out += text[i];
    }
    return out;
}

std::string decode_hex_sequences(std::string_view text) {
    if (text.find("_x") == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (!hex_sequence_at(text, i)) {
            out += text[i++];
            continue;
        }
        const char32_t unit = hex_sequence_value(text, i);
        if (unit >= 0xD800 && unit <= 0xDBFF && hex_sequence_at(text, i + 7)) {
            const char32_t low = hex_sequence_value(text, i + 7);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                i += 14;
                continue;
            }
        }
        if (unit >= 0xD800 &&
            unit <= 0xDFFF) {  // a lone surrogate has no UTF-8 form: keep the escape as written
            out.append(text.substr(i, 7));
        } else {
            append_utf8(out, unit);
        }
        i += 7;
    }
    return out;
}

std::string number_text(double value) {
    if (!std::isfinite(value)) return float_form(value);
    if (value == 0.0) return "0";  // also -0.0
    if (value == std::trunc(value)) {
        std::array<char, 400> buffer{};  // the widest double written in full has 309 digits
        const int n = std::snprintf(buffer.data(), buffer.size(), "%.0f", value);
        if (n > 0 && static_cast<std::size_t>(n) < buffer.size())
            return std::string(buffer.data(), static_cast<std::size_t>(n));
    }
    return float_form(value);
}

std::string number_text(std::string_view stored) {
    // Trim the blanks that some writers leave around a number.
    std::size_t begin = 0;
    std::size_t end = stored.size();
    while (begin < end &&
           (stored[begin] == ' ' || stored[begin] == '\t' || stored[begin] == '\n' || stored[begin] == '\r'))
        ++begin;
    while (end > begin && (stored[end - 1] == ' ' || stored[end - 1] == '\t' || stored[end - 1] == '\n' ||
                           stored[end - 1] == '\r'))
        --end;
    const std::string_view trimmed = stored.substr(begin, end - begin);
    double value = 0;
    const char* first = trimmed.data();
    const char* last = trimmed.data() + trimmed.size();
    if (first != last && *first == '+') ++first;
    const auto [ptr, error] = std::from_chars(first, last, value);
    if (trimmed.empty() || error != std::errc{} || ptr != last) return std::string(stored);
    return number_text(value);
}

}  // namespace zendra::common::excel::detail
