// Fuzz target of form and query decoding, held against libcurl's URL decoder: a lenient decode must give what
// curl_easy_unescape gives, a strict one the same or a refusal exactly when a "%" starts no two hex digits,
// and a form body the pairs that splitting at "&" and "=" and decoding each side with curl gives.
#include <curl/curl.h>

#include <cctype>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "zendra/common/form_encoding.hpp"
#include "zendra/web/urlencoded.hpp"

namespace {

std::string curl_decode(std::string_view text, bool plus_as_space) {
    std::string in(text);
    if (plus_as_space) {
        for (char& c : in)
            if (c == '+') c = ' ';
    }
    int length = 0;
    char* out = curl_easy_unescape(nullptr, in.data(), static_cast<int>(in.size()), &length);
    if (out == nullptr) __builtin_trap();
    std::string decoded(out, static_cast<std::size_t>(length));
    curl_free(out);
    return decoded;
}

bool broken_escape(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') continue;
        if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
            return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (bool plus : {false, true}) {
        const std::string expected = curl_decode(text, plus);
        if (zendra::percent_decode_lenient(text, plus) != expected) __builtin_trap();
        auto strict = zendra::percent_decode(text, plus);
        if (strict.has_value() == broken_escape(text)) __builtin_trap();
        if (strict && *strict != expected) __builtin_trap();
    }

    std::multimap<std::string, std::string> expected;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t amp = text.find('&', start);
        if (amp == std::string_view::npos) amp = text.size();
        std::string_view pair = text.substr(start, amp - start);
        if (!pair.empty()) {
            std::size_t eq = pair.find('=');
            if (eq == std::string_view::npos) {
                expected.emplace(curl_decode(pair, true), std::string());
            } else {
                expected.emplace(curl_decode(pair.substr(0, eq), true),
                                 curl_decode(pair.substr(eq + 1), true));
            }
        }
        start = amp + 1;
    }
    if (zendra::web::parse_urlencoded(text) != expected) __builtin_trap();
    return 0;
}
