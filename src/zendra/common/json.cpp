#include "zendra/common/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zendra/common/utf8.hpp"

namespace zendra {

bool is_empty(const Json& value) noexcept {
    switch (value.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            return true;
        case Json::value_t::string:
            return value.get_ref<const Json::string_t&>().empty();
        case Json::value_t::array:
        case Json::value_t::object:
            return value.empty();
        case Json::value_t::boolean:
            return !value.get<bool>();
        case Json::value_t::number_integer:
            return value.get<Json::number_integer_t>() == 0;
        case Json::value_t::number_unsigned:
            return value.get<Json::number_unsigned_t>() == 0;
        case Json::value_t::number_float:
            // -0.0 compares equal to 0.0; NaN compares unequal and so counts as a value.
            return value.get<Json::number_float_t>() == 0.0;
        case Json::value_t::binary:
            return value.get_binary().empty();
    }
    return false;
}

namespace {

// The members of an object read with every key appended as it came: a key given more than once keeps its
// first place and takes its last value, as the library's own reader has it. Done once per object, in linear
// time, so a text with many keys (a hostile body of a few megabytes) costs no quadratic time.
void merge_repeated_keys(Json::object_t& members) {
    const std::size_t n = members.size();
    const auto at = members.begin();  // by position: the map's own [] takes a key
    if (n < 2) return;
    constexpr std::size_t kScanUpTo = 16;  // small objects (tokens, most bodies): a scan beats hashing
    std::unordered_map<std::string_view, std::size_t> first_of;
    if (n > kScanUpTo) first_of.reserve(n);
    std::vector<bool> repeated;
    for (std::size_t i = 0; i < n; ++i) {
        const std::string_view key = at[i].first;
        std::size_t first = i;
        if (n > kScanUpTo) {
            first = first_of.try_emplace(key, i).first->second;
        } else {
            for (std::size_t j = 0; j < i; ++j) {
                if (at[j].first == key) {  // the earliest match is the first place
                    first = j;
                    break;
                }
            }
        }
        if (first == i) continue;
        if (repeated.empty()) repeated.assign(n, false);
        repeated[i] = true;
        at[first].second = std::move(at[i].second);
    }
    if (repeated.empty()) return;
    Json::object_t kept;
    kept.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (!repeated[i]) kept.emplace_back(at[i].first, std::move(at[i].second));
    }
    members = std::move(kept);
}

// Builds the value from the reader's events, refusing to open a container beyond the depth limit. The
// containers on `open_` stay where they are while they are open: nothing is added to a parent until its
// open child is closed.
class Builder final : public nlohmann::json_sax<Json> {
  public:
    explicit Builder(std::size_t max_depth) : max_depth_(max_depth) {}

    Json root;
    bool too_deep = false;
    std::optional<JsonReadError> error;

    bool null() override { return put(nullptr) != nullptr; }
    bool boolean(bool v) override { return put(v) != nullptr; }
    bool number_integer(number_integer_t v) override { return put(v) != nullptr; }
    bool number_unsigned(number_unsigned_t v) override { return put(v) != nullptr; }
    bool number_float(number_float_t v, const string_t&) override { return put(v) != nullptr; }
    bool string(string_t& v) override { return put(std::move(v)) != nullptr; }
    bool binary(binary_t& v) override { return put(Json::binary(std::move(v))) != nullptr; }

    bool start_object(std::size_t) override { return open(Json::object()); }
    bool key(string_t& k) override {
        auto& members = open_.back()->get_ref<Json::object_t&>();
        members.emplace_back(k, nullptr);
        slot_ = &members.back().second;
        return true;
    }
    bool end_object() override {
        merge_repeated_keys(open_.back()->get_ref<Json::object_t&>());
        open_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override { return open(Json::array()); }
    bool end_array() override {
        open_.pop_back();
        return true;
    }

    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception& e) override {
        // 406: a number beyond the range of a double; everything else is malformed text.
        if (e.id == 406) {
            error.emplace(JsonReadError::Kind::number_range, position, "number out of range");
        } else {
            error.emplace(JsonReadError::Kind::syntax, position, e.what());
        }
        return false;
    }

  private:
    std::size_t max_depth_;
    std::vector<Json*> open_;
    Json* slot_ = nullptr;  // where the value after a key goes

    template <class V>
    Json* put(V&& v) {
        if (open_.empty()) {
            root = Json(std::forward<V>(v));
            return &root;
        }
        Json& parent = *open_.back();
        if (parent.is_array()) {
            parent.push_back(Json(std::forward<V>(v)));
            return &parent.back();
        }
        *slot_ = Json(std::forward<V>(v));
        return slot_;
    }

