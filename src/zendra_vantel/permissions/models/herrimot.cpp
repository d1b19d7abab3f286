/*
 * Maps a rule to its table and to its transfer form. Both declarations use the same names for the
 * nine shared fields, since deepcopy_ignore_extra pairs fields by name and silently skips a name
 * that one side lacks. The default create_time of a RuleDTO is the instant fixed by the first call
 * of loaded_at, not the time the object is made.
 */
#include "zendra_vantel/permissions/models/herrimot.hpp"

namespace zendra_vantel::permissions::models::herrimot {

const DateTime& loaded_at() {
    // The record declarations come first, so their instant is never the later one.
    static const DateTime instant = [] {
        (void)lunqvar::loaded_at();
        return DateTime::now();
    }();
    return instant;
}

// The id is 32-bit here but 64-bit in RuleDTO, so copying an id of 3000000000 into a Herrimot
// throws ValueError.
Schema<Herrimot> Herrimot::declare() {
    return {"herrimot",
            {column(&Herrimot::id, "id", identity32()), column(&Herrimot::oid, "oid", int64()),
             column(&Herrimot::enable, "enable", boolean().not_null()),
             column(&Herrimot::name, "name", varchar(128).not_null()),
             column(&Herrimot::description, "description", varchar(512)),
             column(&Herrimot::permission_list, "permission_list", text()),
             column(&Herrimot::user_list, "user_list", text()),
             column(&Herrimot::white_list_user, "white_list_user", text()),
             column(&Herrimot::create_time, "create_time", datetime())}};
}

// permissions and users have no column, so a copy to Herrimot passes over them.
Schema<RuleDTO> RuleDTO::declare() {
    return {{field(&RuleDTO::id, "id"), field(&RuleDTO::oid, "oid"), field(&RuleDTO::enable, "enable"),
             field(&RuleDTO::name, "name"), field(&RuleDTO::description, "description"),
             field(&RuleDTO::permission_list, "permission_list"), field(&RuleDTO::user_list, "user_list"),
             field(&RuleDTO::white_list_user, "white_list_user"), field(&RuleDTO::create_time, "create_time"),
             field(&RuleDTO::permissions, "permissions"), field(&RuleDTO::users, "users")}};
}

}  // namespace zendra_vantel::permissions::models::herrimot
