/*
 * Maps users, their platform links and workspaces to their tables, and gives a user's dictionary
 * form. The three ids are identities: an object inserted with a null id gets its number from the
 * database. Columns declared without not_null pair with optional fields, apart from oid_list,
 * whose list is stored as JSON.
 */
#include "zendra/apps/system/models/user.hpp"

namespace zendra::apps::system::models::user {

Schema<UserModel> UserModel::declare() {
    return {
        "sys_user",
        {column(&UserModel::id, "id", identity64()),
         column(&UserModel::account, "account", varchar(255).not_null()),
         column(&UserModel::name, "name", varchar(255).not_null()),
         column(&UserModel::email, "email", varchar(255)),
         column(&UserModel::status, "status", int32().not_null()),
         column(&UserModel::oid, "oid", int64().not_null()), column(&UserModel::oid_list, "oid_list", json()),
         column(&UserModel::origin, "origin", int32().not_null()),
         column(&UserModel::password, "password", varchar(255)),
         column(&UserModel::create_time, "create_time", datetime())}};
}

Json UserModel::to_dict() const {
    Json d = dump();
    // The erase works on the dump, a separate value, so the object keeps its own hash. A new field
    // that must stay on the server needs an erase here too, since dump feeds every caller of
    // to_dict.
    d.erase("password");
    return d;
}

Schema<UserPlatformModel> UserPlatformModel::declare() {
    return {"sys_user_platform",
            {column(&UserPlatformModel::id, "id", identity64()),
             column(&UserPlatformModel::uid, "uid", int64().not_null()),
             column(&UserPlatformModel::origin, "origin", int32().not_null()),
             column(&UserPlatformModel::platform_uid, "platform_uid", varchar(255).not_null()),
             column(&UserPlatformModel::create_time, "create_time", datetime())}};
}

Schema<WorkspaceModel> WorkspaceModel::declare() {
    return {"sys_workspace",
            {column(&WorkspaceModel::id, "id", identity64()),
             column(&WorkspaceModel::name, "name", varchar(255).not_null()),
             column(&WorkspaceModel::create_time, "create_time", datetime())}};
}

}  // namespace zendra::apps::system::models::user
