/*
 * Keeps the stored routes, policy rules and tables and the kernel in step by running ip commands.
 * A route change takes change_mu_, writes the record file, and only then syncs the groups it
 * touched; a new policy rule goes to the kernel first and is taken back if the write fails.
 * change_mu_ is held for the whole change and mu_ only briefly around the live lists, and where
 * both are needed change_mu_ is taken first. The constructor loads the records without installing
 * routes or rules: ApplyAll does that, and Start begins the loops that probe gateways and restore
 * lost routes.
 */
#include "routing/routing_manager.h"

#include <sys/socket.h>

#include <algorithm>
#include <map>
#include <utility>

#include "core/format.h"
#include "core/ids.h"
#include "core/strings.h"
#include "core/validate.h"
#include "host/route_index.h"
#include "host/tunnel_links.h"
#include "logging/log_store.h"
#include "routing/routes.h"

namespace quenzo::routing {
namespace {

// No single ip command may keep the manager's lock for longer.
constexpr std::chrono::milliseconds kIpTimeout{10'000};

std::filesystem::path OrDefault(const std::filesystem::path& p, const char* fallback) {
  return p.empty() ? std::filesystem::path(fallback) : p;
}

// For messages only: the command itself gets the argument list, so a joined line is never split
// into words again.
std::string Join(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) {
      out.push_back(' ');
    }
    out += a;
  }
  return out;
}

std::vector<std::string> RuleSelector(const PolicyRuleItem& pr) {
  std::vector<std::string> args;
  if (pr.priority > 0) {
    args.push_back("pref");
    args.push_back(std::to_string(pr.priority));
  }
  if (!pr.src_address.empty()) {
    args.push_back("from");
    args.push_back(pr.src_address);
  }
  if (!pr.dst_address.empty()) {
    args.push_back("to");
    args.push_back(pr.dst_address);
  }
  if (!pr.routing_mark.empty()) {
    args.push_back("fwmark");
    args.push_back(CleanMark(pr.routing_mark));
  }
  if (!pr.table.empty()) {
    args.push_back("lookup");
    args.push_back(pr.table);
  }
  return args;
}

// A change of one of the record lists, made while the caller holds the
// change lock: the records lock is held only for the copy and the
// publication, so listings do not wait for the file to be written.
template <class T, class F>
core::Result<void> CommitRecords(std::mutex& records_mu, host::RecordStore<T>& store, T& live, F&& change) {
  // The lock is handed over held so that the store can let go of it while it writes. The apply
  // step does nothing and succeeds, because the callers run their ip commands themselves, outside
  // this lock.
  std::unique_lock lock(records_mu);
  return store.CommitApplying(lock, live, std::forward<F>(change), [](const T&) -> core::Result<void> { return {}; });
}

std::vector<std::string> Prefixed(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

}  // namespace

// The later initialisers read options_, not the parameter, which has been moved from by then.
// options_ must therefore stay declared before table_names_ and the stores in the class.
RoutingManager::RoutingManager(host::CommandRunner& runner, host::Netlink& netlink, host::KernelRoutes& kernel,
                               RoutingOptions options)
    : runner_(runner),
      netlink_(netlink),
      kernel_(kernel),
      options_(std::move(options)),
      table_names_(OrDefault(options_.rt_tables, kDefaultRTTables)),
      routes_store_(OrDefault(options_.dir, kDefaultRoutingDir) / "static_routes.json",
                    {.mode = 0600, .source = "[RouteManager] "}),
      rules_store_(OrDefault(options_.dir, kDefaultRoutingDir) / "policy_rules.json",
                   {.mode = 0600, .source = "[RouteManager] "}),
      tables_store_(OrDefault(options_.dir, kDefaultRoutingDir) / "custom_tables.json",
                    {.mode = 0600, .source = "[RouteManager] "}) {
  const auto rt_tables = OrDefault(options_.rt_tables, kDefaultRTTables);
  InitTableNameFile(rt_tables, OrDefault(options_.shipped_rt_tables, kShippedRTTables));
  // Loading has to come before RegisterTables, which writes the loaded custom tables into the
  // table-name file. A failure there is only logged, so the manager still starts with its records.
  Load();
  if (auto r = RegisterTables(rt_tables, tables_); !r) {
    logging::Printf("[RouteManager] Cannot register custom tables in %s: %v", rt_tables.native(), r.error());
  }
}

// The worker threads use this object's members, so they must be joined before any member is
// destroyed.
RoutingManager::~RoutingManager() { Stop(); }

void RoutingManager::Load() {
  std::lock_guard lock(mu_);
  routes_store_.Load(routes_);
  rules_store_.Load(rules_);
  tables_store_.Load(tables_);
  // The active flag is set again from the disabled flag and the health status, whatever the file
  // holds. A route saved with active false would otherwise fail Qualifies and stay out of its
  // group.
  for (RouteItem& r : routes_) {
    if (!r.disabled && r.health_status != "offline") {
      r.active = true;
    }
  }
  table_names_.SetCustom(tables_);
}

core::Result<void> RoutingManager::CommitRoutes(
    const std::function<core::Result<void>(std::vector<RouteItem>&)>& change) {
  return CommitRecords(mu_, routes_store_, routes_, change);
}

host::Captured RoutingManager::RunIp(std::vector<std::string> args) {
  return host::Capture(runner_, host::Command{.program = "ip", .args = std::move(args), .timeout = kIpTimeout});
}

// ---------------------------------------------------------------------------
// Groups

void RoutingManager::SyncGroupLocked(std::string_view dst_text, std::string_view table_text, std::int64_t distance) {
  // Brings one group's kernel route in line with the stored members: replaced when there is at
  // least one usable member, deleted when there is none. The caller holds change_mu_, which lets
  // routes_ be read here without mu_ and keeps the collected pointers valid until the command is
  // built.
  const std::string dst = NormalizeDst(dst_text);
  const std::string table = GroupTable(table_text);
  // The key may come from old_* fields or from a kernel route that is not stored, so no member
  // check would cover it. A made-up route carries it through Installable.
  RouteItem probe;
  probe.dst_address = dst;
  probe.routing_table = table;
  probe.distance = distance;
  if (!Installable(probe)) {
    return;  // nothing of it may reach a command
  }
  std::vector<const RouteItem*> members;
  for (const RouteItem& r : routes_) {
    if (InGroup(r, dst, table, distance) && Qualifies(r) && Installable(r)) {
      members.push_back(&r);
    }
  }
  // The last default route is not withdrawn for failing its health check. If no default route
  // outside this group is enabled and not offline, the group's enabled members are installed
  // although they do not qualify. With defaults at distance 1 and 2 both offline, both stay; once
  // distance 2 recovers, a sync of distance 1 removes that one. Disabled routes are never brought
  // back this way.
  if (members.empty() && dst == "default") {
    const bool healthy_elsewhere = std::any_of(routes_.begin(), routes_.end(), [&](const RouteItem& r) {
      return !r.disabled && NormalizeDst(r.dst_address) == "default" && !InGroup(r, dst, table, distance) &&
             r.health_status != "offline";
    });
    if (!healthy_elsewhere) {
      for (const RouteItem& r : routes_) {
        if (InGroup(r, dst, table, distance) && !r.disabled && Installable(r)) {
          members.push_back(&r);
        }
      }
      if (!members.empty()) {
        logging::Printf(
            "[RouteManager] All default routes offline in group! Keeping fallback routes active to prevent "
            "blackout");
      }
    }
  }
  const auto key = std::make_tuple(dst, table, distance);
  if (members.empty()) {
    // A group without a kernel route has no failed install to report, so an earlier error is
    // dropped before the route is removed.
    ForgetInstallError(key);
    RunIp(GroupDeleteArgs(dst, table, distance));  // no static route there is no error
    return;
  }
  auto args = GroupReplaceArgs(dst, table, distance, members);
  // The text for the log is built first because args is moved into the command on the next line.
  const std::string line = Join(args);
  if (host::Captured done = RunIp(std::move(args)); !done.ok()) {
    const std::string_view said = core::TrimSpace(done.output);
    logging::Printf("[RouteManager] ip %s failed: %s: %v", line, said, *done.error);
    // The error is kept under the group's key since one command installs all members. What ip
    // printed is preferred; the runner's error serves when it printed nothing.
    std::lock_guard errors(install_errors_mu_);
    install_errors_[key] = said.empty() ? done.error->Message() : std::string(said);
  } else {
    ForgetInstallError(key);
  }
}

void RoutingManager::ForgetInstallError(const std::tuple<std::string, std::string, std::int64_t>& key) {
  std::lock_guard errors(install_errors_mu_);
  install_errors_.erase(key);
}

// An error belongs to a group, so every qualifying member reports it. A route that is disabled or
// offline reports none, even if its group failed. install_errors_mu_ is taken inside mu_ here, so
// code that holds it must not go on to take mu_.
std::optional<std::string> RoutingManager::RouteInstallError(std::string_view id) {
  std::lock_guard lock(mu_);
  for (const RouteItem& r : routes_) {
    if (r.id != id) {
      continue;
    }
    std::lock_guard errors(install_errors_mu_);
    auto it =
        install_errors_.find(std::make_tuple(NormalizeDst(r.dst_address), GroupTable(r.routing_table), r.distance));
    if (it == install_errors_.end() || !Qualifies(r)) {
      return std::nullopt;
    }
    return it->second;
  }
  return std::nullopt;
}

bool RoutingManager::HasEnabledDefaultLocked() const {
  return std::any_of(routes_.begin(), routes_.end(),
                     [](const RouteItem& r) { return !r.disabled && NormalizeDst(r.dst_address) == "default"; });
}

// Runs only while an enabled default route is stored; without one, the system's own default may be
// the host's only way out. The caller holds change_mu_ and has refreshed kernel_ first.
void RoutingManager::CleanRogueDefaultsLocked() {
  if (!HasEnabledDefaultLocked()) {
    return;
  }
  for (const host::Route& r : kernel_.MainDefaultRoutes()) {
    // The tunnels' own default routes (through a tunnel, with a host route
    // to its peer beside them) are this daemon's too.
    if (!r.multipath.empty() || r.priority != 0 || r.protocol == kProtoStatic || r.protocol == host::kProtoTunnel) {
      // Only a single-hop default with metric 0 from a foreign protocol goes on to removal, since
      // metric 0 is preferred over the higher metrics of stored routes. A DHCP default with metric
      // 100 stays, while the same route with metric 0 is deleted unless its link is owned
      // elsewhere.
      continue;
    }
    std::string link;
    if (r.oif > 0) {
      if (auto l = netlink_.LinkByIndex(r.oif)) {
        link = l->name;
      }
    }
    if (!link.empty() && owned_defaults_ && owned_defaults_(link)) {
      continue;  // another area's own default route (a PPP client's link)
    }
    logging::Printf("[RouteManager] Removing rogue unmanaged default route: via %s dev %s proto %d",
                    r.gateway ? r.gateway->ToString() : std::string(), link, r.protocol);
    [[maybe_unused]] auto deleted = kernel_.DeleteRoute(r);
  }
}

// The function is called while change_mu_ is held, so it must not call back into a method of this
// class that takes that lock.
void RoutingManager::KeepDefaultRoutesThrough(std::function<bool(std::string_view link)> owned) {
  std::lock_guard changes(change_mu_);
  owned_defaults_ = std::move(owned);
}

void RoutingManager::ApplyAll() {
  std::lock_guard changes(change_mu_);
  bool read = true;
  // When the kernel cannot be read, only the clean-up of defaults is skipped, as it would work on
  // an outdated list. Stored routes and rules are still installed, since that does not depend on
  // the read.
  if (auto r = kernel_.Refresh(); !r) {
    read = false;
    logging::Printf("[RouteManager] Cannot read the kernel's routes: %v", r.error());
  } else {
    CleanRogueDefaultsLocked();
  }
  std::set<std::tuple<std::string, std::string, std::int64_t>> seen;
  for (std::size_t i = 0; i < routes_.size(); ++i) {
    const RouteItem r = routes_[i];
    // One sync installs all members of a group, so each normalised key is synced once however many
    // routes share it.
    if (seen.emplace(NormalizeDst(r.dst_address), GroupTable(r.routing_table), r.distance).second) {
      SyncGroupLocked(r.dst_address, r.routing_table, r.distance);
    }
  }
  // A rule that ip refuses is logged, and the remaining rules are still added.
  for (const PolicyRuleItem& pr : rules_) {
    if (auto r = ApplyRuleLocked(pr); !r) {
      logging::Printf("[RouteManager] %v", r.error());
    }
  }
  ClearProbePathsLocked(read);
  ReconcileProbePathsLocked(false);
}

// Looks for stored routes that the kernel has lost and reinstalls their groups. Working from a
// failed refresh could report every route as missing, so such a pass does nothing.
void RoutingManager::SyncPass() {
  std::lock_guard changes(change_mu_);
  if (auto r = kernel_.Refresh(); !r) {
    return;  // skip the tick: nothing is known
  }
  CleanRogueDefaultsLocked();
  auto tables = table_names_.Get();
  std::set<host::RouteKey, bool (*)(const host::RouteKey&, const host::RouteKey&)> seen(
      [](const host::RouteKey& a, const host::RouteKey& b) {
        return std::tie(a.table, a.dst, a.bits, a.metric) < std::tie(b.table, b.dst, b.bits, b.metric);
      });
  for (std::size_t i = 0; i < routes_.size(); ++i) {
    const RouteItem& r = routes_[i];
    // These routes are expected to be absent. A group kept only by the default-route fallback is
    // therefore not restored by this pass.
    if (r.disabled || r.health_status == "offline" || !Installable(r)) {
      continue;
    }
    const std::string dst = NormalizeDst(r.dst_address);
    // Installable has already parsed this destination successfully, so the prefix can be
    // dereferenced without a test.
    auto prefix = DestinationPrefix(dst);
    host::RouteKey key;
    key.table = tables->IdByName(r.routing_table);
    key.dst = host::KeyAddress(prefix->address);
    key.bits = static_cast<std::uint8_t>(prefix->bits);
    key.metric = static_cast<std::uint32_t>(r.distance);
    // The key holds table, destination, prefix length and metric but no gateway, so this finds a
    // missing route and not one with another next hop. Members of one group share the key and are
    // looked up once.
    if (!seen.insert(key).second || kernel_.Contains(key)) {
      continue;
    }
    logging::Printf("[RouteSync] Missing kernel route %s table %s (id %d) metric %d -> Restoring", dst, r.routing_table,
                    key.table, r.distance);
    const RouteItem copy = r;
    SyncGroupLocked(copy.dst_address, copy.routing_table, copy.distance);
  }
  ReconcileProbePathsLocked(true);
}

// ---------------------------------------------------------------------------
// Kernel routes by listed id

std::unordered_map<int, std::string> RoutingManager::LinkNames() {
  std::unordered_map<int, std::string> names;
  // If the links cannot be listed, the map is empty and the callers go on without names.
  if (auto links = netlink_.ListLinks()) {
    for (const host::Link& l : *links) {
      names[l.index] = l.name;
    }
  }
  return names;
}

std::optional<RoutingManager::KernelMatch> RoutingManager::FindKernelRoute(std::string_view id) {
  // "kr-TABLE-DST-REST": only routes of that table and destination are looked at.
  if (!id.starts_with("kr-")) {
    return std::nullopt;
  }
  std::string_view rest = id.substr(3);
  const std::size_t dash1 = rest.find('-');
  if (dash1 == std::string_view::npos) {
    return std::nullopt;
  }
  auto table = ParseTableNumber(rest.substr(0, dash1));
  rest.remove_prefix(dash1 + 1);
  const std::size_t dash2 = rest.find('-');
  if (!table || dash2 == std::string_view::npos) {
    return std::nullopt;
  }
  std::string dst(rest.substr(0, dash2));
  std::replace(dst.begin(), dst.end(), '_', '/');
  RouteListing candidates;
  auto visited = kernel_.VisitRoutes([&](const host::Route& r) {
    if (r.table != *table) {
      return;
    }
    const std::string text = r.dst ? r.dst->ToString() : std::string("0.0.0.0/0");
    if (text == dst) {
      candidates.AddKernelRoute(r);
    }
  });
  if (!visited) {
    return std::nullopt;
  }
  // No stored routes are passed, so the ids are made from kernel routes alone and can be compared
  // with the one asked for.
  candidates.Finish(*table_names_.Get(), LinkNames(), {});
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    RouteItem item = candidates.At(i);
    if (item.id == id) {
      return KernelMatch{std::move(item), candidates.ProtocolAt(i)};
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Route operations

std::vector<RouteItem> RoutingManager::ListRoutes() { return SnapshotRoutes().ToItems(); }

RouteListing RoutingManager::SnapshotRoutes() {
  RouteListing listing;
  if (!kernel_.VisitRoutes([&](const host::Route& r) { listing.AddKernelRoute(r); })) {
    listing = RouteListing();  // a failed read lists the stored routes only
  }
  auto links = LinkNames();
  auto tables = table_names_.Get();
  std::vector<RouteItem> stored;
  {
    // The stored routes are copied under the lock, and the merging below works on the copy, so a
    // long listing does not hold up a change.
    std::lock_guard lock(mu_);
    stored = routes_;
  }
  listing.Finish(*tables, links, stored);
  return listing;
}

// Checks and normalises the route, finds the record it replaces, writes the file, and then syncs
// the group it joins and those it leaves. Any refusal or failed write returns before an ip command
// is run, so the kernel is untouched by a save that did not happen. Returns the id under which the
// route is stored, which may differ from the one passed in.
core::Result<std::string> RoutingManager::SaveRoute(RouteItem r) {
  if (core::TrimSpace(r.dst_address).empty()) {
    return core::Fail(core::Invalid("destination address is required"));
  }
  {
    auto tables = table_names_.Get();
    if (auto c = CheckRoute(r, [&](std::string_view name) { return tables->Known(name); }); !c) {
      return core::Fail(c.error());
    }
  }
  r.dst_address = std::string(core::TrimSpace(r.dst_address));
  if (r.dst_address == "default") {
    r.dst_address = "0.0.0.0/0";
  }
  if (core::TrimSpace(r.routing_table).empty()) {
    r.routing_table = "main";
  }
  r.is_static = true;

  std::optional<KernelMatch> adopted;
  // A "kr-" id means that a listed kernel route is being turned into a stored one. It is looked up
  // before change_mu_ is taken, so other changes do not wait for the read. If the route has gone
  // meanwhile, adopted stays empty and the save still goes on.
  const bool adopting = r.id.starts_with("kr-");
  if (adopting) {
    adopted = FindKernelRoute(r.id);
  }

  std::lock_guard changes(change_mu_);
  // The stored route this one replaces: by id, or for a route without id,
  // the one with the same destination, table, gateway, interface and distance.
  std::optional<std::size_t> replaced;
  // A given id that matches no stored route leaves replaced empty, and the route is appended.
  // Without an id, saving an identical route again replaces the earlier one instead of adding a
  // second hop to the group.
  for (std::size_t i = 0; i < routes_.size(); ++i) {
    const RouteItem& s = routes_[i];
    const bool same = !r.id.empty() ? s.id == r.id
                                    : NormalizeDst(s.dst_address) == NormalizeDst(r.dst_address) &&
                                          s.routing_table == r.routing_table && s.gateway == r.gateway &&
                                          s.interface == r.interface && s.distance == r.distance;
    if (same) {
      replaced = i;
      break;
    }
  }
  std::optional<RouteItem> before;
  if (replaced) {
    // Copied now because the commit overwrites this entry, and the group it belonged to is still
    // needed for the sync afterwards.
    before = routes_[*replaced];
  }
  if (adopting || r.id.empty()) {
    r.id = core::UnixNanoID("route");
  }
  if (r.check_interval < 1) {
    r.check_interval = 5;
  }
  if (r.check_threshold < 1) {
    r.check_threshold = 3;
  }
  if (r.check_gateway == "internet" && core::TrimSpace(r.check_target).empty()) {
    r.check_target = "1.1.1.1";
  }
  if (r.check_gateway.empty() || r.check_gateway == "none") {
    r.check_gateway = "none";
    r.health_status = "none";
  } else if (r.health_status.empty()) {
    r.health_status = "checking";
  }

  auto saved = CommitRoutes([&](std::vector<RouteItem>& next) -> core::Result<void> {
    if (replaced) {
      const RouteItem& old = next[*replaced];
      // An edit that keeps the check mode keeps the measured state as well. Without this, changing
      // the comment of an offline route would set it back to "checking" and so make it active
      // again. old refers into next, so it has to be read before the entry is overwritten.
      if (r.health_status == "checking" && !old.health_status.empty() && old.check_gateway == r.check_gateway) {
        r.health_status = old.health_status;
        r.health_rtt_ms = old.health_rtt_ms;
        r.health_loss_pct = old.health_loss_pct;
        r.health_last_check = old.health_last_check;
      }
      next[*replaced] = r;
    } else {
      next.push_back(r);
    }
    for (RouteItem& s : next) {
      if (s.id == r.id) {
        s.active = !s.disabled && s.health_status != "offline";
        break;
      }
    }
    return {};
  });
  if (!saved) {
    return core::Fail(core::Errorf("failed to save route: %w", saved.error()));
  }

  // r's group, then the groups it left: the one its old fields name and the
  // one of the route it replaced (each group once).
  std::set<std::tuple<std::string, std::string, std::int64_t>> synced;
  // The new group is synced before the old ones. Moving a route from distance 5 to 10 first
  // installs metric 10; the group at 5 then has no member left and is deleted, so a route exists
  // throughout. The set keeps a group from being synced twice when several sources name it.
  auto sync = [&](const std::string& dst, const std::string& table, std::int64_t distance) {
    if (synced.emplace(NormalizeDst(dst), GroupTable(table), distance).second) {
      SyncGroupLocked(dst, table, distance);
    }
  };
  sync(r.dst_address, r.routing_table, r.distance);
  if (!r.old_dst_address.empty()) {
    const std::int64_t old_distance = r.old_distance.value_or(0);
    if (r.old_dst_address != r.dst_address || r.old_routing_table != r.routing_table || old_distance != r.distance) {
      sync(r.old_dst_address, r.old_routing_table, old_distance);
    }
  }
  if (before) {
    sync(before->dst_address, before->routing_table, before->distance);
  }
  if (adopted) {  // with no stored member left, its static route goes
    sync(adopted->item.dst_address, adopted->item.routing_table, adopted->item.distance);
  }
  ReconcileProbePathsLocked(false);
  return r.id;
}

core::Result<void> RoutingManager::DeleteRoute(std::string_view id) {
  {
    std::lock_guard changes(change_mu_);
    std::optional<RouteItem> removed;
    for (const RouteItem& r : routes_) {
      if (r.id == id) {
        removed = r;  // the last one with this id
      }
    }
    if (removed) {
      auto saved = CommitRoutes([&](std::vector<RouteItem>& next) -> core::Result<void> {
        std::erase_if(next, [&](const RouteItem& r) { return r.id == id; });
        return {};
      });
      if (!saved) {
        return core::Fail(core::Errorf("failed to delete route: %w", saved.error()));
      }
      // Runs after the commit, so the removed route is no longer a member: the group shrinks to
      // the remaining hops, or its kernel route is deleted.
      SyncGroupLocked(removed->dst_address, removed->routing_table, removed->distance);
      ReconcileProbePathsLocked(false);
      return {};
    }
  }
  auto kernel = FindKernelRoute(id);
  if (!kernel) {
    return core::Fail(core::NotFound("route not found"));
  }
  // GroupDeleteArgs names "proto static", so a route of another protocol could not be removed by
  // the sync below. It is refused with the name of its owner instead.
  if (kernel->protocol != kProtoStatic) {
    return core::Fail(core::Conflict("cannot remove route %s: it belongs to protocol %s", id, kernel->item.protocol));
  }
  std::lock_guard changes(change_mu_);
  SyncGroupLocked(kernel->item.dst_address, kernel->item.routing_table, kernel->item.distance);
  return {};
}

core::Result<void> RoutingManager::SetRouteState(std::string_view id, bool disabled) {
  {
    std::lock_guard changes(change_mu_);
    auto it = std::find_if(routes_.begin(), routes_.end(), [&](const RouteItem& r) { return r.id == id; });
    if (it != routes_.end()) {
      // Kept as an index because the change works on another vector, where an iterator into
      // routes_ would be of no use. The position stays right while change_mu_ is held.
      const auto at = static_cast<std::size_t>(it - routes_.begin());
      auto saved = CommitRoutes([&](std::vector<RouteItem>& next) -> core::Result<void> {
        RouteItem& r = next[at];
        r.disabled = disabled;
        if (disabled) {
          r.active = false;
        } else if (r.health_status != "offline") {
          r.active = true;
        }
        return {};
      });
      if (!saved) {
        return core::Fail(core::Errorf("failed to save route state: %w", saved.error()));
      }
      const RouteItem r = routes_[at];
      SyncGroupLocked(r.dst_address, r.routing_table, r.distance);
      ReconcileProbePathsLocked(false);
      return {};
    }
  }
  // A kernel route that is not stored has no disabled state to leave, so only stored routes can be
  // enabled.
  if (!disabled) {
    return core::Fail(core::NotFound("route not found"));
  }
  auto kernel = FindKernelRoute(id);
  if (!kernel) {
    return core::Fail(core::NotFound("route not found"));
  }
  if (kernel->protocol != kProtoStatic) {
    return core::Fail(core::Conflict("cannot disable route %s: it belongs to protocol %s", id, kernel->item.protocol));
  }
  // Disabling a static kernel route stores a disabled copy under a new id, so it can be enabled
  // again later. The sync at the end then finds no usable member in the group and deletes the
  // kernel route.
  RouteItem copy = kernel->item;
  copy.disabled = true;
  copy.is_static = true;
  copy.active = false;
  copy.id = core::UnixNanoID("route");
  std::lock_guard changes(change_mu_);
  auto saved = CommitRoutes([&](std::vector<RouteItem>& next) -> core::Result<void> {
    next.push_back(copy);
    return {};
  });
  if (!saved) {
    return core::Fail(core::Errorf("failed to save route state: %w", saved.error()));
  }
  SyncGroupLocked(copy.dst_address, copy.routing_table, copy.distance);
  return {};
}

void RoutingManager::RenameInterface(std::string_view old_name, std::string_view new_name) {
  // An empty old name would match every route that has no interface or no gateway and write the
  // new name into it.
  if (old_name.empty() || !core::IsInterfaceName(new_name)) {
    return;
  }
  std::lock_guard changes(change_mu_);
  bool changed = false;
  auto saved = CommitRoutes([&](std::vector<RouteItem>& next) -> core::Result<void> {
    for (RouteItem& r : next) {
      if (r.interface == old_name) {
        r.interface = std::string(new_name);
        changed = true;
      }
      if (r.gateway == old_name) {
        r.gateway = std::string(new_name);
        changed = true;
      }
    }
    if (!changed) {
      // The error makes the commit stop, so the file is not rewritten when no route used the old
      // name. changed tells this case from a real write failure, which alone is logged. No route
      // is reinstalled: the kernel refers to links by index, so its routes survive a rename.
      return core::Fail(core::Error("unchanged"));  // nothing to write
    }
    return {};
  });
  if (!saved && changed) {
    logging::Printf("[RouteManager] Cannot save the interface rename %s -> %s: %v", old_name, new_name, saved.error());
  }
  if (saved) {
    ReconcileProbePathsLocked(false);
  }
}

// ---------------------------------------------------------------------------
// Policy rules

core::Result<void> RoutingManager::ApplyRuleLocked(const PolicyRuleItem& pr) {
  auto args = Prefixed({"rule", "add"}, RuleSelector(pr));
  const std::string line = Join(args);
  host::Captured done = RunIp(std::move(args));
  if (!done.ok()) {
    return core::Fail(core::Errorf("failed to add rule (%s): %s: %w", line, core::TrimSpace(done.output), *done.error));
  }
  return {};
}

void RoutingManager::RemoveRuleLocked(const PolicyRuleItem& pr) {
  // The whole selector: `ip rule del pref N` alone removes the first rule of
  // that preference, which need not be this one.
  RunIp(Prefixed({"rule", "del"}, RuleSelector(pr)));
}

// The kernel's rules make up the list, and stored rules only lend them an id and a comment, so a
// stored rule missing from the kernel does not appear. If the kernel cannot be read, the stored
// rules are returned as they are.
std::vector<PolicyRuleItem> RoutingManager::ListPolicyRules() {
  auto kernel = netlink_.ListRules(AF_INET);
  std::lock_guard lock(mu_);
  if (!kernel) {
    return rules_;
  }
  auto tables = table_names_.Get();
  // Preference and table: a rule added by hand at a stored rule's
  // preference is not that rule.
  std::map<std::pair<std::int64_t, std::uint32_t>, const PolicyRuleItem*> by_priority;
  // The map points into rules_, which is sound only while mu_ is held to the end of this method.
  for (const PolicyRuleItem& s : rules_) {
    by_priority[{s.priority, tables->IdByName(s.table)}] = &s;
  }
  std::vector<PolicyRuleItem> out;
  out.reserve(kernel->size());
  for (const host::Rule& k : *kernel) {
    if (k.table == kProbeTable) {
      continue;  // the health probes' own rules
    }
    PolicyRuleItem e;
    e.priority = k.priority;
    if (k.src) {
      e.src_address = k.src->ToString();
    }
    if (k.dst) {
      e.dst_address = k.dst->ToString();
    }
    if (k.fwmark && *k.fwmark != 0) {
      e.routing_mark = core::Sprintf("0x%x (%d)", *k.fwmark, *k.fwmark);
    }
    e.table = tables->Text(k.table);
    e.table_id = k.table;
    e.id = core::Sprintf("rule-%d-%d", k.priority, k.table);
    // These are the preferences of the kernel's own rules for the local, main and default tables.
    if (k.priority == 0 || k.priority == 32766 || k.priority == 32767) {
      e.is_default = true;
      e.is_system = true;
    } else if (auto it = by_priority.find({k.priority, k.table}); it != by_priority.end()) {
      if (!it->second->id.empty()) {
        e.id = it->second->id;
      }
      e.comment = it->second->comment;
    } else {
      e.is_system = true;
    }
    out.push_back(std::move(e));
  }
  return out;
}

// Defaults are filled in before the checks, so computed values are checked like given ones. The
// kernel gets the rule before the file does, so one that ip refuses is never stored.
core::Result<std::string> RoutingManager::SavePolicyRule(PolicyRuleItem pr) {
  if (ParseTableNumber(core::TrimSpace(pr.table)) == std::optional<std::uint32_t>(kProbeTable)) {
    return core::Fail(core::Invalid("routing table %d is reserved for gateway health checks", kProbeTable));
  }
  std::lock_guard changes(change_mu_);
  if (pr.table.empty()) {
    pr.table = "main";
  }
  if (pr.id.empty()) {
    pr.id = core::UnixNanoID("prule");
  }
  if (pr.priority == 0) {
    // Leaves gaps of ten between generated preferences: with three rules stored, the next one gets
    // 1030.
    pr.priority = 1000 + 10 * static_cast<std::int64_t>(rules_.size());
  }
  if (pr.priority == kProbeRulePref) {
    // The health probes' rules live there; a rule of the same preference
    // would be mistaken for one of them.
    return core::Fail(core::Invalid("rule preference %d is reserved for gateway health checks", kProbeRulePref));
  }
  {
    auto tables = table_names_.Get();
    if (auto c = CheckPolicyRule(pr, [&](std::string_view name) { return tables->Known(name); }); !c) {
      return core::Fail(c.error());
    }
  }
  if (auto r = ApplyRuleLocked(pr); !r) {
    return core::Fail(r.error());
  }
  auto saved = CommitRecords(mu_, rules_store_, rules_, [&](std::vector<PolicyRuleItem>& next) -> core::Result<void> {
    next.push_back(pr);
    return {};
  });
  if (!saved) {
    RunIp(Prefixed({"rule", "del"}, RuleSelector(pr)));  // the kernel as it was
    return core::Fail(core::Errorf("failed to save policy rule: %w", saved.error()));
  }
  return pr.id;
}

core::Result<void> RoutingManager::DeletePolicyRule(std::string_view id) {
  std::lock_guard changes(change_mu_);
  // A rule can be named by its stored id or by the "rule-PRIORITY-TABLE" form of a listing. The
  // same test picks the rule and erases it, so both act on the same records.
  auto matches = [&](const PolicyRuleItem& pr) {
    return pr.id == id || core::Sprintf("rule-%d-%d", pr.priority, pr.table_id) == id;
  };
  std::optional<PolicyRuleItem> removed;
  for (const PolicyRuleItem& pr : rules_) {
    if (matches(pr)) {
      removed = pr;
    }
  }
  if (removed) {
    auto saved = CommitRecords(mu_, rules_store_, rules_, [&](std::vector<PolicyRuleItem>& next) -> core::Result<void> {
      std::erase_if(next, matches);
      return {};
    });
    if (!saved) {
      return core::Fail(core::Errorf("failed to delete policy rule: %w", saved.error()));
    }
    RemoveRuleLocked(*removed);
    return {};
  }
  if (id.starts_with("rule-")) {
    // A listed kernel rule: "rule-PREF-TABLE" names both, and both select
    // it, so another rule of the same preference stays.
    std::string_view rest = id.substr(5);
    const std::size_t dash = rest.find('-');
    auto pref = ParseTableNumber(rest.substr(0, dash));
    // The missing dash is tested here because npos + 1 wraps to 0, and the preference would then
    // be read as the table too. "rule-1000-200" gives preference 1000 and table 200. Preference 0,
    // the kernel's rule for local addresses, is not deleted.
    auto table = dash == std::string_view::npos ? std::nullopt : ParseTableNumber(rest.substr(dash + 1));
    if (pref && *pref > 0 && table && *table != kProbeTable) {
      RunIp({"rule", "del", "pref", std::to_string(*pref), "lookup", std::to_string(*table)});
    }
  }
  return {};
}

// ---------------------------------------------------------------------------
// Tables

std::vector<RoutingTableItem> RoutingManager::ListTables() {
  std::vector<RoutingTableItem> out = {
      {"main", kTableMain, "Default system routing table"},
      {"default", kTableDefault, "Default fallback table"},
      {"local", kTableLocal, "Local kernel device table"},
  };
  std::lock_guard lock(mu_);
  out.insert(out.end(), tables_.begin(), tables_.end());
  return out;
}

core::Result<void> RoutingManager::SaveTable(RoutingTableItem t) {
  if (t.name.empty()) {
    return core::Fail(core::Invalid("table name is required"));
  }
  if (auto c = CheckTableName(t.name); !c) {
    return c;
  }
  std::lock_guard changes(change_mu_);
  if (t.table_id == 0) {
    // With two tables stored the generated number is 102. If it is already taken, the checks below
    // refuse the save and no other number is tried.
    t.table_id = 100 + static_cast<std::int64_t>(tables_.size());
  }
  if (auto c = CheckTableID(t.table_id); !c) {
    return c;
  }
  auto exists = [&] { return core::Conflict("table with name %q or ID %d already exists", t.name, t.table_id); };
  for (const RoutingTableItem& s : tables_) {
    if (s.name == t.name || s.table_id == t.table_id) {
      return core::Fail(exists());
    }
  }
  // A name or number the table-name file gives to another table would make
  // `ip` and the listings disagree about which table is meant.
  auto map = table_names_.Get();
  const auto id = static_cast<std::uint32_t>(t.table_id);
  // The same name with the same number is accepted, so a table that is already in the table-name
  // file can be stored as a custom one. Only a pair that contradicts the file is refused.
  if (std::string_view named = map->NameOf(id); !named.empty() && named != t.name) {
    return core::Fail(exists());
  }
  if (map->Known(t.name) && map->IdByName(t.name) != id) {
    return core::Fail(exists());
  }
  auto saved =
      CommitRecords(mu_, tables_store_, tables_, [&](std::vector<RoutingTableItem>& next) -> core::Result<void> {
        next.push_back(t);
        return {};
      });
  if (!saved) {
    return core::Fail(core::Errorf("failed to save routing table: %w", saved.error()));
  }
  // The names are published right after the save, so later checks know the new table. Should
  // registering it in the file fail, the table stays saved and the constructor tries again at the
  // next start.
  table_names_.SetCustom(tables_);
  const auto rt_tables = OrDefault(options_.rt_tables, kDefaultRTTables);
  if (auto r = RegisterTables(rt_tables, tables_); !r) {
    logging::Printf("[RouteManager] Cannot register table %s in %s: %v", t.name, rt_tables.native(), r.error());
  }
  return {};
}

// ---------------------------------------------------------------------------
// Workers

bool RoutingManager::WaitUntil(std::stop_token& stop, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(wait_mu_);
  // The predicate is always false, so a spurious wake-up does not end the wait; only the deadline
  // or a stop request does.
  wake_.wait_until(lock, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

void RoutingManager::HealthLoop(std::stop_token stop) {
  auto deadline = std::chrono::steady_clock::now() + options_.health_period;
  while (WaitUntil(stop, deadline)) {
    for (ProbeTask& task : DueProbes(core::Time::Now())) {
      // The probe thread and its list entry share the flag, because entries move when probes_
      // grows or is pruned. It is set as the thread's last act, so joining a finished probe does
      // not hold up the loop.
      auto done = std::make_shared<std::atomic<bool>>(false);
      probes_.push_back(ProbeThread{done, std::jthread([this, task = std::move(task), done](std::stop_token st) {
                                      RunProbe(task, st);
                                      done->store(true);
                                    })});
    }
    std::erase_if(probes_, [](const ProbeThread& p) { return p.done->load(); });  // joins finished ones
    deadline += options_.health_period;
    // After a pass that overran, the next one is a full period from now. With a period of one
    // second and a pass of four, the missed ticks are dropped instead of being run back to back.
    if (const auto now = std::chrono::steady_clock::now(); deadline < now) {
      deadline = now + options_.health_period;
    }
  }
}

void RoutingManager::SyncLoop(std::stop_token stop) {
  auto deadline = std::chrono::steady_clock::now() + options_.sync_period;
  // The first pass comes a full period after the start, so the initial installation is left to
  // ApplyAll.
  while (WaitUntil(stop, deadline)) {
    SyncPass();
    deadline += options_.sync_period;
    if (const auto now = std::chrono::steady_clock::now(); deadline < now) {
      deadline = now + options_.sync_period;
    }
  }
}

// A second call while running does nothing. Stop leaves both threads joined, so the manager can be
// started again afterwards. kernel_ is started before the loops, which use it.
void RoutingManager::Start() {
  std::lock_guard lock(run_mu_);
  if (health_.joinable()) {
    return;
  }
  kernel_.Start();
  health_ = std::jthread([this](std::stop_token stop) { HealthLoop(stop); });
  sync_ = std::jthread([this](std::stop_token stop) { SyncLoop(stop); });
}

// Must not be called with change_mu_ held: a running SyncPass may be waiting for that lock, and
// the join would never return.
void RoutingManager::Stop() {
  std::lock_guard lock(run_mu_);
  if (!health_.joinable() && !sync_.joinable()) {
    return;
  }
  // Both loops are told to stop before either is joined, so they wind down at the same time.
  health_.request_stop();
  sync_.request_stop();
  wake_.notify_all();
  if (health_.joinable()) {
    health_.join();
  }
  if (sync_.joinable()) {
    sync_.join();
  }
  // HealthLoop adds to probes_ without a lock, so the list is touched only after that thread has
  // been joined. All probes get their stop request before the first join, so the waits do not add
  // up.
  for (ProbeThread& p : probes_) {
    p.thread.request_stop();
  }
  probes_.clear();  // joins: each ping was killed by its stop request
  kernel_.Stop();
}

}  // namespace quenzo::routing
