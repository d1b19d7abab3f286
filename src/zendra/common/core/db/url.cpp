/*
 * Turns a PostgreSQL URL into a libpq keyword/value connection string, and masks the password in a
 * URL so that it can be shown. The conversion cuts the text at its separators first and
 * percent-decodes each part afterwards, so an escaped separator stays inside its value. Bad
 * escapes, ports and query items raise ValueError, while masking works on the raw text and returns
 * a string without :// unchanged.
 */
#include "zendra/common/core/db/url.hpp"

#include <cctype>
#include <utility>
#include <vector>

#include "zendra/common/core/db.hpp"
#include "zendra/common/core/db/sql.hpp"
#include "zendra/common/form_encoding.hpp"

namespace zendra::common::core::db {

namespace detail {

std::string decode_url_part(std::string_view s) {
    auto decoded = zendra::percent_decode(s);
    if (!decoded) throw ValueError("bad percent escape in URL");
    return *decoded;
}

bool is_postgres_scheme(std::string_view scheme) {
    const std::string s = lower(scheme);
    // Whatever follows the + is accepted, and case is ignored: PostgreSQL+abc passes, postgresqlx
    // does not.
    return s == "postgresql" || s == "postgres" || s.rfind("postgresql+", 0) == 0 ||
           s.rfind("postgres+", 0) == 0;
}

}  // namespace detail

using namespace detail;

namespace {

// A libpq connection-string value: always quoted, \ and ' escaped.
std::string conninfo_value(std::string_view v) {
    // The quotes keep spaces and empty values together as one value; p'w comes out as 'p\'w'.
    std::string out = "'";
    for (char c : v) {
        if (c == '\\' || c == '\'') out += '\\';
        out += c;
    }
    out += '\'';
    return out;
}

}  // namespace

std::string postgres_conninfo(std::string_view url) {
    const auto sep = url.find("://");
    if (sep == std::string_view::npos || !is_postgres_scheme(url.substr(0, sep))) {
        throw ValueError("not a postgresql:// URL");
    }
    std::string_view rest = url.substr(sep + 3);
    std::string_view query;
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        query = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }
    std::string_view authority = rest;
    std::string_view path;
    if (auto slash = rest.find('/'); slash != std::string_view::npos) {
        authority = rest.substr(0, slash);
        path = rest.substr(slash + 1);
    }
    std::string_view userinfo;
    std::string_view hostport = authority;
    // The last @ ends the user information, so an unescaped @ in a password stays in it: u:a@b@db
    // gives u:a@b and host db.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        userinfo = authority.substr(0, at);
        hostport = authority.substr(at + 1);
    }
    std::string_view host = hostport;
    std::string_view port;
    // Brackets keep the colons of an IPv6 address out of the port search: [::1]:5432 gives host
    // ::1 and port 5432.
    if (!hostport.empty() && hostport.front() == '[') {
        const auto close = hostport.find(']');
        if (close == std::string_view::npos) throw ValueError("bad host in URL");
        host = hostport.substr(1, close - 1);
        if (close + 1 < hostport.size()) {
            if (hostport[close + 1] != ':') throw ValueError("bad host in URL");
            port = hostport.substr(close + 2);
        }
    } else if (auto colon = hostport.rfind(':'); colon != std::string_view::npos) {
        host = hostport.substr(0, colon);
        port = hostport.substr(colon + 1);
    }
    for (char c : port) {
        if (!std::isdigit(static_cast<unsigned char>(c))) throw ValueError("bad port in URL");
    }

    std::vector<std::pair<std::string, std::string>> pairs;
    // Empty parts are left out instead of being written as empty values, so libpq falls back to
    // its own defaults for them.
    if (!host.empty()) pairs.emplace_back("host", decode_url_part(host));
    if (!port.empty()) pairs.emplace_back("port", std::string(port));
    if (!path.empty()) pairs.emplace_back("dbname", decode_url_part(path));
    if (!userinfo.empty()) {
        const auto colon = userinfo.find(':');
        // Split at the first colon, so a password may hold more of them; without a colon the whole
        // text is the user.
        pairs.emplace_back("user", decode_url_part(userinfo.substr(0, colon)));
        if (colon != std::string_view::npos)
            pairs.emplace_back("password", decode_url_part(userinfo.substr(colon + 1)));
    }
    while (!query.empty()) {
        const auto amp = query.find('&');
        std::string_view item = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (item.empty()) continue;
        const auto eq = item.find('=');
        if (eq == std::string_view::npos) throw ValueError("bad query parameter in URL");
        const std::string key = decode_url_part(item.substr(0, eq));
        // The key goes into the result unquoted, so a space or = in it, even one that arrived
        // escaped, would start another setting.
        for (char c : key) {
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_'))
                throw ValueError("bad query parameter in URL");
        }
        pairs.emplace_back(key, decode_url_part(item.substr(eq + 1)));
    }
    std::string out;
    for (const auto& [k, v] : pairs) {
        if (!out.empty()) out += ' ';
        out += k + "=" + conninfo_value(v);
    }
    return out;
}

std::string redact_url(std::string_view url) {
    std::string out(url);
    const auto sep = out.find("://");
    if (sep == std::string::npos) return out;
    const auto start = sep + 3;
    const auto end = out.find_first_of("/?", start);
    const std::string authority =
        out.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (const auto at = authority.rfind('@'); at != std::string::npos) {
        if (const auto colon = authority.substr(0, at).find(':'); colon != std::string::npos) {
            out.replace(start + colon + 1, at - colon - 1, "***");
        }
    }
    // A password may also come as a query parameter.
    const auto query = out.find('?');
    if (query != std::string::npos) {
        std::size_t pos = query + 1;
        while (pos < out.size()) {
            const auto amp = out.find('&', pos);
            const auto item_end = amp == std::string::npos ? out.size() : amp;
            if (lower(out.substr(pos, 9)) == "password=") {
                out.replace(pos + 9, item_end - pos - 9, "***");
                // Steps over the nine characters of the key, the three stars and the &, since the
                // text's length may have changed: in ?password=secret&x=1, pos goes from 1 to 14,
                // the x.
                pos = pos + 9 + 3 + 1;
            } else {
                pos = item_end + 1;
            }
        }
    }
    return out;
}

}  // namespace zendra::common::core::db
