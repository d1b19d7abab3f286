/*
 * Lookups on a parsed request: an absent header or query value gives nullopt, while a parameter
 * that was never set throws.
 */
#include "zendra/web/request.hpp"

#include <strings.h>

namespace zendra::web {

bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const noexcept {
    // Names that differ only in case are equal here, so the multimap groups Content-Type and
    // content-type under one key.
    return strcasecmp(a.c_str(), b.c_str()) < 0;
}

std::optional<std::string> Request::header(const std::string& name) const {
    auto it = headers.find(name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> Request::query_value(const std::string& name) const {
    auto [first, last] = query.equal_range(name);
    if (first == last) return std::nullopt;
    // Equal keys keep their insertion order, so this is the value added last; the check above
    // keeps prev() off an empty range.
    return std::prev(last)->second;
}

std::vector<const UploadFile*> Request::files_named(const std::string& field) const {
    std::vector<const UploadFile*> out;
    for (const auto& f : files) {
        if (f.field_name == field) out.push_back(&f);
    }
    return out;
}

const Json& Request::param(const std::string& name) const {
    auto it = params_.find(name);
    if (it == params_.end()) throw std::out_of_range("no declared parameter named " + name);
    return it->second;
}

std::int64_t Request::param_int(const std::string& name) const {
    // Throws when the value is not a number, a null default included.
    return param(name).get<std::int64_t>();
}

std::string Request::param_text(const std::string& name) const {
    return param(name).get<std::string>();
}

Json Request::json() const {
    return read_json(body);
}

}  // namespace zendra::web
