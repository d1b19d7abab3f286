#include "zendra_vantel/permissions/api/permission.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "zendra/common/utf8.hpp"
#include "zendra/web/errors.hpp"
#include "zendra_vantel/common.hpp"
#include "zendra_vantel/db.hpp"
#include "zendra_vantel/permissions/utils/utils.hpp"

namespace zendra_vantel::permissions::api::permission {

namespace db = zendra::common::core::db;
namespace deps = zendra::common::core::deps;
namespace web = zendra::web;
using db::col;
using db::desc;
using models::lunqvar::CheckedJson;
using utils::utils::deepcopy_ignore_extra;
using utils::utils::dumps;
using zendra::common::core::model::DateTime;

namespace {

// Ids per statement when reading many rows by id: far below the bound-parameter limits of both databases.
constexpr std::size_t kIdsPerStatement = 5000;

// Rule ids are 32-bit: a larger id names no rule (and must not be narrowed into one that does).
std::optional<std::int32_t> rule_key(std::int64_t id) {
    if (id < std::numeric_limits<std::int32_t>::min() || id > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(id);
}

web::HTTPException rule_not_found(const Trans& trans, std::int64_t id) {
    return web::HTTPException(404, trans("i18n_permission.rule_not_found", std::to_string(id)));
}

// A stored JSON text, read within the reader's limits: a text that cannot be read is an error of the data
// (answered 500 and logged), never a crash.
Json parse_stored(const std::optional<std::string>& text, const std::string& what) {
    if (!text) throw ValueError("stored " + what + " is null");
    try {
        return zendra::read_json(*text);
    } catch (const zendra::JsonReadError& e) {
        raise_from(ValueError("stored " + what + " cannot be read as JSON: " + e.what()));
    }
}

// The integer elements of a stored id list; anything else names no record.
std::vector<std::int64_t> integral_ids(const Json& list, const char* what) {
    if (!list.is_array()) throw ValueError(std::string("stored ") + what + " is not a JSON array");
    std::vector<std::int64_t> ids;
    ids.reserve(list.size());
    for (const auto& v : list) {
        // The JSON library counts an unsigned number as an integer too: each kind is asked for once, and an
        // unsigned number beyond int64 names no record (it is never wrapped into a negative id).
        if (v.is_number_unsigned()) {
            if (v.get<std::uint64_t>() <=
                static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                ids.push_back(static_cast<std::int64_t>(v.get<std::uint64_t>()));
        } else if (v.is_number_integer()) {
            ids.push_back(v.get<std::int64_t>());
        }
    }
    return ids;
}

// The rule `id` of workspace `oid`, or null. With `lock`, its row stays locked until the transaction ends: a
// concurrent save or delete of the same rule waits and then reads what this one left.
std::shared_ptr<Herrimot> workspace_rule(Session& session, std::int64_t oid, std::int64_t id,
                                         bool lock = false) {
    const auto key = rule_key(id);
    if (!key) return nullptr;
    auto query =
        session.select<Herrimot>().where(col(&Herrimot::id) == *key).where(col(&Herrimot::oid) == oid);
    if (lock) query.for_update();
    return query.first();
}

// Locks the records with these ids, in id order, until the transaction ends. Two saves or deletes that share
// records take them in the same order, so they wait for each other instead of deadlocking. SQLite's write
// lock, taken when the transaction began, already covers them.
void lock_records(Session& session, std::vector<std::int64_t> ids) {
    if (session.backend() != db::Backend::postgresql) return;
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    for (std::size_t start = 0; start < ids.size(); start += kIdsPerStatement) {
        const std::size_t end = std::min(ids.size(), start + kIdsPerStatement);
        const std::vector<std::int64_t> part(ids.begin() + static_cast<std::ptrdiff_t>(start),
                                             ids.begin() + static_cast<std::ptrdiff_t>(end));
        (void)session.select<Lunqvar>()
            .where(col(&Lunqvar::id).in(part))
            .order_by(db::asc(&Lunqvar::id))
            .for_update()
            .all();
    }
}

// The record texts that reading parses back. One that the reader refuses for its limits (too deep, a number
// out of range) would make every later read of the rule fail, so it is refused now; a text that is simply not
// JSON is stored as it comes.
void check_readable(const Lunqvar& record, const Json& loc, zendra::common::core::model::Issues& issues) {
    const std::pair<const char*, const std::optional<std::string>*> texts[] = {
        {"expression_tree", &record.expression_tree.get()}, {"permissions", &record.permissions.get()}};
    for (const auto& [name, text] : texts) {
        if (!text->has_value()) continue;
        try {
            (void)zendra::read_json(**text);
        } catch (const zendra::JsonReadError& e) {
            if (e.kind() == zendra::JsonReadError::Kind::syntax) continue;
            Json at = loc;
            at.push_back(name);
            issues.push_back({std::move(at), "json_invalid",
                              std::string("JSON text cannot be read back: ") + e.what(),
                              zendra::json_excerpt(Json(**text))});
        }
    }
}

// The set fields that an update writes: never the key, never the creation time.
Json update_values(const Json& set_fields) {
    Json values = set_fields;
    values.erase("id");
    values.erase("create_time");
    return values;
}

// A record row as a transfer object, without the names.
PermissionDTO record_to_dto(const Lunqvar& record) {
    const std::string id = record.id->has_value() ? std::to_string(**record.id) : "null";
    Json tree = parse_stored(*record.expression_tree, "expression_tree of permission record " + id);
    Json columns = parse_stored(*record.permissions, "permissions of permission record " + id);
    PermissionDTO dto;
    try {
        dto = PermissionDTO::from_json(record.dump());
    } catch (const web::RequestValidationError& e) {
        // A stored value the transfer object cannot carry is a fault of the data, not of the request.
        const auto& issue = e.issues().front();
        raise_from(ValueError("permission record " + id + ": " + issue.loc.dump() + " " + issue.msg));
    }
    dto.tree = CheckedJson<std::optional<models::lunqvar::PermissionTree>>{std::move(tree)};
    dto.permission_list = CheckedJson<std::vector<models::lunqvar::ColumnPermissionItem>>{std::move(columns)};
    return dto;
}

std::optional<std::string> text_of(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return std::nullopt;
    return v.dump();
}

std::int64_t id_of(const Json& v) {
    return v.is_string() ? std::stoll(v.get<std::string>()) : v.get<std::int64_t>();
}

// name by id from one host table, in one statement per kIdsPerStatement ids. `table` and `column` are
// constants of this file; the ids are bound.
std::unordered_map<std::int64_t, std::optional<std::string>> names_by_id(
    Session& session, const char* table, const char* column, const std::vector<std::int64_t>& ids) {
    std::unordered_map<std::int64_t, std::optional<std::string>> names;
    for (std::size_t start = 0; start < ids.size(); start += kIdsPerStatement) {
        const std::size_t end = std::min(ids.size(), start + kIdsPerStatement);
        std::string sql = std::string("SELECT id, ") + column + " FROM " + table + " WHERE id IN (";
        Json params = Json::object();
        for (std::size_t i = start; i < end; ++i) {
            std::string name = "i";
            name += std::to_string(i - start);
            sql += i == start ? ":" : ", :";
            sql += name;
            params[name] = ids[i];
        }
        sql += ")";
        for (const auto& row : session.execute(sql, params).rows)
            names[id_of(row["id"])] = text_of(row[column]);
    }
    return names;
}

// The records with these ids, newest create_time first (ties: higher id first), as copies: a session looks
// at every object it holds before each statement, so rows read for answering only are not kept held.
std::vector<Lunqvar> records_newest_first(Session& session, const std::vector<std::int64_t>& ids) {
    std::vector<std::shared_ptr<Lunqvar>> records;
    for (std::size_t start = 0; start < ids.size(); start += kIdsPerStatement) {
        const std::size_t end = std::min(ids.size(), start + kIdsPerStatement);
        const std::vector<std::int64_t> part(ids.begin() + static_cast<std::ptrdiff_t>(start),
                                             ids.begin() + static_cast<std::ptrdiff_t>(end));
        auto rows = session.select<Lunqvar>()
                        .where(col(&Lunqvar::id).in(part))
                        .order_by(desc(&Lunqvar::create_time))
                        .order_by(desc(&Lunqvar::id))
                        .all();
        records.insert(records.end(), rows.begin(), rows.end());
    }
    if (ids.size() > kIdsPerStatement) {
        // Merge the parts the way the database orders them: PostgreSQL puts a null time first in a
        // descending order, SQLite last.
        const bool nulls_first = session.backend() == db::Backend::postgresql;
        std::stable_sort(records.begin(), records.end(), [&](const auto& a, const auto& b) {
            const auto& ta = *a->create_time;
            const auto& tb = *b->create_time;
            if (ta != tb) {
                if (!ta) return nulls_first;
                if (!tb) return !nulls_first;
                return *ta > *tb;
            }
            return **a->id > **b->id;
        });
    }
    std::vector<Lunqvar> copies;
    copies.reserve(records.size());
    for (const auto& r : records)
        copies.push_back(*r);
    return copies;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Saving

namespace {

// Whether another rule of the caller's workspace has the rule's name.
bool name_taken(Session& session, const UserModel& user, const RuleDTO& ruleDTO) {
    auto query = session.select<Herrimot>()
                     .where(col(&Herrimot::name) == *ruleDTO.name)
                     .where(col(&Herrimot::oid) == *user.oid);
    if (ruleDTO.id->has_value()) {
        // An id outside the 32-bit range differs from every rule's id.
        if (auto key = rule_key(**ruleDTO.id)) query.where(col(&Herrimot::id) != *key);
    }
    return !query.all().empty();
}

}  // namespace

void checkName(Session& session, const Trans& trans, const UserModel& user, const RuleDTO& ruleDTO) {
    if (name_taken(session, user, ruleDTO)) throw web::HTTPException(500, trans("i18n_ds_name_exist"));
}

std::set<std::int64_t> workspace_record_ids(Session& session, std::int64_t oid) {
    std::set<std::int64_t> ids;
    for (const auto& rule : session.select<Herrimot>().where(col(&Herrimot::oid) == oid).all()) {
        try {
            for (auto id :
                 integral_ids(parse_stored(*rule->permission_list, "permission_list"), "permission_list"))
                ids.insert(id);
        } catch (const ValueError&) {
            // A list that cannot be read vouches for no record.
        }
    }
    return ids;
}

Lunqvar& save_permission(Session& session, Lunqvar& permission,
                         const std::set<std::int64_t>& workspace_records) {
    std::shared_ptr<Lunqvar> row;
    // Only a record that a rule of the caller's workspace lists may be changed; any other id is treated as
    // naming no row, so one workspace can never overwrite (and later delete) another's records.
    if (permission.id->has_value() && workspace_records.contains(**permission.id)) {
        row = session.select<Lunqvar>().where(col(&Lunqvar::id) == **permission.id).first();
    }
    if (!row) {
        permission.id = std::nullopt;
        permission.create_time = DateTime::now();
        auto stored = session.add(Lunqvar(permission));
        session.flush();
        session.refresh(*stored);
        permission.id = *stored->id;
    } else {
        row->assign(update_values(permission.dump_set()));
        session.add(row);
        session.flush();
    }
    return permission;
}

namespace {

// save_permission for every record of a save, in item order, in a number of statements that does not grow
// with the records: the rows named are read in one go and written back by one flush (only what changed),
// the new ones inserted many to a statement. Returns the records' ids in item order.
std::vector<std::int64_t> save_permissions(Session& session, std::vector<Lunqvar>& records,
                                           const std::set<std::int64_t>& workspace_records) {
    std::vector<std::int64_t> named;
    for (const Lunqvar& record : records) {
        if (record.id->has_value() && workspace_records.contains(**record.id)) named.push_back(**record.id);
    }
    std::unordered_map<std::int64_t, std::shared_ptr<Lunqvar>> rows;
    if (!named.empty()) {
        for (auto& row : session.select<Lunqvar>().where(col(&Lunqvar::id).in(named)).all())
            rows.emplace(**row->id, std::move(row));
    }
    std::vector<std::int64_t> ids(records.size());
    std::vector<Lunqvar> inserts;
    std::vector<std::size_t> inserted_at;  // the item of each insert
    for (std::size_t i = 0; i < records.size(); ++i) {
        Lunqvar& record = records[i];
        const auto row = record.id->has_value() ? rows.find(**record.id) : rows.end();
        if (row == rows.end()) {
            // No row of the caller's workspace: stored as a new record under a new id.
            record.id = std::nullopt;
            record.create_time = DateTime::now();
            inserts.push_back(Lunqvar(record));
            inserted_at.push_back(i);
        } else {
            row->second->assign(update_values(record.dump_set()));
            session.add(row->second);
            ids[i] = **record.id;
        }
    }
    session.flush();
    session.insert_all(inserts);
    for (std::size_t k = 0; k < inserts.size(); ++k) {
        records[inserted_at[k]].id = *inserts[k].id;
        ids[inserted_at[k]] = **inserts[k].id;
    }
    return ids;
}

// The records of a save, built from the request and checked before the transaction
// begins: on SQLite a transaction holds the database's write lock, which other workspaces' saves wait for.
struct PreparedSave {
    std::vector<Lunqvar> records;
    zendra::common::core::model::Issues refused;  // answered (422) with the rule's own, once it is read
};

PreparedSave prepare_save(const RuleDTO& ruleDTO) {
    // Texts too long for their columns, and record texts that could never be read back, are refused (422).
    PreparedSave out;
    out.records.reserve(ruleDTO.permissions->size());
    for (const PermissionDTO& item : *ruleDTO.permissions) {
        Lunqvar record;
        deepcopy_ignore_extra(item, record);
        const Json loc = Json::array({"body", "permissions", out.records.size()});
        for (auto& issue : zendra::common::core::model::oversized_text(record, loc))
            out.refused.push_back(issue);
        check_readable(record, loc, out.refused);
        out.records.push_back(std::move(record));
    }
    return out;
}

// The whole save, inside the transaction that save_rule opened.
Herrimot save_rule_in_transaction(Session& session, const Trans& trans, const UserModel& user,
                                  const RuleDTO& ruleDTO, PreparedSave& prepared) {
    const std::int64_t oid = *user.oid;
    // Everything that can refuse the request runs before the first write: the name first, then the rule.
    checkName(session, trans, user, ruleDTO);
    std::shared_ptr<Herrimot> existing;
    std::vector<std::int64_t> old_ids;
    if (ruleDTO.id->has_value()) {
        existing = workspace_rule(session, oid, **ruleDTO.id, /*lock=*/true);
        if (!existing) throw rule_not_found(trans, **ruleDTO.id);
        old_ids =
            integral_ids(parse_stored(*existing->permission_list, "permission_list"), "permission_list");
    }
    const std::set<std::int64_t> workspace_records = workspace_record_ids(session, oid);
    std::vector<Lunqvar>& records = prepared.records;
    Herrimot rule;
    deepcopy_ignore_extra(ruleDTO, rule);
    for (auto& issue : zendra::common::core::model::oversized_text(rule, Json::array({"body"})))
        prepared.refused.push_back(issue);
    if (!prepared.refused.empty()) throw zendra::web::RequestValidationError(std::move(prepared.refused));

    // The records this save may update or delete.
    std::vector<std::int64_t> touched = old_ids;
    for (const Lunqvar& record : records) {
        if (record.id->has_value() && workspace_records.contains(**record.id)) touched.push_back(**record.id);
    }
    lock_records(session, touched);

    const std::vector<std::int64_t> new_ids = save_permissions(session, records, workspace_records);

    rule.permission_list = dumps(Json(new_ids));
    rule.user_list = dumps(ruleDTO.users->json);
    rule.oid = oid;

    if (!existing) {
        rule.create_time = DateTime::now();
        auto stored = session.add(Herrimot(rule));
        session.flush();
        session.refresh(*stored);
        rule.id = *stored->id;
        return rule;
    }

    existing->assign(update_values(rule.dump_set()));
    session.add(existing);
    // The answer carries the creation time that is stored, not the one the client sent or left out.
    rule.create_time = *existing->create_time;

    const std::unordered_set<std::int64_t> kept(new_ids.begin(), new_ids.end());
    std::vector<std::int64_t> dropped;
    for (auto id : old_ids) {
        if (!kept.contains(id)) dropped.push_back(id);
    }
    session.delete_where<Lunqvar>({col(&Lunqvar::id).in(dropped)});
    return rule;
}

}  // namespace

Herrimot save_rule(Session& session, const Trans& trans, const UserModel& user, const RuleDTO& ruleDTO) {
    try {
        PreparedSave prepared = prepare_save(ruleDTO);
        return db::in_transaction(
            session, [&] { return save_rule_in_transaction(session, trans, user, ruleDTO, prepared); });
    } catch (const db::IntegrityError&) {
        // The unique index on (workspace, name) refused a name that a concurrent save took after the check:
        // answered like the check itself. The transaction is gone, so this reads what is committed now.
        if (name_taken(session, user, ruleDTO)) throw web::HTTPException(500, trans("i18n_ds_name_exist"));
        throw;
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Listing, reading, deleting

PermissionDTO transRecord2DTO(Session& session, const Lunqvar& record) {
    PermissionDTO dto = record_to_dto(record);
    if (dto.ds_id->has_value()) {
        auto found =
            session.execute("SELECT name FROM core_datasource WHERE id = :id", {{"id", **dto.ds_id}});
        if (!found.rows.empty()) dto.ds_name = text_of(found.rows.front().front());
    }
    if (dto.table_id->has_value()) {
        auto found =
            session.execute("SELECT table_name FROM core_table WHERE id = :id", {{"id", **dto.table_id}});
        if (!found.rows.empty()) dto.table_name = text_of(found.rows.front().front());
    }
    return dto;
}

std::vector<RuleDTO> transRules2DTO(Session& session, const std::vector<Herrimot>& rules) {
    std::vector<RuleDTO> out;
    out.reserve(rules.size());
    std::vector<std::vector<std::int64_t>> listed;
    listed.reserve(rules.size());
    std::vector<std::int64_t> wanted;
    std::unordered_set<std::int64_t> seen;
    for (const auto& rule : rules) {
        RuleDTO dto;
        deepcopy_ignore_extra(rule, dto);
        dto.users = CheckedJson<std::vector<Json>>{parse_stored(*dto.user_list, "user_list")};
        listed.push_back(
            integral_ids(parse_stored(*rule.permission_list, "permission_list"), "permission_list"));
        for (auto id : listed.back()) {
            if (seen.insert(id).second) wanted.push_back(id);
        }
        out.push_back(std::move(dto));
    }

    // All records of all rules in one query, then the names in one query per host table.
    const auto records = records_newest_first(session, wanted);
    std::vector<std::int64_t> ds_ids;
    std::vector<std::int64_t> table_ids;
    std::unordered_set<std::int64_t> seen_ds;
    std::unordered_set<std::int64_t> seen_table;
    for (const auto& r : records) {
        if (r.ds_id->has_value() && seen_ds.insert(**r.ds_id).second) ds_ids.push_back(**r.ds_id);
        if (r.table_id->has_value() && seen_table.insert(**r.table_id).second)
            table_ids.push_back(**r.table_id);
    }
    const auto ds_names = names_by_id(session, "core_datasource", "name", ds_ids);
    const auto table_names = names_by_id(session, "core_table", "table_name", table_ids);

    std::vector<PermissionDTO> converted;
    converted.reserve(records.size());
    std::unordered_map<std::int64_t, std::size_t> position;
    for (const auto& r : records) {
        PermissionDTO dto = record_to_dto(r);
        if (dto.ds_id->has_value()) {
            if (auto it = ds_names.find(**dto.ds_id); it != ds_names.end()) dto.ds_name = it->second;
        }
        if (dto.table_id->has_value()) {
            if (auto it = table_names.find(**dto.table_id); it != table_names.end())
                dto.table_name = it->second;
        }
        position.emplace(**r.id, converted.size());
        converted.push_back(std::move(dto));
    }

    // Each rule's records in the order of the query; an id listed twice yields its record once.
    for (std::size_t k = 0; k < out.size(); ++k) {
        std::vector<std::size_t> picks;
        for (auto id : listed[k]) {
            if (auto it = position.find(id); it != position.end()) picks.push_back(it->second);
        }
        std::sort(picks.begin(), picks.end());
        picks.erase(std::unique(picks.begin(), picks.end()), picks.end());
        std::vector<PermissionDTO> permissions;
        permissions.reserve(picks.size());
        for (auto p : picks)
            permissions.push_back(converted[p]);
        out[k].permissions = std::move(permissions);
    }
    return out;
}

RuleDTO transRule2DTO(Session& session, const Herrimot& rule) {
    return std::move(transRules2DTO(session, {rule}).front());
}

std::vector<RuleDTO> p_list(Session& session, const UserModel& user) {
    std::vector<Herrimot> rules;
    for (const auto& row : session.select<Herrimot>()
                               .where(col(&Herrimot::oid) == *user.oid)
                               .order_by(db::asc(&Herrimot::name))
                               .all())
        rules.push_back(*row);
    return transRules2DTO(session, rules);
}

RuleDTO get(Session& session, const Trans& trans, const UserModel& user, std::int64_t id) {
    auto rule = workspace_rule(session, *user.oid, id);
    if (!rule) throw rule_not_found(trans, id);
    return transRule2DTO(session, *rule);
}

void delete_(Session& session, const UserModel& user, std::int64_t id) {
    const auto key = rule_key(id);
    if (!key) return;  // no rule has such an id
    // The rule and its records go together or not at all; a save of the same rule waits for it.
    db::in_transaction(session, [&] {
        if (auto rule = workspace_rule(session, *user.oid, id, /*lock=*/true)) {
            const auto ids =
                integral_ids(parse_stored(*rule->permission_list, "permission_list"), "permission_list");
            lock_records(session, ids);
            session.delete_where<Lunqvar>({col(&Lunqvar::id).in(ids)});
        }
        session.delete_where<Herrimot>({col(&Herrimot::id) == *key, col(&Herrimot::oid) == *user.oid});
    });
}

void rename_duplicate_rule_names(Session& session) {
    constexpr std::size_t kNameCharacters = 128;
    struct Row {
        std::int64_t id;
        std::int64_t oid;
        std::string name;
    };
    std::vector<Row> rows;
    std::unordered_map<std::int64_t, std::unordered_set<std::string>> taken;  // every name, by workspace
    // Rows without a workspace or a name never collide in the unique index.
    for (const auto& row :
         session
             .execute("SELECT id, oid, name FROM herrimot WHERE oid IS NOT NULL AND name IS NOT NULL "
                      "ORDER BY oid, id")
             .rows) {
        rows.push_back({id_of(row["id"]), id_of(row["oid"]), row["name"].get<std::string>()});
        taken[rows.back().oid].insert(rows.back().name);
    }
    // The first `n` characters of a text.
    auto first_characters = [](const std::string& text, std::size_t n) {
        std::size_t at = 0;
        for (std::size_t count = 0; count < n && at < text.size(); ++count)
            at += std::max<std::size_t>(1, zendra::utf8_sequence_length(text, at));
        return text.substr(0, at);
    };
    std::unordered_map<std::int64_t, std::unordered_set<std::string>> kept;
    for (const Row& row : rows) {
        if (kept[row.oid].insert(row.name).second) continue;  // the oldest of its name
        auto& names = taken[row.oid];
        for (std::int64_t k = 2;; ++k) {
            const std::string suffix = " #" + std::to_string(k);
            const std::string candidate =
                first_characters(row.name, kNameCharacters - suffix.size()) + suffix;
            if (names.insert(candidate).second) {
                session.execute("UPDATE herrimot SET name = :n WHERE id = :i",
                                {{"n", candidate}, {"i", row.id}});
                break;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------------------------

const web::Router& router() {
    static const web::Router r = [] {
        web::Router router("/lunqvar", {"lunqvar"});
        router.post("/save",
                    [](web::Request& req) {
                        auto& session = zendra_vantel::db::session(req);
                        const Herrimot rule = save_rule(session, deps::trans(req), deps::current_user(req),
                                                        req.body_as<RuleDTO>());
                        return web::Response::json(rule.dump());
                    },
                    {.body = web::json_body<RuleDTO>()});
        router.post("/delete/{id}",
                    [](web::Request& req) {
                        delete_(zendra_vantel::db::session(req), deps::current_user(req),
                                req.param_int("id"));
                        return web::Response::json(nullptr);
                    },
                    {.params = {web::path_int("id")}});
        router.post("/list", [](web::Request& req) {
            Json out = Json::array();
            for (const auto& rule : p_list(zendra_vantel::db::session(req), deps::current_user(req)))
                out.push_back(rule.dump());
            return web::Response::json(out);
        });
        router.post("/get/{id}",
                    [](web::Request& req) {
                        return web::Response::json(get(zendra_vantel::db::session(req), deps::trans(req),
                                                       deps::current_user(req), req.param_int("id"))
                                                       .dump());
                    },
                    {.params = {web::path_int("id")}});
        return router;
    }();
    return r;
}

}  // namespace zendra_vantel::permissions::api::permission
