// The JSON fields of the records of dns/records.h, compiled once.
#include "dns/records.h"

#include "core/json.h"

namespace quenzo::dns {

// The quoted keys are the stored format of settings.json as well as the API's, so a renamed key no
// longer matches records saved earlier. A ttl of 0 and an empty comment are left out, while
// disabled is written even when false.
QUENZO_JSON_DEFINE(StaticRecord, F("id", &StaticRecord::id), F("name", &StaticRecord::name),
                   F("type", &StaticRecord::type), F("address", &StaticRecord::address),
                   F("ttl", &StaticRecord::ttl, kOmitEmpty), F("comment", &StaticRecord::comment, kOmitEmpty),
                   F("disabled", &StaticRecord::disabled));

// Each entry of static_records goes through the StaticRecord mapping above. Only doh_server is
// dropped when empty.
QUENZO_JSON_DEFINE(DNSSettings, F("servers", &DNSSettings::servers),
                   F("dynamic_servers", &DNSSettings::dynamic_servers),
                   F("allow_remote_requests", &DNSSettings::allow_remote_requests),
                   F("cache_size", &DNSSettings::cache_size), F("domain", &DNSSettings::domain),
                   F("doh_server", &DNSSettings::doh_server, kOmitEmpty),
                   F("verify_doh_cert", &DNSSettings::verify_doh_cert),
                   F("static_records", &DNSSettings::static_records));

// No field carries kOmitEmpty, so zero counts and empty texts still appear in the status.
QUENZO_JSON_DEFINE(DNSStatus, F("active_servers", &DNSStatus::active_servers),
                   F("allow_remote_requests", &DNSStatus::allow_remote_requests),
                   F("cache_size", &DNSStatus::cache_size), F("static_count", &DNSStatus::static_count),
                   F("domain", &DNSStatus::domain), F("resolv_conf_content", &DNSStatus::resolv_conf_content),
                   F("service_running", &DNSStatus::service_running));

}  // namespace quenzo::dns
