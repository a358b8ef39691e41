// The routing manager: the router's static IPv4 routes, its policy rules and
// its custom routing tables, kept in three files under routing/ and pushed
// into the kernel; the gateway health checks that withdraw a failing route
// and put it back; the removal of default routes that other programs add
// while the administrator has one of their own (the tunnels' own routes,
// and those another area owns through ops::OwnedDefaultRoutes, excepted).
//
// Routes are installed as groups: all stored routes with one destination,
// table and distance form one kernel route, with a next hop per qualifying
// member. Every kernel write is an `ip route` or `ip rule` command with an
// argument list (protocol static for routes); reads and the clean-up go
// through rtnetlink (host::KernelRoutes, whose index of the kernel's routes
// notifications keep current, so the 3 s re-check costs O(stored groups)
// whatever the size of the kernel's tables).
//
// Life cycle, as the daemon runs it:
//   RoutingManager routing;   // rt_tables file, load, custom tables registered
//   routing.ApplyAll();       // clean-up, every group, every rule (start-up push)
//   routing.Start();          // route notifications, 2 s health scan, 3 s re-check
//   ...
//   routing.Stop();           // at shutdown; routes and rules stay installed
//
// Locking: a change lock orders the changes, the start-up push, the
// re-check and the recording of a probe's result; it is held across their
// `ip` commands, netlink writes and file writes. The records lock guards the
// three record lists and is held only to copy them (the listings) or to
// publish a change, never across a command, a file write, a probe or a dump
// of the kernel's routes, so a listing never waits on a host program. The
// lists change only under both locks, so code holding the change lock reads
// them without the records lock.
//
// Every value that reaches a command is checked when saved (routes.h,
// tables.h); a record from a file edited by hand that fails those checks is
// kept but never installed. A failed write of a settings file is the
// operation's error: nothing changes in memory and the kernel is left as it
// was. The health worker logs its own failed writes and keeps going.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "core/error.h"
#include "core/time.h"
#include "host/netlink.h"
#include "host/record_store.h"
#include "host/route_monitor.h"
#include "host/runner.h"
#include "routing/health.h"
#include "routing/listing.h"
#include "routing/records.h"
#include "routing/tables.h"

// Instantiated once, in records.cc.
extern template class quenzo::host::RecordStore<std::vector<quenzo::routing::RouteItem>>;
extern template class quenzo::host::RecordStore<std::vector<quenzo::routing::PolicyRuleItem>>;
extern template class quenzo::host::RecordStore<std::vector<quenzo::routing::RoutingTableItem>>;

namespace quenzo::routing {

inline constexpr const char* kDefaultRoutingDir = "/etc/norvane-router/routing";
inline constexpr const char* kDefaultRTTables = "/etc/iproute2/rt_tables";
inline constexpr const char* kShippedRTTables = "/usr/share/iproute2/rt_tables";

struct RoutingOptions {
  // Holds static_routes.json, policy_rules.json, custom_tables.json; empty:
  // kDefaultRoutingDir.
  std::filesystem::path dir{};
  // The table-name file; empty: kDefaultRTTables.
  std::filesystem::path rt_tables{};
  // Copied when the table-name file is missing; empty: kShippedRTTables.
  std::filesystem::path shipped_rt_tables{};
  std::chrono::milliseconds health_period{2000};
  std::chrono::milliseconds sync_period{3000};
};

// One probe the health scan starts: the route, where to ping, through which
// interface, and its threshold.
struct ProbeTask {
  std::string id{};
  std::string target{};
  std::string iface{};
  int threshold = 5;
};

class RoutingManager {
 public:
  // Creates the table-name file when missing, loads the three files (a file
  // that cannot be read or decoded leaves its list empty and is kept aside
  // before the next write) and registers the custom tables in the
  // table-name file. Touches no route or rule.
  explicit RoutingManager(host::CommandRunner& runner = host::DefaultRunner(),
                          host::Netlink& netlink = host::DefaultNetlink(),
                          host::KernelRoutes& kernel = host::DefaultKernelRoutes(), RoutingOptions options = {});
  ~RoutingManager();
  RoutingManager(const RoutingManager&) = delete;
  RoutingManager& operator=(const RoutingManager&) = delete;

