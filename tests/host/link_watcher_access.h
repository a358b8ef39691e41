// A link watcher's counters (dumps, overruns, messages...): how the tests tell
// a picture rebuilt from a dump from one kept up by notifications.
#pragma once

#include <mutex>

#include "host/link_watcher.h"

namespace quenzo::host {

struct LinkWatcherTestAccess {
  static LinkWatcher::Stats GetStats(const LinkWatcher& w) {
    std::lock_guard lock(w.mu_);
    return w.stats_;
  }
};

}  // namespace quenzo::host
