// The bridge manager's changes and listings: bridges, ports, VLAN entries,
// the forwarding table and the summary.
#include "bridge/bridge_manager.h"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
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

// Changes the stored bridges, ports and VLAN entries, lists them with live state, and reads or
// flushes the kernel's forwarding table. A change to a record holds change_mu_, checks its input,
// passes an edit of the tables to Commit and touches the host only once that succeeded. Holding
// change_mu_ is what lets changes read tables_ without mu_, while the plain counts take mu_
// shared. Because saving comes before applying, a host step that fails leaves the new record
// stored.
core::Result<core::IPPrefix> ParseAddress(std::string_view text) {
  if (auto p = core::ParseCIDR(text)) {
    return *p;
  }
  return core::Fail(core::Invalid("invalid IP/CIDR: %w", core::Invalid("invalid CIDR address: %s", text)));
}

// An interface name held by a field whose key does not say so ("bridge",
// "tagged"): the refusal names that field.
core::Result<void> CheckLinkIn(std::string_view key, std::string_view name) {
  if (auto r = core::CheckInterfaceName(name); !r) {
    // With the key "tagged" the message starts with "tagged: ", followed by the name check's own
    // reason.
    return core::Fail(core::Invalid("%s: %w", key, r.error()));
  }
  return {};
}

// The kernel's bounds of a link's MTU.
constexpr std::int64_t kMinMTU = 68;
constexpr std::int64_t kMaxMTU = 65535;

// A number the record may leave at 0 (its default), else within low-high.
core::Result<void> CheckUnlessZero(std::string_view key, std::int64_t value, std::int64_t low, std::int64_t high) {
  // 0 passes although it lies below low. For an MTU, 0, 68 and 65535 pass while -1, 67 and 65536
  // are refused.
  if (value != 0 && (value < low || value > high)) {
    return core::Fail(core::Invalid("invalid %s %d: must be %d-%d", key, value, low, high));
  }
  return {};
}

// A record's id and comment within the stored-text bound.
core::Result<void> CheckIdAndComment(std::string_view kind, std::string_view id, std::string_view comment) {
  // The kind makes the field name in the message, such as "port id". The id is checked first, so a
  // record that fails on both reports only the id.
  if (auto r = core::CheckTextLength(core::Sprintf("%s id", kind), id); !r) {
    return r;
  }
  return core::CheckTextLength(core::Sprintf("%s comment", kind), comment);
}

}  // namespace

// ---------------------------------------------------------------------------
// Bridges

std::vector<BridgeInstance> BridgeManager::ListBridges() {
  // Counted in one pass before the listing, so that the ports are not scanned again for each
  // bridge. Ports refer to their bridge by name, not by id, hence the key.
  std::map<std::string, int> enabled_ports;  // by bridge name
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, p] : tables_.ports) {
      if (!p.disabled) {
        ++enabled_ports[p.bridge];
      }
    }
  }
  return Listing(
      &Tables::bridges, [](const BridgeInstance& a, const BridgeInstance& b) { return a.name < b.name; },
      [&](BridgeInstance& b) {
        auto count = enabled_ports.find(b.name);
        // A bridge without enabled ports has no entry in the map and shows 0.
        b.ports_count = count == enabled_ports.end() ? 0 : count->second;
        UpdateBridgeLiveStats(b);
      });
}

// Creates a bridge, or replaces the whole record when b carries a stored id; fields are not merged
// with the old ones. Returns the id. An error from the last step, SyncBridge, means the record was
// saved but the host did not take it.
core::Result<std::string> BridgeManager::SaveBridge(BridgeInstance b) {
  std::lock_guard changes(change_mu_);
  if (b.name.empty()) {
    return core::Fail(core::Invalid("bridge name is required"));
  }
  // The name becomes a word of ip commands and a directory in the sysfs path, so it is checked
  // before anything is stored.
  if (auto r = core::CheckInterfaceName(b.name); !r) {
    return core::Fail(r.error());
  }
  if (auto r = CheckIdAndComment("bridge", b.id, b.comment); !r) {
    return core::Fail(r.error());
  }
  // 0 takes the default; any other value the kernel would refuse (the
  // refusal was ignored, leaving the record and the link apart).
  if (auto r = CheckUnlessZero("mtu", b.mtu, kMinMTU, kMaxMTU); !r) {
    return core::Fail(r.error());
  }
  if (auto r = CheckUnlessZero("pvid", b.pvid, 1, kMaxVLANID); !r) {
    return core::Fail(r.error());
  }
  // One record per kernel link: a second record of the name would apply
  // its own settings over the first's. Saving with the holder's id
  // replaces it.
  for (const auto& [other_id, other] : tables_.bridges) {
    // The id of a new record is still empty at this point, so it differs from the holder's and a
    // name in use is refused. This check has to stay ahead of the id being generated.
    if (other.name == b.name && other_id != b.id) {
      return core::Fail(core::Conflict("bridge name %q is already held by bridge %q", b.name, other_id));
    }
  }
  // Negative values were refused above, so only 0 arrives here. The stored 1500 is above 0, which
  // makes SyncBridge set it on the link explicitly.
  if (b.mtu <= 0) {
    b.mtu = 1500;
  }
  if (b.pvid <= 0) {
    b.pvid = 1;
  }
  // SyncBridge writes 1 to stp_state for "rstp" and "stp" alike and 0 for other text, so leaving
  // the field empty turns STP on.
  if (b.stp.empty()) {
    b.stp = "rstp";
  }
  if (b.priority <= 0) {
    b.priority = 32768;
  }
  if (b.id.empty()) {
    b.id = core::UnixNanoID("br");
  }
  // Copied out because the edit below moves b away; the id is needed afterwards for the lookup and
  // the return value. For the same reason that edit can run only once.
  const std::string id = b.id;
  if (auto saved = Commit([&](Tables& next) { next.bridges[id] = std::move(b); }); !saved) {
    return core::Fail(saved.error());
  }
  if (auto applied = SyncBridge(tables_.bridges.at(id)); !applied) {
    return core::Fail(applied.error());
  }
  return id;
}

