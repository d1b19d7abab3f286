#include "zendra_vantel/permissions/utils/utils.hpp"

#include <cstdint>

#include "zendra/common/pyform.hpp"
#include "zendra/common/utf8.hpp"

namespace zendra_vantel::permissions::utils::utils {
namespace {

// "\\u" and the four hex digits of a UTF-16 unit.
void escape_unit(std::string& out, std::uint32_t unit) {
    static constexpr char kHex[] = "0123456789abcdef";
    const char escaped[] = {
        '\\', 'u', kHex[(unit >> 12) & 15], kHex[(unit >> 8) & 15], kHex[(unit >> 4) & 15], kHex[unit & 15]};
    out.append(escaped, sizeof escaped);
}

void write_string(std::string& out, const std::string& s) {
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        // Where char is signed, a byte such as 0xE4 would be negative without this cast and pass
        // the ASCII test below.
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                default:
                    if (c < 0x20 || c == 0x7F) {  // DEL is a control character too
                        escape_unit(out, c);
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            continue;
        }
        // A byte that starts no well-formed sequence stands for U+FFFD, as in the host's to_valid_utf8.
        const auto [code_point, length] = zendra::utf8_char_at(s, i);
        i += length == 0 ? 1 : length;
        const std::uint32_t cp = length == 0 ? 0xFFFD : code_point;
        if (cp < 0x10000) {
            escape_unit(out, cp);
        } else {
            // Such a code point needs a surrogate pair: U+1F600 leaves v = 0xF600, whose upper
            // bits give 0xD83D and lower ten bits 0xDE00.
            const std::uint32_t v = cp - 0x10000;
            escape_unit(out, 0xD800 + (v >> 10));
            escape_unit(out, 0xDC00 + (v & 0x3FF));
        }
    }
    out += '"';
}

void write(std::string& out, const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            out += "null";
            break;
        case Json::value_t::boolean:
            out += value.get<bool>() ? "true" : "false";
            break;
        case Json::value_t::number_integer:
            out += std::to_string(value.get<std::int64_t>());
            break;
        // Kept apart from signed numbers because values above 9223372036854775807 do not fit
        // std::int64_t.
        case Json::value_t::number_unsigned:
            out += std::to_string(value.get<std::uint64_t>());
            break;
        case Json::value_t::number_float:
            out += zendra::float_form(value.get<double>());
            break;
        case Json::value_t::string:
            write_string(out, value.get_ref<const std::string&>());
            break;
        case Json::value_t::array: {
            out += '[';
            // The separator goes before each item but the first, so an empty array is written as
            // [].
            bool first = true;
            for (const auto& item : value) {
                if (!first) out += ", ";
                first = false;
                write(out, item);
            }
            out += ']';
            break;
        }
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, item] : value.items()) {
                if (!first) out += ", ";
                first = false;
                // Keys need the same escaping as string values.
                write_string(out, key);
                out += ": ";
                write(out, item);
            }
            out += '}';
            break;
        }
        case Json::value_t::binary:
            throw zendra::TypeError("binary values have no JSON text");
    }
}

}  // namespace

std::string dumps(const Json& value) {
    // The text is built in a local string, so if write throws on a binary value at any depth, the
    // caller gets no partial text.
    std::string out;
    write(out, value);
    return out;
}

}  // namespace zendra_vantel::permissions::utils::utils
