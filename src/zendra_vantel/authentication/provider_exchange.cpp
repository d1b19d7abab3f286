/*
 * Holds the stateless helpers that a sign-on client uses around an exchange with its provider.
 * Outgoing values are checked with the require functions, stripped of nulls by without_absent and
 * sent in a request from provider_request; the answer's body goes through parse_json and then
 * object_or_null. The type errors name the value and its JSON type but not its content, which may
 * be a secret.
 */
#include "zendra_vantel/authentication/provider_exchange.hpp"

namespace zendra_vantel::authentication::provider_exchange {
namespace {

bool ends_with(std::string_view text, std::string_view tail) {
    // The size test must come first, as the unsigned subtraction would wrap for a text shorter
    // than `tail`.
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Matches by ending and by case: "access_token" and "client_secret" are secret names, "token_type"
// is not.
bool is_secret_name(std::string_view name) {
    return ends_with(name, "token") || ends_with(name, "secret") || name == "code_verifier" ||
           name == "password";
}

}  // namespace

void require_dict(const Json& value, std::string_view name) {
    if (!value.is_object())
        throw TypeError(std::string(name) + " must be a dictionary, not " + value.type_name());
}

void require_dict_or_absent(const Json& value, std::string_view name) {
    if (!value.is_null()) require_dict(value, name);
}

// Returns a reference to the text inside `value`, which must outlive its use.
const std::string& require_text(const Json& value, std::string_view name) {
    if (!value.is_string()) throw TypeError(std::string(name) + " must be text, not " + value.type_name());
    return value.get_ref<const std::string&>();
}

// Works on the top level and on arrays directly in it: {"a": null, "b": ["x", null]} becomes {"b":
// ["x"]}. An array of nulls stays as an empty array, and nested objects are copied unchanged.
Json without_absent(const Json& pairs) {
    Json out = Json::object();
    for (const auto& [name, value] : pairs.items()) {
        if (value.is_null()) continue;
        if (value.is_array()) {
            Json kept = Json::array();
            for (const auto& element : value) {
                if (!element.is_null()) kept.push_back(element);
            }
            out[name] = std::move(kept);
        } else {
            out[name] = value;
        }
    }
    return out;
}

Json masked(const Json& value) {
    if (value.is_object()) {
        Json out = Json::object();
        for (const auto& [name, member] : value.items()) {
            // A secret name hides its whole value, even an object or array, without descending
            // into it. Null stays visible, which shows that the secret was absent.
            out[name] = is_secret_name(name) && !member.is_null() ? Json("***") : masked(member);
        }
        return out;
    }
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& element : value)
            out.push_back(masked(element));
        return out;
    }
    // Text that stands alone or in an array has no name to judge it by, so it is returned as it
    // is.
    return value;
}

Json parse_json(std::string_view body) {
    try {
        return zendra::read_json(body);  // within the nesting and number limits of every outside JSON
    } catch (const zendra::JsonReadError& e) {
        // The parser's text ends with the characters it last read, which may be part of a token.
        std::string text = e.what();
        // Cuts the tail first, then the library's bracketed prefix: "[json.exception.x] bad value;
        // last read: 'abc'" becomes "bad value".
        if (const auto tail = text.find("; last read"); tail != std::string::npos) text.erase(tail);
        if (text.rfind("[json.exception.", 0) == 0) {
            if (const auto close = text.find("] "); close != std::string::npos) text.erase(0, close + 2);
        }
        throw ValueError(text);
    }
}

zendra::common::utils::http_client::Request provider_request(std::string method, std::string url,
                                                             std::chrono::milliseconds connect_limit,
                                                             std::chrono::milliseconds total_limit,
                                                             std::size_t max_answer_bytes) {
    return {.method = std::move(method),
            .url = std::move(url),
            .connect_timeout = connect_limit,
            .timeout = total_limit,
            .max_response_bytes = max_answer_bytes};
}

// Null is let through as a valid "no data" answer, so callers must be ready for it.
Json object_or_null(Json value, std::string_view what) {
    if (!value.is_object() && !value.is_null())
        throw TypeError(std::string(what) + " must be a JSON object or null, not " + value.type_name());
    return value;
}

}  // namespace zendra_vantel::authentication::provider_exchange
