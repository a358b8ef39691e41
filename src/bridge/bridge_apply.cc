// Applying one bridge, port or VLAN entry of the bridge manager to the host,
// and reading their live state.
#include "bridge/bridge_manager.h"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include "bridge/manager_internal.h"
#include "bridge/parse.h"
#include "core/format.h"
#include "core/ids.h"
#include "core/strings.h"
#include "core/validate.h"
#include "host/kernel_files.h"
#include "host/settings_json.h"
#include "logging/log_store.h"

namespace quenzo::bridge {
namespace {

// The ranges of a bridge port's priority and path cost in the kernel.
constexpr int kMaxPortPriority = 63;
constexpr int kMaxPathCost = 65535;

const char* OnOff(bool on) { return on ? "on" : "off"; }

// A host change that failed while applying goes on; what failed is logged.
template <class R>
void LogRefused(std::string_view bridge, std::string_view what, const R& done) {
  if (!done) {
    logging::Printf("[Bridge] %s: cannot %s: %v", bridge, what, done.error());
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Applying

core::Result<void> BridgeManager::SyncBridge(const BridgeInstance& b, Batch* batch) {
  if (auto r = core::CheckInterfaceName(b.name); !r) {
    return r;
  }
  const std::string filtering = b.vlan_filtering ? "1" : "0";
  auto link = netlink_.LinkByName(b.name);
  if (!link) {
    // Only what differs from a new bridge's defaults (no filtering, default
    // PVID 1) goes into the creation: a kernel without bridge VLAN support
    // refuses any VLAN attribute and undoes the bridge it was making, which
    // costs more than the creation itself. The settings line below sets both
    // either way.
    std::vector<std::string> args = {"link", "add", b.name, "type", "bridge"};
    if (b.vlan_filtering) {
      args.push_back("vlan_filtering");
      args.push_back(filtering);
    }
    if (b.pvid > 0 && b.pvid != 1) {
      args.push_back("vlan_default_pvid");
      args.push_back(std::to_string(b.pvid));
    }
    const bool with_vlan_attributes = args.size() > 5;
    host::Captured created = host::Capture(
        runner_, host::Command{.program = "ip", .args = std::move(args), .timeout = internal::kCommandTimeout});
    if (!created.ok() && with_vlan_attributes && !b.vlan_filtering &&
        created.output.find("not supported") != std::string::npos) {
      // A kernel built without bridge VLAN support refuses every VLAN
      // attribute ("Operation not supported"); a bridge without filtering
      // needs none.
      host::Captured plain = host::Capture(runner_, host::Command{.program = "ip",
                                                                  .args = {"link", "add", b.name, "type", "bridge"},
                                                                  .timeout = internal::kCommandTimeout});
      if (plain.ok()) {
        created = std::move(plain);
      }
    }
    if (!created.ok()) {
      return core::Fail(
          core::Errorf("failed to create bridge %s: %s: %w", b.name, core::TrimSpace(created.output), *created.error));
    }
    link = netlink_.LinkByName(b.name);
    if (!link) {
      return {};
    }
  } else if (!internal::IsBridgeLink(*link)) {
    return core::Fail(
        core::Conflict("failed to create bridge %s: a link of that name exists and is not a bridge", b.name));
  }
  const int index = link->index;

  // A setting the kernel refuses leaves the bridge as it was in that respect
  // and shows in its listing; applying goes on, and the refusal is logged.
  if (b.mtu > 0) {
    LogRefused(b.name, "set the MTU", netlink_.SetLinkMTU(index, b.mtu));
  }
  if (!b.mac_address.empty()) {
    if (auto mac = ParseMAC(b.mac_address)) {
      LogRefused(b.name, "set the MAC address", netlink_.SetLinkHardwareAddress(index, *mac));
    }
  }
  RunIgnored("ip",
             {"link", "set", b.name, "type", "bridge", "vlan_filtering", filtering, "vlan_default_pvid",
              std::to_string(b.pvid < 1 ? 1 : b.pvid)},
             batch);
  // A failure shows in the listing's live STP state; applying goes on.
  LogRefused(b.name, "set the STP state",
             host::WriteKernelAttribute(NetClassPath(b.name) / "bridge" / "stp_state",
                                        b.stp == "rstp" || b.stp == "stp" ? "1" : "0"));
  LogRefused(b.name, b.disabled ? "set the link down" : "set the link up", netlink_.SetLinkUp(index, !b.disabled));
  for (const std::string& cidr : b.ip_addresses) {
    if (core::ParseCIDR(cidr)) {
      RunIgnored("ip", {"addr", "add", cidr, "dev", b.name}, batch);
    }
  }
  return {};
}

void BridgeManager::UpdateBridgeLiveStats(BridgeInstance& b) {
  if (!core::IsInterfaceName(b.name)) {
    b.running = false;
    return;
  }
  auto link = netlink_.LinkByName(b.name);
  if (!link || !internal::IsBridgeLink(*link)) {
    b.running = false;
    return;
  }
  const auto oper = static_cast<host::OperState>(link->operstate);
  b.running = (link->flags & IFF_UP) != 0 && (oper == host::OperState::kUp || oper == host::OperState::kUnknown);
  if (b.mac_address.empty()) {
    b.mac_address = link->MAC();
  }
  if (link->stats) {
    b.rx_packets = link->stats->rx_packets;
    b.tx_packets = link->stats->tx_packets;
    b.rx_bytes = link->stats->rx_bytes;
    b.tx_bytes = link->stats->tx_bytes;
    b.rx_human = core::FormatBytes(b.rx_bytes);
    b.tx_human = core::FormatBytes(b.tx_bytes);
  }
  auto addresses = netlink_.ListAddresses(AF_INET, link->index);
  if (!addresses) {
    return;
  }
  // The kernel's IPv4 addresses replace the stored IPv4 entries; IPv6 entries
  // (which this listing does not read) stay.
  std::vector<std::string> merged;
  for (const host::Address& a : *addresses) {
    if (a.family() == AF_INET && a.index == link->index) {
      merged.push_back(a.prefix.ToString());
    }
  }
  for (const std::string& entry : b.ip_addresses) {
    auto p = core::ParseCIDR(entry);
    if (p && p->address.family == AF_INET6) {
      merged.push_back(entry);
    }
  }
  b.ip_addresses = std::move(merged);
}

core::Result<void> BridgeManager::SyncPort(const BridgePort& p, Batch* batch) {
  if (p.disabled) {
    Detach(p.interface, batch);
    return {};
  }
  if (auto r = core::CheckInterfaceName(p.interface); !r) {
    return r;
  }
  if (auto r = core::CheckInterfaceName(p.bridge); !r) {
    return r;
  }
  if (!netlink_.LinkByName(p.interface)) {
    return core::Fail(core::Invalid("interface %s does not exist", p.interface));
  }
  if (!NotForeignLink(p.bridge)) {
    return core::Fail(
        core::Conflict("failed to attach %s to bridge %s: %s is not a bridge", p.interface, p.bridge, p.bridge));
  }
  std::vector<std::string> attach = {"link", "set", p.interface, "master", p.bridge};
  if (batch != nullptr && internal::BatchSafe(attach)) {
    // What follows of this port's bridge commands runs only when this line
    // succeeded (the ip batch runs before the bridge batch).
    batch->ip.push_back({std::move(attach), -1});
    batch->attach = static_cast<int>(batch->ip.size()) - 1;
  } else {
    host::Captured attached = host::Capture(
        runner_, host::Command{.program = "ip", .args = std::move(attach), .timeout = internal::kCommandTimeout});
    if (!attached.ok()) {
      return core::Fail(core::Errorf("failed to attach %s to bridge %s: %s: %w", p.interface, p.bridge,
                                     core::TrimSpace(attached.output), *attached.error));
    }
  }
  RunIgnored("ip", {"link", "set", p.interface, "up"}, batch);
  RunIgnored("bridge", {"link", "set", "dev", p.interface, "isolated", OnOff(p.horizon > 0)}, batch);
  RunIgnored("bridge", {"link", "set", "dev", p.interface, "learning", OnOff(p.learn)}, batch);
  RunIgnored("bridge", {"link", "set", "dev", p.interface, "ingress_filtering", OnOff(p.ingress_filtering)}, batch);
  // The kernel holds port priorities 0-63 and costs 1-65535 and refuses the
  // whole command for one value outside: a priority such as the default 128
  // is left out so that the cost still applies.
  std::vector<std::string> args = {"link", "set", "dev", p.interface};
  if (p.priority > 0 && p.priority <= kMaxPortPriority) {
    args.push_back("priority");
    args.push_back(std::to_string(p.priority));
  }
  if (p.path_cost > 0 && p.path_cost <= kMaxPathCost) {
    args.push_back("cost");
    args.push_back(std::to_string(p.path_cost));
  }
  if (args.size() > 4) {
    RunIgnored("bridge", std::move(args), batch);
  }
  if (p.pvid > 0) {
    RunIgnored("bridge", {"vlan", "add", "dev", p.interface, "vid", std::to_string(p.pvid), "pvid", "untagged"}, batch);
  }
  if (batch != nullptr) {
    batch->attach = -1;
  }
  return {};
}

void BridgeManager::UpdatePortLiveStatus(BridgePort& p) {
  if (p.disabled) {
    p.status = "disabled";
    return;
  }
  if (!core::IsInterfaceName(p.interface)) {
    p.status = "inactive";
    return;
  }
  auto link = netlink_.LinkByName(p.interface);
  if (!link) {
    p.status = "inactive";
    return;
  }
  if (static_cast<host::OperState>(link->operstate) == host::OperState::kDown) {
    p.status = "disabled";
    return;
  }
  p.status = link->master_index != 0 ? "forwarding" : "unattached";
}

void BridgeManager::SyncVLAN(const BridgeVLAN& v, Batch* batch) {
  if (v.disabled) {
    return;
  }
  static const std::vector<std::string> kNone;
  const auto& tagged = v.tagged ? *v.tagged : kNone;
  const auto& untagged = v.untagged ? *v.untagged : kNone;
  // A run of consecutive ids is one request ("vid 100-149"): a port that
  // carries hundreds of VLANs costs a line, not hundreds.
  for (const VLANRun& run : ParseVLANRuns(v.vlan_ids)) {
    const std::string vid = run.Text();
    for (const std::string& iface : tagged) {
      if (core::IsInterfaceName(iface)) {
        RunIgnored("bridge", {"vlan", "add", "dev", iface, "vid", vid}, batch);
      }
    }
    for (const std::string& iface : untagged) {
      if (core::IsInterfaceName(iface)) {
        RunIgnored("bridge", {"vlan", "add", "dev", iface, "vid", vid, "untagged"}, batch);
      }
    }
  }
}

void BridgeManager::RemoveVLAN(const BridgeVLAN& v) {
  static const std::vector<std::string> kNone;
  const auto& tagged = v.tagged ? *v.tagged : kNone;
  const auto& untagged = v.untagged ? *v.untagged : kNone;
  for (const VLANRun& run : ParseVLANRuns(v.vlan_ids)) {
    const std::string vid = run.Text();
    for (const auto* members : {&tagged, &untagged}) {
      for (const std::string& iface : *members) {
        if (core::IsInterfaceName(iface)) {
          RunIgnored("bridge", {"vlan", "del", "dev", iface, "vid", vid});
        }
      }
    }
  }
}

}  // namespace quenzo::bridge
