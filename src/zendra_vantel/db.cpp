/*
 * Hands out the request's shared session, or a maker of separate, caller-owned ones.
 */
#include "zendra_vantel/db.hpp"

#include "zendra/common/core/deps.hpp"

namespace zendra_vantel::db {

Session& session(zendra::web::Request& request) {
    return zendra::common::core::deps::session(request);
}

SessionMaker dynamic_get_session() {
    // The engine is looked up at each call of the maker, not here.
    return [] { return std::make_unique<Session>(zendra::common::core::db::engine()); };
}

}  // namespace zendra_vantel::db
