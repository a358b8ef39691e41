// The dynamic routing manager: BGP (instance, peers, announced networks),
// OSPF (instances, areas, area ranges, interface templates, static
// neighbours) and routing filters (rule chains, select rules, community and
// AS-path lists), kept as one DynamicConfig in dynamic.json and turned into
// the routing daemon's whole configuration (bird_config.h) on every change.
// Live state is read back through the daemon's client on demand.
//
// Locking: a change lock orders the changes; it is held from the change
// through BIRD's check of the file, the write of dynamic.json and BIRD's
// reload. The records lock (readers-writer) guards the configuration: a
// change takes it exclusively only to publish its saved copy, queries take
// it shared only while they copy, and nothing holds it while bird, birdc,
// chown or systemctl runs, so queries never wait on the daemon or on a
// change. Every daemon command has a time-out
// (ManagerOptions::command_timeout).
//
// A change:
//  1. checks the values that will reach the daemon's file (check.h); a value
//     of the wrong form is refused and nothing is stored;
//  2. fills in the identifier and defaults (saves take the record by
//     reference and complete it, so the caller can answer with the stored
//     form);
//  3. writes dynamic.json (0600, atomically); when the write fails, the
//     error is the result and nothing changes in memory;
//  4. regenerates, checks and installs bird.conf and reloads the daemon
//     (static neighbours excepted: they never reach the daemon); when the
//     daemon refuses the file (its parser before the save, or the reload
//     after it), the refusal is the result and the records, dynamic.json,
//     bird.conf and the running daemon are as they were.
// Identifiers of unknown records are no error for deletes (the file is
// written and the configuration regenerated all the same); a state change
// of a record that does not exist is ErrorKind::kNotFound and changes
// nothing.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/validate.h"
#include "dynamicrouting/bird_control.h"
#include "dynamicrouting/records.h"
#include "host/record_store.h"
#include "host/runner.h"

namespace quenzo::dynamicrouting {

inline constexpr const char* kDefaultConfigPath = "/etc/norvane-router/routing/dynamic.json";

struct ManagerOptions {
  // dynamic.json; empty: kDefaultConfigPath.
  std::filesystem::path config_path{};
  // The folder of bird.conf; empty: kDefaultBirdDir.
  std::filesystem::path bird_dir{};
  // The daemon's control socket, probed to tell whether it runs; empty:
  // kDefaultBirdSocket. (The client itself always uses its default.)
  std::filesystem::path bird_socket{};
  // The daemon's pid file (its unit's), which tells at start-up whether the
  // daemon that runs read bird.conf; empty: kDefaultBirdPidFile.
  std::filesystem::path bird_pid_file{};
  // Time-out of every bird, birdc, chown and systemctl call.
  std::chrono::milliseconds command_timeout = kDefaultCommandTimeout;
  // The router's own addresses, from which a router id is derived where
  // none is stored; empty: the host's links (host::DefaultNetlink()).
  std::function<std::vector<core::IPAddress>()> local_addresses{};
  // How often a task looks whether the address a derived router id came
  // from is still the router's (RefreshRouterID); 0: no task.
  std::chrono::milliseconds router_id_check_interval{0};
  // False: the constructor only loads, and ApplyAtStart generates and
  // applies (the daemon runs it beside the building of later areas).
  bool apply_when_built = true;
};

// The built-in configuration of a first start.
DynamicConfig DefaultConfig();

class Manager {
 public:
  // Loads dynamic.json (keys matched without regard to case, null lists as
  // empty). A missing file gives the defaults, written at once; a file that
  // cannot be read or decoded gives the defaults in memory and is kept aside
  // at the first change. A loaded file without OSPF instances or areas gets
  // the default ones in memory. Then generates and applies the daemon's
  // configuration unless told not to; a failure is logged. Never fails.
  explicit Manager(host::CommandRunner& runner = host::DefaultRunner(), ManagerOptions options = {});
  // Stop.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The start's apply, for a manager built with apply_when_built false.
  // Nothing runs when bird.conf already holds what it would install and the
  // daemon that the pid file names started after bird.conf was written: that
  // daemon runs on it.
  void ApplyAtStart();

