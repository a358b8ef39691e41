// The JSON fields of the records of eoip/records.h, compiled once.
#include "eoip/records.h"

#include "core/json.h"

namespace quenzo::eoip {

// Ties each JSON key to its member of EoIPInstance, for the stored file and the API alike. Every
// member of the struct is listed, live figures too, and a new member needs an entry here to be
// stored. The quoted keys are the file's format: a member can be renamed freely, but a renamed key
// no longer matches files already written.
QUENZO_JSON_DEFINE(EoIPInstance, F("id", &EoIPInstance::id), F("name", &EoIPInstance::name),
                   F("tunnel_id", &EoIPInstance::tunnel_id), F("remote_address", &EoIPInstance::remote_address),
                   F("local_address", &EoIPInstance::local_address),
                   F("ip_address", &EoIPInstance::ip_address, kOmitEmpty), F("mac_address", &EoIPInstance::mac_address),
                   F("mtu", &EoIPInstance::mtu), F("clamp_mss", &EoIPInstance::clamp_mss),
                   F("comment", &EoIPInstance::comment, kOmitEmpty), F("disabled", &EoIPInstance::disabled),
                   F("running", &EoIPInstance::running), F("rx_packets", &EoIPInstance::rx_packets),
                   F("tx_packets", &EoIPInstance::tx_packets), F("rx_bytes", &EoIPInstance::rx_bytes),
                   F("tx_bytes", &EoIPInstance::tx_bytes), F("rx_human", &EoIPInstance::rx_human, kOmitEmpty),
                   F("tx_human", &EoIPInstance::tx_human, kOmitEmpty),
                   F("last_error", &EoIPInstance::last_error, kOmitEmpty));

}  // namespace quenzo::eoip
