/*
 * Gathers the tunnel kinds and answers for them as one. Join adds members under mu_; the other
 * methods work on a snapshot from Copy, so the members' callbacks run without that lock and a slow
 * reader holds up no join.
 */
#include "vpn/manager.h"

#include <algorithm>
#include <future>
#include <utility>

#include <fmt/format.h>

namespace quenzo::vpn {

core::Result<void> Manager::Join(Member member) {
  if (!member.read) {
    return core::Fail(core::Invalid("VPN member %s joined without a reader", member.name));
  }
  // The checks and the append share one lock, so two joins cannot both pass with the same name or
  // place.
  std::lock_guard lock(mu_);
  for (const Member& m : members_) {
    if (m.name == member.name) {
      return core::Fail(core::Conflict("VPN member %s joined twice", member.name));
    }
    if (m.place == member.place) {
      return core::Fail(core::Conflict("VPN member %s takes place %d of the status, which %s holds", member.name,
                                       member.place.value, m.name));
    }
  }
  members_.push_back(std::move(member));
  return {};
}

std::vector<Manager::Member> Manager::Copy() const {
  std::lock_guard lock(mu_);
  return members_;
}

KindStatus Manager::TotalAndActive(std::string_view kind, const KindCounts& c) {
  KindStatus s;
  s.keys[fmt::format("total_{}", kind)] = c.total;
  s.keys[fmt::format("active_{}", kind)] = c.active;
  s.active = c.active;
  return s;
}

core::json::Value Manager::GetOverallStatus() const {
  std::vector<Member> members = Copy();
  std::ranges::sort(members, {}, &Member::place);
  // The readers run without the facade's lock: each takes its manager's own,
  // and some ask host programs (swanctl, systemctl), so they run side by
  // side and the status costs the slowest of them, not their sum.
  std::vector<std::future<KindStatus>> reads;
  reads.reserve(members.size());
  for (const Member& m : members) {
    // Each task refers into members, which must not change while they run. Futures from std::async
    // wait when destroyed, and reads goes before members, so the references hold even if a reader
    // throws.
    reads.push_back(std::async(std::launch::async, [&m] { return m.read(); }));
  }
  core::json::Value st = core::json::Value::object();
  std::int64_t active = 0;
  // Collected in place order, whichever reader finishes first; a key written by two kinds keeps
  // the value of the higher place.
  for (auto& read : reads) {
    KindStatus kind = read.get();
    for (auto it = kind.keys.begin(); it != kind.keys.end(); ++it) {
      st[it.key()] = std::move(it.value());
    }
    active += kind.active;
  }
  st["total_active_tunnels"] = active;
  return st;
}

void Manager::RenameInterface(std::string_view old_name, std::string_view new_name) const {
  // Steps run one after another, in join order, on the caller's thread.
  for (const Member& m : Copy()) {
    if (m.rename) {
      m.rename(old_name, new_name);
    }
  }
}

std::vector<std::string> Manager::Members() const {
  std::vector<std::string> out;
  for (const Member& m : Copy()) {
    out.push_back(m.name);
  }
  return out;
}

}  // namespace quenzo::vpn
