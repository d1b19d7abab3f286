/*
 * Builds answers and writes their JSON. dump_json() fills one string through write(), which calls
 * itself for the elements of arrays and objects and appends as it goes; write_string() handles
 * texts and keys. Less common cases go to library_dump(), so a change to the hand-written part
 * must keep to the library's output.
 */
#include "zendra/web/response.hpp"

#include <charconv>

#include "zendra/common/utf8.hpp"

namespace zendra::web {
namespace {

std::string library_dump(const Json& value) {
    // An indent of -1 gives compact output, and `replace` puts U+FFFD for bytes that are not
    // UTF-8, where the default handler would throw.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A text as the library writes it: quotes, backslashes and control characters escaped, UTF-8 as is. A text
// that is not well-formed UTF-8 is left to the library, which replaces what it cannot write.
void write_string(std::string& out, const std::string& s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    // The whole text is checked before a byte is written, because library_dump() adds its own
    // quotes and must not follow a half-written text.
    for (std::size_t i = 0; i < n;) {
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        const std::size_t len = utf8_sequence_length(s, i);
        if (len == 0) {
            out += library_dump(Json(s));
            return;
        }
        i += len;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char c = p[i];
        // Bytes from 0x80 up pass as they are, since the first loop found them well formed.
        // Unescaped bytes gather in a run and are copied together: for a"b, the a is copied on
        // reaching the quote and the b after the loop.
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s, run, i - run);
        run = i + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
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
            default: {
                const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
                out.append(escaped, sizeof escaped);
            }
        }
    }
    out.append(s, run, n - run);
    out += '"';
}

// The compact JSON of `v`, byte for byte what the library writes, without its per-value overhead; numbers
// with a fraction and anything unusual are written by the library itself.
void write(std::string& out, const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
            out += "null";
            return;
        case Json::value_t::boolean:
            out += v.get<bool>() ? "true" : "false";
            return;
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: {
            // The longest values, 18446744073709551615 and -9223372036854775808, take 20
            // characters, so to_chars cannot run out of room.
            char digits[24];
            // Unsigned values are read as such; above 9223372036854775807 a signed read would turn
            // them negative.
            auto r = v.is_number_unsigned()
                         ? std::to_chars(digits, digits + sizeof digits, v.get<std::uint64_t>())
                         : std::to_chars(digits, digits + sizeof digits, v.get<std::int64_t>());
            out.append(digits, r.ptr);
            return;
        }
        case Json::value_t::string:
            write_string(out, v.get_ref<const std::string&>());
            return;
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& e : v.get_ref<const Json::array_t&>()) {
                if (!first) out += ',';
                first = false;
                // Uses one more level of the call stack for each level of nesting.
                write(out, e);
            }
            out += ']';
            return;
        }
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [k, e] : v.get_ref<const Json::object_t&>()) {
                if (!first) out += ',';
                first = false;
                write_string(out, k);
                out += ':';
                write(out, e);
            }
            out += '}';
            return;
        }
        // A NaN or an infinity comes out as null here.
        default:  // doubles, binary, discarded
            out += library_dump(v);
            return;
    }
}

}  // namespace

std::string dump_json(const Json& value) {
    std::string out;
    out.reserve(256);
    write(out, value);
    return out;
}

Response Response::json(const Json& value, int status) {
    Response r;
    r.status = status;
    r.media_type = "application/json";
    r.body = dump_json(value);
    return r;
}

Response Response::bytes(std::string body, std::string media_type, int status) {
    Response r;
    r.status = status;
    r.media_type = std::move(media_type);
    r.body = std::move(body);
    return r;
}

Response Response::streaming(ChunkGenerator next, std::string media_type, int status) {
    Response r;
    r.status = status;
    r.media_type = std::move(media_type);
    // The body stays empty; the set `stream` is what marks the answer as streamed.
    r.stream = std::move(next);
    return r;
}

}  // namespace zendra::web