  // A router id that was never chosen is derived from the router's own
  // addresses (bird_config.h) and kept while that address stays on the
  // router, so that adding an address never changes the id BIRD runs with.
  // When the address goes, the id is derived again, written into bird.conf
  // and BIRD configured at once; nothing happens while a chosen id is in
  // force (BIRD's file stays as it is) or before the start's apply. What
  // the queries show is always the id of the file BIRD was last given.
  // The checking task calls this; a failure is logged and returned.
  core::Result<void> RefreshRouterID();
  // Ends the checking task; idempotent.
  void Stop();

  // --- BGP -------------------------------------------------------------------

  // The stored instance; `running` when it is enabled and the daemon says
  // it is up. A router id that was never chosen shows the one in use
  // (derived from the router's addresses); the stored one stays empty.
  BGPInstance GetBGPInstance();
  // Stores the instance whole (a given `running` is stored, never reported).
  core::Result<void> UpdateBGPInstance(const BGPInstance& inst);
  // Stored peers with their live state, uptime, prefix counts and (when 0)
  // local AS from the daemon; a peer the daemon does not list (or when it
  // cannot be asked) shows "Idle", or "Disabled" when disabled.
  std::vector<BGPPeer> ListBGPPeers();
  // id "bgp-peer-<ns>" when empty; replaces the peer with that id or appends.
  core::Result<void> SaveBGPPeer(BGPPeer& peer);
  core::Result<void> DeleteBGPPeer(std::string_view id);
  core::Result<void> SetBGPPeerState(std::string_view id, bool disabled);
  std::vector<BGPNetwork> ListBGPNetworks();
  // id "bgp-net-<ns>" when empty.
  core::Result<void> SaveBGPNetwork(BGPNetwork& net);
  core::Result<void> DeleteBGPNetwork(std::string_view id);
  // Every route the daemon lists for BGP, each alternative of a prefix an
  // entry of its own, handed over one route at a time as the daemon's
  // output is read (for answers that are streamed); an error when the daemon could not
  // be asked or its client failed, possibly after some routes. A stop asked
  // for through stop (the client of a streamed answer went away) ends the
  // daemon's client at once, with an error.
  core::Result<void> ForEachBGPRoute(const std::function<void(BGPRoute&&)>& fn, std::stop_token stop = {});

  // --- OSPF ------------------------------------------------------------------

  // Stored instances; `running` when not disabled and the daemon lists OSPF up.
  std::vector<OSPFInstance> ListOSPFInstances();
  // id "ospf-inst-<ns>", name "Default", version 2 (when 0 or less), vrf
  // and routing_table "main", each when empty; the single-instance record
  // becomes a copy of the stored instance.
  core::Result<void> SaveOSPFInstance(OSPFInstance& inst);
  // SaveOSPFInstance on a copy.
  core::Result<void> UpdateOSPFInstance(OSPFInstance inst);
  core::Result<void> DeleteOSPFInstance(std::string_view id);
  core::Result<void> SetOSPFInstanceState(std::string_view id, bool disabled);
  // The first stored instance, else the single-instance record (its
  // `running` then goes by its `enabled`).
  OSPFInstance GetOSPFInstance();
  std::vector<OSPFArea> ListOSPFAreas();
  // id "area-<ns>"; name and instance "Default", area_id "0.0.0.0",
  // area_type "default", each when empty.
  core::Result<void> SaveOSPFArea(OSPFArea& area);
  core::Result<void> DeleteOSPFArea(std::string_view id);
  core::Result<void> SetOSPFAreaState(std::string_view id, bool disabled);
  std::vector<OSPFAreaRange> ListOSPFAreaRanges();
  // id "range-<ns>"; area "Default" when empty.
  core::Result<void> SaveOSPFAreaRange(OSPFAreaRange& range);
  core::Result<void> DeleteOSPFAreaRange(std::string_view id);
  std::vector<OSPFInterface> ListOSPFInterfaces();
  // id "ospf-tmpl-<ns>"; area "Default" and network_type "broadcast" when
  // empty; cost 1, priority 128, hello 10, dead 40 when 0 or less.
  core::Result<void> SaveOSPFInterface(OSPFInterface& iface);
  core::Result<void> DeleteOSPFInterface(std::string_view id);
  core::Result<void> SetOSPFInterfaceState(std::string_view id, bool disabled);
  std::vector<OSPFStaticNeighbor> ListOSPFStaticNeighbors();
  // id "snbr-<ns>"; area "Default" when empty. Writes the file only.
  core::Result<void> SaveOSPFStaticNeighbor(OSPFStaticNeighbor& nbr);
  core::Result<void> DeleteOSPFStaticNeighbor(std::string_view id);
  // Live views from the daemon; empty when it cannot be asked.
  std::vector<OSPFInterfaceLive> GetOSPFInterfacesLive();
  std::vector<OSPFNeighbor> GetOSPFNeighbors();
  // Entries originated by the first instance's router id are flagged "SD".
  std::vector<OSPFLSA> GetOSPFLSA();
  std::vector<OSPFRoute> GetOSPFRoutes();

