// The daemon's areas: one component each (two for DHCP), in the order they
// are built.
#pragma once

#include <string>

#include "app/component.h"
#include "auth/users.h"

namespace quenzo::daemon {

struct AreaOptions {
  std::string metadata_path;                 // the interfaces' and firewall's metadata file
  auth::AdminPasswordSource admin_password;  // asked only when the default administrator is created
  // Where the HTTP listener is, as shown ("0.0.0.0:8080"): the www service's
  // own port is not that listener's, and its listings say where it is.
  std::string http_addr{};
};

// Adds every area to the assembly, in build order. Most areas apply their
// stored state to the host as they are built, so the order decides what the
// host looks like after start; shutdown stops them in reverse order.
void AddAreas(app::Assembly& areas, const AreaOptions& options);

}  // namespace quenzo::daemon
