// What the GeoIP tests and benchmarks do inside a GeoIP manager: wait for
// its start-up task (which loads the enabled sets on a thread of its own)
// before they look at the sets, and load one country's set from its zone
// file, as every enable and refresh does, to see that step alone.
#pragma once

#include <stop_token>
#include <string_view>

#include "core/error.h"
#include "firewall/geoip_manager.h"

namespace quenzo::firewall {

struct GeoIPManagerTestAccess {
  // Returns once the start-up task has run.
  static void WaitForStartupTask(GeoIPManager& m) { m.startup_done_.wait(); }
  // Loads the country's set from its zone file (ApplyCountry).
  static core::Result<void> ApplyCountryIPSet(GeoIPManager& m, std::string_view code) {
    return m.ApplyCountry(code, std::stop_token{});
  }
};

}  // namespace quenzo::firewall
