// A route monitor's counters (dumps, overruns, notifications, routes): how the
// tests tell an index rebuilt from a dump from one kept up by notifications.
#pragma once

#include <mutex>

#include "host/route_monitor.h"

namespace quenzo::host {

struct RouteMonitorTestAccess {
  static RouteMonitor::Stats GetStats(const RouteMonitor& m) {
    std::lock_guard lock(m.mu_);
    RouteMonitor::Stats s = m.stats_;
    s.routes = m.index_.size();
    return s;
  }
};

}  // namespace quenzo::host
