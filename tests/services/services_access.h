// The services tests' wait for the hook workers to settle: a change's hook
// runs on a worker after the change returns, and a test that checks which
// hooks ran (or that none did) needs the moment no hook runs or waits.
#pragma once

#include "services/services.h"

namespace quenzo::services {

struct ManagerTestAccess {
  // Returns once no hook is running or queued (at once after StopHooks).
  static void WaitForHooks(const Manager& m) { m.hook_queue_.WaitIdle(); }
};

}  // namespace quenzo::services
