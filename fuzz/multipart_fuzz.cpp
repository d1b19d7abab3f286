// Fuzz target of the multipart/form-data reader. The first byte of an input picks a boundary length; the
// bytes after it are the boundary, then the body. Whatever it is given, the reader must not fail, and every
// part's content must lie inside the body. Second, the input's pieces (split at 0xFF bytes) are sent as a
// well-formed form and must come back as they were sent, in order.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zendra/web/multipart.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t boundary_length = 1 + data[0] % 70;
    if (boundary_length < size) {
        const std::string_view boundary = input.substr(1, boundary_length);
        const std::string_view body = input.substr(1 + boundary_length);
        if (auto parts = zendra::web::parse_multipart(boundary, body)) {
            for (const auto& part : *parts) {
                if (part.content.data() < body.data() ||
                    part.content.data() + part.content.size() > body.data() + body.size())
                    __builtin_trap();
            }
        }
    }
    zendra::web::multipart_boundary(input);

    // The round trip: a form made of the pieces, under a boundary none of them holds.
    std::vector<std::string_view> pieces;
    for (std::size_t start = 1; start <= size;) {
        std::size_t end = input.find('\xFF', start);
        if (end == std::string_view::npos) end = size;
        pieces.push_back(input.substr(start, end - start));
        start = end + 1;
        if (pieces.size() == 8) break;
    }
    const std::string boundary = "zendra-fuzz-" + std::to_string(data[0]);
    for (auto piece : pieces) {
        if (piece.find("--" + boundary) != std::string_view::npos) return 0;
    }
    std::string body;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        body += "--" + boundary + "\r\n";
        body += "Content-Disposition: form-data; name=\"f" + std::to_string(i) + "\"";
        if (i % 2 == 1)
            body += "; filename=\"p" + std::to_string(i) + ".bin\"\r\nContent-Type: application/octet-stream";
        body += "\r\n\r\n";
        body += pieces[i];
        body += "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    auto parts = zendra::web::parse_multipart(boundary, body);
    if (!parts || parts->size() != pieces.size()) __builtin_trap();
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const auto& part = (*parts)[i];
        if (part.content != pieces[i] || part.name != "f" + std::to_string(i)) __builtin_trap();
        if ((i % 2 == 1) != !part.filename.empty()) __builtin_trap();
    }
    return 0;
}
