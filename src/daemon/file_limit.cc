/*
 * Lifts the process's soft descriptor limit to its hard one, skipping setrlimit when they already
 * match.
 */
#include "daemon/file_limit.h"

#include <sys/resource.h>

#include <cerrno>

namespace quenzo::daemon {

core::Result<std::size_t> RaiseOpenFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) {
    return core::Fail(core::SystemError("getrlimit", errno));
  }
  if (rl.rlim_cur != rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) {
      return core::Fail(core::SystemError("setrlimit", errno));
    }
  }
  // An unlimited value is reported as 1048576, giving callers a finite number.
  return rl.rlim_cur == RLIM_INFINITY ? std::size_t{1} << 20 : static_cast<std::size_t>(rl.rlim_cur);
}

}  // namespace quenzo::daemon
