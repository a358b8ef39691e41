// The bridge manager: the router's Linux bridges, the ports that attach
// interfaces to them and the bridge VLAN entries, kept in bridge.json and
// applied to the kernel. Links, MTU, hardware address, up/down state and
// addresses are read over netlink; bridge creation, ports, VLANs and the
// forwarding table go through the host's `ip` and `bridge` programs (run
// directly, one word per argument); the spanning-tree switch is the sysfs
// file class/net/NAME/bridge/stp_state.
//
// The constructor loads the file and applies every stored record before it
// returns (SyncAll), so the bridges exist before the managers built after it.
// Changes (and SyncAll) run one at a time under the change lock, held across
// their host commands; the records lock is held only to copy the records and
// to publish a saved change, never across a host command, so the listings and
// the summary never wait on `ip` or `bridge`. Listings read the live state
// (netlink, sysfs) into copies outside the records lock. ListHosts and
// FlushHosts touch no stored state and take neither lock.
// A change is saved first (through the record store: a failed write is the
// operation's error and changes nothing, in memory or on the host) and only
// then applied to the host.
//
// Names are checked as interface names before they reach a command or a
// path; a stored record whose name is not one is kept but not applied. A link
// that exists under a bridge's name but is no bridge is never adopted,
// changed or deleted.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/records.h"
#include "core/error.h"
#include "host/netlink.h"
#include "host/record_store.h"
#include "host/runner.h"

namespace quenzo::bridge {

inline constexpr const char* kDefaultBridgeFile = "/etc/norvane-router/bridge.json";
inline constexpr const char* kDefaultSysfsRoot = "/sys";

struct BridgeManagerOptions {
  // bridge.json; empty: kDefaultBridgeFile.
  std::filesystem::path store_path{};
  // The sysfs mount holding class/net/NAME; empty: kDefaultSysfsRoot.
  std::filesystem::path sysfs_root{};
};

class BridgeManager {
 public:
  // Loads bridge.json (a file that cannot be read or decoded leaves the
  // manager empty, is logged and is kept aside before the next write), then
  // applies every stored record. Never fails.
  BridgeManager(host::CommandRunner& runner = host::DefaultRunner(), host::Netlink& netlink = host::DefaultNetlink(),
                BridgeManagerOptions options = {});
  BridgeManager(const BridgeManager&) = delete;
  BridgeManager& operator=(const BridgeManager&) = delete;

  // --- Bridges ---------------------------------------------------------------

  // Every bridge after refreshing its live members, sorted by name.
  std::vector<BridgeInstance> ListBridges();
  // Creates or replaces (by id) a bridge, saves and applies it; the stored
  // id. Defaults: MTU 1500, PVID 1, STP "rstp", priority 32768. Errors:
  // "bridge name is required", "invalid interface name %q", "invalid mtu
  // %d: must be 68-65535", "invalid pvid %d: must be 1-4094" (0 takes the
  // default), "bridge name %q is already held by bridge %q" (kConflict; a
  // save under that bridge's id replaces it), the file error (nothing
  // changed), and those of applying it (the record stays stored).
  core::Result<std::string> SaveBridge(BridgeInstance b);
  // Detaches and drops its ports, drops its VLAN entries, deletes the link.
  core::Result<void> DeleteBridge(std::string_view id);
  // Sets the link down (disabled) or up; ports and VLAN entries stay.
  core::Result<void> SetBridgeState(std::string_view id, bool disabled);
  // Adds an address to the bridge found by id, else by name. "bridge not
  // found"; "invalid IP/CIDR: %w".
  core::Result<void> AddBridgeIP(std::string_view id_or_name, std::string_view ip_cidr);
  // Removes every equal entry and deletes the address from the link.
  core::Result<void> DeleteBridgeIP(std::string_view id_or_name, std::string_view ip_cidr);

  // --- Ports -----------------------------------------------------------------

  // Every port with its live status, sorted by bridge, then interface.
  std::vector<BridgePort> ListPorts();
  // Creates or replaces (by id) a port, saves and applies it; the stored
  // id. Defaults: PVID 1, priority 128, path cost 10, frame types
  // "admit-all". Errors: "bridge and interface are required", "invalid
  // interface name %q", "invalid pvid %d: must be 1-4094", "interface %s
  // does not exist", "failed to attach %s to bridge %s: %s: %w".
  core::Result<std::string> SavePort(BridgePort p);
  core::Result<void> DeletePort(std::string_view id);
  // Disabled: detaches the interface; enabled: attaches it again.
  core::Result<void> SetPortState(std::string_view id, bool disabled);
  // Applies the enabled ports of an interface again, for a link that its
  // owner deleted and made again (it lost its bridge). An interface of no
  // port is no error; the first port that cannot be attached is.
  core::Result<void> ReattachInterface(std::string_view iface);

  // --- VLAN entries ----------------------------------------------------------