  // The start-up push: removes unmanaged default routes, syncs every stored
  // group (disabled ones too, so that they are removed), adds every stored
  // rule (failures ignored) and lays the health probes' paths.
  void ApplyAll();
  // Starts reading route notifications, the health worker (every 2 s) and
  // the re-check (every 3 s). A second Start while running does nothing.
  void Start();
  // Stops both workers and every probe in flight, and waits for them.
  // Safe to call twice; nothing is undone in the kernel.
  void Stop();

  // --- Routes -----------------------------------------------------------

  // Every IPv4 route of the kernel merged with the stored routes, sorted by
  // table, destination and gateway.
  std::vector<RouteItem> ListRoutes();
  // The same listing, kept compact (RouteListing::ToJSON writes the API's
  // answer without building every record).
  RouteListing SnapshotRoutes();
  // Creates or replaces a route and installs its group; returns the id it is
  // stored under (a new "route-" id for a route without id or with a "kr-"
  // id, which adopts that kernel route). Errors: "destination address is
  // required", the field checks ("invalid dst_address %q", ...),
  // and a failed write.
  core::Result<std::string> SaveRoute(RouteItem r);
  // Why the kernel refused the group of the stored route of this id at its
  // last install (the `ip` program's words), or nothing: installed, not to
  // be installed (disabled, offline) or no such route. A refused route stays
  // stored and the re-check installs it once the kernel takes it.
  std::optional<std::string> RouteInstallError(std::string_view id);
  // Removes the stored routes of this id, or the listed kernel route of a
  // "kr-" id (static routes only: a route of another protocol answers
  // "cannot remove route %s: it belongs to protocol %s"). "route not found".
  core::Result<void> DeleteRoute(std::string_view id);
  // Disables or enables a stored route; disabling a listed static kernel
  // route stores it as a disabled route under a new id. "route not found".
  core::Result<void> SetRouteState(std::string_view id, bool disabled);
  // Carries an interface rename into the interface and gateway fields of
  // the stored routes; the kernel renames its routes' links itself.
  void RenameInterface(std::string_view old_name, std::string_view new_name);
  // Default routes through a link for which owned answers true belong to
  // another area of the daemon (a PPP client's link): the clean-up of
  // unmanaged default routes leaves them. Asked under this manager's change lock.
  void KeepDefaultRoutesThrough(std::function<bool(std::string_view link)> owned);

  // --- Policy rules and tables --------------------------------------------

  // The kernel's IPv4 rules, stored ones with their id and comment; the
  // stored list when the kernel cannot be read.
  std::vector<PolicyRuleItem> ListPolicyRules();
  // Adds the rule to the kernel, then stores it; returns its id. Errors:
  // "failed to add rule (%s): %s: %w" (nothing stored), a failed write (the
  // kernel rule is taken out again).
  core::Result<std::string> SavePolicyRule(PolicyRuleItem pr);
  // Removes stored rules by id or by "rule-PRIORITY-TABLE"; the id of an
  // unstored kernel rule deletes the kernel rule of that priority. Unknown
  // ids are no error.
  core::Result<void> DeletePolicyRule(std::string_view id);
  // main, default and local, then the custom tables.
  std::vector<RoutingTableItem> ListTables();
  // Stores a custom table and registers it in the table-name file. Errors:
  // "table name is required", "table with name %q or ID %d already exists",
  // the name and id checks, a failed write.
  core::Result<void> SaveTable(RoutingTableItem t);

  // --- The workers' passes (run by Start's workers; callable on their own) --

  // One re-check: unmanaged default routes, then every stored group missing
  // from the kernel is installed again.
  void SyncPass();
  // The probes due at `now`; each is marked in flight until RunProbe has
  // recorded it, and a route with a probe in flight is not due.
  std::vector<ProbeTask> DueProbes(core::Time now);
  // Runs the probe (outside the lock) and records its result.
  void RunProbe(const ProbeTask& task, std::stop_token stop = {});

