// The bridge manager's records: bridges, their ports and bridge VLAN entries
// as stored in bridge.json and handed to the API, and the forwarding-table
// entries and summary counts built for listings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json_decl.h"

namespace quenzo::bridge {

// One Linux bridge. The members from `running` on are live values that the
// listing refreshes; they are stored with the rest.
struct BridgeInstance {
  std::string id{};
  std::string name{};
  int mtu = 0;
  std::string mac_address{};
  std::string stp{};
  int priority = 0;  // stored only
  bool vlan_filtering = false;
  int pvid = 0;
  bool fast_forward = false;  // stored only
  std::string comment{};
  bool disabled = false;
  bool running = false;
  int ports_count = 0;
  std::vector<std::string> ip_addresses{};
  std::uint64_t rx_packets = 0;
  std::uint64_t tx_packets = 0;
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
  std::string rx_human{};
  std::string tx_human{};

  friend bool operator==(const BridgeInstance&, const BridgeInstance&) = default;
};
QUENZO_JSON_DECLARE(BridgeInstance);

// One interface attached to a bridge. `status` is live.
struct BridgePort {
  std::string id{};
  std::string bridge{};
  std::string interface {};
  int pvid = 0;
  std::string frame_types{};  // stored only
  bool ingress_filtering = false;
  int priority = 0;
  int path_cost = 0;
  int horizon = 0;  // above 0: the port is isolated
  bool learn = false;
  std::string comment{};
  bool disabled = false;
  std::string status{};

  friend bool operator==(const BridgePort&, const BridgePort&) = default;
};
QUENZO_JSON_DECLARE(BridgePort);

// A list of VLAN ids that member interfaces carry tagged or untagged. The
// member lists keep "never given" (null) apart from "given empty" ([]).
struct BridgeVLAN {
  std::string id{};
  std::string bridge{};
  std::string vlan_ids{};  // "10,20-30"
  std::optional<std::vector<std::string>> tagged{};
  std::optional<std::vector<std::string>> untagged{};
  std::string comment{};
  bool disabled = false;
  std::vector<std::string> current_tagged{};    // live copy of tagged
  std::vector<std::string> current_untagged{};  // live copy of untagged

  friend bool operator==(const BridgeVLAN&, const BridgeVLAN&) = default;
};
QUENZO_JSON_DECLARE(BridgeVLAN);

// The content of bridge.json.
struct BridgeConfigStore {
  std::vector<BridgeInstance> bridges{};
  std::vector<BridgePort> ports{};
  std::vector<BridgeVLAN> vlans{};
};
QUENZO_JSON_DECLARE(BridgeConfigStore);

// One forwarding-database entry as the host's bridge program lists it.
struct BridgeHost {
  std::string mac{};
  std::string interface {};
  std::string bridge{};
  int vlan_id = 1;
  double age = 0;
  bool local = false;
  bool is_static = false;
  std::string flags{};  // "L" local, "S" static, "D" dynamic

  friend bool operator==(const BridgeHost&, const BridgeHost&) = default;
};
QUENZO_JSON_DECLARE(BridgeHost);

struct BridgeSummary {
  int bridges_count = 0;
  int ports_count = 0;
  int vlans_count = 0;
  int hosts_count = 0;

  friend bool operator==(const BridgeSummary&, const BridgeSummary&) = default;
};
QUENZO_JSON_DECLARE(BridgeSummary);

}  // namespace quenzo::bridge
