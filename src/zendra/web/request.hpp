#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zendra/common/json.hpp"

namespace zendra::web {

// One uploaded file of a multipart form. The views point into the request's storage and live as long as it.
struct UploadFile {
    std::string field_name;
    std::string filename;
    std::string content_type;
    std::string_view content;

    std::size_t size() const noexcept { return content.size(); }
};

// Header names compare without regard to letter case.
struct CaseInsensitiveLess {
    bool operator()(const std::string& a, const std::string& b) const noexcept;
};

using Headers = std::multimap<std::string, std::string, CaseInsensitiveLess>;
using QueryParams = std::multimap<std::string, std::string>;

// What a handler sees of a request: the raw parts, the values validated against the route's declarations, and
// a place where dependencies (authentication, ...) leave what they resolved.
class Request {
  public:
    std::string method;
    std::string path;  // decoded, without the query
    QueryParams query;
    Headers headers;
    std::string_view body;
    std::map<std::string, std::string> form;         // text fields of a multipart or url-encoded form
    std::vector<UploadFile> files;                   // file parts of a multipart form, in arrival order
    std::map<std::string, std::string> path_params;  // raw texts of the matched {name} segments
    std::string remote_addr;

    // The header's value (the first when repeated), or nullopt.
    std::optional<std::string> header(const std::string& name) const;
    // The query value (the last when repeated), or nullopt.
    std::optional<std::string> query_value(const std::string& name) const;
    // Every file part sent under one field name, in order.
    std::vector<const UploadFile*> files_named(const std::string& field) const;

    // Values checked against the route's parameter declarations (whole numbers as integers, texts as texts,
    // a missing optional value as its default).
    const Json& param(const std::string& name) const;
    std::int64_t param_int(const std::string& name) const;
    std::string param_text(const std::string& name) const;
    void set_param(const std::string& name, Json value) { params_[name] = std::move(value); }

    // The body read into the route's declared transfer object.
    template <class T>
    const T& body_as() const {
        const T* value = std::any_cast<T>(&body_value_);
        if (value == nullptr) throw std::logic_error("request body is not of the requested type");
        return *value;
    }
    void set_body_value(std::any value) { body_value_ = std::move(value); }
    // The body read as JSON within the reader's limits (throws JsonReadError).
    Json json() const;

    // Values that dependencies resolved, e.g. the current user.
    template <class T>
    void set_state(const std::string& key, T value) {
        state_[key] = std::move(value);
    }
    template <class T>
    const T* state(const std::string& key) const {
        auto it = state_.find(key);
        return it == state_.end() ? nullptr : std::any_cast<T>(&it->second);
    }

  private:
    std::unordered_map<std::string, Json> params_;
    std::any body_value_;
    std::unordered_map<std::string, std::any> state_;
};

}  // namespace zendra::web
