#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zendra/common/json.hpp"

namespace zendra::web {

// Gives the next chunk of a streamed answer, or nullopt when the stream is over. Runs after the handler has
// returned, on the connection's thread, so it must own everything it reads.
using ChunkGenerator = std::function<std::optional<std::string>()>;

struct Response {
    int status = 200;
    std::string media_type = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    ChunkGenerator stream;  // set: the body is streamed in chunks without a declared length

    // Ordered JSON, written compactly with UTF-8 kept as is.
    static Response json(const Json& value, int status = 200);
    static Response bytes(std::string body, std::string media_type, int status = 200);
    static Response streaming(ChunkGenerator next, std::string media_type, int status = 200);

    Response& with_header(std::string name, std::string value) {
        headers.emplace_back(std::move(name), std::move(value));
        return *this;
    }
};

// How every JSON answer is written: compact, UTF-8 as is, invalid UTF-8 replaced rather than failing.
std::string dump_json(const Json& value);

}  // namespace zendra::web
