// The routing manager's gateway health checks (routing/routing_manager.h):
// which probes are due, the probe itself, what its result changes, and the
// routes of the daemon's own that carry the probes out through the gateway
// they check.
#include "routing/routing_manager.h"

#include <sys/socket.h>

#include <algorithm>
#include <map>
#include <utility>

#include "core/format.h"
#include "core/lines.h"
#include "core/strings.h"
#include "core/validate.h"
#include "host/route_index.h"
#include "logging/log_store.h"
#include "routing/routes.h"

namespace quenzo::routing {
namespace {

// A probe is three echoes and 2 s for the last answer; ping gets some slack.
constexpr std::chrono::milliseconds kPingTimeout{10'000};

// The last-check time: local time, whole seconds, with the zone offset.
std::string NowText() {
  const core::Time now = core::Time::Now();
  return core::Time::FromUnix(now.UnixSeconds(), 0, now.Offset()).FormatRFC3339();
}

bool IsIPv4(std::string_view s) {
  auto ip = core::ParseIP(s);
  return ip && ip->Is4();
}

}  // namespace

// ---------------------------------------------------------------------------
// Health checks

std::string RoutingManager::ResolveGatewayInterfaceLocked(std::string_view gateway) {
  const std::string_view gw = core::TrimSpace(gateway);
  auto ip = core::ParseIP(gw);
  if (!ip) {
    return {};
  }
  if (auto route = kernel_.GetRoute(*ip); route && route->oif > 0) {
    if (auto link = netlink_.LinkByIndex(route->oif)) {
      return link->name;
    }
  }
  host::Captured got = RunIp({"route", "get", std::string(gw)});
  if (!got.ok()) {
    return {};
  }
  std::string_view out = got.output;
  const std::vector<std::string_view> words = core::SplitFields(out);
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == "dev") {
      return std::string(words[i + 1]);
    }
  }
  return {};
}

std::vector<ProbeTask> RoutingManager::DueProbes(core::Time now) {
  std::lock_guard changes(change_mu_);
  std::vector<ProbeTask> tasks;
  for (const RouteItem& r : routes_) {
    const std::string mode = CheckMode(r.check_gateway);
    if (r.disabled || mode.empty() || in_flight_.contains(r.id)) {
      continue;
    }
    if (!r.health_last_check.empty()) {
      auto last = core::Time::ParseRFC3339(r.health_last_check);
      if (last && now.Sub(*last) < std::chrono::seconds(EffectiveInterval(r.check_interval))) {
        continue;
      }
    }
    ProbeTask t;
    t.id = r.id;
    if (mode == "ping") {
      t.target = std::string(core::TrimSpace(r.gateway));
    } else {
      t.target = std::string(core::TrimSpace(r.check_target));
      if (t.target.empty()) {
        t.target = "1.1.1.1";
      }
    }
    t.iface = std::string(core::TrimSpace(r.interface));
    if (t.iface.empty() && !core::TrimSpace(r.gateway).empty()) {
      t.iface = ResolveGatewayInterfaceLocked(r.gateway);
    }
    t.threshold = EffectiveThreshold(r.check_threshold);
    in_flight_.insert(r.id);
    tasks.push_back(std::move(t));
  }
  return tasks;
}

ProbeResult RoutingManager::ProbeOnce(std::string_view target, std::string_view iface, std::stop_token stop) {
  auto ran =
      runner_.Run(host::Command{.program = "ping", .args = PingArgs(target, iface), .timeout = kPingTimeout}, stop);
  if (!ran) {
    return ProbeResult{};  // ping missing: like no answer
  }
  return ParsePingOutput(ran->output);
}

ProbeResult RoutingManager::Probe(std::string_view target, std::string_view iface, std::stop_token stop) {
  const std::string_view t = core::TrimSpace(target);
  // Only an address reaches ping: no name look-ups, and nothing ping could
  // read as an option.
  if (t.empty() || !IsIPv4(t) || (!iface.empty() && !core::IsInterfaceName(iface))) {
    return ProbeResult{};
  }
  ProbeResult first = ProbeOnce(t, iface, stop);
  if (first.ok || stop.stop_requested()) {
    return first;
  }
  ProbeResult second = ProbeOnce(FallbackTarget(t), iface, stop);
  return second.ok ? second : first;
}

void RoutingManager::RunProbe(const ProbeTask& task, std::stop_token stop) {
  const ProbeResult result = Probe(task.target, task.iface, stop);
  if (stop.stop_requested()) {
    std::lock_guard changes(change_mu_);
    in_flight_.erase(task.id);
    return;
  }
  RecordProbe(task, result);
}

