#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zendra::web {

// One part of a multipart/form-data body. `content` points into the body it was parsed from.
struct MultipartPart {
    std::string name;
    std::string filename;  // empty: a text field
    std::string content_type;
    std::string_view content;
};

// The boundary named by a multipart/form-data Content-Type, or nullopt when the type is another one or names
// no usable boundary.
std::optional<std::string> multipart_boundary(std::string_view content_type);

// Splits a multipart/form-data body into its parts, in order. nullopt when the body is not well formed: no
// opening or closing delimiter, a part without a blank line after its headers, or a part that is not
// "form-data" with a name.
std::optional<std::vector<MultipartPart>> parse_multipart(std::string_view boundary, std::string_view body);

}  // namespace zendra::web
