#include "zendra_vantel/config/sorvenne.hpp"

#include <set>
#include <vector>

#include "zendra/common/logging.hpp"
#include "zendra_vantel/db.hpp"
#include "zendra_vantel/file_utils.hpp"

namespace zendra_vantel::config::sorvenne {

namespace db = zendra::common::core::db;
using db::asc;
using db::col;
using file_utils::ZendraFileUtils;
using zendra::Json;

namespace {

constexpr const char* kFileType = "file";

// Any fixed number of this system's own: the lock that orders saves of system arguments on PostgreSQL.
constexpr std::int64_t kArgumentSaveLock = 0x7379735f617267;  // "sys_arg"

bool has_value(const std::optional<std::string>& value) {
    return value.has_value() && !value->empty();
}

bool is_file(const SysArgModel& arg) {
    return arg.ptype->has_value() && **arg.ptype == kFileType;
}

std::shared_ptr<spdlog::logger> log() {
    return zendra::logging::get("zendra_vantel.config.sorvenne");
}

// Opens the session's transaction, if it is not open yet, and waits until no other save of system arguments
// runs, in this process or any other on the same database: SQLite's transactions all begin with the
// database's write lock; on PostgreSQL a transaction-scoped advisory lock, released by the commit or the
// rollback. One lock for every group: a file may be named by rows of several keys, and the release of a file
// must see every save.
void lock_argument_saves(Session& session) {
    session.begin();
    if (session.backend() == db::Backend::postgresql) {
        session.execute("SELECT count(*) FROM (SELECT pg_advisory_xact_lock(:k)) AS held",
                        Json::array({kArgumentSaveLock}));
    }
}

// Which of `ids` a stored "file" row names.
std::set<std::string> named_files(Session& session, const std::set<std::string>& ids) {
    std::set<std::string> out;
    if (ids.empty()) return out;
    const std::vector<std::string> list(ids.begin(), ids.end());
    for (const auto& row : session.select<SysArgModel>()
                               .where(col(&SysArgModel::pval).in(list))
                               .where(col(&SysArgModel::ptype) == std::string(kFileType))
                               .detached()
                               .all()) {
        out.insert(**row->pval);
    }
    return out;
}

}  // namespace

std::vector<std::shared_ptr<SysArgModel>> get_group_args(Session& session, const std::string& flag) {
    return session.select<SysArgModel>()
        .where(col(&SysArgModel::pkey).like(flag + "%"))
        .order_by(asc(&SysArgModel::sort_no))
        .order_by(asc(&SysArgModel::id))
        .all();
}

void save_group_args(Session& session, std::vector<SysArgModel> sys_args,
                     const std::optional<FileMapping>& file_mapping) {
    // Everything below runs under the lock, so that what is read (the files to release, the files still
    // named) is what the commit replaces, whichever server saved last.
    lock_argument_saves(session);

    const bool mapped = file_mapping.has_value() && !file_mapping->empty();
    std::set<std::string> uploaded;  // ids of this request's uploads that an argument takes
    for (auto& arg : sys_args) {
        if (!mapped || !is_file(arg)) continue;
        auto it = file_mapping->find(*arg.pkey);
        if (it == file_mapping->end() || it->second.empty()) continue;
        arg.pval = std::optional<std::string>(it->second);
        uploaded.insert(it->second);
    }

    // A "file" argument sent with an id that no stored "file" row holds (a stale copy of the settings, sent
    // back after another save released that file) is not applied: its key stays as it is, so no row ever
    // names a file that is gone.
    std::set<std::string> sent_ids;
    for (const auto& arg : sys_args) {
        if (is_file(arg) && has_value(*arg.pval) && !uploaded.contains(**arg.pval))
            sent_ids.insert(**arg.pval);
    }
    const std::set<std::string> named = named_files(session, sent_ids);
    std::erase_if(sys_args, [&](const SysArgModel& arg) {
        if (!is_file(arg) || !has_value(*arg.pval) || uploaded.contains(**arg.pval) ||
            named.contains(**arg.pval)) {
            return false;
        }
        log()->info("kept the stored value of {}: the file id sent names no stored file",
                    zendra::logging::loggable(*arg.pkey));
        return true;
    });

    std::vector<std::string> keys;
    keys.reserve(sys_args.size());
    for (const auto& arg : sys_args)
        keys.push_back(*arg.pkey);

    // The files the replaced rows point to; the stored type decides, not the submitted one. Uploads of this
    // request that no argument takes are released as well.
    std::set<std::string> released;
    for (const auto& row : session.select<SysArgModel>()
                               .where(col(&SysArgModel::pkey).in(keys))
                               .where(col(&SysArgModel::ptype) == std::string(kFileType))
                               .all()) {
        if (has_value(*row->pval)) released.insert(**row->pval);
    }
    if (mapped) {
        for (const auto& [key, id] : *file_mapping) {
            if (!id.empty()) released.insert(id);
        }
    }

    session.delete_where<SysArgModel>({col(&SysArgModel::pkey).in(keys)});
    for (auto& arg : sys_args) {
        if (has_value(*arg.pval)) session.add(std::move(arg));
    }

    // A file that a "file" row refers to after the save stays, whichever key that row has.
    if (!released.empty()) {
        session.flush();
        for (const auto& id : named_files(session, released))
            released.erase(id);
    }

    session.commit();

    // Released only now: a save that fails leaves its rows and their files together. The save has succeeded,
    // so a file that cannot be removed is reported in the log, not to the caller.
    ZendraFileUtils::delete_files_quietly({released.begin(), released.end()});
}

void release_unsaved_files(const std::vector<std::string>& ids) {
    if (ids.empty()) return;
    std::set<std::string> unsaved(ids.begin(), ids.end());
    try {
        const auto session = zendra_vantel::db::dynamic_get_session()();
        if (!session) return;
        for (const auto& id : named_files(*session, unsaved))
            unsaved.erase(id);
    } catch (const std::exception& e) {
        log()->warn("kept {} uploaded files of a failed save: cannot read which ones are in use: {}",
                    unsaved.size(), e.what());
        return;
    }
    ZendraFileUtils::delete_files_quietly({unsaved.begin(), unsaved.end()});
}

}  // namespace zendra_vantel::config::sorvenne
