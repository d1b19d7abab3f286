/*
 * Registers the host's tables as numbered migrations, each pairing a version and a label with a
 * function that builds the SQL for a given backend. Table statements are derived from the models'
 * own descriptions, while indexes and the first row are fixed SQL appended after them. The list
 * runs from workspaces and users to sign-on settings and data sources.
 */
#include "zendra/host_migrations.hpp"

#include "zendra/apps/datasource/models/datasource.hpp"
#include "zendra/apps/system/models/system_model.hpp"
#include "zendra/apps/system/models/user.hpp"
#include "zendra/common/core/migrations.hpp"

namespace zendra {

void register_host_migrations() {
    using namespace common::core::migrations;
    using apps::system::models::user::UserModel;
    using apps::system::models::user::UserPlatformModel;
    using apps::system::models::user::WorkspaceModel;
    namespace ds = apps::datasource::models::datasource;
    using apps::system::models::system_model::AuthenticationModel;

    register_migration({1001, "create sys_workspace", [](Backend b) {
                            // The row goes after the statements that create its table. It names no
                            // id, so being workspace 1 rests on its being the first row inserted.
                            auto sql = create_table(WorkspaceModel::table(), b);
                            // Users created by sign-on join workspace 1: it always exists.
                            sql.push_back("INSERT INTO sys_workspace (name) VALUES ('Default workspace')");
                            return sql;
                        }});
    register_migration({1002, "create sys_user", [](Backend b) {
                            // The index leaves it to the database to refuse a second user with the
                            // same account, even when two are added at once.
                            auto sql = create_table(UserModel::table(), b);
                            sql.push_back("CREATE UNIQUE INDEX ux_sys_user_account ON sys_user (account)");
                            return sql;
                        }});
    // Uniqueness covers the pair: the same platform_uid may occur again under another origin.
    register_migration(
        {1003, "create sys_user_platform", [](Backend b) {
             auto sql = create_table(UserPlatformModel::table(), b);
             // One link per platform account, so that two first logins at once cannot make two.
             sql.push_back(
                 "CREATE UNIQUE INDEX ux_sys_user_platform ON sys_user_platform (origin, platform_uid)");
             return sql;
         }});
    register_migration({1004, "create sys_authentication",
                        [](Backend b) { return create_table(AuthenticationModel::table(), b); }});
    register_migration({1005, "create core_datasource",
                        [](Backend b) { return create_table(ds::CoreDatasource::table(), b); }});
    register_migration(
        {1006, "create core_table", [](Backend b) { return create_table(ds::CoreTable::table(), b); }});
}

}  // namespace zendra
