// The VPN facade: the tunnel kinds that joined it, through which the daemon
// asks for the overall VPN status and carries interface renames to the kinds
// that keep interface names.
//
// A kind joins when its component builds its manager, with its name, its
// place in the status, a reader of its keys of the status and, when it keeps
// interface names, its rename step; the facade names no kind and no key, so a
// new kind joins from its own component without changing this file. The
// status is every member's keys, in the order of their places (not the order
// they joined in), and then "total_active_tunnels", the sum of the tunnels
// each member counts as active:
//
//   auto vpn = assembly.Need<vpn::Manager>(Name());
//   if (!vpn) return core::Fail(vpn.error());
//   return vpn->get().Join({"EoIP", vpn::StatusPlace{600},
//       [m = manager_.get()] { return vpn::Manager::TotalAndActive("eoip", m->Counts()); }});
//
// The facade keeps no records and no lock of its own across a reading: each
// reader takes its own manager's lock, so the counts of different kinds are
// not one snapshot. Members join while the daemon is built, once each.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "vpn/records.h"

namespace quenzo::vpn {

// Where a kind's keys stand in the overall status: lower places first, and
// two kinds never share one. Each area names its own where it joins, in steps
// of 100 so that a new kind finds room between two others.
struct StatusPlace {
  int value = 0;

  friend constexpr auto operator<=>(const StatusPlace&, const StatusPlace&) = default;
};

// What one kind read: its keys of the overall status in the order shown, and
// how many of its tunnels count in "total_active_tunnels".
struct KindStatus {
  core::json::Value keys = core::json::Value::object();
  std::int64_t active = 0;
};

class Manager {
 public:
  using RenameStep = std::function<void(std::string_view old_name, std::string_view new_name)>;

  struct Member {
    std::string name;  // "EoIP": in Members() and in the errors of Join
    StatusPlace place;
    // Reads the kind's keys, on a thread of its own beside the other kinds'
    // readers (it may ask a host program).
    std::function<KindStatus()> read;
    RenameStep rename;  // empty: the kind keeps no interface names
  };

  // The keys of a kind whose counts are a total and an active number,
  // "total_KIND" and "active_KIND"; the active tunnels count in the total.
  static KindStatus TotalAndActive(std::string_view kind, const KindCounts& c);

  Manager() = default;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Each kind joins once, at a place of its own; a second join of a name is
  // refused ("VPN member EoIP joined twice"), as are a place another member
  // holds and a member without a reader, and none of them changes anything.
  core::Result<void> Join(Member member);

  // Asks every member that joined, all at once, and writes what each read
  // in the order of their places, then "total_active_tunnels".
  core::json::Value GetOverallStatus() const;

  // Tells every member with a rename step that an interface was renamed.
  void RenameInterface(std::string_view old_name, std::string_view new_name) const;

  // The members that joined, in join order ("PPPoE", "WireGuard").
  std::vector<std::string> Members() const;

 private:
  std::vector<Member> Copy() const;

  mutable std::mutex mu_;  // guards members_ while members join
  std::vector<Member> members_;
};

}  // namespace quenzo::vpn
