#pragma once

namespace zendra {

// Registers the host's schema steps (versions 1000-1999): workspaces, users, platform links, platform
// configurations, data sources and their tables. Safe to call more than once.
void register_host_migrations();

}  // namespace zendra
