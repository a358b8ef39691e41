// An index of the kernel's IPv4 routes by key (table, destination network,
// metric), built from one route dump and kept current from the kernel's route
// notifications, so that "is this route in the kernel?" costs a hash look-up
// instead of a dump of a table that may hold a full Internet routing table.
//
// Each route is held by its key and an identity (type, protocol, scope and
// next hops): applying the same addition or removal twice changes nothing,
// which is what makes a dump taken while notifications queue up safe to
// combine with them (the notifications are applied on top of the dump, in
// order, and the result is the kernel's state after the last of them).
//
// The main table's default routes are kept whole besides, for the clean-up of
// default routes that other programs add.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "host/netlink.h"

namespace quenzo::host {

struct RouteKey {
  std::uint32_t table = kTableMain;  // 0 is read as main
  std::uint32_t dst = 0;             // network address, host byte order
  std::uint32_t metric = 0;
  std::uint8_t bits = 0;  // prefix length

  friend bool operator==(const RouteKey&, const RouteKey&) = default;
};

// The key of an IPv4 route as the kernel reports it: table 0 read as main,
// no destination read as 0.0.0.0/0, host bits cleared.
RouteKey KeyOf(const Route& route);

// An IPv4 address as RouteKey::dst holds it (host byte order).
std::uint32_t KeyAddress(const core::IPAddress& a);

// What tells two routes of one key apart: type, protocol, scope, gateway,
// output link and the multipath next hops (not the flags, which the kernel
// changes without telling).
std::uint64_t IdentityOf(const Route& route);

class RouteIndex {
 public:
  RouteIndex();

  // A route the kernel added. With replace (NLM_F_REPLACE) it took the place
  // of the route of its key, which the kernel does not announce separately:
  // the routes of that key are dropped first. IPv4 routes only; others are
  // ignored.
  void Add(const Route& route, bool replace = false);
  // A route the kernel deleted; unknown routes are ignored.
  void Remove(const Route& route);
  void Clear();

  bool Contains(const RouteKey& key) const;
  // Whether any route of that table is held (0 is read as main).
  bool HoldsTable(std::uint32_t table) const;
  // Routes held (each key and identity once).
  std::size_t size() const { return size_; }

  // The IPv4 default routes of the main table, oldest first.
  const std::vector<Route>& MainDefaults() const { return main_defaults_; }

 private:
  // 24 bytes a route: a full routing table (a million routes) fits in 48 MiB.
  struct Slot {
    RouteKey key;
    std::uint64_t identity = 0;
  };

  std::size_t Home(const RouteKey& key) const;
  // The slot holding key and identity, or npos.
  std::size_t Find(const RouteKey& key, std::uint64_t identity) const;
  void Insert(const RouteKey& key, std::uint64_t identity);
  void EraseAt(std::size_t i);
  void EraseKey(const RouteKey& key);
  void Grow();
  // One route more (added) or fewer in table's count.
  void CountTable(std::uint32_t table, bool added);

  // Linear probing; a slot is free when used_[i] is 0.
  std::vector<Slot> slots_;
  std::vector<std::uint8_t> used_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
  // Routes held per table: few tables, so a sorted list of (table, count).
  std::vector<std::pair<std::uint32_t, std::size_t>> per_table_;
  std::vector<Route> main_defaults_;
};

}  // namespace quenzo::host
