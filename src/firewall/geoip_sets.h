// What the firewall needs of the GeoIP country manager, which it owns when
// one is given: loading the enabled countries' sets, making sure a rule's
// country or preset has its set before the ruleset names it, and the status
// the summary counts from. The GeoIP manager implements this; the firewall
// runs without one (no country sets are loaded, and a rule that names a
// country then fails to apply for the missing set).
//
// Lock order: the firewall manager calls these with its own lock held; an
// implementation never calls back into the firewall manager.
#pragma once

#include <string_view>

#include "core/error.h"
#include "core/json_decl.h"

namespace quenzo::firewall {

class GeoIPSets {
 public:
  virtual ~GeoIPSets() = default;

  // Loads the set of every enabled country; failures are its own business.
  virtual void ApplyAllEnabledSets() = 0;
  // Makes sure the set of a rule's reference (a code or preset, optionally
  // behind "!", "geo:" or "geo_") exists.
  virtual core::Result<void> EnsureCountryOrPreset(std::string_view reference) = 0;
  // The status object; the summary reads "enabled_count" and "total_subnets".
  virtual core::json::Value GetStatus() = 0;
};

}  // namespace quenzo::firewall
