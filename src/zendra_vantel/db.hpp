#pragma once

#include <functional>
#include <memory>

#include "zendra/common/core/db.hpp"
#include "zendra/web/request.hpp"

namespace zendra_vantel::db {

using Session = zendra::common::core::db::Session;

// SessionDep: the add-on's database session for a request. It is the host's request session (opened at first
// use, closed with the request), so the add-on's writes and the host's share one transaction per request.
Session& session(zendra::web::Request& request);

// A maker of sessions of the add-on's own, for work outside a request: calling it gives a new session on the
// host's engine, or a null pointer when none can be had. The caller closes it (or lets it go).
using SessionMaker = std::function<std::unique_ptr<Session>()>;
SessionMaker dynamic_get_session();

}  // namespace zendra_vantel::db
