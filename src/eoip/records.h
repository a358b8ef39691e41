// The EoIP tunnel record, as stored in eoip.json (live figures included: the
// counters read back seed the next worker) and answered to the API.
#pragma once

#include <cstdint>
#include <string>

#include "core/json_decl.h"

namespace quenzo::eoip {

struct EoIPInstance {
  std::string id{};
  std::string name{};            // the tunnel's link; its pair's far end is "ep_" + name
  std::int64_t tunnel_id = 0;    // 1 to 65535, carried in every packet
  std::string remote_address{};  // the peer's IPv4 address
  std::string local_address{};   // IPv4 address to send from; empty: the host's choice
  std::string ip_address{};      // address/prefix put on the tunnel link
  std::string mac_address{};
  std::int64_t mtu = 0;
  bool clamp_mss = false;
  std::string comment{};
  bool disabled = false;
  // Live figures, refreshed by List.
  bool running = false;
  std::uint64_t rx_packets = 0;
  std::uint64_t tx_packets = 0;
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
  std::string rx_human{};
  std::string tx_human{};
  std::string last_error{};
};
QUENZO_JSON_DECLARE(EoIPInstance);

}  // namespace quenzo::eoip
