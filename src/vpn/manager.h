// The VPN facade: one member per tunnel kind, through which the daemon asks
// for the overall VPN status and carries interface renames to the kinds that
// keep interface names.
//
// Members, in this order: PPPoE clients, WireGuard, PPTP clients, L2TP
// clients, IPsec site-to-site, EoIP, the PPP server and ZoroROV. A kind joins
// when its component builds its manager, with a reader of its counts (and, for
// the PPPoE clients, its rename step); a kind that has not joined counts 0,
// its flags false and its texts empty. Joining a tunnel kind is a few lines of
// its component's Build:
//
//   auto vpn = assembly.Need<vpn::Manager>(Name());
//   if (!vpn) return core::Fail(vpn.error());
//   return vpn->get().JoinEoIP([m = manager_.get()] {
//     vpn::KindCounts c;
//     for (const auto& t : m->List()) { ++c.total; c.active += t.running ? 1 : 0; }
//     return c;
//   });
//
// The facade keeps no records and no lock of its own across a reading: each
// reader takes its own manager's lock, so the counts of different kinds are
// not one snapshot. Members join while the daemon is built, once each.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "vpn/records.h"

namespace quenzo::vpn {

class Manager {
 public:
  template <class Counts>
  using Reader = std::function<Counts()>;
  using RenameStep = std::function<void(std::string_view old_name, std::string_view new_name)>;

  Manager() = default;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Each kind joins once; a second join of a kind is refused ("VPN member
  // EoIP joined twice") and changes nothing.
  core::Result<void> JoinPPPoE(Reader<KindCounts> counts, RenameStep rename);
  core::Result<void> JoinWireGuard(Reader<WireGuardCounts> counts);
  core::Result<void> JoinPPTP(Reader<KindCounts> counts);
  core::Result<void> JoinL2TP(Reader<KindCounts> counts);
  core::Result<void> JoinIPSec(Reader<KindCounts> counts);
  core::Result<void> JoinEoIP(Reader<KindCounts> counts);
  core::Result<void> JoinPPPServer(Reader<PPPServerCounts> counts);
  core::Result<void> JoinZoroROV(Reader<ZoroROVCounts> counts);

  // Asks every member that joined, in the order of the status's keys, and
  // adds up the active tunnels: every kind's active count plus the PPP
  // sessions.
  OverallVPNStatus GetOverallStatus() const;

  // Tells the PPPoE clients, when they joined, that an interface was
  // renamed; the other kinds keep the names they hold.
  void RenameInterface(std::string_view old_name, std::string_view new_name) const;

  // The members that joined, in member order ("WireGuard", "PPPServer").
  std::vector<std::string> Members() const;

 private:
  struct Slots {
    Reader<KindCounts> pppoe;
    RenameStep pppoe_rename;
    Reader<WireGuardCounts> wireguard;
    Reader<KindCounts> pptp;
    Reader<KindCounts> l2tp;
    Reader<KindCounts> ipsec;
    Reader<KindCounts> eoip;
    Reader<PPPServerCounts> ppp_server;
    Reader<ZoroROVCounts> zororov;
  };
  template <class F>
  core::Result<void> Join(F Slots::*slot, F reader, std::string_view name);
  Slots Copy() const;

  mutable std::mutex mu_;  // guards slots_ while members join
  Slots slots_;
};

}  // namespace quenzo::vpn