// Removes the bridge together with its ports and VLAN entries, then detaches the interfaces and
// deletes the link. Refusals by the host are not returned: success means the records are gone.
core::Result<void> BridgeManager::DeleteBridge(std::string_view id) {
  std::lock_guard changes(change_mu_);
  auto it = tables_.bridges.find(std::string(id));
  if (it == tables_.bridges.end()) {
    return core::Fail(core::NotFound("bridge not found"));
  }
  // The name and the interfaces are copied before the commit, which erases the records they come
  // from.
  const std::string name = it->second.name;
  std::vector<std::string> detached;
  for (const auto& [port_id, p] : tables_.ports) {
    if (p.bridge == name) {
      detached.push_back(p.interface);
    }
  }
  // One edit drops all three kinds of record, so the tables never hold a port or VLAN entry left
  // behind by this bridge.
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
  // RunIpOnBridge skips the command when the name now belongs to a link that is not a bridge, so
  // an unrelated device is not deleted.
  RunIpOnBridge(name, {"link", "del", name});
  return {};
}

// Saves the flag and sets the link up or down, without the full SyncBridge. A link that does not
// exist is therefore not created here, and the refusal by ip is not returned.
core::Result<void> BridgeManager::SetBridgeState(std::string_view id, bool disabled) {
  std::lock_guard changes(change_mu_);
  auto it = tables_.bridges.find(std::string(id));
  if (it == tables_.bridges.end()) {
    return core::Fail(core::NotFound("bridge not found"));
  }
  // Own copy of the key, so that the edit and the lookup after the commit do not depend on the
  // iterator.
  const std::string key = it->first;
  if (auto saved = Commit([&](Tables& next) { next.bridges.at(key).disabled = disabled; }); !saved) {
    return saved;
  }
  const std::string& name = tables_.bridges.at(key).name;
  RunIpOnBridge(name, {"link", "set", name, disabled ? "down" : "up"});
  return {};
}

core::Result<void> BridgeManager::AddBridgeIP(std::string_view id_or_name, std::string_view ip_cidr) {
  std::lock_guard changes(change_mu_);
  // Ids are tried before names, so text that is one bridge's id and another's name selects the
  // former.
  const std::string* found = FindBridgeId(id_or_name);
  if (found == nullptr) {
    return core::Fail(core::NotFound("bridge not found"));
  }
  // The pointer leads into a key of tables_, so the id is copied before the commit changes the
  // tables.
  const std::string id = *found;
  std::string cidr(core::TrimSpace(ip_cidr));
  if (auto p = ParseAddress(cidr); !p) {
    return core::Fail(p.error());
  }
  const auto& listed = tables_.bridges.at(id).ip_addresses;
  // Compared as text after trimming: two spellings of one address count as different entries. An
  // address already listed succeeds without a save or a host command.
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
  std::lock_guard changes(change_mu_);
  const std::string* found = FindBridgeId(id_or_name);
  if (found == nullptr) {
    return core::Fail(core::NotFound("bridge not found"));
  }
  const std::string id = *found;
  std::string cidr(core::TrimSpace(ip_cidr));
  if (auto p = ParseAddress(cidr); !p) {
    return core::Fail(p.error());
  }
  // An address the record does not list is no error: nothing is erased, and the ip command below
  // still runs, which can remove an address only the kernel holds.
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
  return Listing(
      &Tables::ports,
      [](const BridgePort& a, const BridgePort& b) {
        return std::tie(a.bridge, a.interface) < std::tie(b.bridge, b.interface);
      },
      [&](BridgePort& p) { UpdatePortLiveStatus(p); });
}

