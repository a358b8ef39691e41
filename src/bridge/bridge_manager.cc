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

#include "bridge/parse.h"
#include "core/format.h"
#include "core/ids.h"
#include "core/strings.h"
#include "core/validate.h"
#include "host/kernel_files.h"
#include "host/record_store_impl.h"
#include "host/settings_json.h"
#include "logging/log_store.h"

namespace quenzo::bridge {
namespace {

// No single ip or bridge command may keep the manager's lock for longer.
constexpr std::chrono::milliseconds kCommandTimeout{30'000};

// The ranges of a bridge port's priority and path cost in the kernel.
constexpr int kMaxPortPriority = 63;
constexpr int kMaxPathCost = 65535;

const char* OnOff(bool on) { return on ? "on" : "off"; }

bool IsBridgeLink(const host::Link& link) { return link.kind == "bridge"; }

core::Result<core::IPPrefix> ParseAddress(std::string_view text) {
  if (auto p = core::ParseCIDR(text)) {
    return *p;
  }
  return core::Fail(core::Invalid("invalid IP/CIDR: %w", core::Invalid("invalid CIDR address: %s", text)));
}

// A record's id and comment within the stored-text bound.
core::Result<void> CheckIdAndComment(std::string_view kind, std::string_view id, std::string_view comment) {
  if (auto r = core::CheckTextLength(core::Sprintf("%s id", kind), id); !r) {
    return r;
  }
  return core::CheckTextLength(core::Sprintf("%s comment", kind), comment);
}

// The records of a table, in the order of their ids.
template <class Record>
std::vector<Record> Copy(const std::map<std::string, Record>& records) {
  std::vector<Record> out;
  out.reserve(records.size());
  for (const auto& [id, r] : records) {
    out.push_back(r);
  }
  return out;
}

template <class Record, class Less>
std::vector<Record> SortedCopy(const std::map<std::string, Record>& records, Less less) {
  std::vector<Record> out = Copy(records);
  std::stable_sort(out.begin(), out.end(), less);
  return out;
}

}  // namespace

BridgeManager::BridgeManager(host::CommandRunner& runner, host::Netlink& netlink, BridgeManagerOptions options)
    : runner_(runner),
      netlink_(netlink),
      sysfs_root_(options.sysfs_root.empty() ? std::filesystem::path(kDefaultSysfsRoot) : options.sysfs_root),
      store_(options.store_path.empty() ? std::filesystem::path(kDefaultBridgeFile) : options.store_path,
             {.mode = 0644,
              .dir_mode = 0755,
              .source = "[Bridge] ",
              .on_damage = host::DamagePolicy::kDefaults,
              .log_damaged = [path = options.store_path.empty() ? std::filesystem::path(kDefaultBridgeFile)
                                                                : options.store_path](const core::Error& e) {
                logging::Printf("[Bridge] Cannot load %s, starting without bridges (the file is kept aside): %v",
                                path.native(), e);
              }}) {
  Load();
  SyncAll();
}

// ---------------------------------------------------------------------------
// Store

void BridgeManager::Load() {
  std::unique_lock lock(mu_);
  BridgeConfigStore store;
  if (!store_.Load(store).loaded()) {
    return;
  }
  // Of two records with one id the later one wins.
  for (auto& b : store.bridges) {
    tables_.bridges[b.id] = std::move(b);
  }
  for (auto& p : store.ports) {
    tables_.ports[p.id] = std::move(p);
  }
  for (auto& v : store.vlans) {
    tables_.vlans[v.id] = std::move(v);
  }
}

BridgeConfigStore BridgeManager::ToFile(const Tables& tables) {
  BridgeConfigStore store;
  store.bridges = Copy(tables.bridges);
  store.ports = Copy(tables.ports);
  store.vlans = Copy(tables.vlans);
  return store;
}

template <class F>
core::Result<void> BridgeManager::Commit(F&& change) {
  return store_.Commit(
      tables_,
      [&change](Tables& next) -> core::Result<void> {
        std::forward<F>(change)(next);
        return {};
      },
      &BridgeManager::ToFile);
}

// ---------------------------------------------------------------------------
// Helpers

struct BridgeManager::Batch {
  struct Line {
    std::vector<std::string> args;
    // The ip line (its index) that must have succeeded for this one to run:
    // the attachment of the port the line configures; -1 for none.
    int after = -1;
  };
  std::vector<Line> ip;
  std::vector<Line> bridge;
  // The ip line attaching the port whose commands are being queued.
  int attach = -1;
};

namespace {

// Words the batch readers of ip and bridge take as they are: one word per
// line position, no blanks, quotes, backslashes or comment signs.
bool BatchSafe(const std::vector<std::string>& args) {
  return std::all_of(args.begin(), args.end(), [](const std::string& a) {
    return !a.empty() && a.find_first_of(" \t\r\n\"'\\#") == std::string::npos;
  });
}

std::string JoinWords(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) {
      out.push_back(' ');
    }
    out += w;
  }
  return out;
}

// A line with the link it names left out ("link set dev * learning on"):
// lines of one form fail alike to parse, whichever link they name.
std::string LineForm(const std::vector<std::string>& args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const bool link = (i > 0 && args[i - 1] == "dev") || (i == 2 && args[0] == "link" && args[1] == "set");
    out += i == 0 ? "" : " ";
    out += link ? "*" : args[i];
  }
  return out;
}

