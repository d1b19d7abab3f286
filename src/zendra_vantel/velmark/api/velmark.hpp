#pragma once

// The HTTP API of custom prompts, under the prefix "/system/velmark" (tag "Velmark"): paging, create or
// update, delete, Excel export, Excel template and Excel import, in this order. Every route works within the
// caller's workspace; the host mounts the router under its API prefix.

#include <cstdint>
#include <memory>
#include <string>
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

// The body of a delete: an array of whole numbers.
struct IdList {
    std::vector<std::int64_t> ids;
    static IdList validate(const zendra::Json& body);
};

}  // namespace zendra_vantel::velmark::api::velmark
