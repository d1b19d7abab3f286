#include "zendra_vantel/host_extensions.hpp"

#include "zendra/common/core/migrations.hpp"
#include "zendra_vantel/bootstrap/galdrun.hpp"
#include "zendra_vantel/config/model.hpp"
#include "zendra_vantel/permissions/api/permission.hpp"
#include "zendra_vantel/permissions/models/herrimot.hpp"
#include "zendra_vantel/permissions/models/lunqvar.hpp"
#include "zendra_vantel/velmark/models/brelvin.hpp"

namespace zendra_vantel {

zendra::app::Extensions host_extensions() {
    zendra::app::Extensions ext;
    // Data-source permissions: records and rules (2001-2099), the router under the host's API prefix (the
    // add-on's own mounting leaves it out).
    ext.register_migrations.push_back([] {
        namespace migrations = zendra::common::core::migrations;
        using migrations::Backend;
        (void)permissions::models::herrimot::loaded_at();  // the transfer objects' default creation times
        migrations::register_migration({2001, "create lunqvar", [](Backend b) {
                                            return migrations::create_table(
                                                permissions::models::lunqvar::Lunqvar::table(), b);
                                        }});
        migrations::register_migration({2002, "create herrimot", [](Backend b) {
                                            return migrations::create_table(
                                                permissions::models::herrimot::Herrimot::table(), b);
                                        }});
        // One rule per name in a workspace, also against concurrent saves. Duplicates that a database made
        // before this step may hold are renamed first: the oldest keeps its name, the others take the first
        // free one of "name #2", "name #3", ... in their workspace.
        {
            const std::vector<std::string> unique_names = {
                "CREATE UNIQUE INDEX herrimot_oid_name ON herrimot (oid, name)"};
            auto step =
                migrations::sql_step(2003, "unique herrimot name per workspace", unique_names, unique_names);
            step.prepare_rows = permissions::api::permission::rename_duplicate_rule_names;
            migrations::register_migration(std::move(step));
        }
    });
    // Custom prompts (2101-2199): names unique per workspace and prompt type, so that concurrent imports
    // cannot both store one; listings by workspace and type, newest first.
    ext.register_migrations.push_back([] {
        namespace migrations = zendra::common::core::migrations;
        using migrations::Backend;
        migrations::register_migration({2101, "create velmark", [](Backend b) {
                                            return migrations::create_table(
                                                velmark::models::brelvin::Velmark::table(), b);
                                        }});
        migrations::register_migration(
            migrations::sql_step(2102, "velmark unique name per workspace and type",
                                 {"CREATE UNIQUE INDEX velmark_oid_type_name ON velmark (oid, type, name)"},
                                 {"CREATE UNIQUE INDEX velmark_oid_type_name ON velmark (oid, type, name)"}));
        migrations::register_migration(migrations::sql_step(
            2103, "velmark listing order",
            {"CREATE INDEX velmark_oid_type_time ON velmark (oid, type, create_time, id)"},
            {"CREATE INDEX velmark_oid_type_time ON velmark (oid, type, create_time, id)"}));
    });
    ext.mount.push_back([](zendra::web::Application& app) {
        app.include_router(permissions::api::permission::router(), "/api/v1");
    });
    // Configuration: system arguments and the RSA key pair (2201-2299).
    ext.register_migrations.push_back([] { config::model::register_migrations(); });
    // The add-on mounts its appearance, custom-prompt and sign-on routers itself, once the host's own routes
    // are in place.
    ext.routes_ready.push_back(
        [](zendra::web::Application& app) { bootstrap::galdrun::dynamic_fix_router(app); });
    return ext;
}

}  // namespace zendra_vantel
