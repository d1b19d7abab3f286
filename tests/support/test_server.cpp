/*
 * Runs an application inside the test process and gives tests a client to talk to it. The client
 * turns httplib results into plain HttpResult values, so a failed connection arrives as data and
 * not as an exception. The server points the shared settings at its own temporary folder and
 * resets the state tied to the old one before it builds the default application, since that must
 * start from the new values.
 */
#include "support/test_server.hpp"

#include <httplib.h>

#include "zendra/app.hpp"
#include "zendra/common/core/config.hpp"
#include "zendra/common/core/db.hpp"
#include "zendra/common/core/security.hpp"
#include "zendra_vantel/host_extensions.hpp"

namespace zendra::testing {
namespace {

HttpResult convert(const httplib::Result& r) {
    HttpResult out;
    // Without an answer there is nothing to dereference: status stays 0 and error holds the
    // reason.
    if (!r) {
        out.error = httplib::to_string(r.error());
        return out;
    }
    out.status = r->status;
    out.body = r->body;
    for (const auto& [k, v] : r->headers)
        out.headers.emplace(k, v);
    return out;
}

}  // namespace

// Compares names without regard to case. An absent header and an empty one both give an empty
// string.
std::string HttpResult::header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
        if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    }
    return {};
}

struct HttpClient::Impl {
    httplib::Client client;
    httplib::Headers headers;
    Impl(const std::string& host, int port) : client(host, port) {
        client.set_connection_timeout(5);
        client.set_read_timeout(30);
        client.set_write_timeout(30);
    }
};

HttpClient::HttpClient(int port, std::string host) : impl_(std::make_unique<Impl>(host, port)) {}
// The destructor and the moves are defaulted here, where Impl is complete; unique_ptr needs the
// full type to delete it.
HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

// Headers is a multimap, so emplace alone would send the old value as well. The header stays set
// for all later requests of this client.
void HttpClient::set_header(const std::string& name, const std::string& value) {
    impl_->headers.erase(name);
    impl_->headers.emplace(name, value);
}

HttpResult HttpClient::get(const std::string& target) {
    return convert(impl_->client.Get(target, impl_->headers));
}

HttpResult HttpClient::del(const std::string& target) {
    return convert(impl_->client.Delete(target, impl_->headers));
}

HttpResult HttpClient::del(const std::string& target, const std::string& body,
                           const std::string& content_type) {
    return convert(impl_->client.Delete(target, impl_->headers, body, content_type));
}

HttpResult HttpClient::put(const std::string& target, const std::string& body,
                           const std::string& content_type) {
    return convert(impl_->client.Put(target, impl_->headers, body, content_type));
}

HttpResult HttpClient::post(const std::string& target, const std::string& body,
                            const std::string& content_type) {
    return convert(impl_->client.Post(target, impl_->headers, body, content_type));
}

HttpResult HttpClient::post_form(const std::string& target,
                                 const std::vector<std::pair<std::string, std::string>>& fields) {
    httplib::Params params;
    for (const auto& [k, v] : fields)
        params.emplace(k, v);
    return convert(impl_->client.Post(target, impl_->headers, params));
}

HttpResult HttpClient::post_multipart(const std::string& target, const std::vector<FormPart>& parts) {
    httplib::MultipartFormDataItems items;
    for (const auto& p : parts)
        items.push_back({p.name, p.content, p.filename, p.content_type});
    return convert(impl_->client.Post(target, impl_->headers, items));
}

HttpResult HttpClient::post_chunked(const std::string& target, const std::vector<std::string>& pieces,
                                    const std::string& content_type) {
    // The provider is stored in a copyable std::function, so the pieces are shared between copies
    // and not duplicated.
    auto shared = std::make_shared<std::vector<std::string>>(pieces);
    return convert(impl_->client.Post(
        target, impl_->headers,
        [shared, i = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
            if (i < shared->size()) {
                const auto& piece = (*shared)[i++];
                return sink.write(piece.data(), piece.size());
            }
            sink.done();
            return true;
        },
        content_type));
}

TestServer::TestServer(std::shared_ptr<web::Application> app, web::ServerOptions options)
    : data_dir_("zendra-server") {
    auto& s = common::core::config::settings();
    // The settings are changed in place. The three paths are emptied before resolve_defaults() so
    // that values from an earlier server do not carry over into this one.
    s.DATA_DIR = data_dir_.str();
    s.SCRIPT_DIR.clear();
    s.EXCEL_PATH.clear();
    s.UPLOAD_DIR.clear();
    s.resolve_defaults();
    // The host's state that follows the data folder starts afresh for this server.
    common::core::db::reset_engine();
    common::core::security::reset_signing_key();
    // A given application is used as it is; it was built before the settings changed above.
    app_ = app ? std::move(app) : app::create_app(zendra_vantel::host_extensions());
    // Host and port from the caller are overwritten: port 0 asks for a free one, which port()
    // reports after the start.
    options.host = "127.0.0.1";
    options.port = 0;
    server_ = std::make_unique<web::Server>(app_, options);
    server_->start();
}

// Stops serving before any member goes. Members are then destroyed in reverse order, so the data
// folder is removed last, after the server and this object's hold on the application.
TestServer::~TestServer() {
    server_->stop();
}

}  // namespace zendra::testing