void RoutingManager::RecordProbe(const ProbeTask& task, const ProbeResult& result) {
  std::lock_guard changes(change_mu_);
  in_flight_.erase(task.id);
  auto it = std::find_if(routes_.begin(), routes_.end(), [&](const RouteItem& r) { return r.id == task.id; });
  if (it == routes_.end() || it->disabled) {
    return;
  }
  const auto at = static_cast<std::size_t>(it - routes_.begin());
  // The probe's readings and the failure count are kept in memory and
  // stored with the next change; a change of the route's state (status,
  // installed or not) is a change of the records: it goes through the
  // store's commit, and only a stored change reaches the kernel.
  RouteItem r = routes_[at];
  r.health_rtt_ms = result.rtt_ms;
  r.health_loss_pct = result.loss_pct;
  r.health_last_check = NowText();
  std::string message;
  bool sync = false;
  if (result.ok) {
    const bool was_offline = r.health_status == "offline";
    r.health_status = "online";
    r.health_fail_count = 0;
    if (was_offline || !r.active) {
      r.active = true;
      sync = true;
      message = core::Sprintf(
          "[RouteHealth] Route %s via %s (target %s) Internet RESTORED (RTT: %.1fms) -> Re-installed in kernel",
          r.dst_address, r.gateway, task.target, result.rtt_ms);
    }
  } else if (++r.health_fail_count >= task.threshold) {
    const bool was_online = r.health_status != "offline";
    r.health_status = "offline";
    const bool other_healthy_default = std::any_of(routes_.begin(), routes_.end(), [&](const RouteItem& o) {
      return o.id != task.id && !o.disabled && NormalizeDst(o.dst_address) == "default" && o.health_status != "offline";
    });
    // A route already withdrawn stays out while another default route is
    // kept as the last resort: the blackout is prevented already, and
    // putting it back would make the kernel's routes depend on which of the
    // failing probes happened to be recorded first.
    const bool other_last_resort = !r.active && std::any_of(routes_.begin(), routes_.end(), [&](const RouteItem& o) {
      return o.id != task.id && !o.disabled && NormalizeDst(o.dst_address) == "default" && o.active;
    });
    if (!other_healthy_default && !other_last_resort && NormalizeDst(r.dst_address) == "default") {
      logging::Printf(
          "[RouteHealth] Route %s via %s (target %s) failed health check, but keeping active as LAST "
          "RESORT default route to prevent total internet blackout",
          r.dst_address, r.gateway, task.target);
      if (!r.active) {
        r.active = true;
        sync = true;
      }
    } else if (was_online || r.active) {
      r.active = false;
      sync = true;
      message = core::Sprintf(
          "[RouteHealth] Route %s via %s (target %s) Internet DOWN (threshold %d reached) -> Removed from kernel for "
          "failover",
          r.dst_address, r.gateway, task.target, task.threshold);
    }
  }
  RouteItem& live = routes_[at];
  if (r.health_status == live.health_status && r.active == live.active) {
    std::lock_guard lock(mu_);
    live = std::move(r);  // readings only
    return;
  }
  auto saved = CommitRoutes([&](std::vector<RouteItem>& next) -> core::Result<void> {
    next[at] = r;
    return {};
  });
  if (!saved) {
    // The route keeps its state, in the kernel too, until a probe can store
    // the change; the readings are kept. Logged once while the writes fail.
    if (!health_save_failing_) {
      logging::Printf("[RouteHealth] Cannot store the state of route %s via %s, left as it was: %v", r.dst_address,
                      r.gateway, saved.error());
    }
    health_save_failing_ = true;
    std::lock_guard lock(mu_);
    live.health_rtt_ms = r.health_rtt_ms;
    live.health_loss_pct = r.health_loss_pct;
    live.health_last_check = r.health_last_check;
    live.health_fail_count = r.health_fail_count;
    return;
  }
  health_save_failing_ = false;
  if (sync) {
    SyncGroupLocked(r.dst_address, r.routing_table, r.distance);
  }
  if (!message.empty()) {
    logging::Printf("%s", message);
  }
}

// ---------------------------------------------------------------------------
// Probe paths
//
// A withdrawn route's probe (`ping -I IF TARGET`) would find no route through
// IF and take the target for a neighbour on the link, so an "internet" check
// could never see its gateway come back. Every enabled "internet" route with
// a gateway address therefore gets its targets routed through its own
// gateway in a table of the daemon's own, consulted by a rule that matches
// only traffic bound to that interface (as the probe is): forwarded and
// other local traffic, route look-ups and the listings never see it.

