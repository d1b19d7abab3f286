/*
 * Reads multipart/form-data: multipart_boundary() takes the boundary out of the Content-Type, and
 * parse_multipart() uses it to cut the body into parts, passing each part's header block to
 * read_part_headers(). Content-Type and Content-Disposition parameters are both read by
 * parameters(). A single bad part makes the whole body fail, so a caller gets either the full list
 * or nullopt. Part contents are views, so the body must outlive them.
 */
#include "zendra/web/multipart.hpp"

#include <strings.h>

#include <cctype>

namespace zendra::web {
namespace {

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// The parameters after the first ";" of a header value (name=token or name="quoted text"), names in lower
// case. nullopt when a quoted text is not closed.
std::optional<std::vector<std::pair<std::string, std::string>>> parameters(std::string_view value) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t i = value.find(';');
    while (i != std::string_view::npos && i < value.size()) {
        ++i;  // past ';'
        std::size_t eq = value.find('=', i);
        std::size_t semi = value.find(';', i);
        // An '=' beyond the next ';' belongs to a later parameter. With no ';' left, i becomes
        // npos and the loop ends.
        if (eq == std::string_view::npos || (semi != std::string_view::npos && semi < eq)) {
            i = semi;  // a parameter without a value: skipped
            continue;
        }
        std::string name(trim(value.substr(i, eq - i)));
        for (auto& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::size_t j = eq + 1;
        while (j < value.size() && (value[j] == ' ' || value[j] == '\t'))
            ++j;
        std::string text;
        if (j < value.size() && value[j] == '"') {
            ++j;
            // Browsers write a quote inside a name as %22 and a backslash as it is (C:\fakepath\a.txt), so
            // the text runs to the next quote, backslashes included.
            std::size_t close = value.find('"', j);
            if (close == std::string_view::npos) return std::nullopt;
            text = std::string(value.substr(j, close - j));
            j = close + 1;
            // The search for the next ';' starts after the closing quote, so name="a;b" stays one
            // value.
            i = value.find(';', j);
        } else {
            std::size_t end = value.find(';', j);
            text = std::string(trim(value.substr(j, end == std::string_view::npos ? end : end - j)));
            i = end;
        }
        out.emplace_back(std::move(name), std::move(text));
    }
    return out;
}

// Reads a part's header lines into `part`; false when it is not a named form-data part.
bool read_part_headers(std::string_view headers, MultipartPart& part) {
    bool named = false;
    std::size_t pos = 0;
    while (pos < headers.size()) {
        std::size_t end = headers.find("\r\n", pos);
        // The block comes without its final CRLF, so the last line runs to the end of the block;
        // pos then lands past the end and stops the loop.
        if (end == std::string_view::npos) end = headers.size();
        std::string_view line = headers.substr(pos, end - pos);
        pos = end + 2;
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return false;
        std::string_view name = trim(line.substr(0, colon));
        std::string_view value = trim(line.substr(colon + 1));
        if (iequals(name, "Content-Type")) {
            part.content_type = std::string(value);
        } else if (iequals(name, "Content-Disposition")) {
            std::string_view kind = trim(value.substr(0, value.find(';')));
            if (!iequals(kind, "form-data")) return false;
            auto params = parameters(value);
            if (!params) return false;
            // A repeated name or filename overwrites the earlier one. An empty name still counts
            // as named.
            for (auto& [key, text] : *params) {
                if (key == "name") {
                    part.name = std::move(text);
                    named = true;
                } else if (key == "filename") {
                    part.filename = std::move(text);
                }
            }
        }
    }
    return named;
}

}  // namespace

std::optional<std::string> multipart_boundary(std::string_view content_type) {
    std::string_view kind = trim(content_type.substr(0, content_type.find(';')));
    if (!iequals(kind, "multipart/form-data")) return std::nullopt;
    auto params = parameters(content_type);
    if (!params) return std::nullopt;
    // The first boundary parameter of usable length wins.
    for (auto& [key, text] : *params) {
        // RFC 2046: 1 to 70 characters.
        if (key == "boundary" && !text.empty() && text.size() <= 70) return std::move(text);
    }
    return std::nullopt;
}

std::optional<std::vector<MultipartPart>> parse_multipart(std::string_view boundary, std::string_view body) {
    const std::string delimiter = "--" + std::string(boundary);
    // Between parts, the CRLF before the delimiter belongs to the delimiter and not to the
    // content, so the two are searched for together.
    const std::string next_delimiter = "\r\n" + delimiter;
    std::size_t pos;
    if (body.substr(0, delimiter.size()) == delimiter) {
        pos = 0;
    } else {
        pos = body.find(next_delimiter);  // after a preamble
        if (pos == std::string_view::npos) return std::nullopt;
        // Skips the CRLF, so that pos is at the delimiter's first dash, as the loop expects at the
        // start of each pass.
        pos += 2;
    }
    std::vector<MultipartPart> parts;
    while (true) {
        pos += delimiter.size();
        if (body.substr(pos, 2) == "--") return parts;  // the closing delimiter; the epilogue is ignored
        // Padding after the boundary is accepted; anything else before the CRLF fails the parse.
        while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t'))
            ++pos;
        if (body.substr(pos, 2) != "\r\n") return std::nullopt;
        pos += 2;
        std::string_view headers;
        std::size_t content_start;
        // A blank line right here means no headers. read_part_headers() then finds no name, and
        // the body is refused.
        if (body.substr(pos, 2) == "\r\n") {
            content_start = pos + 2;  // a part without headers
        } else {
            std::size_t end = body.find("\r\n\r\n", pos);
            if (end == std::string_view::npos) return std::nullopt;
            headers = body.substr(pos, end - pos);
            content_start = end + 4;
        }
        // The content runs from the blank line to the next delimiter: with boundary X, hi\r\n--X
        // gives the content hi. A body that stops without a further delimiter is refused, so the
        // loop ends only at the closing delimiter or by failing.
        std::size_t next = body.find(next_delimiter, content_start);
        if (next == std::string_view::npos) return std::nullopt;
        MultipartPart part;
        if (!read_part_headers(headers, part)) return std::nullopt;
        part.content = body.substr(content_start, next - content_start);
        parts.push_back(std::move(part));
        pos = next + 2;
    }
}

}  // namespace zendra::web
