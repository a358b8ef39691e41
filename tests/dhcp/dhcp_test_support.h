// Helpers the DHCP area's unit tests share. The test programs are built a few
// sources at a time as one file, so a helper every source defined for itself
// would clash there; each lives here once instead.
#pragma once

#include <filesystem>
#include <string>
#include <utility>

#include "host/netlink.h"
#include "host/settings_file.h"

namespace quenzo::dhcp::test_support {

// A file's text, or "<missing>" when it cannot be read, so a comparison
// shows what was there rather than failing on the read.
inline std::string Slurp(const std::filesystem::path& p) {
  auto r = host::ReadFile(p);
  return r && r->has_value() ? **r : "<missing>";
}

// A link as the fake netlink lists it: a name and its IFF_* flags.
inline host::Link MakeLink(std::string name, unsigned flags) {
  host::Link l;
  l.name = std::move(name);
  l.flags = flags;
  return l;
}

}  // namespace quenzo::dhcp::test_support
