#include "zendra_vantel/authentication/tarrowin.hpp"

#include <cstddef>
#include <optional>
#include <string>

#include "zendra/common/pyform.hpp"

namespace zendra_vantel::authentication::tarrowin {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// One "[digits]" group of a segment: '[' at `begin`, the digits in [digits_begin, end - 1), ']' at end - 1.
struct Group {
    std::size_t begin;
    std::size_t digits_begin;
    std::size_t end;
};

// The group that starts exactly at `at`, if any.
std::optional<Group> group_at(std::string_view s, std::size_t at) {
    if (at >= s.size() || s[at] != '[') return std::nullopt;
    std::size_t i = at + 1;
    while (i < s.size() && is_digit(s[i]))
        ++i;
    if (i == at + 1 || i >= s.size() || s[i] != ']') return std::nullopt;
    return Group{at, at + 1, i + 1};
}

// The leftmost group starting at or after `from`.
std::optional<Group> find_group(std::string_view s, std::size_t from) {
    for (std::size_t i = from; i < s.size(); ++i) {
        if (auto g = group_at(s, i)) return g;
    }
    return std::nullopt;
}

// A group that does not begin the segment and has no line feed before it: the segment matches
// ".+\[\d+\]" at its start (the dot stops at a line feed).
bool is_index_segment(std::string_view segment) {
    const std::size_t line_feed = segment.find('\n');
    auto g = find_group(segment, 1);
    return g && (line_feed == std::string_view::npos || g->begin < line_feed);
}

// The segment with every group removed, scanning left to right like a substitution of "\[\d+\]".
std::string without_groups(std::string_view segment) {
    std::string out;
    out.reserve(segment.size());
    std::size_t i = 0;
    while (i < segment.size()) {
        if (auto g = group_at(segment, i)) {
            i = g->end;
        } else {
            out.push_back(segment[i++]);
        }
    }
    return out;
}

// Whether the decimal `digits` (any count, leading zeros allowed) name a position below `size`; the number is
// compared as text, so no count of digits can overflow.
std::optional<std::size_t> index_below(std::string_view digits, std::size_t size) {
    std::size_t first = 0;
    while (first + 1 < digits.size() && digits[first] == '0')
        ++first;
    digits.remove_prefix(first);
    const std::string limit = std::to_string(size);
    if (digits.size() > limit.size() || (digits.size() == limit.size() && digits >= limit))
        return std::nullopt;
    std::size_t value = 0;
    for (char c : digits)
        value = value * 10 + static_cast<std::size_t>(c - '0');
    return value;
}

// One step of the walk; nullptr when nothing usable is there.
const Json* step(const Json& current, std::string_view segment) {
    if (!current.is_object()) return nullptr;
    if (!is_index_segment(segment)) {
        auto it = current.find(std::string(segment));
        return it == current.end() ? nullptr : &*it;
    }
    auto it = current.find(without_groups(segment));
    if (it == current.end() || !it->is_array()) return nullptr;
    const Group first = *find_group(segment, 0);
    auto index =
        index_below(segment.substr(first.digits_begin, first.end - 1 - first.digits_begin), it->size());
    if (!index) return nullptr;
    return &(*it)[*index];
}

}  // namespace

const Json* Tarrowin::_get_nested_value(const Json& source_map, std::string_view path) {
    const Json* current = &source_map;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = path.find('.', start);
        const std::string_view segment =
            path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (current->is_null()) return nullptr;
        current = step(*current, segment);
        if (current == nullptr) return nullptr;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return current->is_null() ? nullptr : current;
}

Json Tarrowin::map_nested_user_data(const Json& user_map, const Json& mapping_map) {
    if (!user_map.is_object())
        throw TypeError(std::string("user_map must be a dictionary, not ") + user_map.type_name());
    if (!mapping_map.is_object())
        throw TypeError(std::string("mapping_map must be a dictionary, not ") + mapping_map.type_name());
    Json result_map = Json::object();
    for (const auto& [target_key, source_path] : mapping_map.items()) {
        if (!source_path.is_string())
            throw TypeError(std::string("path must be text, not ") + source_path.type_name());
        if (const Json* value = _get_nested_value(user_map, source_path.get_ref<const std::string&>()))
            result_map[target_key] = zendra::text_form(*value);
    }
    return result_map;
}

}  // namespace zendra_vantel::authentication::tarrowin
