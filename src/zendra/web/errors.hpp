#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "zendra/common/json.hpp"

namespace zendra::web {

// The framework's HTTP error: answered as its status with {"detail": detail}.
class HTTPException : public std::runtime_error {
  public:
    HTTPException(int status_code, std::string detail,
                  std::vector<std::pair<std::string, std::string>> headers = {})
        : std::runtime_error(detail),
          status_code_(status_code),
          detail_(std::move(detail)),
          headers_(std::move(headers)) {}

    int status_code() const noexcept { return status_code_; }
    const std::string& detail() const noexcept { return detail_; }
    const std::vector<std::pair<std::string, std::string>>& headers() const noexcept { return headers_; }

  private:
    int status_code_;
    std::string detail_;
    std::vector<std::pair<std::string, std::string>> headers_;
};

// One failed check of a request parameter or body field.
struct ValidationIssue {
    Json loc;          // where: ["path", "id"], ["query", "page"], ["body", "rule", "name"], ...
    std::string type;  // machine-readable kind: "missing", "int_parsing", "string_type", "enum", ...
    std::string msg;   // readable text
    Json input;        // the offending value (null when missing); answered as a short excerpt

    Json to_json() const;
};

// Failed validation of path, query, form or body values: answered 422 with {"detail": [issue, ...]}.
class RequestValidationError : public std::runtime_error {
  public:
    explicit RequestValidationError(std::vector<ValidationIssue> issues);

    const std::vector<ValidationIssue>& issues() const noexcept { return issues_; }
    Json detail() const;

  private:
    std::vector<ValidationIssue> issues_;
};

// The texts of a JSON value (values and keys) that hold a NUL, which a text stored or searched for on
// PostgreSQL cannot hold, as issues at `loc` and below; at most `limit` of them. Bodies declared by a route are
// checked this way before their handler runs; a route that reads JSON from elsewhere (a form field) calls it.
std::vector<ValidationIssue> nul_text_issues(const Json& value, Json loc, std::size_t limit = 10);

}  // namespace zendra::web
