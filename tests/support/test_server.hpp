#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "zendra/common/json.hpp"
#include "zendra/web/application.hpp"
#include "zendra/web/server.hpp"

namespace zendra::testing {

// An answer as a test sees it.
struct HttpResult {
    int status = 0;
    std::string body;
    std::multimap<std::string, std::string> headers;
    std::string error;  // set when no answer came (connection refused, cut, ...)

    Json json() const { return Json::parse(body); }
    std::string header(const std::string& name) const;
};

// A file part of a multipart request.
struct FormPart {
    std::string name;
    std::string content;
    std::string filename;  // empty: a text field
    std::string content_type;
};

// A small HTTP/1.1 client for tests, bound to one loopback port.
class HttpClient {
  public:
    explicit HttpClient(int port, std::string host = "127.0.0.1");
    ~HttpClient();
    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;

    void set_header(const std::string& name, const std::string& value);
    void set_bearer(const std::string& token) { set_header("Authorization", "Bearer " + token); }

    HttpResult get(const std::string& target);
    HttpResult del(const std::string& target);
    // DELETE with a body.
    HttpResult del(const std::string& target, const std::string& body, const std::string& content_type);
    HttpResult put(const std::string& target, const std::string& body, const std::string& content_type);
    HttpResult put_json(const std::string& target, const Json& body) {
        return put(target, body.dump(), "application/json");
    }
    HttpResult post(const std::string& target, const std::string& body, const std::string& content_type);
    HttpResult post_json(const std::string& target, const Json& body) {
        return post(target, body.dump(), "application/json");
    }
    HttpResult post_form(const std::string& target,
                         const std::vector<std::pair<std::string, std::string>>& fields);
    HttpResult post_multipart(const std::string& target, const std::vector<FormPart>& parts);
    // A body sent with chunked transfer encoding, in the given pieces.
    HttpResult post_chunked(const std::string& target, const std::vector<std::string>& pieces,
                            const std::string& content_type);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The host application (or any given one) served in-process on an ephemeral loopback port, with the settings'
// data folders pointed at a fresh temporary folder for the server's lifetime.
class TestServer {
  public:
    explicit TestServer(std::shared_ptr<web::Application> app = nullptr, web::ServerOptions options = {});
    ~TestServer();

    int port() const { return server_->port(); }
    web::Application& app() { return *app_; }
    const TempDir& data_dir() const { return data_dir_; }
    HttpClient client() const { return HttpClient(port()); }

  private:
    TempDir data_dir_;
    std::shared_ptr<web::Application> app_;
    std::unique_ptr<web::Server> server_;
};

}  // namespace zendra::testing
