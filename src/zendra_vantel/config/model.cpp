#include "zendra_vantel/config/model.hpp"

#include "zendra/common/core/migrations.hpp"

namespace zendra_vantel::config::model {

Schema<SysArgModel> SysArgModel::declare() {
    return {"sys_arg",
            {column(&SysArgModel::id, "id", identity64()),
             column(&SysArgModel::pkey, "pkey", varchar(255).not_null()),
             column(&SysArgModel::pval, "pval", text()), column(&SysArgModel::ptype, "ptype", varchar(64)),
             column(&SysArgModel::sort_no, "sort_no", int32().not_null().default_on_insert(0))}};
}

SysArgModel SysArgModel::from_client(const Json& item, const Json& loc) {
    Json known = Json::object();
    for (const char* name : {"pkey", "pval", "ptype", "sort_no"}) {
        auto it = item.find(name);
        if (it != item.end()) known[name] = *it;
    }
    return SysArgModel::from_json(known, loc);
}

Schema<RsaModel> RsaModel::declare() {
    return {"sys_rsa",
            {column(&RsaModel::id, "id", int64().key()),
             column(&RsaModel::private_key, "private_key", text().not_null()),
             column(&RsaModel::public_key, "public_key", text().not_null()),
             column(&RsaModel::salt, "salt", varchar(64).not_null()),
             column(&RsaModel::create_time, "create_time", int64().not_null()),
             column(&RsaModel::update_time, "update_time", int64().not_null())}};
}

void register_migrations() {
    namespace migrations = zendra::common::core::migrations;
    using migrations::Backend;
    migrations::register_migration({2201, "create sys_arg", [](Backend b) {
                                        auto statements = migrations::create_table(SysArgModel::table(), b);
                                        // One row per key: two saves of a group can never leave a key twice.
                                        statements.push_back(
                                            "CREATE UNIQUE INDEX sys_arg_pkey_unique ON sys_arg (pkey)");
                                        return statements;
                                    }});
    migrations::register_migration(
        {2202, "create sys_rsa", [](Backend b) { return migrations::create_table(RsaModel::table(), b); }});
}

}  // namespace zendra_vantel::config::model