// A host change that failed while applying goes on; what failed is logged.
template <class R>
void LogRefused(std::string_view bridge, std::string_view what, const R& done) {
  if (!done) {
    logging::Printf("[Bridge] %s: cannot %s: %v", bridge, what, done.error());
  }
}

// A whole batch may take this long.
constexpr std::chrono::minutes kBatchTimeout{5};
// Failed lines logged one by one; the rest are counted.
constexpr int kLoggedFailures = 20;

}  // namespace

void BridgeManager::RunIgnored(std::string program, std::vector<std::string> args, Batch* batch) {
  if (batch != nullptr && BatchSafe(args) && (program == "ip" || program == "bridge")) {
    if (program == "ip") {
      batch->ip.push_back({std::move(args), -1});
    } else {
      batch->bridge.push_back({std::move(args), batch->attach});
    }
    return;
  }
  // A refusal is the expected answer of many of these steps (an address or
  // an entry already present) and shows in the listings; a command that
  // could not run at all is logged.
  auto run = runner_.Run(host::Command{.program = program, .args = args, .timeout = kCommandTimeout});
  if (!run) {
    logging::Printf("[Bridge] %s %s could not run: %v", program, JoinWords(args), run.error());
  } else if (run->timed_out) {
    logging::Printf("[Bridge] %s %s timed out", program, JoinWords(args));
  }
}

void BridgeManager::Detach(const std::string& iface, Batch* batch) {
  if (core::IsInterfaceName(iface)) {
    RunIgnored("ip", {"link", "set", iface, "nomaster"}, batch);
  }
}

bool BridgeManager::NotForeignLink(std::string_view name) {
  auto link = netlink_.LinkByName(name);
  return !link || IsBridgeLink(*link);
}

void BridgeManager::RunIpOnBridge(const std::string& name, std::vector<std::string> args) {
  if (core::IsInterfaceName(name) && NotForeignLink(name)) {
    RunIgnored("ip", std::move(args));
  }
}

std::filesystem::path BridgeManager::NetClassPath(std::string_view name) const {
  return sysfs_root_ / "class" / "net" / std::string(name);
}

