#pragma once

// The HTTP API of custom prompts, under the prefix "/system/velmark" (tag "Velmark"): paging, create or
// update, delete, Excel export, Excel template and Excel import, in this order. Every route works within the
// caller's workspace; the add-on's own mounting (bootstrap/galdrun) puts the router under the host's API
// prefix.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zendra/common/core/db.hpp"
#include "zendra/web/routing.hpp"
#include "zendra_vantel/velmark/curd/velmark.hpp"

namespace zendra_vantel::velmark::api::velmark {

using models::brelvin::VelmarkInfo;
using models::brelvin::VelmarkTypeEnum;

// The router with its six routes.
const zendra::web::Router& router();

// The folder of imported workbooks and their error workbooks: the EXCEL_PATH setting (read at each use, like
// every setting of the host, so that a server started on another data folder uses its own).
std::string path();

// Sessions for work outside a request (the import), one per thread, on the host's engine (a new registry
// when the host's engine was replaced).
std::shared_ptr<zendra::common::core::db::ScopedSessions> session_maker();

// What of an uploaded file's name goes into the saved copy's name: the last path component (either
// separator, no drive), without control characters, split at its dots into the first piece (the stem, cut to
// a bounded length on a character boundary) and the last (the extension).
struct UploadName {
    std::string stem;
    std::string extension;
};
UploadName upload_name(std::string_view filename);

// 10 lower-case hexadecimal digits: the start of the SHA-256 digest of a new random version-4 UUID.
std::string random_tag();

// Writes `content` to `file` (created or truncated) and checks every write; on failure no file is left and
// RuntimeError is thrown.
void save_upload(const std::filesystem::path& file, std::string_view content);

// The body of a delete: an array of whole numbers.
struct IdList {
    std::vector<std::int64_t> ids;
    static IdList validate(const zendra::Json& body);
};

}  // namespace zendra_vantel::velmark::api::velmark