  // Every entry with its current lists set, sorted by bridge, then vlan_ids text.
  std::vector<BridgeVLAN> ListVLANs();
  // Creates or replaces (by id), saves and applies; the stored id. Errors:
  // "bridge and vlan_ids are required", "vlan_ids: invalid VLAN id %q: must
  // be 1-4094", "invalid interface name %q".
  core::Result<std::string> SaveVLAN(BridgeVLAN v);
  // Removes the entry's VLANs from its members (also when disabled), drops it.
  core::Result<void> DeleteVLAN(std::string_view id);
  core::Result<void> SetVLANState(std::string_view id, bool disabled);

  // --- Forwarding table and summary ------------------------------------------

  // `bridge fdb show` (with `br BRIDGE` for a filter), parsed.
  core::Result<std::vector<BridgeHost>> ListHosts(std::string_view bridge_filter = {});
  // `bridge fdb flush dev BRIDGE dynamic`.
  core::Result<void> FlushHosts(std::string_view bridge);
  BridgeSummary GetSummary();

  // --- All records -----------------------------------------------------------

  // Applies every bridge, then every port, then every VLAN entry; errors
  // ignored. A missing bridge is created by a command of its own (what
  // follows depends on it); every other `ip` command goes to one `ip -force
  // -batch` process and every `bridge` command to one `bridge -force -batch`
  // process, in their order, the bridge commands of a port that could not
  // be attached left out. A line the program cannot parse ends its process;
  // a new one takes the lines after it. The lines that failed are logged (at
  // most 20, then their number). Operations made later keep one command each, since their
  // results are answered.
  void SyncAll();
  // Carries an interface rename into every stored record; saves when anything
  // changed. Runs no host command. The file error leaves every record as it
  // was.
  core::Result<void> RenameInterface(std::string_view old_name, std::string_view new_name);

 private:
  // The records in memory, keyed by id; the file holds them as lists.
  struct Tables {
    std::map<std::string, BridgeInstance> bridges;
    std::map<std::string, BridgePort> ports;
    std::map<std::string, BridgeVLAN> vlans;
  };
  static BridgeConfigStore ToFile(const Tables& tables);

  void Load();
  // Applies change to a copy of the tables, saves it and only then makes it
  // the live tables, under the records lock. The caller holds change_mu_:
  // the tables it reads without mu_ cannot change meanwhile.
  template <class F>
  core::Result<void> Commit(F&& change);

  // The records of a table, sorted, each refreshed with its live state
  // outside the records lock. Unless a change is running, the refreshed
  // records are put back into the tables, so that the live members (a
  // bridge's MAC, its addresses) reach the file with the next save.
  template <class Record, class Less, class Refresh>
  std::vector<Record> Listing(std::map<std::string, Record> Tables::*table, Less less, Refresh refresh);

  // The delete and the state change of a port or a VLAN entry: the record
  // found (else `missing`, a 404), the change committed, then the host told:
  // `off` with the record deleted or disabled, `on` with the record enabled.
  template <class Record, class Off>
  core::Result<void> DeleteEntry(std::map<std::string, Record> Tables::*table, std::string_view id,
                                 std::string_view missing, Off off);
  template <class Record, class Off, class On>
  core::Result<void> SetEntryState(std::map<std::string, Record> Tables::*table, std::string_view id, bool disabled,
                                   std::string_view missing, Off off, On on);

  // The start-up apply's commands, queued for the two batch processes.
  struct Batch;

  // With a batch, the commands whose results are ignored are queued on it.
  core::Result<void> SyncBridge(const BridgeInstance& b, Batch* batch = nullptr);
  void UpdateBridgeLiveStats(BridgeInstance& b);
  core::Result<void> SyncPort(const BridgePort& p, Batch* batch = nullptr);
  void UpdatePortLiveStatus(BridgePort& p);
  void SyncVLAN(const BridgeVLAN& v, Batch* batch = nullptr);
  void RemoveVLAN(const BridgeVLAN& v);
  // Runs the queued commands and logs the lines that failed.
  void RunBatch(const Batch& batch);

  // The id of the bridge found by id, else by name; null when none.
  const std::string* FindBridgeId(std::string_view id_or_name) const;
  // True unless a link of that name exists and is not a bridge: commands on
  // the name may then run (a missing link makes them fail harmlessly).
  bool NotForeignLink(std::string_view name);
  // Runs a command whose result is ignored, or queues it on the batch.
  void RunIgnored(std::string program, std::vector<std::string> args, Batch* batch = nullptr);
  // Runs ip with args, its result ignored, when name is an interface name
  // and no foreign link.
  void RunIpOnBridge(const std::string& name, std::vector<std::string> args);
  void Detach(const std::string& iface, Batch* batch = nullptr);
  std::filesystem::path NetClassPath(std::string_view name) const;

  host::CommandRunner& runner_;
  host::Netlink& netlink_;
  const std::filesystem::path sysfs_root_;
  host::RecordStore<BridgeConfigStore> store_;

  std::mutex change_mu_;  // taken before mu_
  std::shared_mutex mu_;
  Tables tables_;
};

}  // namespace quenzo::bridge

// Loading and saving of the stores, compiled once in bridge_manager.cc.
extern template class quenzo::host::RecordStore<quenzo::bridge::BridgeConfigStore>;
