// The JSON fields of the GeoIP manager's records and its settings file
// (host::RecordStore), compiled once.
#include "core/json.h"
#include "firewall/geoip_manager.h"
#include "host/record_store_impl.h"

namespace quenzo::firewall {

// Ties the members of the GeoIP records to the JSON keys they are stored and reported under, and
// instantiates the store that loads and saves the settings. Each key stands beside its member
// pointer, so a field added to a struct stays out of the JSON until it is listed here as well.
QUENZO_JSON_DEFINE(GeoIPConfig, F("auto_update", &GeoIPConfig::auto_update),
                   F("interval_hours", &GeoIPConfig::interval_hours), F("last_updated", &GeoIPConfig::last_updated),
                   F("next_update", &GeoIPConfig::next_update),
                   F("enabled_countries", &GeoIPConfig::enabled_countries));

QUENZO_JSON_DEFINE(GeoCountryInfo, F("code", &GeoCountryInfo::code), F("name", &GeoCountryInfo::name),
                   F("continent", &GeoCountryInfo::continent), F("subnet_count", &GeoCountryInfo::subnet_count),
                   F("enabled", &GeoCountryInfo::enabled), F("ipset_name", &GeoCountryInfo::ipset_name),
                   F("last_updated", &GeoCountryInfo::last_updated));

// The summary looks up enabled_count and total_subnets by key, so renaming either breaks it
// without a compile error.
QUENZO_JSON_DEFINE(GeoIPStatus, F("auto_update", &GeoIPStatus::auto_update),
                   F("interval_hours", &GeoIPStatus::interval_hours), F("last_updated", &GeoIPStatus::last_updated),
                   F("next_update", &GeoIPStatus::next_update), F("enabled_countries", &GeoIPStatus::enabled_countries),
                   F("enabled_count", &GeoIPStatus::enabled_count), F("total_subnets", &GeoIPStatus::total_subnets),
                   F("is_updating", &GeoIPStatus::is_updating), F("last_error", &GeoIPStatus::last_error));

}  // namespace quenzo::firewall

// The header declares this instantiation extern, so files that include it rely on this one to
// link.
template class quenzo::host::RecordStore<quenzo::firewall::GeoIPConfig>;