 private:
  struct KernelMatch {
    RouteItem item;
    int protocol = 0;
  };
  // A probe's own path: target through gateway on iface (link ifindex).
  struct ProbePath {
    std::string target;
    std::string gateway;
    std::string iface;
    int ifindex = 0;
    friend auto operator<=>(const ProbePath&, const ProbePath&) = default;
  };

  void Load();
  // A change of the stored routes; the caller holds change_mu_.
  core::Result<void> CommitRoutes(const std::function<core::Result<void>(std::vector<RouteItem>&)>& change);
  host::Captured RunIp(std::vector<std::string> args);

  // Caller holds change_mu_.
  void SyncGroupLocked(std::string_view dst, std::string_view table, std::int64_t distance);
  void ForgetInstallError(const std::tuple<std::string, std::string, std::int64_t>& key);
  void CleanRogueDefaultsLocked();
  bool HasEnabledDefaultLocked() const;
  core::Result<void> ApplyRuleLocked(const PolicyRuleItem& pr);
  void RemoveRuleLocked(const PolicyRuleItem& pr);
  std::string ResolveGatewayInterfaceLocked(std::string_view gateway);
  void ReconcileProbePathsLocked(bool verify_kernel);
  // Empties the probe table and drops its rules. table_read: the last
  // kernel_.Refresh succeeded, so an empty table needs no flush.
  void ClearProbePathsLocked(bool table_read);
  void RecordProbe(const ProbeTask& task, const ProbeResult& result);
  ProbeResult Probe(std::string_view target, std::string_view iface, std::stop_token stop);
  ProbeResult ProbeOnce(std::string_view target, std::string_view iface, std::stop_token stop);

  // The listed kernel route of a "kr-" id; reads the kernel without mu_.
  std::optional<KernelMatch> FindKernelRoute(std::string_view id);
  std::unordered_map<int, std::string> LinkNames();

  void HealthLoop(std::stop_token stop);
  void SyncLoop(std::stop_token stop);
  // Waits until the deadline; false when stop was requested first.
  bool WaitUntil(std::stop_token& stop, std::chrono::steady_clock::time_point deadline);

  host::CommandRunner& runner_;
  host::Netlink& netlink_;
  host::KernelRoutes& kernel_;
  const RoutingOptions options_;
  TableNames table_names_;

  std::mutex change_mu_;  // see Locking above
  std::mutex mu_;         // the records lock: the three lists below
  std::vector<RouteItem> routes_;
  std::vector<PolicyRuleItem> rules_;
  std::vector<RoutingTableItem> tables_;
  host::RecordStore<std::vector<RouteItem>> routes_store_;
  host::RecordStore<std::vector<PolicyRuleItem>> rules_store_;
  host::RecordStore<std::vector<RoutingTableItem>> tables_store_;
  // The kernel's refusal of a group at its last install, by destination,
  // table and distance; a group that installs or empties leaves. Written by
  // changes (under change_mu_) and read by answers (under mu_), so it has a
  // lock of its own, taken last.
  std::mutex install_errors_mu_;
  std::map<std::tuple<std::string, std::string, std::int64_t>, std::string> install_errors_;
  // The rest is guarded by change_mu_.
  // A health state could not be stored; logged once until one is.
  bool health_save_failing_ = false;
  std::set<std::string> in_flight_;    // routes with a probe running
  std::set<ProbePath> probe_paths_;    // probe routes laid by us
  std::set<std::string> probe_rules_;  // interfaces with our probe rule
  std::function<bool(std::string_view link)> owned_defaults_;

  // Workers and probe tasks.
  std::mutex run_mu_;  // Start and Stop
  std::mutex wait_mu_;
  std::condition_variable_any wake_;
  std::jthread health_;
  std::jthread sync_;
  struct ProbeThread {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::list<ProbeThread> probes_;  // touched by the health worker, then by Stop
};

}  // namespace quenzo::routing
