/*
 * Rewrites URL text by scanning characters, without decoding escapes or checking that a host is
 * valid. One function only patches the two ends of the string. The other peels scheme, network
 * location and path off the front in that order, each step shortening the same view, and then
 * joins the kept pieces. The helpers compare ASCII ranges directly, so the result doesn't depend
 * on the locale.
 */
#include "zendra_vantel/kimbrance.hpp"

#include <string_view>

#include "zendra_vantel/common.hpp"

namespace zendra_vantel::kimbrance {
namespace {

bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_scheme_char(char c) {
    return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::string format_domain(const std::string& url) {
    std::string result = url;
    if (!result.starts_with("http://") && !result.starts_with("https://")) result.insert(0, "http://");
    if (!result.empty() && result.back() == '/') result.pop_back();
    return result;
}

std::string remove_url_params(const std::string& url) {
    if (url.empty()) return url;
    std::string_view rest = url;

    std::string scheme;
    if (auto colon = rest.find(':');
        colon != std::string_view::npos && colon > 0 && is_ascii_letter(rest[0])) {
        std::string_view candidate = rest.substr(0, colon);
        bool valid = true;
        for (char c : candidate)
            valid = valid && is_scheme_char(c);
        if (valid) {
            for (char c : candidate)
                scheme.push_back(ascii_lower(c));
            rest.remove_prefix(colon + 1);
        }
    }

    // A network location is present when "//" follows the scheme, even when it is empty ("file:///x"), so
    // that the rebuilt URL keeps its form.
    bool has_netloc = false;
    std::string_view netloc;
    if (rest.starts_with("//")) {
        has_netloc = true;
        rest.remove_prefix(2);
        auto end = rest.find_first_of("/?#");
        netloc = rest.substr(0, end);
        rest.remove_prefix(netloc.size());
        bool opens = netloc.find('[') != std::string_view::npos;
        bool closes = netloc.find(']') != std::string_view::npos;
        if (opens != closes) throw ValueError("Invalid IPv6 URL");
    }

    std::string_view path = rest.substr(0, rest.find_first_of("?#"));
    // The search for ";" starts at the last "/", so earlier segments keep their parameters:
    // "/a;x/b;y" becomes "/a;x/b".
    auto last_segment = path.rfind('/');
    auto params = path.find(';', last_segment == std::string_view::npos ? 0 : last_segment);
    if (params != std::string_view::npos) path = path.substr(0, params);

    std::string clean_url;
    if (!scheme.empty()) clean_url = scheme + ":";
    if (has_netloc) clean_url.append("//").append(netloc);
    clean_url.append(path);
    while (!clean_url.empty() && clean_url.back() == '/')
        clean_url.pop_back();
    return clean_url;
}

}  // namespace zendra_vantel::kimbrance
