#include "zendra/web/server.hpp"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "zendra/common/form_encoding.hpp"
#include "zendra/common/logging.hpp"

namespace zendra::web {
namespace {

using Clock = std::chrono::steady_clock;

// A connection's requests are served one after another on one thread, so the start of the current request
// can be kept per thread between the routing hook and the access log.
thread_local Clock::time_point request_start{};

std::shared_ptr<spdlog::logger> access_log() {
    static auto logger = zendra::logging::get("zendra.access");
    return logger;
}

std::shared_ptr<spdlog::logger> server_log() {
    static auto logger = zendra::logging::get("zendra.server");
    return logger;
}

bool starts_with_ci(const std::string& text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    }
    return true;
}

// The body as read under the size limit: raw bytes, or the parts of a multipart form.
struct ReadBody {
    std::string bytes;
    std::vector<httplib::MultipartFormData> parts;
};

Request to_request(const httplib::Request& raw, const ReadBody& read) {
    Request req;
    req.method = raw.method;
    req.path = raw.path;
    req.remote_addr = raw.remote_addr;
    for (const auto& [k, v] : raw.headers)
        req.headers.emplace(k, v);
    auto q = raw.target.find('?');
    if (q != std::string::npos) req.query = parse_urlencoded(std::string_view(raw.target).substr(q + 1));
    req.body = read.bytes;
    std::string content_type = raw.get_header_value("Content-Type");
    if (starts_with_ci(content_type, "application/x-www-form-urlencoded")) {
        for (auto& [k, v] : parse_urlencoded(read.bytes))
            req.form.emplace(k, v);
    }
    for (const auto& part : read.parts) {
        if (part.filename.empty()) {
            req.form.emplace(part.name, part.content);
        } else {
            req.files.push_back(UploadFile{part.name, part.filename, part.content_type, part.content});
        }
    }
    return req;
}

void write_response(Response&& answer, httplib::Response& res) {
    res.status = answer.status;
    for (auto& [k, v] : answer.headers)
        res.set_header(k, v);
    if (answer.stream) {
        auto next = std::move(answer.stream);
        res.set_chunked_content_provider(answer.media_type, [next](std::size_t, httplib::DataSink& sink) {
            // An error here cannot become an answer any more (the head is sent): log it and cut the
            // connection.
            try {
                auto chunk = next();
                if (!chunk) {
                    sink.done();
                    return true;
                }
                if (chunk->empty()) return true;
                return sink.write(chunk->data(), chunk->size());
            } catch (const std::exception& e) {
                server_log()->error("streamed answer failed: {}", e.what());
            } catch (...) {
                server_log()->error("streamed answer failed with an unknown error");
            }
            return false;
        });
    } else {
        res.set_content(std::move(answer.body), answer.media_type);
    }
}

const char* reason_detail(int status) {
    switch (status) {
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 413:
            return "Request Entity Too Large";
        case 414:
            return "URI Too Long";
        case 416:
            return "Range Not Satisfiable";
        default:
            return status >= 500 ? "Internal Server Error" : "Bad Request";
    }
}

}  // namespace

