// Whether a DHCP client manager runs its sync task: started only when the
// clients file was read at start.
#pragma once

#include "dhcp/client_manager.h"

namespace quenzo::dhcp {

struct ClientManagerTestAccess {
  // Whether the sync task exists (the file was read at start) and was not
  // stopped.
  static bool SyncTaskRunning(const Manager& m) { return m.sync_.joinable(); }
};

}  // namespace quenzo::dhcp