    bool open(Json empty) {
        if (open_.size() >= max_depth_) {
            too_deep = true;
            return false;
        }
        open_.push_back(put(std::move(empty)));
        return true;
    }
};

// Reads well-formed JSON straight into a value, building exactly what the general reader (Builder over the
// library's parser) builds: the same types (a whole number without sign is unsigned), a repeated key keeping
// its first place and its last value. It handles only what it can check exactly and gives up (false) at
// anything else, malformed text included: the general reader then reads the text again and reports the
// fault where it is. Most texts (tokens, bodies) take this path, at a fraction of the general reader's cost.
class FastReader {
  public:
    FastReader(std::string_view text, std::size_t max_depth)
        : at_(text.data()), end_(text.data() + text.size()), max_depth_(max_depth) {}

    bool read(Json& out) {
        skip_space();
        if (!value(out, 0)) return false;
        skip_space();
        return at_ == end_;
    }

  private:
    const char* at_;
    const char* end_;
    std::size_t max_depth_;

    void skip_space() {
        while (at_ < end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r'))
            ++at_;
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - at_) < word.size() || std::string_view(at_, word.size()) != word)
            return false;
        at_ += word.size();
        return true;
    }

    bool value(Json& out, std::size_t depth) {
        if (at_ == end_) return false;
        switch (*at_) {
            case '{':
                return object(out, depth + 1);
            case '[':
                return array(out, depth + 1);
            case '"': {
                std::string text;
                if (!string(text)) return false;
                out = std::move(text);
                return true;
            }
            case 't':
                out = true;
                return literal("true");
            case 'f':
                out = false;
                return literal("false");
            case 'n':
                out = nullptr;
                return literal("null");
            default:
                return number(out);
        }
    }

    bool object(Json& out, std::size_t depth) {
        if (depth > max_depth_) return false;
        ++at_;
        out = Json::object();
        auto& members = out.get_ref<Json::object_t&>();
        skip_space();
        if (at_ < end_ && *at_ == '}') {
            ++at_;
            return true;
        }
        for (;;) {
            if (at_ == end_ || *at_ != '"') return false;
            std::string key;
            if (!string(key)) return false;
            skip_space();
            if (at_ == end_ || *at_ != ':') return false;
            ++at_;
            skip_space();
            Json item;
            if (!value(item, depth)) return false;
            members.emplace_back(std::move(key), std::move(item));
            skip_space();
            if (at_ == end_) return false;
            if (*at_ == '}') {
                ++at_;
                merge_repeated_keys(members);
                return true;
            }
            if (*at_ != ',') return false;
            ++at_;
            skip_space();
        }
    }

    bool array(Json& out, std::size_t depth) {
        if (depth > max_depth_) return false;
        ++at_;
        out = Json::array();
        auto& items = out.get_ref<Json::array_t&>();
        skip_space();
        if (at_ < end_ && *at_ == ']') {
            ++at_;
            return true;
        }
        for (;;) {
            items.emplace_back();
            if (!value(items.back(), depth)) return false;
            skip_space();
            if (at_ == end_) return false;
            if (*at_ == ']') {
                ++at_;
                return true;
            }
            if (*at_ != ',') return false;
            ++at_;
            skip_space();
        }
    }

    static bool is_digit(char c) { return c >= '0' && c <= '9'; }

    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
    bool number(Json& out) {
        const char* start = at_;
        const bool negative = at_ < end_ && *at_ == '-';
        if (negative) ++at_;
        if (at_ == end_ || !is_digit(*at_)) return false;
        if (*at_ == '0') {
            ++at_;
        } else {
            while (at_ < end_ && is_digit(*at_))
                ++at_;
        }
        bool whole = true;
        if (at_ < end_ && *at_ == '.') {
            whole = false;
            ++at_;
            if (at_ == end_ || !is_digit(*at_)) return false;
            while (at_ < end_ && is_digit(*at_))
                ++at_;
        }
        if (at_ < end_ && (*at_ == 'e' || *at_ == 'E')) {
            whole = false;
            ++at_;
            if (at_ < end_ && (*at_ == '+' || *at_ == '-')) ++at_;
            if (at_ == end_ || !is_digit(*at_)) return false;
            while (at_ < end_ && is_digit(*at_))
                ++at_;
        }
        if (whole) {
            // Beyond 64 bits the general reader takes the number as a double: left to it.
            if (negative) {
                std::int64_t v = 0;
                auto [end, ec] = std::from_chars(start, at_, v);
                if (ec != std::errc() || end != at_) return false;
                out = v;
            } else {
                std::uint64_t v = 0;
                auto [end, ec] = std::from_chars(start, at_, v);
                if (ec != std::errc() || end != at_) return false;
                out = v;
            }
            return true;
        }
        double v = 0;
        auto [end, ec] = std::from_chars(start, at_, v);
        if (ec != std::errc() || end != at_ || !std::isfinite(v)) return false;
        out = v;
        return true;
    }

    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    bool hex4(unsigned& out) {
        if (end_ - at_ < 4) return false;
        out = 0;
        for (int i = 0; i < 4; ++i) {
            const int h = hex(at_[i]);
            if (h < 0) return false;
            out = out * 16 + static_cast<unsigned>(h);
        }
        at_ += 4;
        return true;
    }

