/*
 * Turns failed request checks into two forms: one text for the exception's what(), and a JSON
 * array of issue objects for the answer.
 */
#include "zendra/web/errors.hpp"

namespace zendra::web {
namespace {

std::string summary(const std::vector<ValidationIssue>& issues) {
    std::string text = std::to_string(issues.size()) + " validation error(s)";
    for (const auto& issue : issues)
        text += "; " + issue.loc.dump() + ": " + issue.msg;
    return text;
}

}  // namespace

Json ValidationIssue::to_json() const {
    Json j = Json::object();
    j["type"] = type;
    j["loc"] = loc;
    j["msg"] = msg;
    // Never more than a short prefix of what was sent: inputs can be megabytes.
    j["input"] = json_excerpt(input);
    return j;
}

// The base class is built before issues_, so summary() reads the list before it is moved from.
RequestValidationError::RequestValidationError(std::vector<ValidationIssue> issues)
    : std::runtime_error(summary(issues)), issues_(std::move(issues)) {}

Json RequestValidationError::detail() const {
    Json list = Json::array();
    for (const auto& issue : issues_)
        list.push_back(issue.to_json());
    return list;
}

}  // namespace zendra::web