// Creates or replaces a port record, then attaches its interface. Whether the interface exists is
// found out only by SyncPort, so a missing one gives an error with the record already stored. A
// record saved as disabled is detached instead.
core::Result<std::string> BridgeManager::SavePort(BridgePort p) {
  std::lock_guard changes(change_mu_);
  if (p.bridge.empty() || p.interface.empty()) {
    return core::Fail(core::Invalid("bridge and interface are required"));
  }
  if (auto r = CheckLinkIn("bridge", p.bridge); !r) {
    return core::Fail(r.error());
  }
  if (auto r = core::CheckInterfaceName(p.interface); !r) {
    return core::Fail(r.error());
  }
  if (auto r = CheckIdAndComment("port", p.id, p.comment); !r) {
    return core::Fail(r.error());
  }
  if (auto r = CheckUnlessZero("pvid", p.pvid, 1, kMaxVLANID); !r) {
    return core::Fail(r.error());
  }
  if (p.pvid <= 0) {
    p.pvid = 1;
  }
  // This default exceeds the 63 SyncPort accepts for the kernel, so 128 stays in the record and is
  // not sent, whereas the default cost of 10 is.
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
    return core::Fail(saved.error());
  }
  if (auto applied = SyncPort(tables_.ports.at(id)); !applied) {
    return core::Fail(applied.error());
  }
  return id;
}

// Shared deletion for ports and VLAN entries: the member pointer selects the table, and off undoes
// the entry on the host after the save.
template <class Record, class Off>
core::Result<void> BridgeManager::DeleteEntry(std::map<std::string, Record> Tables::*table, std::string_view id,
                                              std::string_view missing, Off off) {
  std::lock_guard changes(change_mu_);
  auto it = (tables_.*table).find(std::string(id));
  if (it == (tables_.*table).end()) {
    return core::Fail(core::NotFound("%s", missing));
  }
  // A copy, because off needs the record's names after the commit has erased it.
  const Record removed = it->second;
  if (auto saved = Commit([&](Tables& next) { (next.*table).erase(std::string(id)); }); !saved) {
    return saved;
  }
  off(removed);
  return {};
}

// Shared switch for ports and VLAN entries. The current state is not compared, so enabling an
// enabled entry applies it to the host again.
template <class Record, class Off, class On>
core::Result<void> BridgeManager::SetEntryState(std::map<std::string, Record> Tables::*table, std::string_view id,
                                                bool disabled, std::string_view missing, Off off, On on) {
  std::lock_guard changes(change_mu_);
  auto it = (tables_.*table).find(std::string(id));
  if (it == (tables_.*table).end()) {
    return core::Fail(core::NotFound("%s", missing));
  }
  const std::string key = it->first;
  if (auto saved = Commit([&](Tables& next) { (next.*table).at(key).disabled = disabled; }); !saved) {
    return saved;
  }
  // Looked up after the commit so that on sees the new flag. With the old one, SyncPort would
  // detach the interface and SyncVLAN would return without doing anything.
  const Record& record = (tables_.*table).at(key);
  if (disabled) {
    off(record);
  } else {
    on(record);
  }
  return {};
}

core::Result<void> BridgeManager::DeletePort(std::string_view id) {
  return DeleteEntry(&Tables::ports, id, "port not found", [this](const BridgePort& p) { Detach(p.interface); });
}

// Unlike SavePort, a failed attach is only logged and the call still succeeds.
core::Result<void> BridgeManager::SetPortState(std::string_view id, bool disabled) {
  return SetEntryState(
      &Tables::ports, id, disabled, "port not found", [this](const BridgePort& p) { Detach(p.interface); },
      [this](const BridgePort& p) {
        if (auto r = SyncPort(p); !r) {
          // Stored as enabled: the start-up apply and the next change try again.
          logging::Printf("[Bridge] Port %s enabled but not attached: %v", p.interface, r.error());
        }
      });
}

// Applies the enabled port records of one interface again. Success is also the answer when no
// record names it.
core::Result<void> BridgeManager::ReattachInterface(std::string_view iface) {
  // A change like any other: ordered by the change lock, which lets it read
  // the tables; the records lock is never held across the ip commands.
  std::lock_guard changes(change_mu_);
  core::Result<void> result;
  for (const auto& [id, port] : tables_.ports) {
    // Disabled records are passed over because SyncPort would answer them by detaching the
    // interface.
    if (port.interface != iface || port.disabled) {
      continue;
    }
    // A failure does not stop the loop; the first error is kept for the caller and later ones are
    // dropped.
    if (auto r = SyncPort(port); !r && result) {
      result = std::move(r);
    }
  }
  return result;
}