void RoutingManager::ClearProbePathsLocked(bool table_read) {
  // The table is the daemon's own: after a boot it is empty, and a flush
  // of it would be one more program run before the daemon serves.
  if (!table_read || kernel_.HoldsTable(kProbeTable)) {
    RunIp({"route", "flush", "table", std::to_string(kProbeTable)});
  }
  if (auto rules = netlink_.ListRules(AF_INET)) {
    for (const host::Rule& k : *rules) {
      if (k.table != kProbeTable) {
        continue;
      }
      std::vector<std::string> args = {"rule", "del", "pref", std::to_string(k.priority)};
      if (!k.oif.empty()) {
        args.push_back("oif");
        args.push_back(k.oif);
      }
      args.push_back("lookup");
      args.push_back(std::to_string(kProbeTable));
      RunIp(std::move(args));
    }
  }
  probe_paths_.clear();
  probe_rules_.clear();
}

void RoutingManager::ReconcileProbePathsLocked(bool verify_kernel) {
  std::set<ProbePath> desired;
  std::set<std::pair<std::string, int>> taken;  // (target, link): one path each
  std::map<std::string, std::string> resolved;  // gateway -> interface
  for (const RouteItem& r : routes_) {
    if (r.disabled || CheckMode(r.check_gateway) != "internet") {
      continue;
    }
    const std::string gw(core::TrimSpace(r.gateway));
    if (!IsIPv4(gw)) {
      continue;
    }
    std::string iface(core::TrimSpace(r.interface));
    if (iface.empty()) {
      auto [it, fresh] = resolved.try_emplace(gw);
      if (fresh) {
        it->second = ResolveGatewayInterfaceLocked(gw);
      }
      iface = it->second;
    }
    if (!core::IsInterfaceName(iface)) {
      continue;
    }
    auto link = netlink_.LinkByName(iface);
    if (!link) {
      continue;
    }
    std::string target(core::TrimSpace(r.check_target));
    if (target.empty()) {
      target = "1.1.1.1";
    }
    if (!IsIPv4(target)) {
      continue;
    }
    for (const std::string& t : {target, std::string(FallbackTarget(target))}) {
      if (taken.emplace(t, link->index).second) {
        desired.insert(ProbePath{t, gw, iface, link->index});
      }
    }
  }
  const std::string table = std::to_string(kProbeTable);
  const std::string pref = std::to_string(kProbeRulePref);
  std::set<std::string> ifaces;
  for (const ProbePath& p : desired) {
    ifaces.insert(p.iface);
  }
  if (verify_kernel && !probe_rules_.empty()) {
    // A rule removed behind our back (by hand, or by a delete that named its
    // preference only) would keep the probes off their paths for good: the
    // re-check lays it again.
    if (auto rules = netlink_.ListRules(AF_INET)) {
      std::set<std::string> present;
      for (const host::Rule& k : *rules) {
        if (k.table == kProbeTable && k.priority == kProbeRulePref) {
          present.insert(k.oif);
        }
      }
      std::erase_if(probe_rules_, [&](const std::string& iface) { return !present.contains(iface); });
    }
  }
  for (const std::string& iface : ifaces) {
    if (!probe_rules_.contains(iface) && RunIp({"rule", "add", "pref", pref, "oif", iface, "lookup", table}).ok()) {
      probe_rules_.insert(iface);
    }
  }
  for (auto it = probe_rules_.begin(); it != probe_rules_.end();) {
    if (ifaces.contains(*it)) {
      ++it;
      continue;
    }
    RunIp({"rule", "del", "pref", pref, "oif", *it, "lookup", table});
    it = probe_rules_.erase(it);
  }
  for (auto it = probe_paths_.begin(); it != probe_paths_.end();) {
    if (desired.contains(*it)) {
      ++it;
      continue;
    }
    RunIp({"route", "del", it->target + "/32", "via", it->gateway, "dev", it->iface, "metric",
           std::to_string(it->ifindex), "table", table});
    it = probe_paths_.erase(it);
  }
  for (const ProbePath& p : desired) {
    bool present = probe_paths_.contains(p);
    if (present && verify_kernel) {
      host::RouteKey key;
      key.table = kProbeTable;
      key.dst = host::KeyAddress(*core::ParseIP(p.target));
      key.bits = 32;
      key.metric = static_cast<std::uint32_t>(p.ifindex);
      present = kernel_.Contains(key);  // a link that went down took it along
    }
    if (present) {
      continue;
    }
    if (RunIp({"route", "replace", p.target + "/32", "via", p.gateway, "dev", p.iface, "onlink", "metric",
               std::to_string(p.ifindex), "table", table, "proto", "static"})
            .ok()) {
      probe_paths_.insert(p);
    }
  }
}

}  // namespace quenzo::routing
