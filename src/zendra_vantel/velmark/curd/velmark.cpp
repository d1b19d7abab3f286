#include "zendra_vantel/velmark/curd/velmark.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "zendra/common/excel/excel.hpp"
#include "zendra/web/errors.hpp"
#include "zendra_vantel/common.hpp"

namespace zendra_vantel::velmark::curd::velmark {

namespace db = zendra::common::core::db;
namespace excel = zendra::common::excel;
namespace web = zendra::web;
using db::col;
using models::brelvin::kNameMaxChars;
using models::brelvin::type_value;
using models::brelvin::Velmark;
using zendra::common::core::model::DateTime;

namespace {

// UTF-8 encodings of the white space that strip() removes besides ASCII's: no-break, ideographic and the
// other Unicode spaces, line and paragraph separators, next line.
constexpr std::string_view kUnicodeSpaces[] = {
    "\u00a0", "\u0085", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
    "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};

// The length of the white space `text` starts with (at_end: ends with), one character, or 0.
std::size_t space_at(std::string_view text, bool at_end) {
    if (text.empty()) return 0;
    const char c = at_end ? text.back() : text.front();
    if (c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f')) return 1;
    // Every other space is two bytes led by 0xC2 or three led by 0xE1-0xE3: most text (letters, CJK) is told
    // apart here without trying each one.
    const auto byte_at = [&](std::size_t from_end) {
        return text.size() < from_end ? 0 : static_cast<unsigned char>(text[text.size() - from_end]);
    };
    const bool two = at_end ? byte_at(2) == 0xC2 : static_cast<unsigned char>(c) == 0xC2;
    const unsigned lead3 = at_end ? byte_at(3) : static_cast<unsigned char>(c);
    if (!two && (lead3 < 0xE1 || lead3 > 0xE3)) return 0;
    for (std::string_view s : kUnicodeSpaces) {
        if (at_end ? text.ends_with(s) : text.starts_with(s)) return s.size();
    }
    return 0;
}

// Values per statement when reading or deleting by a list: far below the bound-parameter limits.
constexpr std::size_t kPerStatement = 5000;
// More data-source ids than a filter takes are refused (a page filter names a handful).
constexpr std::size_t kMaxFilterIds = 1000;
// Attempts of a batch that lost a race on the unique name index (another import stored a name first).
constexpr int kBatchAttempts = 3;

std::int64_t as_int(const Json& v) {
    if (v.is_string()) return std::stoll(v.get<std::string>());
    return v.get<std::int64_t>();
}

web::RequestValidationError invalid(Json loc, std::string type, std::string msg, Json input) {
    return web::RequestValidationError({{std::move(loc), std::move(type), std::move(msg), std::move(input)}});
}

// The placeholder of list element `index` appended to `sql` (":x0", then ", :x1", ...), bound to `value`.
void add_placeholder(std::string& sql, Json& params, char letter, std::size_t index, Json value) {
    std::string name(1, letter);
    name += std::to_string(index);
    if (index > 0) sql += ", ";
    sql += ':';
    sql += name;
    params[name] = std::move(value);
}

// Runs `select` WHERE oid = `oid` AND `column` IN (values) `tail`, for a part of the values at a time, and
// hands every row to `on_row`. Parameters are bound by position: SQLite gets anonymous ones (it looks each
// named one up in a list while parsing, which grows quadratically with long lists).
template <class Value, class OnRow>
void for_rows_in(Session& session, std::string_view select, std::int64_t oid, std::string_view column,
                 const std::vector<Value>& values, std::string_view tail, OnRow&& on_row) {
    const bool sqlite = session.backend() == db::Backend::sqlite;
    auto mark = [&](std::string& sql, std::size_t index) {
        if (sqlite) {
            sql += '?';
        } else {
            sql += ":v";
            sql += std::to_string(index);
        }
    };
    for (std::size_t start = 0; start < values.size(); start += kPerStatement) {
        const auto end = std::min(values.size(), start + kPerStatement);
        std::string sql(select);
        sql += " WHERE oid = ";
        mark(sql, 0);
        sql += " AND ";
        sql += column;
        sql += " IN (";
        Json bound = Json::array({oid});
        for (std::size_t i = start; i < end; ++i) {
            if (i > start) sql += ", ";
            mark(sql, bound.size());
            bound.push_back(values[i]);
        }
        sql += ')';
        sql += tail;
        for (const auto& row : session.execute(sql, bound).rows)
            on_row(row);
    }
}

}  // namespace

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += separator;
        out += parts[i];
    }
    return out;
}

namespace {

// The ids of a `dslist` text, each once, in order; nothing when there is no filter.
std::optional<std::vector<std::int64_t>> parse_dslist(const std::optional<std::string>& dslist) {
    if (!dslist || strip(*dslist).empty()) return std::nullopt;
    std::vector<std::int64_t> ids;
    std::unordered_set<std::int64_t> seen;
    std::string_view rest = *dslist;
    while (true) {
        const auto comma = rest.find(',');
        const std::string_view piece = strip(rest.substr(0, comma));
        std::int64_t id = 0;
        const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), id);
        if (piece.empty() || ec != std::errc() || end != piece.data() + piece.size()) {
            throw invalid(Json::array({"query", "dslist"}), "value_error",
                          "Input should be data-source ids separated by commas", *dslist);
        }
        if (seen.insert(id).second) ids.push_back(id);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (ids.size() > kMaxFilterIds) {
        std::string msg = "Input should name at most ";
        msg += std::to_string(kMaxFilterIds);
        msg += " data sources";
        throw invalid(Json::array({"query", "dslist"}), "too_long", std::move(msg), *dslist);
    }
    return ids;
}

// The WHERE clause of a listing, every value bound.
struct Filter {
    std::string where;
    Json params = Json::object();
};

Filter listing_filter(db::Backend backend, VelmarkTypeEnum type, const std::optional<std::string>& name,
                      std::int64_t oid, const std::optional<std::vector<std::int64_t>>& ds_ids) {
    Filter f;
    f.where = " WHERE oid = :oid AND type = :type";
    f.params["oid"] = oid;
    f.params["type"] = std::string(type_value(type));
    if (name) {
        const std::string_view part = strip(*name);
        if (!part.empty()) {
            f.where += " AND name LIKE :name ESCAPE '\\'";
            f.params["name"] = db::like_contains_pattern(part);
        }
    }
    if (ds_ids) {
        f.where += " AND specific_ds = :specific";
        f.params["specific"] = true;
        std::string any;
        if (backend == db::Backend::sqlite) {
            for (std::size_t i = 0; i < ds_ids->size(); ++i)
                add_placeholder(any, f.params, 'd', i, (*ds_ids)[i]);
            f.where += " AND EXISTS (SELECT 1 FROM json_each(velmark.datasource_ids) AS e WHERE e.value IN (";
            f.where += any;
            f.where += "))";
        } else {
            // Containment of a one-element array per id: JSON numbers compare as numbers.
            for (std::size_t i = 0; i < ds_ids->size(); ++i)
                add_placeholder(any, f.params, 'd', i, Json::array({(*ds_ids)[i]}).dump());
            f.where += " AND datasource_ids @> ANY (ARRAY[";
            f.where += any;
            f.where += "]::jsonb[])";
        }
    }
    return f;
}

// Newest first, ties by id; a prompt without a time last on both databases.
constexpr const char* kNewestFirst = " ORDER BY (create_time IS NULL), create_time DESC, id DESC";

// Data-source names by id among the workspace's data sources.
std::unordered_map<std::int64_t, std::string> datasource_names(Session& session, std::int64_t oid,
                                                               const std::vector<std::int64_t>& ids) {
    std::unordered_map<std::int64_t, std::string> names;
    for_rows_in(session, "SELECT id, name FROM core_datasource", oid, "id", ids, "", [&](const Json& row) {
        if (row["name"].is_string()) names[as_int(row["id"])] = row["name"].get<std::string>();
    });
    return names;
}

// Stored rows as transfer objects with the names of their data sources (of the workspace; an id whose data
// source is gone has no name).
std::vector<VelmarkInfo> to_infos(Session& session, std::int64_t oid,
                                  const std::vector<std::shared_ptr<Velmark>>& rows) {
    std::vector<std::int64_t> wanted;
    std::unordered_set<std::int64_t> seen;
    for (const auto& row : rows) {
        if (!row->datasource_ids->has_value()) continue;
        for (auto id : **row->datasource_ids) {
            if (seen.insert(id).second) wanted.push_back(id);
        }
    }
    const auto names = datasource_names(session, oid, wanted);
    std::vector<VelmarkInfo> out;
    out.reserve(rows.size());
    for (const auto& row : rows) {
        VelmarkInfo info;
        info.id = *row->id;
        info.oid = *row->oid;
        info.type = *row->type;
        info.create_time = *row->create_time;
        info.name = *row->name;
        info.prompt = *row->prompt;
        info.specific_ds = *row->specific_ds;
        info.datasource_ids = *row->datasource_ids;
        std::vector<std::string> ds_names;
        if (row->datasource_ids->has_value()) {
            for (auto id : **row->datasource_ids) {
                if (auto it = names.find(id); it != names.end()) ds_names.push_back(it->second);
            }
        }
        info.datasource_names = std::move(ds_names);
        out.push_back(std::move(info));
    }
    return out;
}

// The prompts with these ids, in the order of `ids`, a part at a time (rows are read detached and dropped as
// soon as they are converted, so a large export holds its prompts once).
std::vector<VelmarkInfo> infos_by_id(Session& session, std::int64_t oid,
                                     const std::vector<std::int64_t>& ids) {
    std::vector<VelmarkInfo> out;
    out.reserve(ids.size());
    for (std::size_t start = 0; start < ids.size(); start += kPerStatement) {
        const auto end = std::min(ids.size(), start + kPerStatement);
        const std::vector<std::int64_t> part(ids.begin() + static_cast<std::ptrdiff_t>(start),
                                             ids.begin() + static_cast<std::ptrdiff_t>(end));
        std::unordered_map<std::int64_t, std::shared_ptr<Velmark>> found;
        for (auto& row : session.select<Velmark>().where(col(&Velmark::id).in(part)).detached().all())
            found.emplace(**row->id, std::move(row));
        std::vector<std::shared_ptr<Velmark>> rows;
        rows.reserve(part.size());
        for (auto id : part) {
            if (auto it = found.find(id); it != found.end()) rows.push_back(std::move(it->second));
        }
        found.clear();
        for (auto& info : to_infos(session, oid, rows))
            out.push_back(std::move(info));
    }
    return out;
}

// The ids of the rows a listing selects, newest first.
std::vector<std::int64_t> listed_ids(Session& session, const Filter& filter,
                                     std::optional<std::int64_t> limit, std::int64_t offset) {
    std::string sql = "SELECT id FROM velmark" + filter.where + kNewestFirst;
    Json params = filter.params;
    if (limit) {
        sql += " LIMIT :limit OFFSET :offset";
        params["limit"] = *limit;
        params["offset"] = offset;
    }
    std::vector<std::int64_t> ids;
    for (const auto& row : session.execute(sql, params).rows)
        ids.push_back(as_int(row["id"]));
    return ids;
}

std::size_t characters(std::string_view utf8) {
    std::size_t n = 0;
    for (unsigned char byte : utf8)
        n += (byte & 0xC0) != 0x80;
    return n;
}

// Why a prompt text that would not fit a workbook cell is refused: the export must be able to write it.
constexpr const char* kPromptTooLong = "longer than a workbook cell holds (32,767 characters)";
static_assert(excel::MAX_TEXT_CHARS == 32'767);

// One problem of a prompt: the field and the translated text.
struct Problem {
    std::string field;
    std::string text;
};

// The problems of a prompt's type, name and text.
std::vector<Problem> check(const VelmarkInfo& info, const Trans& trans) {
    std::vector<Problem> problems;
    if (!info.type->has_value()) problems.push_back({"type", trans("i18n_velmark.type_required")});
    const std::string_view name = info.name->has_value() ? strip(**info.name) : std::string_view();
    if (name.empty()) {
        problems.push_back({"name", trans("i18n_velmark.name_required")});
    } else if (characters(name) > kNameMaxChars) {
        problems.push_back({"name", trans("i18n_velmark.name_too_long", std::to_string(kNameMaxChars))});
    }
    if (!info.prompt->has_value() || strip(**info.prompt).empty()) {
        problems.push_back({"prompt", trans("i18n_velmark.prompt_required")});
    } else if (characters(**info.prompt) > excel::MAX_TEXT_CHARS) {
        problems.push_back({"prompt", kPromptTooLong});
    }
    return problems;
}

// Data-source checks of a prompt for specific data sources: at least one, all of the workspace.
void check_datasources(bool specific, std::size_t given, const std::vector<std::string>& unknown,
                       const std::string& field, const Trans& trans, std::vector<Problem>& problems) {
    if (!specific) return;
    if (given == 0) {
        problems.push_back({field, trans("i18n_velmark.datasource_required")});
        return;
    }
    if (!unknown.empty())
        problems.push_back({field, trans("i18n_velmark.datasource_not_found", join(unknown, ", "))});
}

std::vector<std::int64_t> distinct(const std::vector<std::int64_t>& ids) {
    std::vector<std::int64_t> out;
    std::unordered_set<std::int64_t> seen;
    for (auto id : ids) {
        if (seen.insert(id).second) out.push_back(id);
    }
    return out;
}

// The row for one prompt given by the API: checked, data-source ids of the workspace. Throws 422.
Velmark checked_row(Session& session, const VelmarkInfo& info, std::int64_t oid, const Trans& trans) {
    const bool specific = info.specific_ds->value_or(false);
    std::vector<std::int64_t> ids = specific && info.datasource_ids->has_value()
                                        ? distinct(**info.datasource_ids)
                                        : std::vector<std::int64_t>{};
    std::vector<std::string> unknown;
    if (!ids.empty()) {
        const auto names = datasource_names(session, oid, ids);
        for (auto id : ids) {
            if (!names.contains(id)) unknown.push_back(std::to_string(id));
        }
    }
    auto problems = check(info, trans);
    check_datasources(specific, ids.size(), unknown, "datasource_ids", trans, problems);
    if (!problems.empty()) {
        std::vector<web::ValidationIssue> issues;
        for (auto& p : problems) {
            const auto* f = VelmarkInfo::schema().find(p.field);
            issues.push_back({Json::array({"body", p.field}), "value_error", std::move(p.text),
                              f != nullptr ? f->get(info, false) : Json()});
        }
        throw web::RequestValidationError(std::move(issues));
    }
    Velmark row;
    row.type = *info.type;
    row.name = std::string(strip(**info.name));
    row.prompt = *info.prompt;
    row.specific_ds = specific;
    row.datasource_ids = std::move(ids);
    return row;
}

bool name_taken(Session& session, std::int64_t oid, VelmarkTypeEnum type, const std::string& name,
                std::optional<std::int64_t> except) {
    auto query = session.select<Velmark>()
                     .where(col(&Velmark::oid) == oid)
                     .where(col(&Velmark::type) == type)
                     .where(col(&Velmark::name) == name);
    if (except) query.where(col(&Velmark::id) != *except);
    return query.count() > 0;
}

web::HTTPException name_exists(const Trans& trans, const std::string& name) {
    return web::HTTPException(400, trans("i18n_velmark.name_exists", name));
}

Json stored_answer(Session& session, std::int64_t oid, const std::shared_ptr<Velmark>& row) {
    return to_infos(session, oid, {row}).front().dump();
}

// Writes `row` through `write` and commits; a name taken meanwhile by another request (the unique index)
// is answered like one taken before.
template <class Write>
void commit_checked(Session& session, const Trans& trans, std::int64_t oid, const Velmark& row,
                    std::optional<std::int64_t> except, Write&& write) {
    if (name_taken(session, oid, **row.type, **row.name, except)) throw name_exists(trans, **row.name);
    try {
        write();
        session.commit();
    } catch (const db::IntegrityError&) {
        session.rollback();
        if (name_taken(session, oid, **row.type, **row.name, except)) throw name_exists(trans, **row.name);
        throw;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------

std::string_view strip(std::string_view text) {
    while (std::size_t n = space_at(text, false))
        text.remove_prefix(n);
    while (std::size_t n = space_at(text, true))
        text.remove_suffix(n);
    return text;
}

VelmarkPage page_velmark(Session& session, VelmarkTypeEnum type, std::int64_t current_page,
                         std::int64_t page_size, const std::optional<std::string>& name, std::int64_t oid,
                         const std::optional<std::string>& dslist) {
    std::vector<web::ValidationIssue> issues;
    if (current_page < 1) {
        issues.push_back({Json::array({"path", "current_page"}), "greater_than_equal",
                          "Input should be greater than or equal to 1", current_page});
    }
    if (page_size < 1) {
        issues.push_back({Json::array({"path", "page_size"}), "greater_than_equal",
                          "Input should be greater than or equal to 1", page_size});
    }
    if (!issues.empty()) throw web::RequestValidationError(std::move(issues));
    const auto ds_ids = parse_dslist(dslist);

    const Filter filter = listing_filter(session.backend(), type, name, oid, ds_ids);
    VelmarkPage page;
    page.current_page = current_page;
    page.page_size = page_size;
    page.total_count =
        as_int(session.execute("SELECT count(*) FROM velmark" + filter.where, filter.params).scalar());
    page.total_pages = page.total_count / page_size + (page.total_count % page_size != 0 ? 1 : 0);
    // A page whose offset does not fit a 64-bit number lies beyond every row.
    if (current_page - 1 > std::numeric_limits<std::int64_t>::max() / page_size) return page;
    const std::int64_t offset = (current_page - 1) * page_size;
    if (offset >= page.total_count) return page;
    page.data = infos_by_id(session, oid, listed_ids(session, filter, page_size, offset));
    return page;
}

Json create_velmark(Session& session, const VelmarkInfo& info, std::int64_t oid, const Trans& trans) {
    Velmark row = checked_row(session, info, oid, trans);
    row.oid = oid;
    row.create_time = DateTime::now();
    std::shared_ptr<Velmark> stored;
    commit_checked(session, trans, oid, row, std::nullopt, [&] {
        stored = session.add(Velmark(row));
        session.flush();
    });
    return stored_answer(session, oid, stored);
}

Json update_velmark(Session& session, const VelmarkInfo& info, std::int64_t oid, const Trans& trans) {
    const std::int64_t id = info.id->value_or(0);
    auto existing =
        session.select<Velmark>().where(col(&Velmark::id) == id).where(col(&Velmark::oid) == oid).first();
    if (!existing) throw web::HTTPException(404, trans("i18n_velmark.not_found", std::to_string(id)));
    Velmark row = checked_row(session, info, oid, trans);
    commit_checked(session, trans, oid, row, id, [&] {
        existing->type = *row.type;
        existing->name = *row.name;
        existing->prompt = *row.prompt;
        existing->specific_ds = *row.specific_ds;
        existing->datasource_ids = *row.datasource_ids;
        session.flush();
    });
    return stored_answer(session, oid, existing);
}

void delete_velmark(Session& session, const std::vector<std::int64_t>& ids, std::int64_t oid) {
    for (std::size_t start = 0; start < ids.size(); start += kPerStatement) {
        const auto end = std::min(ids.size(), start + kPerStatement);
        const std::vector<std::int64_t> part(ids.begin() + static_cast<std::ptrdiff_t>(start),
                                             ids.begin() + static_cast<std::ptrdiff_t>(end));
        session.delete_where<Velmark>({col(&Velmark::oid) == oid, col(&Velmark::id).in(part)});
    }
    session.commit();
}

std::vector<VelmarkInfo> get_all_velmark(Session& session, VelmarkTypeEnum type,
                                         const std::optional<std::string>& name, std::int64_t oid) {
    const Filter filter = listing_filter(session.backend(), type, name, oid, std::nullopt);
    return infos_by_id(session, oid, listed_ids(session, filter, std::nullopt, 0));
}

namespace {

// A boolean column in a database's text form: 1/0 on SQLite, t/f on PostgreSQL.
bool as_flag(const std::optional<std::string>& v) {
    return v && (*v == "t" || *v == "true" || *v == "1");
}

// The data-source ids of a stored list (JSON text); nothing for what is not a list of ids.
std::vector<std::int64_t> ids_of(const std::string& text) {
    const Json list = Json::parse(text, nullptr, false);
    std::vector<std::int64_t> ids;
    if (!list.is_array()) return ids;
    for (const auto& id : list) {
        if (id.is_number_integer()) ids.push_back(id.get<std::int64_t>());
    }
    return ids;
}

}  // namespace

void for_each_export_row(Session& session, VelmarkTypeEnum type, const std::optional<std::string>& name,
                         std::int64_t oid, const std::function<void(const ExportRow&)>& on_row) {
    const Filter filter = listing_filter(session.backend(), type, name, oid, std::nullopt);
    enum { kId, kName, kPrompt, kSpecific, kIds, kColumns };
    // The listing's order in two reads that the (oid, type, create_time, id) index gives in order, rather
    // than one that sorts every row, prompt texts and all: prompts with a time, then those without.
    const std::string select =
        "SELECT id, name, prompt, specific_ds, CAST(datasource_ids AS TEXT) FROM velmark" + filter.where;
    auto rows = session.text_rows(select + " AND create_time IS NOT NULL ORDER BY create_time DESC, id DESC",
                                  filter.params, kColumns);
    for (auto& row :
         session.text_rows(select + " AND create_time IS NULL ORDER BY id DESC", filter.params, kColumns))
        rows.push_back(std::move(row));
    // Many prompts share a list of data sources: each distinct stored list is read and named once.
    std::unordered_map<std::string, std::string> joined;  // stored list -> names joined
    std::vector<std::int64_t> wanted;
    std::unordered_set<std::int64_t> seen;
    for (const auto& row : rows) {
        if (!row[kIds] || !as_flag(row[kSpecific])) continue;
        if (!joined.emplace(*row[kIds], std::string()).second) continue;
        for (auto id : ids_of(*row[kIds])) {
            if (seen.insert(id).second) wanted.push_back(id);
        }
    }
    const auto names = datasource_names(session, oid, wanted);
    for (auto& [list, text] : joined) {
        std::vector<std::string> parts;
        for (auto id : ids_of(list)) {
            if (auto it = names.find(id); it != names.end()) parts.push_back(it->second);
        }
        text = join(parts, ", ");
    }
    for (const auto& row : rows) {
        ExportRow out;
        if (row[kId]) std::from_chars(row[kId]->data(), row[kId]->data() + row[kId]->size(), out.id);
        if (row[kName]) out.name = *row[kName];
        if (row[kPrompt]) out.prompt = *row[kPrompt];
        out.specific_ds = as_flag(row[kSpecific]);
        if (out.specific_ds && row[kIds]) out.datasource_names = joined.at(*row[kIds]);
        on_row(out);
    }
}

BatchResult batch_create_velmark(
    Session& session, std::vector<VelmarkInfo> items, std::int64_t oid, const Trans& trans,
    const std::function<void(const std::vector<FailedRecord>&)>& before_storing) {
    // Data-source names of the workspace, each name to every data source that has it.
    std::unordered_set<std::string> wanted;
    for (const auto& item : items) {
        if (!item.specific_ds->value_or(false) || !item.datasource_names->has_value()) continue;
        for (const auto& n : **item.datasource_names)
            wanted.insert(n);
    }
    std::unordered_map<std::string, std::vector<std::int64_t>> ids_by_name;
    const std::vector<std::string> names(wanted.begin(), wanted.end());
    for_rows_in(
        session, "SELECT id, name FROM core_datasource", oid, "name", names, " ORDER BY id",
        [&](const Json& row) { ids_by_name[row["name"].get<std::string>()].push_back(as_int(row["id"])); });

    // Every item checked on its own; its texts move into its row or its failure record, so a large batch is
    // held once.
    BatchResult result;
    result.original_count = static_cast<std::int64_t>(items.size());
    std::vector<Velmark> candidates;
    candidates.reserve(items.size());
    const DateTime now = DateTime::now();
    for (VelmarkInfo& item : items) {
        const bool specific = item.specific_ds->value_or(false);
        std::vector<std::int64_t> ids;
        std::vector<std::string> unknown;
        std::size_t given = 0;
        if (specific && item.datasource_names->has_value()) {
            given = (*item.datasource_names)->size();
            for (const auto& n : **item.datasource_names) {
                auto it = ids_by_name.find(n);
                if (it == ids_by_name.end()) {
                    unknown.push_back(n);
                } else {
                    ids.insert(ids.end(), it->second.begin(), it->second.end());
                }
            }
        }
        auto problems = check(item, trans);
        check_datasources(specific, given, unknown, "datasource_names", trans, problems);
        if (!problems.empty()) {
            std::vector<std::string> texts;
            for (auto& p : problems)
                texts.push_back(std::move(p.text));
            result.failed_records.push_back({std::move(item), join(texts, "; ")});
            continue;
        }
        Velmark row;
        row.oid = oid;
        row.type = *item.type;
        row.create_time = now;
        row.name = std::string(strip(**item.name));
        row.prompt = std::move(*item.prompt.mut());
        row.specific_ds = specific;
        row.datasource_ids = distinct(ids);
        candidates.push_back(std::move(row));
    }
    items = {};
    if (before_storing) before_storing(result.failed_records);

    // Duplicates and the writes in one transaction. On SQLite the transaction holds the write lock from its
    // start, so concurrent batches see each other's names; on PostgreSQL the loser of a race meets the
    // unique index, rolls back and looks again.
    for (int attempt = 1;; ++attempt) {
        try {
            session.begin();
            // Type and name, a NUL between them (no type holds one).
            const auto key = [](std::string_view type, std::string_view name) {
                std::string k(type);
                k += '\0';
                k += name;
                return k;
            };
            std::unordered_set<std::string> taken;
            taken.reserve(candidates.size());
            std::vector<std::string> candidate_names;
            {
                std::unordered_set<std::string_view> unique;
                unique.reserve(candidates.size());
                for (const auto& row : candidates) {
                    if (unique.insert(**row.name).second) candidate_names.push_back(**row.name);
                }
            }
            const auto take = [&](const Json& row) {
                if (row["type"].is_string() && row["name"].is_string())
                    taken.insert(key(row["type"].get_ref<const std::string&>(),
                                     row["name"].get_ref<const std::string&>()));
            };
            // The names the workspace holds, read whole when they are not many more than the batch's (one
            // query; a fresh workspace holds none), else looked up by the batch's names a part at a time.
            const std::int64_t held = as_int(
                session.execute("SELECT count(*) FROM velmark WHERE oid = :oid", {{"oid", oid}}).scalar());
            if (held <= 2 * static_cast<std::int64_t>(candidate_names.size())) {
                if (held > 0) {
                    for (const auto& row :
                         session.execute("SELECT type, name FROM velmark WHERE oid = :oid", {{"oid", oid}})
                             .rows)
                        take(row);
                }
            } else {
                for_rows_in(session, "SELECT type, name FROM velmark", oid, "name", candidate_names, "",
                            take);
            }
            std::vector<zendra::common::core::model::ModelBase*> accepted;
            accepted.reserve(candidates.size());
            for (auto& row : candidates) {
                if (!taken.insert(key(type_value(**row.type), **row.name)).second) continue;
                accepted.push_back(&row);
            }
            session.insert_all(accepted, Session::ReadBack::none);
            session.commit();
            result.success_count = static_cast<std::int64_t>(accepted.size());
            result.duplicate_count = static_cast<std::int64_t>(candidates.size() - accepted.size());
            return result;
        } catch (const db::IntegrityError&) {
            session.rollback();
            if (attempt == kBatchAttempts) throw;
        } catch (...) {
            session.rollback();
            throw;
        }
    }
}

}  // namespace zendra_vantel::velmark::curd::velmark
