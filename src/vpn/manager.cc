#include "vpn/manager.h"

#include <future>
#include <utility>

namespace quenzo::vpn {

core::Result<void> Manager::Join(Member member) {
  if (!member.read) {
    return core::Fail(core::Invalid("VPN member %s joined without a reader", member.name));
  }
  std::lock_guard lock(mu_);
  for (const Member& m : members_) {
    if (m.name == member.name) {
      return core::Fail(core::Conflict("VPN member %s joined twice", member.name));
    }
  }
  members_.push_back(std::move(member));
  return {};
}

std::vector<Manager::Member> Manager::Copy() const {
  std::lock_guard lock(mu_);
  return members_;
}

OverallVPNStatus Manager::GetOverallStatus() const {
  // The readers run without the facade's lock: each takes its manager's own,
  // and some ask host programs (swanctl, systemctl), so they run side by
  // side and the status costs the slowest of them, not their sum.
  const std::vector<Member> members = Copy();
  std::vector<std::future<StatusWriter>> reads;
  reads.reserve(members.size());
  for (const Member& m : members) {
    reads.push_back(std::async(std::launch::async, [&m] { return m.read(); }));
  }
  OverallVPNStatus st;
  for (auto& read : reads) {
    if (StatusWriter write = read.get()) {
      write(st);
    }
  }
  return st;
}

void Manager::RenameInterface(std::string_view old_name, std::string_view new_name) const {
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