const std::string* BridgeManager::FindBridgeId(std::string_view id_or_name) const {
  if (auto it = tables_.bridges.find(std::string(id_or_name)); it != tables_.bridges.end()) {
    return &it->first;
  }
  for (const auto& [id, b] : tables_.bridges) {
    if (b.name == id_or_name) {
      return &id;
    }
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Applying

core::Result<void> BridgeManager::SyncBridge(const BridgeInstance& b, Batch* batch) {
  if (auto r = core::CheckInterfaceName(b.name); !r) {
    return r;
  }
  const std::string filtering = b.vlan_filtering ? "1" : "0";
  auto link = netlink_.LinkByName(b.name);
  if (!link) {
    std::vector<std::string> args = {"link", "add", b.name, "type", "bridge", "vlan_filtering", filtering};
    if (b.pvid > 0) {
      args.push_back("vlan_default_pvid");
      args.push_back(std::to_string(b.pvid));
    }
    host::Captured created =
        host::Capture(runner_, host::Command{.program = "ip", .args = std::move(args), .timeout = kCommandTimeout});
    if (!created.ok() && !b.vlan_filtering && created.output.find("not supported") != std::string::npos) {
      // A kernel built without bridge VLAN support refuses every VLAN
      // attribute ("Operation not supported"), "off" included; a bridge
      // without filtering needs none.
      host::Captured plain = host::Capture(
          runner_, host::Command{
                       .program = "ip", .args = {"link", "add", b.name, "type", "bridge"}, .timeout = kCommandTimeout});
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
  } else if (!IsBridgeLink(*link)) {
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
  b.ports_count = static_cast<int>(std::count_if(tables_.ports.begin(), tables_.ports.end(), [&](const auto& entry) {
    return entry.second.bridge == b.name && !entry.second.disabled;
  }));
  if (!core::IsInterfaceName(b.name)) {
    b.running = false;
    return;
  }
  auto link = netlink_.LinkByName(b.name);
  if (!link || !IsBridgeLink(*link)) {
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
  if (batch != nullptr && BatchSafe(attach)) {
    // What follows of this port's bridge commands runs only when this line
    // succeeded (the ip batch runs before the bridge batch).
    batch->ip.push_back({std::move(attach), -1});
    batch->attach = static_cast<int>(batch->ip.size()) - 1;
  } else {
    host::Captured attached =
        host::Capture(runner_, host::Command{.program = "ip", .args = std::move(attach), .timeout = kCommandTimeout});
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
  for (int id : ParseVLANRange(v.vlan_ids)) {
    const std::string vid = std::to_string(id);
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
  for (int id : ParseVLANRange(v.vlan_ids)) {
    const std::string vid = std::to_string(id);
    for (const auto* members : {&tagged, &untagged}) {
      for (const std::string& iface : *members) {
        if (core::IsInterfaceName(iface)) {
          RunIgnored("bridge", {"vlan", "del", "dev", iface, "vid", vid});
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Bridges

std::vector<BridgeInstance> BridgeManager::ListBridges() {
  std::unique_lock lock(mu_);
  for (auto& [id, b] : tables_.bridges) {
    UpdateBridgeLiveStats(b);
  }
  return SortedCopy(tables_.bridges, [](const BridgeInstance& a, const BridgeInstance& b) { return a.name < b.name; });
}

core::Result<void> BridgeManager::SaveBridge(BridgeInstance b) {
  std::unique_lock lock(mu_);
  if (b.name.empty()) {
    return core::Fail(core::Invalid("bridge name is required"));
  }
  if (auto r = core::CheckInterfaceName(b.name); !r) {
    return r;
  }
  if (auto r = CheckIdAndComment("bridge", b.id, b.comment); !r) {
    return r;
  }
  if (b.mtu <= 0) {
    b.mtu = 1500;
  }
  if (b.pvid <= 0) {
    b.pvid = 1;
  }
  if (b.stp.empty()) {
    b.stp = "rstp";
  }
  if (b.priority <= 0) {
    b.priority = 32768;
  }
  if (b.id.empty()) {
    b.id = core::UnixNanoID("br");
  }
  const std::string id = b.id;
  if (auto saved = Commit([&](Tables& next) { next.bridges[id] = std::move(b); }); !saved) {
    return saved;
  }
  return SyncBridge(tables_.bridges.at(id));
}

core::Result<void> BridgeManager::DeleteBridge(std::string_view id) {
  std::unique_lock lock(mu_);
  auto it = tables_.bridges.find(std::string(id));
  if (it == tables_.bridges.end()) {
    return core::Fail(core::NotFound("bridge not found"));
  }
  const std::string name = it->second.name;
  std::vector<std::string> detached;
  for (const auto& [port_id, p] : tables_.ports) {
    if (p.bridge == name) {
      detached.push_back(p.interface);
    }
  }
  if (auto saved = Commit([&](Tables& next) {
        std::erase_if(next.ports, [&](const auto& entry) { return entry.second.bridge == name; });
        std::erase_if(next.vlans, [&](const auto& entry) { return entry.second.bridge == name; });
        next.bridges.erase(std::string(id));
      });
      !saved) {
    return saved;
  }
  for (const std::string& iface : detached) {
    Detach(iface);
  }
  RunIpOnBridge(name, {"link", "del", name});
  return {};
}

core::Result<void> BridgeManager::SetBridgeState(std::string_view id, bool disabled) {
  std::unique_lock lock(mu_);
  auto it = tables_.bridges.find(std::string(id));
  if (it == tables_.bridges.end()) {
    return core::Fail(core::NotFound("bridge not found"));
  }
  const std::string key = it->first;
  if (auto saved = Commit([&](Tables& next) { next.bridges.at(key).disabled = disabled; }); !saved) {
    return saved;
  }
  const std::string& name = tables_.bridges.at(key).name;
  RunIpOnBridge(name, {"link", "set", name, disabled ? "down" : "up"});
  return {};
}

core::Result<void> BridgeManager::AddBridgeIP(std::string_view id_or_name, std::string_view ip_cidr) {
  std::unique_lock lock(mu_);
  const std::string* found = FindBridgeId(id_or_name);
  if (found == nullptr) {
    return core::Fail(core::NotFound("bridge not found"));
  }
  const std::string id = *found;
  std::string cidr(core::TrimSpace(ip_cidr));
  if (auto p = ParseAddress(cidr); !p) {
    return core::Fail(p.error());
  }
  const auto& listed = tables_.bridges.at(id).ip_addresses;
  if (std::find(listed.begin(), listed.end(), cidr) != listed.end()) {
    return {};
  }
  if (auto saved = Commit([&](Tables& next) { next.bridges.at(id).ip_addresses.push_back(cidr); }); !saved) {
    return saved;
  }
  const std::string& name = tables_.bridges.at(id).name;
  RunIpOnBridge(name, {"addr", "add", cidr, "dev", name});
  return {};
}

core::Result<void> BridgeManager::DeleteBridgeIP(std::string_view id_or_name, std::string_view ip_cidr) {
  std::unique_lock lock(mu_);
  const std::string* found = FindBridgeId(id_or_name);
  if (found == nullptr) {
    return core::Fail(core::NotFound("bridge not found"));
  }
  const std::string id = *found;
  std::string cidr(core::TrimSpace(ip_cidr));
  if (auto p = ParseAddress(cidr); !p) {
    return core::Fail(p.error());
  }
  if (auto saved = Commit([&](Tables& next) { std::erase(next.bridges.at(id).ip_addresses, cidr); }); !saved) {
    return saved;
  }
  const std::string& name = tables_.bridges.at(id).name;
  RunIpOnBridge(name, {"addr", "del", cidr, "dev", name});
  return {};
}

// ---------------------------------------------------------------------------
// Ports

std::vector<BridgePort> BridgeManager::ListPorts() {
  std::unique_lock lock(mu_);
  for (auto& [id, p] : tables_.ports) {
    UpdatePortLiveStatus(p);
  }
  return SortedCopy(tables_.ports, [](const BridgePort& a, const BridgePort& b) {
    return std::tie(a.bridge, a.interface) < std::tie(b.bridge, b.interface);
  });
}

core::Result<void> BridgeManager::SavePort(BridgePort p) {
  std::unique_lock lock(mu_);
  if (p.bridge.empty() || p.interface.empty()) {
    return core::Fail(core::Invalid("bridge and interface are required"));
  }
  if (auto r = core::CheckInterfaceName(p.bridge); !r) {
    return r;
  }
  if (auto r = core::CheckInterfaceName(p.interface); !r) {
    return r;
  }
  if (auto r = CheckIdAndComment("port", p.id, p.comment); !r) {
    return r;
  }
  if (p.pvid <= 0) {
    p.pvid = 1;
  }
  if (p.priority <= 0) {
    p.priority = 128;
  }
  if (p.path_cost <= 0) {
    p.path_cost = 10;
  }
  if (p.frame_types.empty()) {
    p.frame_types = "admit-all";
  }
  if (p.id.empty()) {
    p.id = core::UnixNanoID("port");
  }
  const std::string id = p.id;
  if (auto saved = Commit([&](Tables& next) { next.ports[id] = std::move(p); }); !saved) {
    return saved;
  }
  return SyncPort(tables_.ports.at(id));
}

core::Result<void> BridgeManager::DeletePort(std::string_view id) {
  std::unique_lock lock(mu_);
  auto it = tables_.ports.find(std::string(id));
  if (it == tables_.ports.end()) {
    return core::Fail(core::NotFound("port not found"));
  }
  const std::string iface = it->second.interface;
  if (auto saved = Commit([&](Tables& next) { next.ports.erase(std::string(id)); }); !saved) {
    return saved;
  }
  Detach(iface);
  return {};
}

core::Result<void> BridgeManager::SetPortState(std::string_view id, bool disabled) {
  std::unique_lock lock(mu_);
  auto it = tables_.ports.find(std::string(id));
  if (it == tables_.ports.end()) {
    return core::Fail(core::NotFound("port not found"));
  }
  const std::string key = it->first;
  if (auto saved = Commit([&](Tables& next) { next.ports.at(key).disabled = disabled; }); !saved) {
    return saved;
  }
  const BridgePort& port = tables_.ports.at(key);
  if (disabled) {
    Detach(port.interface);
  } else if (auto r = SyncPort(port); !r) {
    // Stored as enabled: the start-up apply and the next change try again.
    logging::Printf("[Bridge] Port %s enabled but not attached: %v", port.interface, r.error());
  }
  return {};
}

// ---------------------------------------------------------------------------
// VLAN entries

std::vector<BridgeVLAN> BridgeManager::ListVLANs() {
  std::unique_lock lock(mu_);
  for (auto& [id, v] : tables_.vlans) {
    v.current_tagged = v.tagged.value_or(std::vector<std::string>{});
    v.current_untagged = v.untagged.value_or(std::vector<std::string>{});
  }
  return SortedCopy(tables_.vlans, [](const BridgeVLAN& a, const BridgeVLAN& b) {
    return std::tie(a.bridge, a.vlan_ids) < std::tie(b.bridge, b.vlan_ids);
  });
}

core::Result<void> BridgeManager::SaveVLAN(BridgeVLAN v) {
  std::unique_lock lock(mu_);
  if (v.bridge.empty() || v.vlan_ids.empty()) {
    return core::Fail(core::Invalid("bridge and vlan_ids are required"));
  }
  if (auto r = core::CheckInterfaceName(v.bridge); !r) {
    return r;
  }
  if (auto r = CheckVLANIDs(v.vlan_ids); !r) {
    return r;
  }
  if (auto r = CheckIdAndComment("vlan entry", v.id, v.comment); !r) {
    return r;
  }
  for (const auto* members : {&v.tagged, &v.untagged}) {
    if (*members) {
      for (const std::string& iface : **members) {
        if (auto r = core::CheckInterfaceName(iface); !r) {
          return r;
        }
      }
    }
  }
  if (v.id.empty()) {
    v.id = core::UnixNanoID("bvlan");
  }
  const std::string id = v.id;
  if (auto saved = Commit([&](Tables& next) { next.vlans[id] = std::move(v); }); !saved) {
    return saved;
  }
  SyncVLAN(tables_.vlans.at(id));
  return {};
}

core::Result<void> BridgeManager::DeleteVLAN(std::string_view id) {
  std::unique_lock lock(mu_);
  auto it = tables_.vlans.find(std::string(id));
  if (it == tables_.vlans.end()) {
    return core::Fail(core::NotFound("vlan entry not found"));
  }
  const BridgeVLAN removed = it->second;
  if (auto saved = Commit([&](Tables& next) { next.vlans.erase(std::string(id)); }); !saved) {
    return saved;
  }
  RemoveVLAN(removed);
  return {};
}

core::Result<void> BridgeManager::SetVLANState(std::string_view id, bool disabled) {
  std::unique_lock lock(mu_);
  auto it = tables_.vlans.find(std::string(id));
  if (it == tables_.vlans.end()) {
    return core::Fail(core::NotFound("vlan entry not found"));
  }
  const std::string key = it->first;
  if (auto saved = Commit([&](Tables& next) { next.vlans.at(key).disabled = disabled; }); !saved) {
    return saved;
  }
  const BridgeVLAN& v = tables_.vlans.at(key);
  if (disabled) {
    RemoveVLAN(v);
  } else {
    SyncVLAN(v);
  }
  return {};
}

// ---------------------------------------------------------------------------
// Forwarding table and summary

core::Result<std::vector<BridgeHost>> BridgeManager::ListHosts(std::string_view bridge_filter) {
  host::Command cmd{.program = "bridge",
                    .args = {"fdb", "show"},
                    .output = host::Command::Output::kStdout,
                    .timeout = kCommandTimeout};
  if (!bridge_filter.empty()) {
    if (auto r = core::CheckInterfaceName(bridge_filter); !r) {
      return core::Fail(r.error());
    }
    cmd.args.push_back("br");
    cmd.args.push_back(std::string(bridge_filter));
  }
  auto out = host::Output(runner_, cmd);
  if (!out) {
    return core::Fail(core::Errorf("failed to run bridge fdb show: %w", out.error()));
  }
  return ParseHosts(*out);
}

core::Result<void> BridgeManager::FlushHosts(std::string_view bridge) {
  if (bridge.empty()) {
    return core::Fail(core::Invalid("bridge name required for flush"));
  }
  if (auto r = core::CheckInterfaceName(bridge); !r) {
    return r;
  }
  RunIgnored("bridge", {"fdb", "flush", "dev", std::string(bridge), "dynamic"});
  return {};
}

BridgeSummary BridgeManager::GetSummary() {
  BridgeSummary s;
  {
    std::shared_lock lock(mu_);
    s.bridges_count = static_cast<int>(tables_.bridges.size());
    s.ports_count = static_cast<int>(tables_.ports.size());
    s.vlans_count = static_cast<int>(tables_.vlans.size());
  }
  if (auto hosts = ListHosts(); hosts) {
    s.hosts_count = static_cast<int>(hosts->size());
  }
  return s;
}

// ---------------------------------------------------------------------------
// All records

void BridgeManager::SyncAll() {
  std::shared_lock lock(mu_);
  Batch batch;
  for (const auto& [id, b] : tables_.bridges) {
    if (auto r = SyncBridge(b, &batch); !r) {
      logging::Printf("[Bridge] Start-up apply: bridge %s: %v", b.name, r.error());
    }
  }
  for (const auto& [id, p] : tables_.ports) {
    if (auto r = SyncPort(p, &batch); !r) {
      logging::Printf("[Bridge] Start-up apply: port %s: %v", p.interface, r.error());
    }
  }
  for (const auto& [id, v] : tables_.vlans) {
    SyncVLAN(v, &batch);
  }
  RunBatch(batch);
}

void BridgeManager::RunBatch(const Batch& batch) {
  struct Failure {
    std::string line;
    std::string why;
  };
  std::vector<Failure> failures;
  // After each line comes a marker line that always fails without effect
  // (no link can be named "./"), so the failure report of its marker shows
  // that a line was read and done. A word the program cannot parse ends the
  // whole process at once, -force or not, with nothing said of the lines
  // that were left: the line after the last marker seen is that line, and the
  // rest go to a new process.
  static const std::vector<std::string> kMarker = {"link", "show", "dev", "./"};
  // Feeds the lines to `PROGRAM -force -batch -`; true per line that ran
  // without error.
  auto feed = [&](const std::string& program, const std::vector<const Batch::Line*>& lines) {
    std::vector<bool> ok(lines.size(), true);
    // The forms the program could not parse, with its message: a later line
    // of the same form would end the next process the same way, so it is
    // not fed (an option this version lacks, on every port).
    std::map<std::string, std::string, std::less<>> fatal;
    std::vector<bool> left_out(lines.size(), false);
    for (std::size_t start = 0; start < lines.size();) {
      std::vector<std::size_t> fed;  // the lines of this process, in order
      std::string input;
      for (std::size_t i = start; i < lines.size(); ++i) {
        if (auto f = fatal.find(LineForm(lines[i]->args)); f != fatal.end()) {
          ok[i] = false;
          if (!left_out[i]) {
            left_out[i] = true;
            failures.push_back({program + " " + JoinWords(lines[i]->args), f->second});
          }
          continue;
        }
        fed.push_back(i);
        input += JoinWords(lines[i]->args);
        input += '\n';
        input += JoinWords(kMarker);
        input += '\n';
      }
      if (fed.empty()) {
        break;
      }
      host::Captured c = host::Capture(runner_, host::Command{.program = program,
                                                              .args = {"-force", "-batch", "-"},
                                                              .input = std::move(input),
                                                              .timeout = kBatchTimeout});
      if (!c.result) {  // not started
        for (std::size_t i : fed) {
          ok[i] = false;
        }
        failures.push_back({program + " -force -batch -", c.error ? c.error->Message() : "cannot run"});
        break;
      }
      // Each failed line is reported as its messages, then "Command failed -:N"
      // with N counted over the input's lines.
      std::size_t done = 0;  // fed lines before this one were read and done
      std::string why;
      for (std::string_view rest = c.output; !rest.empty();) {
        const std::size_t nl = rest.find('\n');
        const std::string_view text = core::TrimSpace(rest.substr(0, nl));
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        constexpr std::string_view kFailed = "Command failed -:";
        if (!text.starts_with(kFailed)) {
          if (!text.empty()) {
            why += (why.empty() ? "" : "; ") + std::string(text);
          }
          continue;
        }
        std::size_t n = 0;
        const std::string_view num = text.substr(kFailed.size());
        std::from_chars(num.data(), num.data() + num.size(), n);
        if (n >= 1 && (n - 1) / 2 < fed.size()) {
          const std::size_t j = (n - 1) / 2;
          if (n % 2 == 1) {
            ok[fed[j]] = false;
            failures.push_back({program + " " + JoinWords(lines[fed[j]]->args), why.empty() ? "no message" : why});
          } else {
            done = std::max(done, j + 1);
          }
        }
        why.clear();
      }
      const host::CommandResult& r = *c.result;
      if (r.signal == 0 && !r.timed_out && !r.cancelled && (r.exit_code == 0 || r.exit_code == 1)) {
        break;  // every line was read
      }
      if (r.signal != 0 || r.timed_out || r.cancelled || done >= fed.size()) {
        // Killed: what did not report may or may not have run.
        failures.push_back({program + " -force -batch -", host::ExitText(r)});
        break;
      }
      // The process gave up on that line; its first message says why.
      const std::size_t dead = fed[done];
      ok[dead] = false;
      std::string first = why.substr(0, why.find("; "));
      if (first.empty()) {
        first = host::ExitText(r);
      }
      failures.push_back({program + " " + JoinWords(lines[dead]->args), first});
      fatal.emplace(LineForm(lines[dead]->args), std::move(first));
      start = dead + 1;
    }
    return ok;
  };

  std::vector<const Batch::Line*> ip;
  for (const auto& l : batch.ip) {
    ip.push_back(&l);
  }
  const std::vector<bool> ip_ok = feed("ip", ip);
  std::vector<const Batch::Line*> bridge;
  for (const auto& l : batch.bridge) {
    if (l.after < 0 || ip_ok[static_cast<std::size_t>(l.after)]) {
      bridge.push_back(&l);
    }
  }
  feed("bridge", bridge);

  for (std::size_t i = 0; i < failures.size() && i < static_cast<std::size_t>(kLoggedFailures); ++i) {
    logging::Printf("[Bridge] Start-up apply: %s failed: %s", failures[i].line, failures[i].why);
  }
  if (failures.size() > static_cast<std::size_t>(kLoggedFailures)) {
    logging::Printf("[Bridge] Start-up apply: %d more lines failed", failures.size() - kLoggedFailures);
  }
}

core::Result<void> BridgeManager::RenameInterface(std::string_view old_name, std::string_view new_name) {
  std::unique_lock lock(mu_);
  // Renames every reference in the tables; true when there was one.
  auto rename_all = [&](Tables& t) {
    bool changed = false;
    auto rename = [&](std::string& name) {
      if (name == old_name) {
        name = std::string(new_name);
        changed = true;
      }
    };
    for (auto& [id, b] : t.bridges) {
      rename(b.name);
    }
    for (auto& [id, p] : t.ports) {
      rename(p.interface);
      rename(p.bridge);
    }
    for (auto& [id, v] : t.vlans) {
      rename(v.bridge);
      for (auto* members : {&v.tagged, &v.untagged}) {
        if (*members) {
          for (std::string& iface : **members) {
            rename(iface);
          }
        }
      }
    }
    return changed;
  };
  Tables probe = tables_;
  if (!rename_all(probe)) {
    return {};  // no record names it: nothing to write
  }
  return Commit([&](Tables& next) { rename_all(next); });
}

}  // namespace quenzo::bridge

template class quenzo::host::RecordStore<quenzo::bridge::BridgeConfigStore>;
