#include "zendra_vantel/config/sorvenne.hpp"

#include <set>

#include "zendra/common/logging.hpp"
#include "zendra_vantel/file_utils.hpp"

namespace zendra_vantel::config::sorvenne {

namespace db = zendra::common::core::db;
using db::asc;
using db::col;
using file_utils::ZendraFileUtils;

namespace {

constexpr const char* kFileType = "file";

bool has_value(const std::optional<std::string>& value) {
    return value.has_value() && !value->empty();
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
    std::vector<std::string> keys;
    keys.reserve(sys_args.size());
    for (const auto& arg : sys_args)
        keys.push_back(*arg.pkey);

    // The files the replaced rows point to; the stored type decides, not the submitted one.
    std::set<std::string> released;
    for (const auto& row : session.select<SysArgModel>()
                               .where(col(&SysArgModel::pkey).in(keys))
                               .where(col(&SysArgModel::ptype) == std::string(kFileType))
                               .all()) {
        if (has_value(*row->pval)) released.insert(**row->pval);
    }

    session.delete_where<SysArgModel>({col(&SysArgModel::pkey).in(keys)});

    const bool mapped = file_mapping.has_value() && !file_mapping->empty();
    for (auto& arg : sys_args) {
        if (mapped && arg.ptype->has_value() && **arg.ptype == kFileType) {
            auto it = file_mapping->find(*arg.pkey);
            if (it != file_mapping->end() && !it->second.empty())
                arg.pval = std::optional<std::string>(it->second);
        }
        if (has_value(*arg.pval)) session.add(std::move(arg));
    }

    // A file that a "file" row refers to after the save stays, whichever key that row has.
    if (!released.empty()) {
        session.flush();
        const std::vector<std::string> candidates(released.begin(), released.end());
        for (const auto& row : session.select<SysArgModel>()
                                   .where(col(&SysArgModel::pval).in(candidates))
                                   .where(col(&SysArgModel::ptype) == std::string(kFileType))
                                   .all()) {
            released.erase(**row->pval);
        }
    }

    session.commit();

    // Released only now: a save that fails leaves its rows and their files together. The save has succeeded,
    // so a file that cannot be removed is reported in the log, not to the caller.
    for (const auto& id : released) {
        try {
            ZendraFileUtils::delete_file(id);
        } catch (const std::exception& e) {
            zendra::logging::get("zendra_vantel.config.sorvenne")
                ->warn("could not release the stored file {}: {}", id, e.what());
        }
    }
}

}  // namespace zendra_vantel::config::sorvenne