// ---------------------------------------------------------------------------
// VLAN entries

std::vector<BridgeVLAN> BridgeManager::ListVLANs() {
  return Listing(
      &Tables::vlans,
      [](const BridgeVLAN& a, const BridgeVLAN& b) {
        return std::tie(a.bridge, a.vlan_ids) < std::tie(b.bridge, b.vlan_ids);
      },
      [](BridgeVLAN& v) {
        // Filled from the stored lists, not from the kernel; a list the record lacks shows as
        // empty.
        v.current_tagged = v.tagged.value_or(std::vector<std::string>{});
        v.current_untagged = v.untagged.value_or(std::vector<std::string>{});
      });
}

// Creates or replaces a VLAN entry and adds its ids to the member interfaces. SyncVLAN returns
// nothing, so an error from here means the entry was not saved.
core::Result<std::string> BridgeManager::SaveVLAN(BridgeVLAN v) {
  std::lock_guard changes(change_mu_);
  if (v.bridge.empty() || v.vlan_ids.empty()) {
    return core::Fail(core::Invalid("bridge and vlan_ids are required"));
  }
  if (auto r = CheckLinkIn("bridge", v.bridge); !r) {
    return core::Fail(r.error());
  }
  if (auto r = CheckVLANIDs(v.vlan_ids); !r) {
    return core::Fail(r.error());
  }
  if (auto r = CheckIdAndComment("vlan entry", v.id, v.comment); !r) {
    return core::Fail(r.error());
  }
  for (const auto& [key, members] : {std::pair{"tagged", &v.tagged}, std::pair{"untagged", &v.untagged}}) {
    // The lists are optional, hence the two dereferences: one for the pointer, one for the list.
    // An absent list is skipped.
    if (*members) {
      for (const std::string& iface : **members) {
        if (auto r = CheckLinkIn(key, iface); !r) {
          return core::Fail(r.error());
        }
      }
    }
  }
  if (v.id.empty()) {
    v.id = core::UnixNanoID("bvlan");
  }
  const std::string id = v.id;
  if (auto saved = Commit([&](Tables& next) { next.vlans[id] = std::move(v); }); !saved) {
    return core::Fail(saved.error());
  }
  SyncVLAN(tables_.vlans.at(id));
  return id;
}

core::Result<void> BridgeManager::DeleteVLAN(std::string_view id) {
  return DeleteEntry(&Tables::vlans, id, "vlan entry not found", [this](const BridgeVLAN& v) { RemoveVLAN(v); });
}

// Disabling deletes the ids from the tagged and untagged members; enabling adds them back from the
// stored record.
core::Result<void> BridgeManager::SetVLANState(std::string_view id, bool disabled) {
  return SetEntryState(
      &Tables::vlans, id, disabled, "vlan entry not found", [this](const BridgeVLAN& v) { RemoveVLAN(v); },
      [this](const BridgeVLAN& v) { SyncVLAN(v); });
}

// ---------------------------------------------------------------------------
// Forwarding table and summary

core::Result<std::vector<BridgeHost>> BridgeManager::ListHosts(std::string_view bridge_filter) {
  // Only standard output is taken, so the program's messages do not reach ParseHosts as if they
  // were entries.
  host::Command cmd{.program = "bridge",
                    .args = {"fdb", "show"},
                    .output = host::Command::Output::kStdout,
                    .timeout = internal::kCommandTimeout};
  // An empty filter leaves out "br" and asks for the entries of all bridges.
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
  // Empty is refused here, while ListHosts takes it as all bridges.
  if (bridge.empty()) {
    return core::Fail(core::Invalid("bridge name required for flush"));
  }
  if (auto r = core::CheckInterfaceName(bridge); !r) {
    return r;
  }
  // The word "dynamic" limits the flush to learned entries. The outcome is not returned, so
  // success does not prove that entries were removed.
  RunIgnored("bridge", {"fdb", "flush", "dev", std::string(bridge), "dynamic"});
  return {};
}

// Counts stored records, disabled ones included, and the live forwarding entries.
BridgeSummary BridgeManager::GetSummary() {
  BridgeSummary s;
  {
    // Released before ListHosts, so that changes do not wait on mu_ while the bridge program runs.
    std::shared_lock lock(mu_);
    s.bridges_count = static_cast<int>(tables_.bridges.size());
    s.ports_count = static_cast<int>(tables_.ports.size());
    s.vlans_count = static_cast<int>(tables_.vlans.size());
  }
  // When the program fails, the summary is still returned and hosts_count keeps its initial value.
  if (auto hosts = ListHosts(); hosts) {
    s.hosts_count = static_cast<int>(hosts->size());
  }
  return s;
}

}  // namespace quenzo::bridge