std::multimap<std::string, std::string> parse_urlencoded(std::string_view text) {
    std::multimap<std::string, std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t amp = text.find('&', start);
        std::string_view pair =
            text.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        if (!pair.empty()) {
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

struct Server::Impl {
    std::shared_ptr<Application> app;
    ServerOptions options;
    httplib::Server http;
    std::thread thread;
    std::atomic<int> port{0};
    std::atomic<bool> bound{false};
    std::atomic<bool> serving{false};
    std::atomic<bool> stop_requested{false};
    std::mutex stop_mutex;
};

Server::Server(std::shared_ptr<Application> app, ServerOptions options) : impl_(std::make_unique<Impl>()) {
    if (!app) throw std::invalid_argument("Server needs an application");
    impl_->app = std::move(app);
    impl_->options = std::move(options);
    auto& http = impl_->http;
    const int workers = impl_->options.workers > 0 ? impl_->options.workers : 8;
    http.new_task_queue = [workers] { return new httplib::ThreadPool(static_cast<std::size_t>(workers)); };
    http.set_payload_max_length(impl_->options.max_body_bytes);
    // Answers go out as header and body writes; without this, Nagle's algorithm and delayed ACKs hold each
    // keep-alive answer back by tens of milliseconds.
    http.set_tcp_nodelay(true);
    auto handler = [app = impl_->app](const httplib::Request& raw, httplib::Response& res) {
        ReadBody none;
        Request req = to_request(raw, none);
        write_response(app->handle(req), res);
    };
    // Bodies are read here rather than by the HTTP layer so that the size limit holds for chunked bodies and
    // multipart forms too, and so that reading stops as soon as the limit is passed.
    const std::size_t limit = impl_->options.max_body_bytes;
    auto body_handler = [app = impl_->app, limit](const httplib::Request& raw, httplib::Response& res,
                                                  const httplib::ContentReader& reader) {
        ReadBody read;
        std::size_t total = 0;
        bool too_large = false;
        auto count = [&](std::size_t n) {
            total += n;
            too_large = too_large || total > limit;
            return !too_large;
        };
        bool ok;
        if (raw.is_multipart_form_data()) {
            ok = reader(
                [&](const httplib::MultipartFormData& header) {
                    read.parts.push_back(header);
                    return true;
                },
                [&](const char* data, std::size_t n) {
                    if (!count(n) || read.parts.empty()) return false;
                    read.parts.back().content.append(data, n);
                    return true;
                });
        } else {
            ok = reader([&](const char* data, std::size_t n) {
                if (!count(n)) return false;
                read.bytes.append(data, n);
                return true;
            });
        }
        if (too_large || res.status == 413) {
            res.status = 413;
            res.set_header("Connection", "close");  // the rest of the body is never read
            res.set_content(dump_json(Json{{"detail", "Request Entity Too Large"}}), "application/json");
            return;
        }
        if (!ok) {
            res.status = 400;
            res.set_header("Connection", "close");
            res.set_content(dump_json(Json{{"detail", "Bad Request"}}), "application/json");
            return;
        }
        Request req = to_request(raw, read);
        write_response(app->handle(req), res);
    };
    http.set_pre_routing_handler([handler](const httplib::Request& raw, httplib::Response& res) {
        request_start = Clock::now();
        // A request without Content-Length or Transfer-Encoding has no body; the HTTP layer would otherwise
        // wait for the connection to close to find the end of one.
        if (!raw.has_header("Content-Length") && !raw.has_header("Transfer-Encoding")) {
            handler(raw, res);
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    http.Get(".*", handler);
    http.Options(".*", handler);
    http.Post(".*", httplib::Server::HandlerWithContentReader(body_handler));
    http.Put(".*", httplib::Server::HandlerWithContentReader(body_handler));
    http.Patch(".*", httplib::Server::HandlerWithContentReader(body_handler));
    http.Delete(".*", httplib::Server::HandlerWithContentReader(body_handler));
    // Answers that the HTTP layer makes itself (413, 400, ...) get the same {"detail": ...} body as ours.
    http.set_error_handler(
        httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
            if (!res.body.empty() || res.content_provider_)
                return httplib::Server::HandlerResponse::Unhandled;
            Json body = Json::object();
            body["detail"] = reason_detail(res.status);
            res.set_content(dump_json(body), "application/json");
            return httplib::Server::HandlerResponse::Handled;
        }));
    http.set_logger([](const httplib::Request& req, const httplib::Response& res) {
        auto start = request_start;
        auto now = Clock::now();
        if (start == Clock::time_point{}) start = now;
        request_start = Clock::time_point{};
        double ms = std::chrono::duration<double, std::milli>(now - start).count();
        access_log()->info("{} {} {} {:.1f}ms", req.method, req.path, res.status, ms);
    });
}

Server::~Server() {
    stop();
}

int Server::bind() {
    if (impl_->bound) return impl_->port;
    int port = impl_->options.port;
    if (port == 0) {
        port = impl_->http.bind_to_any_port(impl_->options.host);
        if (port < 0) throw std::runtime_error("cannot bind to " + impl_->options.host);
    } else if (!impl_->http.bind_to_port(impl_->options.host, port)) {
        throw std::runtime_error("cannot bind to " + impl_->options.host + ":" + std::to_string(port));
    }
    impl_->port = port;
    impl_->bound = true;
    return port;
}

bool Server::run() {
    bind();
    // A stop that comes before the accept loop runs must still end it: stop() waits for `serving` servers.
    impl_->serving = true;
    if (impl_->stop_requested) {
        impl_->serving = false;
        return true;
    }
    server_log()->info("listening on http://{}:{}", impl_->options.host, impl_->port.load());
    bool ok = impl_->http.listen_after_bind();
    impl_->serving = false;
    return ok;
}

void Server::start() {
    bind();
    impl_->thread = std::thread([this] { run(); });
    // listen_after_bind marks the server running before its accept loop; the socket already accepts.
    for (int i = 0; i < 500 && !impl_->http.is_running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void Server::stop() {
    std::lock_guard lock(impl_->stop_mutex);
    impl_->stop_requested = true;
    while (impl_->serving && !impl_->http.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (impl_->bound) impl_->http.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

int Server::port() const noexcept {
    return impl_->port;
}

const std::string& Server::host() const noexcept {
    return impl_->options.host;
}

}  // namespace zendra::web
