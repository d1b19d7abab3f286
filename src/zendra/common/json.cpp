#include "zendra/common/json.hpp"

#include <optional>
#include <vector>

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
        slot_ = &(*open_.back())[k];
        return true;
    }
    bool end_object() override {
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
