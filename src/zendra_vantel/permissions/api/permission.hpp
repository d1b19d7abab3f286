#pragma once

// The HTTP API of the data-source permissions: saving a rule with its permission records, listing, reading
// and deleting the rules of the caller's workspace. Every operation works within the caller's workspace (the
// current user's oid); a rule of another workspace is treated as absent.

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "zendra/common/core/db.hpp"
#include "zendra/common/core/deps.hpp"
#include "zendra/web/routing.hpp"
#include "zendra_vantel/permissions/models/herrimot.hpp"
#include "zendra_vantel/permissions/models/lunqvar.hpp"

namespace zendra_vantel::permissions::api::permission {

using Session = zendra::common::core::db::Session;
using Trans = zendra::common::core::deps::Trans;
using UserModel = zendra::common::core::deps::UserModel;
using models::herrimot::Herrimot;
using models::herrimot::RuleDTO;
using models::lunqvar::Lunqvar;
using models::lunqvar::PermissionDTO;

// The router, prefix "/lunqvar", tag "lunqvar": POST /save, /delete/{id}, /list, /get/{id}, in this order.
// The host mounts it under its API prefix.
const zendra::web::Router& router();

// Saves a rule with its permission records and returns the rule as built (its id, the caller's workspace,
// the id list and user list as JSON texts, its creation time). Answers 500 with "i18n_ds_name_exist" when
// another rule of the workspace has the name, 404 when the rule's id names no rule of the workspace, and 422
// for texts too long for their columns or record texts that could not be read back; all before anything is
// written. The records, the rule and the deletion of the records an update no longer lists are one
// transaction, with the rule's row locked: a save or delete racing it on the same rule runs after it, and a
// failure leaves nothing behind.
Herrimot save_rule(Session& session, const Trans& trans, const UserModel& user, const RuleDTO& ruleDTO);

// Inserts `permission` as a new record (fresh id, creation time now), or, when its id is among
// `workspace_records` and names a stored record, updates that record with its set fields (never the creation
// time). Writes within the caller's transaction. Returns `permission` with the stored id.
Lunqvar& save_permission(Session& session, Lunqvar& permission,
                         const std::set<std::int64_t>& workspace_records);

// The ids that the rules of a workspace list: the records a save in that workspace may update.
std::set<std::int64_t> workspace_record_ids(Session& session, std::int64_t oid);

// Throws HTTPException 500 ("i18n_ds_name_exist") when another rule of the caller's workspace has the name.
void checkName(Session& session, const Trans& trans, const UserModel& user, const RuleDTO& ruleDTO);

// Deletes a rule of the caller's workspace and the records its list names, in one transaction. An id with no
// rule there changes nothing.
void delete_(Session& session, const UserModel& user, std::int64_t id);

// The rules of the caller's workspace by name, each with its records, newest first.
std::vector<RuleDTO> p_list(Session& session, const UserModel& user);

// One rule of the caller's workspace; HTTPException 404 when there is none.
RuleDTO get(Session& session, const Trans& trans, const UserModel& user, std::int64_t id);

// A rule row as a transfer object with its users and records (their data-source and table names looked up).
RuleDTO transRule2DTO(Session& session, const Herrimot& rule);
// The same for many rows, in their order, reading records and names in a fixed number of statements.
std::vector<RuleDTO> transRules2DTO(Session& session, const std::vector<Herrimot>& rules);

// A record row as a transfer object, its two documents parsed and its names looked up (one query each).
PermissionDTO transRecord2DTO(Session& session, const Lunqvar& record);

// Renames the rules whose name another rule of their workspace had first (lower id): each takes the first of
// "name #2", "name #3", ... that no rule of the workspace has, cut to fit the column. Run by the schema step
// that makes names unique per workspace.
void rename_duplicate_rule_names(Session& session);

}  // namespace zendra_vantel::permissions::api::permission
