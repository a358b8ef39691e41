// Names of the kernel sets the firewall uses. Every one begins with "nv_":
// the set of an address list, and the sets of countries and country presets
// ("nv_geo_..."), which belong to the GeoIP part. Rules and the code that
// makes the sets name them through these functions, so both always agree.
#pragma once

#include <string>
#include <string_view>

namespace quenzo::firewall {

inline constexpr std::string_view kSetPrefix = "nv_";
inline constexpr std::string_view kGeoSetPrefix = "nv_geo_";

// The set of an address-list reference (one leading "!" dropped):
//   blocked -> nv_blocked, my list -> nv_my_list, geo:gr -> nv_geo_GR,
//   geo_GR -> nv_geo_GR (kept as written), "" -> "".
std::string GetIPSetName(std::string_view reference);

// The set of a country or preset reference (one "!", then "geo:", then
// "geo_" dropped; the rest upper-cased): gr, !geo:gr, geo_gr -> nv_geo_GR.
std::string GetGeoIPSetName(std::string_view reference);

}  // namespace quenzo::firewall
