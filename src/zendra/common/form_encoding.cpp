/*
 * Turns JSON name/value pairs into form text and decodes escaped text back into bytes. On the way
 * out, urlencode picks the pairs from a dictionary or a list, append_pair sets the separators, and
 * append_quoted escapes names and values byte by byte. On the way back, both public decoders share
 * one loop and differ only in what a broken escape does.
 */
#include "zendra/common/form_encoding.hpp"

#include "zendra/common/errors.hpp"
#include "zendra/common/pyform.hpp"

namespace zendra {
namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";

bool is_unreserved(unsigned char byte) {
    return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
           byte == '_' || byte == '.' || byte == '-' || byte == '~';
}

void append_quoted(std::string& out, std::string_view text) {
    for (const char c : text) {
        // A plain char may be negative, and shifting it would then index outside kHexUpper. As
        // unsigned, the byte 0xC3 gives 12 and 3, so "%C3".
        const auto byte = static_cast<unsigned char>(c);
        if (is_unreserved(byte)) {
            out += c;
        } else if (byte == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHexUpper[byte >> 4];
            out += kHexUpper[byte & 0xF];
        }
    }
}

void append_value(std::string& out, const Json& value) {
    if (value.is_string()) {
        append_quoted(out, value.get_ref<const Json::string_t&>());
    } else {
        append_quoted(out, text_form(value));
    }
}

std::string encoded(const Json& value) {
    std::string out;
    append_value(out, value);
    return out;
}

// `name` is already encoded: a list value repeats it once per element.
void append_pair(std::string& out, std::string_view name, const Json& value, bool list_as_pairs) {
    if (list_as_pairs && value.is_array()) {
        for (const auto& element : value) {
            // Passing false stops the expansion at one level: a list inside the list is written by
            // its text form.
            append_pair(out, name, element, false);
        }
        return;
    }
    // A written pair holds at least "=", so an empty `out` means that no pair has been written
    // yet, even when names and values are empty.
    if (!out.empty()) out += '&';
    out += name;
    out += '=';
    append_value(out, value);
}

}  // namespace

std::string quote_plus(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    append_quoted(out, utf8);
    return out;
}

std::string urlencode(const Json& pairs, bool list_as_pairs) {
    std::string out;
    if (pairs.is_object()) {
        for (const auto& [name, value] : pairs.items()) {
            append_pair(out, quote_plus(name), value, list_as_pairs);
        }
        return out;
    }
    if (pairs.is_array()) {
        // Checks the shape of each pair first, so that pair[0] and pair[1] exist in the loop
        // below.
        for (const auto& pair : pairs) {
            if (!pair.is_array() || pair.size() != 2) {
                throw TypeError("urlencode: pairs must be a dictionary or a list of [name, value] pairs");
            }
        }
        for (const auto& pair : pairs) {
            append_pair(out, encoded(pair[0]), pair[1], list_as_pairs);
        }
        return out;
    }
    throw TypeError("urlencode: pairs must be a dictionary or a list of [name, value] pairs");
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> decode(std::string_view text, bool plus_as_space, bool strict) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+' && plus_as_space) {
            // Only a literal "+" gets here; "%2B" is decoded further down and stays a plus.
            out.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else if (c == '%' && strict) {
            return std::nullopt;
        } else {
            // A broken escape gives up only its "%" here and the scan goes on with the next byte,
            // so a lenient "%%41" becomes "%A".
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text, bool plus_as_space) {
    return decode(text, plus_as_space, true);
}

std::string percent_decode_lenient(std::string_view text, bool plus_as_space) {
    // Dereferencing is valid because decode returns nullopt only when strict.
    return *decode(text, plus_as_space, false);
}

}  // namespace zendra
