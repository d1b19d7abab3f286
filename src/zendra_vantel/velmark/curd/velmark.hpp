#pragma once

// Storing and reading custom prompts. Every function works within one workspace (`oid`): new prompts get it,
// and reading, changing and deleting touch only its prompts. Writing functions commit before they return.
//
// Contract:
// - Order: newest creation time first, ties by id (newest first); prompts without a time come last.
// - Name filter: a literal "contains" match (%, _ and \ match only themselves), case-sensitive on both
//   databases; an absent or blank filter matches every prompt.
// - `dslist`: data-source ids separated by commas ("3,7"); blanks around ids are allowed, anything else is
//   refused with 422. It keeps the prompts meant for specific data sources that name at least one of them.
// - A prompt that can be stored has a type, a name that is not blank once trimmed (stored trimmed) and at
//   most 255 characters long, and a prompt text that is not blank and fits a workbook cell (32,767
//   characters: every stored prompt can be exported); when `specific_ds` is set it names at least one data
//   source, and every one of them belongs to the workspace. Without `specific_ds` no data sources
//   are stored. `oid`, `id` and `create_time` sent by a client are never stored.
// - Names are unique per workspace and prompt type (a unique index holds this also under concurrency).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zendra/common/core/db.hpp"
#include "zendra/i18n/i18n.hpp"
#include "zendra_vantel/velmark/models/brelvin.hpp"

namespace zendra_vantel::velmark::curd::velmark {

using Session = zendra::common::core::db::Session;
using Trans = zendra::i18n::Translator;
using models::brelvin::VelmarkInfo;
using models::brelvin::VelmarkTypeEnum;
using zendra::Json;

// The parts with `separator` between each two (empty parts too: "a, , c").
std::string join(const std::vector<std::string>& parts, std::string_view separator);

// `text` without the white space at both ends (ASCII's and Unicode's, the ideographic space included).
std::string_view strip(std::string_view text);

// One page of prompts: page number and size as asked, the count of all matching prompts, the number of
// pages (rounded up) and the page's prompts with their data-source names.
struct VelmarkPage {
    std::optional<std::int64_t> current_page;
    std::optional<std::int64_t> page_size;
    std::int64_t total_count = 0;
    std::int64_t total_pages = 0;
    std::vector<VelmarkInfo> data;
};

// Throws RequestValidationError (422) for a page number or size below 1 and for a `dslist` that is not a
// list of ids. A page beyond the last one is empty.
VelmarkPage page_velmark(Session& session, VelmarkTypeEnum type, std::int64_t current_page,
                         std::int64_t page_size, const std::optional<std::string>& name, std::int64_t oid,
                         const std::optional<std::string>& dslist);

// Stores a new prompt and returns it as stored (with its id, creation time and data-source names).
// Throws RequestValidationError (422) when it cannot be stored, HTTPException 400 when the workspace has a
// prompt of that type and name.
Json create_velmark(Session& session, const VelmarkInfo& info, std::int64_t oid, const Trans& trans);

// Replaces type, name, prompt text and data sources of the workspace's prompt `info.id`; returns it as
// stored. HTTPException 404 when the workspace has no such prompt; otherwise fails like create_velmark.
Json update_velmark(Session& session, const VelmarkInfo& info, std::int64_t oid, const Trans& trans);

// Deletes the listed prompts of the workspace; ids of other workspaces' prompts or of none are passed over.
void delete_velmark(Session& session, const std::vector<std::int64_t>& ids, std::int64_t oid);

// Every prompt of a type (optionally filtered by name), newest first, with its data-source names.
std::vector<VelmarkInfo> get_all_velmark(Session& session, VelmarkTypeEnum type,
                                         const std::optional<std::string>& name, std::int64_t oid);

// A prompt as the export writes it; the views last until the callback returns.
struct ExportRow {
    std::int64_t id = 0;
    std::optional<std::string_view> name;
    std::optional<std::string_view> prompt;
    bool specific_ds = false;
    std::string_view datasource_names;  // the names of its data sources in the workspace, joined by ", "
};

// Every prompt of a type (optionally filtered by name), newest first, as get_all_velmark gives them, in one
// plain query and without a transfer object per prompt (the export of many prompts).
void for_each_export_row(Session& session, VelmarkTypeEnum type, const std::optional<std::string>& name,
                         std::int64_t oid, const std::function<void(const ExportRow&)>& on_row);

struct FailedRecord {
    VelmarkInfo data;    // the prompt as it was given
    std::string errors;  // why it was refused, translated
};

struct BatchResult {
    std::int64_t success_count = 0;
    std::int64_t duplicate_count = 0;
    std::int64_t original_count = 0;
    std::vector<FailedRecord> failed_records;
};

// Stores many prompts that name their data sources by name (`datasource_names`, resolved within the
// workspace). A prompt that cannot be stored is listed with its errors; one whose type and name a stored
// prompt or an earlier accepted one has is a duplicate and skipped. All accepted prompts are stored in one
// transaction, or none (the error is thrown). success + failed + duplicate = original.
// `before_storing`, when given, receives the refused prompts once they are known and before anything is
// written: what the caller must do with them (the import's error workbook) is done before the commit, and an
// error it throws stores nothing.
BatchResult batch_create_velmark(
    Session& session, std::vector<VelmarkInfo> items, std::int64_t oid, const Trans& trans,
    const std::function<void(const std::vector<FailedRecord>&)>& before_storing = {});

}  // namespace zendra_vantel::velmark::curd::velmark