    bool string(std::string& out) {
        ++at_;  // the opening quote
        for (;;) {
            // A run of bytes taken as they are.
            const char* run = at_;
            while (at_ < end_) {
                const auto c = static_cast<unsigned char>(*at_);
                if (c == '"' || c == '\\' || c < 0x20) break;
                if (c < 0x80) {
                    ++at_;
                    continue;
                }
                const std::size_t n =
                    utf8_sequence_length(std::string_view(at_, static_cast<std::size_t>(end_ - at_)), 0);
                if (n == 0) return false;
                at_ += n;
            }
            out.append(run, at_);
            if (at_ == end_) return false;
            const char c = *at_++;
            if (c == '"') return true;
            if (c != '\\') return false;  // a control character
            if (at_ == end_) return false;
            switch (*at_++) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    unsigned cp = 0;
                    if (!hex4(cp)) return false;
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        unsigned low = 0;
                        if (end_ - at_ < 2 || at_[0] != '\\' || at_[1] != 'u') return false;
                        at_ += 2;
                        if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    append_utf8(out, static_cast<char32_t>(cp));
                    break;
                }
                default:
                    return false;
            }
        }
    }
};

// Where the first container beyond `max_depth` opens (bytes read up to and including its bracket), skipping
// brackets inside texts. Only called once the reader has stopped for depth, so the text up to there is
// well-formed.
std::size_t too_deep_at(std::string_view text, std::size_t max_depth) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_depth) return i + 1;
        } else if (c == ']' || c == '}') {
            if (depth > 0) --depth;
        }
    }
    return text.size();
}

// The length of the longest prefix of `text` no longer than `max` that does not end inside a UTF-8
// character.
std::size_t utf8_cut(std::string_view text, std::size_t max) {
    if (text.size() <= max) return text.size();
    std::size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
        --n;
    return n;
}

// Appends the compact JSON of `v` to `out`, stopping (false) as soon as `out` holds more than `max` bytes.
bool write_bounded(const Json& v, std::string& out, std::size_t max) {
    switch (v.type()) {
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& e : v) {
                if (out.size() > max) return false;
                if (!first) out += ',';
                first = false;
                if (!write_bounded(e, out, max)) return false;
            }
            out += ']';
            break;
        }
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [k, e] : v.items()) {
                if (out.size() > max) return false;
                if (!first) out += ',';
                first = false;
                const std::string_view key(k);
                out += Json(std::string(key.substr(0, utf8_cut(key, max + 1))))
                           .dump(-1, ' ', false, Json::error_handler_t::replace);
                out += ':';
                if (!write_bounded(e, out, max)) return false;
            }
            out += '}';
            break;
        }
        case Json::value_t::string: {
            const auto& s = v.get_ref<const std::string&>();
            out +=
                Json(s.substr(0, utf8_cut(s, max + 1))).dump(-1, ' ', false, Json::error_handler_t::replace);
            break;
        }
        default:
            out += v.dump(-1, ' ', false, Json::error_handler_t::replace);
            break;
    }
    return out.size() <= max;
}

}  // namespace

Json read_json(std::string_view text, std::size_t max_depth) {
    {
        Json value;
        if (FastReader(text, max_depth).read(value)) return value;
    }
    Builder builder(max_depth);
    const bool ok = Json::sax_parse(text.begin(), text.end(), &builder);
    if (ok) return std::move(builder.root);
    if (builder.too_deep) {
        throw JsonReadError(JsonReadError::Kind::too_deep, too_deep_at(text, max_depth),
                            "nested deeper than " + std::to_string(max_depth) + " levels");
    }
    if (builder.error) throw *builder.error;
    throw JsonReadError(JsonReadError::Kind::syntax, text.size(), "not JSON");
}

Json json_excerpt(const Json& value, std::size_t max_bytes) {
    switch (value.type()) {
        case Json::value_t::string: {
            const auto& s = value.get_ref<const std::string&>();
            if (s.size() <= max_bytes) return value;
            return s.substr(0, utf8_cut(s, max_bytes)) + "...";
        }
        case Json::value_t::array:
        case Json::value_t::object: {
            std::string text;
            if (write_bounded(value, text, max_bytes)) return value;
            return text.substr(0, utf8_cut(text, max_bytes)) + "...";
        }
        default:
            return value;
    }
}

}  // namespace zendra
