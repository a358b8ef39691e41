// What the firewall needs of the GeoIP country manager, which it owns when
// one is given: loading the enabled countries' sets, making sure a rule's
// country or preset has its set before the ruleset names it, and the status
// the summary counts from. The GeoIP manager implements this; the firewall
// runs without one (no country sets are loaded, and a rule that names a
// country then fails to apply for the missing set).
//
// A change that names a country is all or nothing for GeoIP too: its sets
// are made before the ruleset is tried, the country is enabled only once the
// change is stored (KeepForRules), and a refused change takes away the sets
// it made (DropSets), so the GeoIP settings and sets stay as they were.
//
// Lock order: the firewall manager calls these with its own lock held; an
// implementation never calls back into the firewall manager.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json_decl.h"

namespace quenzo::firewall {

class GeoIPSets {
 public:
  virtual ~GeoIPSets() = default;

  // Loads the set of every enabled country; failures are its own business.
  virtual void ApplyAllEnabledSets() = 0;
  // Makes sure the set of a rule's reference (a code or preset, optionally
  // behind "!", "geo:" or "geo_") exists, enabling nothing. True when this
  // call made a set that did not exist before.
  virtual core::Result<bool> EnsureCountryOrPreset(std::string_view reference) = 0;
  // The rules naming these references are stored: the countries among them
  // are enabled (and so refreshed with the others) and saved. Failures are
  // its own business.
  virtual void KeepForRules(const std::vector<std::string>& references) = 0;
  // A change whose ruleset was refused made the sets of these references:
  // they go again.
  virtual void DropSets(const std::vector<std::string>& references) = 0;
  // The status object; the summary reads "enabled_count" and "total_subnets".
  virtual core::json::Value GetStatus() = 0;
};

}  // namespace quenzo::firewall
