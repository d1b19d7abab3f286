/*
 * Writes JSON-like values in Python's notation by appending to one output string that is passed
 * down through the calls. append_printed picks a writer by the value's type and calls itself for
 * list elements and dictionary values, while floats, texts and byte strings have writers of their
 * own. The functions outside the unnamed namespace start an empty string and hand it to one of
 * these writers, except that a bare text leaves text_form unquoted. No state is kept between
 * calls.
 */
#include "zendra/common/pyform.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <system_error>

namespace zendra {
namespace {

constexpr char kHexLower[] = "0123456789abcdef";

// Writes two digits with the high half first, so 7 gives \x07. Bits above the low eight are masked
// away, so the argument has to be below 256.
void append_hex_escape(std::string& out, unsigned byte) {
    out += "\\x";
    out += kHexLower[(byte >> 4) & 0xF];
    out += kHexLower[byte & 0xF];
}

void append_float(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "nan";
        return;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-inf" : "inf";
        return;
    }
    // signbit also sees the sign of negative zero, which a comparison with 0 misses, so -0.0 gives
    // "-0.0". From here on only the magnitude is laid out.
    if (std::signbit(value)) out += '-';
    if (value == 0.0) {
        out += "0.0";
        return;
    }
    // Shortest round-trip digits in scientific notation, e.g. "1.2345e-07"; split into digits and exponent
    // and lay them out again.
    std::array<char, 64> buffer{};
    const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), std::fabs(value),
                                            std::chars_format::scientific);
    if (error != std::errc{}) {
        out += "nan";  // Cannot happen with a 64-byte buffer; keeps the function total.
        return;
    }
    const std::string_view scientific(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
    const auto e_pos = scientific.find('e');
    // Holds the significant digits without the point: "1.2345e-07" gives "12345" and exponent -7,
    // with the point understood to stand after the first digit.
    std::string digits;
    for (char c : scientific.substr(0, e_pos)) {
        if (c != '.') digits += c;
    }
    int exponent = 0;
    const std::string_view exponent_text = scientific.substr(e_pos + 1);
    // std::from_chars accepts a minus sign but not a plus sign, so a plus is stepped over.
    const char* exponent_begin = exponent_text.data() + (exponent_text.front() == '+' ? 1 : 0);
    std::from_chars(exponent_begin, exponent_text.data() + exponent_text.size(), exponent);

    // The point moves only for exponents -4 to 15. Outside that range 1e16 gives "1e+16" and
    // 0.00000015 gives "1.5e-07".
    if (exponent < -4 || exponent >= 16) {
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'e';
        out += exponent < 0 ? '-' : '+';
        const int magnitude = exponent < 0 ? -exponent : exponent;
        // The exponent is padded to at least two digits; three-digit ones such as 1e+100 are left
        // alone.
        if (magnitude < 10) out += '0';
        out += std::to_string(magnitude);
        return;
    }
    // Exponents -1 to -4 need one zero fewer than their size after the point: 0.00012 has digits
    // "12" and exponent -4, so three zeros go before them.
    if (exponent < 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
        return;
    }
    // 1500 has digits "15" and exponent 3, so four integer digits are due and two zeros are added:
    // "1500.0". 12.5 has digits "125" and exponent 1, so the point goes after the second digit.
    const auto integer_digits = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= integer_digits) {
        out += digits;
        out.append(integer_digits - digits.size(), '0');
        out += ".0";
    } else {
        out.append(digits, 0, integer_digits);
        out += '.';
        out.append(digits, integer_digits);
    }
}

void append_printed_text(std::string& out, std::string_view text) {
    const bool has_single = text.find('\'') != std::string_view::npos;
    const bool has_double = text.find('"') != std::string_view::npos;
    // A text with both kinds of quote gets single quotes, and its inner single quotes are then
    // escaped below while the double ones stay bare.
    const char quote = has_single && !has_double ? '"' : '\'';
    out.reserve(out.size() + text.size() + 2);
    out += quote;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '\\' || byte == static_cast<unsigned char>(quote)) {
            out += '\\';
            out += static_cast<char>(byte);
        } else if (byte == '\n') {
            out += "\\n";
        } else if (byte == '\r') {
            out += "\\r";
        } else if (byte == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7F) {
            append_hex_escape(out, byte);
        } else if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // U+0080..U+009F are control characters as well; they are escaped by their code point.
            append_hex_escape(out, static_cast<unsigned char>(text[i + 1]));
            // The escape stands for both bytes of the pair, so the second is skipped here: C2 85
            // is written once, as \x85.
            ++i;
        } else {
            // Bytes of other multi-byte characters pass through one at a time and unchanged, so
            // their sequences stay whole.
            out += static_cast<char>(byte);
        }
    }
    out += quote;
}

// Unlike a text, a byte string is written in printable ASCII only and its quote is fixed: a line
// feed becomes \x0a, and each byte from 0x7F up becomes a hex escape.
void append_binary(std::string& out, const Json::binary_t& bytes) {
    out += "b'";
    for (const std::uint8_t byte : bytes) {
        if (byte == '\\' || byte == '\'') {
            out += '\\';
            out += static_cast<char>(byte);
        } else if (byte >= 0x20 && byte < 0x7F) {
            out += static_cast<char>(byte);
        } else {
            append_hex_escape(out, byte);
        }
    }
    out += '\'';
}

// The recursion goes as deep as the value is nested. The switch has no default, so a new value
// type needs its own case or it would print nothing.
void append_printed(std::string& out, const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            out += "None";
            return;
        case Json::value_t::boolean:
            out += value.get<bool>() ? "True" : "False";
            return;
        case Json::value_t::number_integer:
            out += std::to_string(value.get<Json::number_integer_t>());
            return;
        case Json::value_t::number_unsigned:
            out += std::to_string(value.get<Json::number_unsigned_t>());
            return;
        case Json::value_t::number_float:
            append_float(out, value.get<Json::number_float_t>());
            return;
        case Json::value_t::string:
            append_printed_text(out, value.get_ref<const Json::string_t&>());
            return;
        case Json::value_t::binary:
            append_binary(out, value.get_binary());
            return;
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& element : value) {
                if (!first) out += ", ";
                first = false;
                append_printed(out, element);
            }
            out += ']';
            return;
        }
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, element] : value.items()) {
                if (!first) out += ", ";
                first = false;
                append_printed_text(out, key);
                out += ": ";
                append_printed(out, element);
            }
            out += '}';
            return;
        }
    }
}

}  // namespace

std::string text_form(const Json& value) {
    // Only a text at the top level stays bare: the text a gives a, but a list holding it gives
    // ['a'].
    if (value.is_string()) return value.get<std::string>();
    return printed_form(value);
}

std::string printed_form(const Json& value) {
    std::string out;
    append_printed(out, value);
    return out;
}

std::string printed_text(std::string_view utf8) {
    std::string out;
    append_printed_text(out, utf8);
    return out;
}

std::string float_form(double value) {
    std::string out;
    append_float(out, value);
    return out;
}

}  // namespace zendra
