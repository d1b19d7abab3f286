#include "zendra/web/response.hpp"

namespace zendra::web {

std::string dump_json(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Response Response::json(const Json& value, int status) {
    Response r;
    r.status = status;
    r.media_type = "application/json";
    r.body = dump_json(value);
    return r;
}

Response Response::bytes(std::string body, std::string media_type, int status) {
    Response r;
    r.status = status;
    r.media_type = std::move(media_type);
    r.body = std::move(body);
    return r;
}

Response Response::streaming(ChunkGenerator next, std::string media_type, int status) {
    Response r;
    r.status = status;
    r.media_type = std::move(media_type);
    r.stream = std::move(next);
    return r;
}

}  // namespace zendra::web
