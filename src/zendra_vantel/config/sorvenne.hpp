#pragma once

// Groups of system arguments: the rows whose key begins with the group's name. Reading gives a group's rows
// in display order; saving replaces the submitted arguments of a group on the caller's session and commits.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zendra/common/core/db.hpp"
#include "zendra_vantel/config/model.hpp"

namespace zendra_vantel::config::sorvenne {

using Session = zendra::common::core::db::Session;
using model::SysArgModel;
// A full argument key (group prefix included) to the id of a file uploaded for it in the current request.
using FileMapping = std::map<std::string, std::string>;

// The rows whose pkey matches the LIKE pattern `flag` + "%" ("%" and "_" in `flag` act as wildcards), by
// sort_no, then by id. The session's own row objects; nothing is changed or committed.
std::vector<std::shared_ptr<SysArgModel>> get_group_args(Session& session, const std::string& flag);

// Replaces the stored rows of the submitted keys with the submitted arguments that carry a value (a "file"
// argument takes the id that `file_mapping` holds for its key), and commits. Saves of system arguments run
// one at a time across every server on the database: the session's transaction is opened and a lock taken
// before anything is read, so concurrent saves end as if made one after the other. A "file" argument sent
// with an id that no stored "file" row holds and that is no upload of this save is not applied (its key keeps
// what it has). Once the commit has succeeded, the stored files of the replaced "file" rows and the mapped
// uploads are released, except those that a "file" row still names afterwards (an argument sent back with the
// id it already had keeps its file); a failed save releases nothing. Only ids that the file storage makes are
// ever released. Errors reach the caller; the session is neither rolled back nor closed here.
void save_group_args(Session& session, std::vector<SysArgModel> sys_args,
                     const std::optional<FileMapping>& file_mapping);

// After a save that failed: removes those of `ids` (files stored for that save, which no other save can name)
// that no stored "file" row names, read on a session of its own, so that a commit that reported a failure but
// took effect keeps its files. When that read fails too, the files stay: a file left over rather than a row
// without its file.
void release_unsaved_files(const std::vector<std::string>& ids);

}  // namespace zendra_vantel::config::sorvenne
