/*
 * Maps AuthenticationModel to the sys_authentication table by pairing each field with a column
 * name and type. The id is a plain key, not an identity, so its value comes from the object and
 * not from the database.
 */
#include "zendra/apps/system/models/system_model.hpp"

namespace zendra::apps::system::models::system_model {

Schema<AuthenticationModel> AuthenticationModel::declare() {
    return {"sys_authentication",
            {column(&AuthenticationModel::id, "id", int64().key()),
             column(&AuthenticationModel::name, "name", varchar(255).not_null()),
             column(&AuthenticationModel::type, "type", int32().not_null()),
             column(&AuthenticationModel::config, "config", text().not_null()),
             column(&AuthenticationModel::enable, "enable", boolean().not_null()),
             column(&AuthenticationModel::valid, "valid", boolean().not_null()),
             column(&AuthenticationModel::create_time, "create_time", datetime())}};
}

}  // namespace zendra::apps::system::models::system_model
