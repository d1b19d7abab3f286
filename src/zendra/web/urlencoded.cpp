/*
 * Splits form text at "&" and "=" before decoding, so an encoded %26 or %3D stays part of its name
 * or value.
 */
#include "zendra/web/urlencoded.hpp"

#include "zendra/common/form_encoding.hpp"

namespace zendra::web {

std::multimap<std::string, std::string> parse_urlencoded(std::string_view text) {
    std::multimap<std::string, std::string> out;
    std::size_t start = 0;
    // After a trailing "&", start equals the size: "a=1&" ends with an empty pair at 4, which is
    // skipped.
    while (start <= text.size()) {
        std::size_t amp = text.find('&', start);
        std::string_view pair =
            text.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        if (!pair.empty()) {
            // Only the first "=" splits, so "a=b=c" gives "a" the value "b=c".
            std::size_t eq = pair.find('=');
            if (eq == std::string_view::npos) {
                out.emplace(percent_decode_lenient(pair, true), std::string());
            } else {
                out.emplace(percent_decode_lenient(pair.substr(0, eq), true),
                            percent_decode_lenient(pair.substr(eq + 1), true));
            }
        }
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    return out;
}

}  // namespace zendra::web
