// The VPN facade: the tunnel kinds that joined it, through which the daemon
// asks for the overall VPN status and carries interface renames to the kinds
// that keep interface names.
//
// A kind joins when its component builds its manager, with its name, a
// reader of its counts and, when it keeps interface names, its rename step;
// the facade names no kind, so a new kind joins from its own component
// without changing this file. The reader gives back how to write the counts
// into the status (its own keys, and its active tunnels added to the total);
// the keys of a kind that has not joined stay 0, false or empty:
//
//   auto vpn = assembly.Need<vpn::Manager>(Name());
//   if (!vpn) return core::Fail(vpn.error());
//   using vpn::OverallVPNStatus;
//   return vpn->get().Join(vpn::Manager::Counting<vpn::KindCounts>(
//       "EoIP", [m = manager_.get()] { return m->Counts(); },
//       vpn::Manager::WriteKind<&OverallVPNStatus::total_eoip, &OverallVPNStatus::active_eoip>));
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
#include "vpn/records.h"

namespace quenzo::vpn {

class Manager {
 public:
  using RenameStep = std::function<void(std::string_view old_name, std::string_view new_name)>;
  // Writes a kind's counts, read before, into the status.
  using StatusWriter = std::function<void(OverallVPNStatus&)>;

  struct Member {
    std::string name;  // "EoIP": in Members() and in the errors of Join
    // Reads the kind's counts, on a thread of its own beside the other
    // kinds' readers (it may ask a host program); the writers it gives back
    // run one after another, in join order.
    std::function<StatusWriter()> read;
    RenameStep rename;  // empty: the kind keeps no interface names
  };

  // A member whose manager gives counts of type C and whose writer puts them
  // into the status.
  template <class C>
  static Member Counting(std::string name, std::function<C()> read, void (*write)(const C&, OverallVPNStatus&),
                         RenameStep rename = {}) {
    Member m{std::move(name), {}, std::move(rename)};
    if (read && write != nullptr) {
      m.read = [read = std::move(read), write]() -> StatusWriter {
        return [counts = read(), write](OverallVPNStatus& st) { write(counts, st); };
      };
    }
    return m;
  }

  // The writer of a kind whose counts are a total and an active number,
  // each into its key; the active tunnels count in the total too:
  //   Manager::Counting<KindCounts>("EoIP", read,
  //       Manager::WriteKind<&OverallVPNStatus::total_eoip, &OverallVPNStatus::active_eoip>);
  template <std::int64_t OverallVPNStatus::*kTotal, std::int64_t OverallVPNStatus::*kActive>
  static void WriteKind(const KindCounts& c, OverallVPNStatus& st) {
    st.*kTotal = c.total;
    st.*kActive = c.active;
    st.total_active_tunnels += c.active;
  }

  Manager() = default;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Each kind joins once; a second join of a name is refused ("VPN member
  // EoIP joined twice"), as is a member without a reader, and neither
  // changes anything.
  core::Result<void> Join(Member member);

  // Asks every member that joined, all at once, and writes what each read,
  // in join order.
  OverallVPNStatus GetOverallStatus() const;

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