  // --- Routing filters -------------------------------------------------------
  // Generated ids count milliseconds ("rf-", "sr-", "cl-", "al-"); one that
  // is already in use takes the next free value. Rules and select rules with
  // rule_order 0 or less get 10 x (stored rules of that kind) + 10.

  std::vector<RoutingFilterRule> ListRoutingFilters();
  core::Result<void> SaveRoutingFilter(RoutingFilterRule& rule);
  core::Result<void> DeleteRoutingFilter(std::string_view id);
  core::Result<void> SetRoutingFilterState(std::string_view id, bool disabled);
  std::vector<RoutingFilterSelectRule> ListSelectRules();
  core::Result<void> SaveSelectRule(RoutingFilterSelectRule& rule);
  core::Result<void> DeleteSelectRule(std::string_view id);
  core::Result<void> SetSelectRuleState(std::string_view id, bool disabled);
  std::vector<RoutingFilterCommunityList> ListCommunityLists();
  core::Result<void> SaveCommunityList(RoutingFilterCommunityList& list);
  core::Result<void> DeleteCommunityList(std::string_view id);
  core::Result<void> SetCommunityListState(std::string_view id, bool disabled);
  std::vector<RoutingFilterASList> ListASLists();
  core::Result<void> SaveASList(RoutingFilterASList& list);
  core::Result<void> DeleteASList(std::string_view id);
  core::Result<void> SetASListState(std::string_view id, bool disabled);

  // --- Summary ---------------------------------------------------------------

  DynamicRoutingSummary GetSummary();

 private:
  // Makes the change on a copy of config_, has BIRD check the file it
  // gives, saves it, publishes it and has BIRD load it. The caller holds
  // change_mu_ (not mu_).
  core::Result<void> Commit(const std::function<core::Result<void>(DynamicConfig&)>& change, bool regenerate = true);
  // birdc says OSPF is up ("show protocols").
  bool OSPFUp();
  // The derived router id of the file BIRD was last given (or, before
  // any, what would be derived now); see RefreshRouterID.
  std::string DerivedRouterID();
  // The derived router id the next file is to carry: the one in use while
  // its address is still the router's, else the lowest of its addresses
  // (kFormerDefaultRouterID without any). Under change_mu_.
  std::string ChooseDerivedRouterID();
  // The router id in use: c's BGP instance's, its single OSPF instance
  // record's, else the derived one.
  std::string EffectiveRouterID(const DynamicConfig& c);

  // bird.conf holds text, read by the daemon that runs.
  bool BirdRunsOn(std::string_view text) const;

  const std::function<std::vector<core::IPAddress>()> local_addresses_;
  const std::filesystem::path bird_conf_;
  const std::filesystem::path bird_pid_file_;
  BirdControl bird_;
  host::RecordStore<DynamicConfig> store_;
  std::mutex change_mu_;  // see Locking above
  std::shared_mutex mu_;  // the records lock: config_
  DynamicConfig config_;
  // The derived router id in bird.conf (written under both locks, read
  // under either); empty before the first file.
  std::string derived_in_use_;
  std::jthread router_id_task_;  // last: stops before the rest goes
};

}  // namespace quenzo::dynamicrouting

// Loading and saving of the stores, compiled once in manager.cc.
extern template class quenzo::host::RecordStore<quenzo::dynamicrouting::DynamicConfig>;
