// The streaming XML scanner of workbook parts, and the expat reader with the same refusals (see xml.hpp).

#include "zendra/common/excel/xml.hpp"

#include <expat.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <exception>
#include <new>

#include "zendra/common/excel/excel.hpp"

namespace zendra::common::excel::detail {
namespace {

std::string_view local_name(std::string_view name) {
    const auto colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

WorkbookLimitError too_deep(const XmlPartInfo& info) {
    return WorkbookLimitError("part " + info.name + " nests elements deeper than " +
                              std::to_string(info.max_depth) + " levels");
}

CorruptWorkbookError has_dtd(const XmlPartInfo& info) {
    return CorruptWorkbookError("part " + info.name + " has a DTD, which workbooks never need");
}

WorkbookLimitError token_too_long(const XmlPartInfo& info) {
    return WorkbookLimitError(info.where + " has an XML token longer than " + std::to_string(info.max_token) +
                              " bytes");
}

// ---- characters
// -------------------------------------------------------------------------------------------------

// How text and attribute bytes are treated. `plain`: an ASCII character kept as it is; `multi`: the lead
// byte of a multi-byte UTF-8 sequence; `bad`: a byte that starts no XML character (C0 controls but tab, line
// feed and carriage return; stray continuation bytes; 0xC0, 0xC1, 0xF5 and above).
enum ByteClass : std::uint8_t { plain, multi, bad, lt, amp, cr, rbracket, space };

consteval std::array<ByteClass, 256> byte_classes(bool in_attribute) {
    std::array<ByteClass, 256> classes{};
    for (int c = 0; c < 256; ++c) {
        ByteClass k = plain;
        if (c < 0x20) k = bad;
        if (c >= 0x80) k = (c >= 0xC2 && c <= 0xF4) ? multi : bad;
        classes[static_cast<std::size_t>(c)] = k;
    }
    classes['<'] = lt;
    classes['&'] = amp;
    classes['\r'] = cr;
    classes['\t'] = in_attribute ? space : plain;
    classes['\n'] = in_attribute ? space : plain;
    if (!in_attribute) classes[']'] = rbracket;
    return classes;
}

constexpr std::array<ByteClass, 256> TEXT_BYTES = byte_classes(false);
constexpr std::array<ByteClass, 256> ATTRIBUTE_BYTES = byte_classes(true);

unsigned byte_at(const char* p) {
    return static_cast<unsigned char>(*p);
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_xml_char(char32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// The multi-byte UTF-8 sequence at `s` that encodes an XML character: its length (2 to 4), 0 when the bytes
// are not one, -1 when they are a valid beginning that runs into `stop`.
int utf8_sequence(const char* s, const char* stop) {
    const unsigned c = byte_at(s);
    const std::ptrdiff_t available = stop - s;
    unsigned low = 0x80;
    unsigned high = 0xBF;
    int length = 0;
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        if (c == 0xE0) low = 0xA0;   // overlong
        if (c == 0xED) high = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        if (c == 0xF0) low = 0x90;   // overlong
        if (c == 0xF4) high = 0x8F;  // past U+10FFFF
    } else {
        return 0;
    }
    if (available < 2) return -1;
    const unsigned c1 = byte_at(s + 1);
    if (c1 < low || c1 > high) return 0;
    for (int i = 2; i < length; ++i) {
        if (available <= i) return -1;
        if ((byte_at(s + i) & 0xC0) != 0x80) return 0;
    }
    if (length == 3 && c == 0xEF && c1 == 0xBF && byte_at(s + 2) >= 0xBE) return 0;  // U+FFFE, U+FFFF
    return length;
}

// A two-byte sequence, or a three-byte one with a lead byte that needs no check beyond its continuation bytes
// (E1..EC, EE: not overlong, no surrogate, no U+FFFE/U+FFFF). At least 3 bytes are readable at `s`.
[[gnu::always_inline]] inline bool plain_multibyte(const char* s) {
    const unsigned c = byte_at(s);
    const bool continued = (byte_at(s + 1) & 0xC0) == 0x80;
    if (c >= 0xC2 && c <= 0xDF) return continued;
    return ((c >= 0xE1 && c <= 0xEC) || c == 0xEE) && continued && (byte_at(s + 2) & 0xC0) == 0x80;
}

char32_t utf8_value(const char* s, int length) {
    const unsigned c = byte_at(s);
    char32_t value = length == 2 ? (c & 0x1F) : length == 3 ? (c & 0x0F) : (c & 0x07);
    for (int i = 1; i < length; ++i)
        value = (value << 6) | (byte_at(s + i) & 0x3F);
    return value;
}

// The value of the five-digit decimal reference "&#ddddd;" at `s` (8 bytes readable), or -1 when there is
// none: all of it checked at once in one 8-byte word.
[[gnu::always_inline]] inline std::int32_t five_digit_reference(const char* s) {
    std::uint64_t w = 0;
    std::memcpy(&w, s, sizeof w);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    constexpr std::uint64_t FIXED_MASK = 0xFF0000000000FFFFull;  // '&', '#' and ';'
    constexpr std::uint64_t FIXED = 0x3B00000000002326ull;
    constexpr std::uint64_t HIGH_NIBBLES = 0x00F0F0F0F0F00000ull;  // of the five digits
    constexpr std::uint64_t DIGITS = 0x0030303030300000ull;        // '0' in each
    const std::uint64_t digits = w & 0x00FFFFFFFFFF0000ull;
    // A byte is a digit when it is 0x30..0x3F and stays below 0x40 with 6 added (no carry: it is below 0x46).
    if ((w & FIXED_MASK) != FIXED || (digits & HIGH_NIBBLES) != DIGITS ||
        ((digits + 0x0006060606060000ull) & HIGH_NIBBLES) != DIGITS) {
        return -1;
    }
    // "000ddddd" as eight one-digit bytes, first digit lowest; then pairs, fours and eights combined.
    std::uint64_t v = (w << 8) & 0x0F0F0F0F0F000000ull;
    v = (v * 10 + (v >> 8)) & 0x00FF00FF00FF00FFull;
    v = (v * 100 + (v >> 16)) & 0x0000FFFF0000FFFFull;
    v = (v * 10000 + (v >> 32)) & 0xFFFFFFFFull;
    return static_cast<std::int32_t>(v);
}

[[gnu::always_inline]] inline char* put_utf8(char* out, char32_t c) {
    if (c < 0x80) {
        *out++ = static_cast<char>(c);
    } else if (c < 0x800) {
        *out++ = static_cast<char>(0xC0 | (c >> 6));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *out++ = static_cast<char>(0xE0 | (c >> 12));
        *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | (c >> 18));
        *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

// Name characters of XML 1.0 (fifth edition).
consteval std::array<std::uint8_t, 128> ascii_name_classes() {
    std::array<std::uint8_t, 128> classes{};  // 0: none, 1: anywhere in a name, 2: also at its start
    for (int c = 'a'; c <= 'z'; ++c)
        classes[static_cast<std::size_t>(c)] = 2;
    for (int c = 'A'; c <= 'Z'; ++c)
        classes[static_cast<std::size_t>(c)] = 2;
    for (int c = '0'; c <= '9'; ++c)
        classes[static_cast<std::size_t>(c)] = 1;
    classes['_'] = 2;
    classes[':'] = 2;
    classes['-'] = 1;
    classes['.'] = 1;
    return classes;
}

constexpr std::array<std::uint8_t, 128> ASCII_NAME = ascii_name_classes();

bool is_name_start(char32_t c) {
    return (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
           (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) ||
           (c >= 0x2070 && c <= 0x218F) || (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) ||
           (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

bool is_name_char(char32_t c) {
    return is_name_start(c) || c == 0xB7 || (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

// 1 when [p, e) starts with `literal`, 0 when it does not, -1 when it is a proper prefix of it.
int starts_with(const char* p, const char* e, std::string_view literal) {
    const auto available = static_cast<std::size_t>(e - p);
    const std::size_t n = std::min(available, literal.size());
    if (n != 0 && std::memcmp(p, literal.data(), n) != 0) return 0;  // p is null before the first byte comes
    return n == literal.size() ? 1 : -1;
}

const char* find(const char* p, const char* e, std::string_view what) {
    const void* found = memmem(p, static_cast<std::size_t>(e - p), what.data(), what.size());
    return static_cast<const char*>(found);
}

// A growable byte array that is never zero-filled (the scanner writes every byte it reads back).
class Bytes {
  public:
    char* data() const noexcept { return data_.get(); }
    std::size_t capacity() const noexcept { return capacity_; }
    // Makes room for `size` bytes, keeping the first `keep`.
    void reserve(std::size_t size, std::size_t keep = 0) {
        if (size <= capacity_) return;
        const std::size_t grown = std::max(size, capacity_ + capacity_ / 2);
        std::unique_ptr<char[]> bigger(new char[grown]);
        if (keep != 0) std::memcpy(bigger.get(), data_.get(), keep);
        data_ = std::move(bigger);
        capacity_ = grown;
    }

  private:
    std::unique_ptr<char[]> data_;
    std::size_t capacity_ = 0;
};

}  // namespace

// ---- the scanner
// ------------------------------------------------------------------------------------------------

struct XmlScanner::Impl {
    Impl(XmlHandler& h, const XmlPartInfo& i) : handler(h), info(i) {}

    XmlHandler& handler;
    XmlPartInfo info;

    Bytes input;
    std::size_t begin = 0;        // first byte not consumed
    std::size_t end = 0;          // end of the bytes given
    std::uint64_t discarded = 0;  // bytes consumed and dropped from the front (for offsets in messages)
    bool last = false;
    bool started = false;  // the byte-order mark and the XML declaration are behind
    bool waiting = false;  // the scan stopped at markup or a reference that goes on past the bytes given

    std::size_t depth = 0;
    bool root_done = false;
    std::string open_names;  // qualified names of the open elements, one after the other
    std::vector<std::size_t> name_starts;

    std::vector<XmlAttribute> attrs;
    std::vector<std::string_view> sorted_names;
    Bytes values;  // attribute values that needed rewriting
    Bytes text;    // character data that needed rewriting

    [[noreturn]] void fail(const char* at, std::string_view what) const {
        const std::uint64_t offset = discarded + static_cast<std::uint64_t>(at - input.data());
        throw CorruptWorkbookError(info.where + " is not well-formed XML: " + std::string(what) +
                                   " at byte " + std::to_string(offset));
    }

    // Markup or a reference at `at` continues past the bytes given: wait for more, unless there are none.
    const char* wait(const char* at) {
        if (last) fail(at, "unclosed token");
        waiting = true;
        return at;
    }

    // The end of the name that starts at `q`; nullptr when it may continue past `e`. Fails when `q` starts no
    // name.
    const char* name(const char* q, const char* e) const {
        bool first = true;
        while (q < e) {
            const unsigned c = byte_at(q);
            if (c < 0x80) {
                const std::uint8_t k = ASCII_NAME[c];
                if (k == 0 || (first && k != 2)) {
                    if (first) fail(q, "not well-formed (invalid token)");
                    return q;
                }
                ++q;
            } else {
                const int n = utf8_sequence(q, e);
                if (n < 0) return nullptr;
                if (n == 0) fail(q, "not well-formed (invalid token)");
                const char32_t value = utf8_value(q, n);
                if (!(first ? is_name_start(value) : is_name_char(value))) {
                    if (first) fail(q, "not well-formed (invalid token)");
                    return q;
                }
                q += n;
            }
            first = false;
        }
        return nullptr;
    }

    // Checks that [s, stop) holds XML characters only.
    void check_characters(const char* s, const char* stop) const {
        while (s < stop) {
            const ByteClass k = TEXT_BYTES[byte_at(s)];
            if (k == multi) {
                const int n = utf8_sequence(s, stop);
                if (n <= 0) fail(s, "not well-formed (invalid token)");
                s += n;
            } else if (k == bad) {
                fail(s, "not well-formed (invalid token)");
            } else {
                ++s;
            }
        }
    }

    // The reference at `s` ('&'): writes its character to `out`, returns the byte after its ';', or nullptr
    // when it runs into `stop`.
    const char* reference(const char* s, const char* stop, char*& out) const {
        const char* q = s + 1;
        if (q == stop) return nullptr;
        if (*q == '#') {
            ++q;
            if (q == stop) return nullptr;
            const bool hex = *q == 'x';
            if (hex) ++q;
            const char* digits = q;
            char32_t value = 0;
            for (;; ++q) {
                if (q == stop) return nullptr;
                const char c = *q;
                unsigned digit = 0;
                if (c >= '0' && c <= '9') {
                    digit = static_cast<unsigned>(c - '0');
                } else if (hex && c >= 'a' && c <= 'f') {
                    digit = static_cast<unsigned>(c - 'a' + 10);
                } else if (hex && c >= 'A' && c <= 'F') {
                    digit = static_cast<unsigned>(c - 'A' + 10);
                } else {
                    break;
                }
                if (value <= 0x10FFFF) value = value * (hex ? 16 : 10) + digit;  // past the range it stays so
            }
            if (*q != ';' || q == digits) fail(s, "not well-formed (invalid token)");
            if (!is_xml_char(value)) fail(s, "reference to invalid character number");
            out = put_utf8(out, value);
            return q + 1;
        }
        for (;; ++q) {
            if (q == stop) return nullptr;
            const unsigned c = byte_at(q);
            if (c == ';') break;
            if (c < 0x80 && ASCII_NAME[c] == 0) fail(s, "not well-formed (invalid token)");
        }
        const std::string_view entity(s + 1, static_cast<std::size_t>(q - s - 1));
        char c = 0;
        if (entity == "lt") {
            c = '<';
        } else if (entity == "gt") {
            c = '>';
        } else if (entity == "amp") {
            c = '&';
        } else if (entity == "quot") {
            c = '"';
        } else if (entity == "apos") {
            c = '\'';
        } else {
            fail(s, "undefined entity");
        }
        *out++ = c;
        return q + 1;
    }

    // Character data from `p` to the next '<' or as far as the bytes given allow; returns where it stopped.
    // The hot loop of the scanner: runs of plain text are handed on where they lie, and only text with
    // references or carriage returns is rewritten.
    const char* character_data(const char* p, const char* e) {
        const auto* lt_at = static_cast<const char*>(std::memchr(p, '<', static_cast<std::size_t>(e - p)));
        const char* stop = lt_at != nullptr ? lt_at : e;
        if (depth == 0) {  // before or after the root element: white space only
            for (const char* q = p; q < stop; ++q) {
                if (!is_space(*q)) fail(q, root_done ? "junk after document element" : "syntax error");
            }
            return stop;
        }
        char* out = nullptr;  // set once the text has to be rewritten
        const char* copied = p;
        const char* s = p;
        const auto rewrite = [&] {
            if (out == nullptr) {
                text.reserve(static_cast<std::size_t>(stop - p));
                out = text.data();
            }
            if (s != copied) {
                std::memcpy(out, copied, static_cast<std::size_t>(s - copied));
                out += s - copied;
                copied = s;
            }
        };
        const char* unfinished = nullptr;
        while (s < stop) {
            switch (TEXT_BYTES[byte_at(s)]) {
                case plain:
                case space:
                    ++s;
                    continue;
                case multi: {
                    // Runs of the commonest sequences, CJK among them, are checked here; the rest, with every
                    // special case (overlong forms, surrogates, U+FFFE, U+FFFF, past U+10FFFF), below.
                    while (stop - s >= 3 && plain_multibyte(s))
                        s += byte_at(s) >= 0xE0 ? 3 : 2;
                    if (s == stop || TEXT_BYTES[byte_at(s)] != multi) continue;
                    const int n = utf8_sequence(s, stop);
                    if (n > 0) {
                        s += n;
                        continue;
                    }
                    if (n < 0 && stop == e) {
                        unfinished = s;
                        break;
                    }
                    fail(s, "not well-formed (invalid token)");
                }
                case amp: {
                    rewrite();
                    // Some writers put every non-ASCII character as a decimal reference, and most of CJK has
                    // five digits: runs of those take the shortest way; other decimal references of up to 7
                    // digits (so no overflow) a short one; all others, and every error, the general one.
                    while (stop - s >= 8) {
                        const std::int32_t value = five_digit_reference(s);
                        if (value < 0 || !is_xml_char(static_cast<char32_t>(value))) break;
                        out = put_utf8(out, static_cast<char32_t>(value));
                        s += 8;
                    }
                    copied = s;
                    if (s == stop || *s != '&') continue;
                    if (stop - s > 3 && s[1] == '#') {
                        const char* q = s + 2;
                        const char* const digits_end = std::min(stop, s + 9);
                        char32_t value = 0;
                        while (q < digits_end) {
                            const unsigned digit = byte_at(q) - '0';
                            if (digit > 9) break;
                            value = value * 10 + digit;
                            ++q;
                        }
                        if (q < stop && *q == ';' && q != s + 2 && is_xml_char(value)) {
                            out = put_utf8(out, value);
                            s = copied = q + 1;
                            continue;
                        }
                    }
                    const char* after = reference(s, stop, out);
                    if (after == nullptr) {
                        if (stop == e) {
                            unfinished = s;
                            break;
                        }
                        fail(s, "not well-formed (invalid token)");
                    }
                    s = copied = after;
                    continue;
                }
                case cr:
                    if (s + 1 == stop && stop == e) {  // a line feed may follow
                        unfinished = s;
                        break;
                    }
                    rewrite();
                    *out++ = '\n';
                    s += s + 1 < stop && s[1] == '\n' ? 2 : 1;
                    copied = s;
                    continue;
                case rbracket:
                    if (stop - s >= 3) {
                        if (s[1] == ']' && s[2] == '>') fail(s, "\"]]>\" in character data");
                    } else if (stop == e && (s + 1 == stop || s[1] == ']')) {
                        unfinished = s;
                        break;
                    }
                    ++s;
                    continue;
                case lt:
                case bad:
                    fail(s, "not well-formed (invalid token)");
            }
            break;  // only an unfinished construct leaves the switch
        }
        if (out == nullptr) {
            if (s != p) handler.text(std::string_view(p, static_cast<std::size_t>(s - p)));
        } else {
            rewrite();
            if (out != text.data())
                handler.text(std::string_view(text.data(), static_cast<std::size_t>(out - text.data())));
        }
        return unfinished != nullptr ? wait(unfinished) : stop;
    }

    // An attribute value between its quotes: as it lies when nothing needs rewriting, else rewritten into
    // `values` (which the start tag has made large enough).
    std::string_view attribute_value(const char* q, const char* close, std::size_t& values_used) {
        const char* s = q;
        while (s < close) {
            const ByteClass k = ATTRIBUTE_BYTES[byte_at(s)];
            if (k == plain) {
                ++s;
            } else if (k == multi) {
                const int n = utf8_sequence(s, close);
                if (n <= 0) fail(s, "not well-formed (invalid token)");
                s += n;
            } else if (k == amp || k == space || k == cr) {
                break;
            } else {
                fail(s, "not well-formed (invalid token)");
            }
        }
        if (s == close) return std::string_view(q, static_cast<std::size_t>(close - q));
        char* const start = values.data() + values_used;
        char* out = start;
        std::memcpy(out, q, static_cast<std::size_t>(s - q));
        out += s - q;
        while (s < close) {
            switch (ATTRIBUTE_BYTES[byte_at(s)]) {
                case plain:
                    *out++ = *s++;
                    break;
                case multi: {
                    const int n = utf8_sequence(s, close);
                    if (n <= 0) fail(s, "not well-formed (invalid token)");
                    std::memcpy(out, s, static_cast<std::size_t>(n));
                    out += n;
                    s += n;
                    break;
                }
                case amp: {
                    const char* after = reference(s, close, out);
                    if (after == nullptr) fail(s, "not well-formed (invalid token)");
                    s = after;
                    break;
                }
                case cr:
                    if (s + 1 < close && s[1] == '\n') ++s;
                    [[fallthrough]];
                case space:  // literal white space in a value is a blank
                    *out++ = ' ';
                    ++s;
                    break;
                default:
                    fail(s, "not well-formed (invalid token)");
            }
        }
        values_used += static_cast<std::size_t>(out - start);
        return std::string_view(start, static_cast<std::size_t>(out - start));
    }

    void check_unique_attributes() {
        const std::size_t n = attrs.size();
        if (n < 2) return;
        if (n <= 8) {
            for (std::size_t i = 1; i < n; ++i) {
                for (std::size_t j = 0; j < i; ++j) {
                    if (attrs[i].name == attrs[j].name) fail(attrs[i].name.data(), "duplicate attribute");
                }
            }
            return;
        }
        sorted_names.clear();
        for (const auto& a : attrs)
            sorted_names.push_back(a.name);
        std::sort(sorted_names.begin(), sorted_names.end());
        const auto twin = std::adjacent_find(sorted_names.begin(), sorted_names.end());
        if (twin != sorted_names.end()) fail(twin->data(), "duplicate attribute");
    }

    const char* start_tag(const char* p, const char* e) {
        if (root_done) fail(p, "junk after document element");
        const char* q = p + 1;
        const char* name_end = name(q, e);
        if (name_end == nullptr) return wait(p);
        const std::string_view qname(q, static_cast<std::size_t>(name_end - q));
        attrs.clear();
        values.reserve(static_cast<std::size_t>(e - p));  // rewritten values are never longer than written
        std::size_t values_used = 0;
        q = name_end;
        bool empty = false;
        for (;;) {
            const char* blank = q;
            while (q < e && is_space(*q))
                ++q;
            if (q == e) return wait(p);
            if (*q == '>') {
                ++q;
                break;
            }
            if (*q == '/') {
                if (q + 1 == e) return wait(p);
                if (q[1] != '>') fail(q, "not well-formed (invalid token)");
                q += 2;
                empty = true;
                break;
            }
            if (q == blank) fail(q, "not well-formed (invalid token)");  // attributes are set apart by blanks
            const char* attribute_end = name(q, e);
            if (attribute_end == nullptr) return wait(p);
            const std::string_view attribute(q, static_cast<std::size_t>(attribute_end - q));
            q = attribute_end;
            while (q < e && is_space(*q))
                ++q;
            if (q == e) return wait(p);
            if (*q != '=') fail(q, "not well-formed (invalid token)");
            ++q;
            while (q < e && is_space(*q))
                ++q;
            if (q == e) return wait(p);
            const char quote = *q;
            if (quote != '"' && quote != '\'') fail(q, "not well-formed (invalid token)");
            ++q;
            const auto* close =
                static_cast<const char*>(std::memchr(q, quote, static_cast<std::size_t>(e - q)));
            if (close == nullptr) return wait(p);
            attrs.push_back({attribute, attribute_value(q, close, values_used)});
            q = close + 1;
        }
        check_unique_attributes();
        if (++depth > info.max_depth) throw too_deep(info);
        const std::string_view local = local_name(qname);
        handler.start(local, attrs);
        if (empty) {
            --depth;
            handler.end(local);
            if (depth == 0) root_done = true;
        } else {
            name_starts.push_back(open_names.size());
            open_names.append(qname);
        }
        return q;
    }

    const char* end_tag(const char* p, const char* e) {
        const char* q = p + 2;
        const char* name_end = name(q, e);
        if (name_end == nullptr) return wait(p);
        const std::string_view qname(q, static_cast<std::size_t>(name_end - q));
        q = name_end;
        while (q < e && is_space(*q))
            ++q;
        if (q == e) return wait(p);
        if (*q != '>') fail(q, "not well-formed (invalid token)");
        if (depth == 0) fail(p, root_done ? "junk after document element" : "syntax error");
        if (std::string_view(open_names).substr(name_starts.back()) != qname) fail(p, "mismatched tag");
        open_names.resize(name_starts.back());
        name_starts.pop_back();
        --depth;
        handler.end(local_name(qname));
        if (depth == 0) root_done = true;
        return q + 1;
    }

    const char* comment(const char* p, const char* e) {
        const char* dashes = find(p + 4, e, "--");
        if (dashes == nullptr) return wait(p);
        if (dashes + 2 == e) return wait(p);
        if (dashes[2] != '>') fail(dashes, "not well-formed (invalid token)");
        check_characters(p + 4, dashes);
        return dashes + 3;
    }

    const char* cdata(const char* p, const char* e) {
        if (depth == 0) fail(p, "not well-formed (invalid token)");
        const char* content = p + 9;
        const char* close = find(content, e, "]]>");
        if (close == nullptr) return wait(p);
        check_characters(content, close);
        // Carriage returns become line feeds, as in other text.
        text.reserve(static_cast<std::size_t>(close - content));
        char* out = text.data();
        for (const char* s = content; s < close; ++s) {
            if (*s == '\r') {
                *out++ = '\n';
                if (s + 1 < close && s[1] == '\n') ++s;
            } else {
                *out++ = *s;
            }
        }
        if (out != text.data())
            handler.text(std::string_view(text.data(), static_cast<std::size_t>(out - text.data())));
        return close + 3;
    }

    const char* declaration(const char* p, const char* e) {
        const int is_comment = starts_with(p, e, "<!--");
        if (is_comment == 1) return comment(p, e);
        const int is_cdata = starts_with(p, e, "<![CDATA[");
        if (is_cdata == 1) return cdata(p, e);
        const int is_doctype = starts_with(p, e, "<!DOCTYPE");
        if (is_doctype == 1) {
            if (depth == 0 && !root_done) throw has_dtd(info);
            fail(p, "not well-formed (invalid token)");
        }
        if (is_comment < 0 || is_cdata < 0 || is_doctype < 0) return wait(p);
        fail(p, "not well-formed (invalid token)");
    }

    const char* instruction(const char* p, const char* e) {
        const char* target = p + 2;
        const char* target_end = name(target, e);
        if (target_end == nullptr) return wait(p);
        if (target_end - target == 3 && (target[0] | 0x20) == 'x' && (target[1] | 0x20) == 'm' &&
            (target[2] | 0x20) == 'l') {
            fail(p, "XML or text declaration not at start of entity");
        }
        if (target_end == e) return wait(p);
        if (*target_end == '?') {
            if (target_end + 1 == e) return wait(p);
            if (target_end[1] != '>') fail(target_end, "not well-formed (invalid token)");
            return target_end + 2;
        }
        if (!is_space(*target_end)) fail(target_end, "not well-formed (invalid token)");
        const char* close = find(target_end, e, "?>");
        if (close == nullptr) return wait(p);
        check_characters(target_end, close);
        return close + 2;
    }

    const char* markup(const char* p, const char* e) {
        if (e - p < 2) return wait(p);
        const char* after = nullptr;
        switch (p[1]) {
            case '/':
                after = end_tag(p, e);
                break;
            case '?':
                after = instruction(p, e);
                break;
            case '!':
                after = declaration(p, e);
                break;
            default:
                after = start_tag(p, e);
                break;
        }
        // Markup that came whole in one read is bounded like markup still waiting for its end.
        if (static_cast<std::size_t>(after - p) > info.max_token) throw token_too_long(info);
        return after;
    }

    // The XML declaration's pseudo-attributes between "<?xml" and "?>": version first, then encoding and
    // standalone when present. Returns false when the encoding named is not UTF-8.
    bool xml_declaration(const char* s, const char* stop) const {
        struct Pseudo {
            std::string_view name;
            std::string_view value;
        };
        // One pseudo-attribute after white space; an empty name at the end.
        const auto next = [&](Pseudo& out) -> bool {
            if (s == stop) return false;
            if (!is_space(*s)) fail(s, "XML declaration not well-formed");
            while (s < stop && is_space(*s))
                ++s;
            if (s == stop) return false;
            const char* name_start = s;
            while (s < stop && *s != '=' && !is_space(*s)) {
                if (byte_at(s) >= 0x80) fail(s, "XML declaration not well-formed");
                ++s;
            }
            out.name = std::string_view(name_start, static_cast<std::size_t>(s - name_start));
            while (s < stop && is_space(*s))
                ++s;
            if (s == stop || *s != '=' || out.name.empty()) fail(s, "XML declaration not well-formed");
            ++s;
            while (s < stop && is_space(*s))
                ++s;
            if (s == stop || (*s != '"' && *s != '\'')) fail(s, "XML declaration not well-formed");
            const char quote = *s++;
            const char* value_start = s;
            for (;; ++s) {
                if (s == stop) fail(s, "XML declaration not well-formed");
                const char c = *s;
                if (c == quote) break;
                const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                     (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
                if (!allowed) fail(s, "XML declaration not well-formed");
            }
            out.value = std::string_view(value_start, static_cast<std::size_t>(s - value_start));
            ++s;
            return true;
        };
        Pseudo pseudo;
        if (!next(pseudo) || pseudo.name != "version") fail(s, "XML declaration not well-formed");
        if (!next(pseudo)) return true;
        bool utf8 = true;
        if (pseudo.name == "encoding") {
            const char c = pseudo.value.empty() ? '\0' : pseudo.value.front();
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
                fail(s, "XML declaration not well-formed");
            utf8 = pseudo.value.size() == 5 && (pseudo.value[0] | 0x20) == 'u' &&
                   (pseudo.value[1] | 0x20) == 't' && (pseudo.value[2] | 0x20) == 'f' &&
                   pseudo.value[3] == '-' && pseudo.value[4] == '8';
            if (!next(pseudo)) return utf8;
        }
        if (pseudo.name != "standalone" || (pseudo.value != "yes" && pseudo.value != "no"))
            fail(s, "XML declaration not well-formed");
        while (s < stop && is_space(*s))
            ++s;
        if (s != stop) fail(s, "XML declaration not well-formed");
        return utf8;
    }

    enum class Opening { done, wait, other_encoding };

    // The byte-order mark and the XML declaration; nothing is consumed before the encoding is known.
    Opening opening() {
        const char* p = input.data() + begin;
        const char* e = input.data() + end;
        if (e - p < 2 && !last) return Opening::wait;
        if (e - p >= 2) {
            const unsigned b0 = byte_at(p);
            const unsigned b1 = byte_at(p + 1);
            // UTF-16 with or without a byte-order mark (and anything else with a zero byte up front).
            if ((b0 == 0xFE && b1 == 0xFF) || (b0 == 0xFF && b1 == 0xFE) || b0 == 0 || b1 == 0)
                return Opening::other_encoding;
        }
        const int bom = starts_with(p, e, "\xEF\xBB\xBF");
        if (bom < 0 && !last) return Opening::wait;
        const char* q = bom == 1 ? p + 3 : p;
        const int declared = starts_with(q, e, "<?xml");
        if (declared < 0 && !last) return Opening::wait;
        if (declared == 1) {
            if (q + 5 == e) {
                if (!last) return Opening::wait;
            } else if (is_space(q[5]) || q[5] == '?') {
                const char* close = find(q + 5, e, "?>");
                if (close == nullptr) {
                    if (!last) return Opening::wait;
                    fail(q, "unclosed token");
                }
                if (!xml_declaration(q + 5, close)) return Opening::other_encoding;
                q = close + 2;
            }
        }
        begin = static_cast<std::size_t>(q - input.data());
        return Opening::done;
    }

    Result parse(std::size_t size, bool is_last) {
        end += size;
        last = is_last;
        if (!started) {
            const Opening opened = opening();
            if (opened == Opening::other_encoding) return Result::other_encoding;
            if (opened == Opening::wait) {
                if (end - begin > info.max_token) throw token_too_long(info);
                return Result::ok;
            }
            started = true;
        }
        const char* p = input.data() + begin;
        const char* const e = input.data() + end;
        waiting = false;
        while (p < e && !waiting)
            p = *p == '<' ? markup(p, e) : character_data(p, e);
        begin = static_cast<std::size_t>(p - input.data());
        if (last) {
            if (depth != 0) fail(p, "no closing tag for an open element");
            if (!root_done) fail(p, "no element found");
        } else if (end - begin > info.max_token) {
            throw token_too_long(info);
        }
        return Result::ok;
    }

    char* buffer(std::size_t size) {
        if (input.capacity() - end < size) {
            // Drop what is consumed; grow only for markup that is still unfinished.
            const std::size_t kept = end - begin;
            if (begin != 0 && kept != 0) std::memmove(input.data(), input.data() + begin, kept);
            discarded += begin;
            begin = 0;
            end = kept;
            input.reserve(kept + size, kept);
        }
        return input.data() + end;
    }
};

XmlScanner::XmlScanner(XmlHandler& handler, const XmlPartInfo& info)
    : impl_(std::make_unique<Impl>(handler, info)) {}
XmlScanner::~XmlScanner() = default;

char* XmlScanner::buffer(std::size_t size) {
    return impl_->buffer(size);
}

std::size_t XmlScanner::read_size(std::size_t usual) const noexcept {
    return std::max(usual, impl_->end - impl_->begin);
}

XmlScanner::Result XmlScanner::parse(std::size_t size, bool last) {
    return impl_->parse(size, last);
}

std::string_view XmlScanner::pending() const noexcept {
    return std::string_view(impl_->input.data() + impl_->begin, impl_->end - impl_->begin);
}

// ---- expat
// -------------------------------------------------------------------------------------------------------

namespace {

struct ParserFree {
    void operator()(XML_ParserStruct* p) const { XML_ParserFree(p); }
};

struct ExpatContext {
    XML_Parser parser = nullptr;
    XmlHandler* handler = nullptr;
    const XmlPartInfo* info = nullptr;
    std::size_t depth = 0;
    std::vector<XmlAttribute> attrs;
    std::exception_ptr failure;

    void fail(std::exception_ptr error) {
        if (!failure) failure = std::move(error);
        XML_StopParser(parser, XML_FALSE);
    }
};

// Exceptions never cross expat's C frames: they are kept and rethrown once XML_Parse has returned.
void XMLCALL on_start(void* data, const char* name, const char** attrs) {
    auto* ctx = static_cast<ExpatContext*>(data);
    if (ctx->failure) return;
    try {
        if (++ctx->depth > ctx->info->max_depth) throw too_deep(*ctx->info);
        ctx->attrs.clear();
        for (const char** a = attrs; *a != nullptr; a += 2)
            ctx->attrs.push_back({a[0], a[1]});
        ctx->handler->start(local_name(name), ctx->attrs);
    } catch (...) {
        ctx->fail(std::current_exception());
    }
}

void XMLCALL on_end(void* data, const char* name) {
    auto* ctx = static_cast<ExpatContext*>(data);
    if (ctx->failure) return;
    try {
        --ctx->depth;
        ctx->handler->end(local_name(name));
    } catch (...) {
        ctx->fail(std::current_exception());
    }
}

void XMLCALL on_text(void* data, const char* text, int length) {
    auto* ctx = static_cast<ExpatContext*>(data);
    if (ctx->failure) return;
    try {
        ctx->handler->text(std::string_view(text, static_cast<std::size_t>(length)));
    } catch (...) {
        ctx->fail(std::current_exception());
    }
}

void XMLCALL on_doctype(void* data, const char*, const char*, const char*, int) {
    auto* ctx = static_cast<ExpatContext*>(data);
    ctx->fail(std::make_exception_ptr(has_dtd(*ctx->info)));
}

void XMLCALL on_entity_decl(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                            const XML_Char*, const XML_Char*, const XML_Char*) {
    auto* ctx = static_cast<ExpatContext*>(data);
    ctx->fail(
        std::make_exception_ptr(CorruptWorkbookError("part " + ctx->info->name + " declares entities")));
}

int XMLCALL on_external_entity(XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*,
                               const XML_Char*) {
    return XML_STATUS_ERROR;  // never fetched
}

}  // namespace

struct ExpatReader::Impl {
    std::unique_ptr<XML_ParserStruct, ParserFree> parser;
    XmlPartInfo info;
    ExpatContext ctx;
};

ExpatReader::ExpatReader(XmlHandler& handler, const XmlPartInfo& info) : impl_(std::make_unique<Impl>()) {
    impl_->info = info;
    impl_->parser.reset(XML_ParserCreate(nullptr));
    if (!impl_->parser) throw std::bad_alloc();
    XML_Parser parser = impl_->parser.get();
    ExpatContext& ctx = impl_->ctx;
    ctx.parser = parser;
    ctx.handler = &handler;
    ctx.info = &impl_->info;
    XML_SetUserData(parser, &ctx);
    XML_SetElementHandler(parser, on_start, on_end);
    XML_SetCharacterDataHandler(parser, on_text);
    XML_SetStartDoctypeDeclHandler(parser, on_doctype);
    XML_SetEntityDeclHandler(parser, on_entity_decl);
    XML_SetExternalEntityRefHandler(parser, on_external_entity);
    XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
}

ExpatReader::~ExpatReader() = default;

char* ExpatReader::buffer(std::size_t size) {
    void* buffer = XML_GetBuffer(impl_->parser.get(), static_cast<int>(size));
    if (buffer == nullptr) throw std::bad_alloc();
    return static_cast<char*>(buffer);
}

void ExpatReader::parse(std::size_t size, bool last, std::uint64_t part_bytes) {
    XML_Parser parser = impl_->parser.get();
    const XML_Status status = XML_ParseBuffer(parser, static_cast<int>(size), last ? XML_TRUE : XML_FALSE);
    if (impl_->ctx.failure) std::rethrow_exception(impl_->ctx.failure);
    if (status != XML_STATUS_OK) {
        throw CorruptWorkbookError(impl_->info.where +
                                   " is not well-formed XML: " + XML_ErrorString(XML_GetErrorCode(parser)) +
                                   " at line " + std::to_string(XML_GetCurrentLineNumber(parser)));
    }
    if (last) return;
    // Expat holds an unfinished token (a start tag, an attribute value) in its buffer: bound that too.
    const XML_Index at = XML_GetCurrentByteIndex(parser);
    const std::uint64_t last_event = at < 0 ? 0 : static_cast<std::uint64_t>(at);
    if (part_bytes > last_event + impl_->info.max_token) throw token_too_long(impl_->info);
}

}  // namespace zendra::common::excel::detail
