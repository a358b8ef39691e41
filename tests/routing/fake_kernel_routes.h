// A host::KernelRoutes for unit tests: the kernel's IPv4 routes as a list
// the test sets, answered as the kernel would (Contains and the main table's
// default routes from the list as of the last Refresh), with deletions
// recorded and applied to the list.
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "host/route_index.h"
#include "host/route_monitor.h"

namespace quenzo::routing::test {

// Tests fill a list of routes under one mutex, and the lookups answer from an index rebuilt from
// that list when Refresh succeeds. A route added or deleted since then shows in Routes and
// VisitRoutes but not yet in Contains, HoldsTable or MainDefaultRoutes. GetRoute stands apart: it
// answers from its own map of addresses, which the list does not touch.
struct RouteSpec {
  std::string dst{};  // "" = default
  std::string gateway{};
  int oif = 0;
  std::uint32_t table = 254;
  std::uint32_t metric = 0;
  int protocol = 4;
  int scope = 0;
  int type = 1;                                     // unicast
  std::vector<std::pair<std::string, int>> hops{};  // multipath (gateway, oif)
};

inline host::Route MakeRoute(const RouteSpec& s) {
  host::Route r;
  r.family = AF_INET;
  if (!s.dst.empty()) {
    r.dst = core::ParseCIDR(s.dst);
  }
  if (!s.gateway.empty()) {
    r.gateway = core::ParseIP(s.gateway);
  }
  r.oif = s.oif;
  r.table = s.table;
  r.priority = s.metric;
  r.protocol = s.protocol;
  r.scope = s.scope;
  r.type = s.type;
  for (const auto& [gw, oif] : s.hops) {
    host::NextHop h;
    if (!gw.empty()) {
      h.gateway = core::ParseIP(gw);
    }
    h.oif = oif;
    r.multipath.push_back(h);
  }
  return r;
}

class FakeKernelRoutes final : public host::KernelRoutes {
 public:
  void SetRoutes(std::vector<host::Route> routes) {
    std::lock_guard lock(mu_);
    routes_ = std::move(routes);
  }
  // The GetRoute answers and the refresh count survive a Reset, so a test that counts refreshes
  // compares with the count from before.
  void Reset() {
    std::lock_guard lock(mu_);
    routes_.clear();
    deleted_.clear();
    fail_ = false;
    index_.Clear();
  }
  void Add(const RouteSpec& s) {
    std::lock_guard lock(mu_);
    routes_.push_back(MakeRoute(s));
  }
  std::vector<host::Route> Routes() const {
    std::lock_guard lock(mu_);
    return routes_;
  }
  // The answer of GetRoute for an address.
  void SetRouteTo(const std::string& dst, int oif) {
    std::lock_guard lock(mu_);
    route_to_[dst] = oif;
  }
  void FailReads(bool fail) {
    std::lock_guard lock(mu_);
    fail_ = fail;
  }
  std::vector<host::Route> Deleted() const {
    std::lock_guard lock(mu_);
    return deleted_;
  }
  int Refreshes() const {
    std::lock_guard lock(mu_);
    return refreshes_;
  }

  core::Result<void> Refresh() override {
    std::lock_guard lock(mu_);
    ++refreshes_;
    // A failed read has been counted already, and it leaves the index as the last good Refresh
    // built it.
    if (fail_) {
      return core::Fail(core::Error("no netlink"));
    }
    index_.Clear();
    for (const host::Route& r : routes_) {
      index_.Add(r);
    }
    return {};
  }
  bool Contains(const host::RouteKey& key) const override {
    std::lock_guard lock(mu_);
    return index_.Contains(key);
  }
  bool HoldsTable(std::uint32_t table) const override {
    std::lock_guard lock(mu_);
    return index_.HoldsTable(table);
  }
  std::vector<host::Route> MainDefaultRoutes() const override {
    std::lock_guard lock(mu_);
    return index_.MainDefaults();
  }
  core::Result<void> VisitRoutes(const std::function<void(const host::Route&)>& visit) override {
    std::vector<host::Route> copy;
    {
      std::lock_guard lock(mu_);
      if (fail_) {
        return core::Fail(core::Error("no netlink"));
      }
      // The visitor runs on a copy with the lock released, so it may call DeleteRoute or another
      // locking method here; std::mutex is not recursive.
      copy = routes_;
    }
    for (const host::Route& r : copy) {
      visit(r);
    }
    return {};
  }
  core::Result<void> DeleteRoute(const host::Route& route) override {
    std::lock_guard lock(mu_);
    // Recorded even when nothing in the list matches, and the call still succeeds. Key and
    // identity must both match, and duplicates that do are all erased.
    deleted_.push_back(route);
    std::erase_if(routes_, [&](const host::Route& r) {
      return host::KeyOf(r) == host::KeyOf(route) && host::IdentityOf(r) == host::IdentityOf(route);
    });
    return {};
  }
  core::Result<host::Route> GetRoute(const core::IPAddress& dst) override {
    std::lock_guard lock(mu_);
    // The lookup is by text, so the address given to SetRouteTo must be spelled as ToString writes
    // it.
    auto it = route_to_.find(dst.ToString());
    if (it == route_to_.end()) {
      return core::Fail(core::Error("network is unreachable"));
    }
    host::Route r;
    r.family = AF_INET;
    r.oif = it->second;
    return r;
  }

 private:
  mutable std::mutex mu_;
  std::vector<host::Route> routes_;
  std::vector<host::Route> deleted_;
  std::map<std::string, int> route_to_;
  host::RouteIndex index_;
  bool fail_ = false;
  int refreshes_ = 0;
};

}  // namespace quenzo::routing::test
