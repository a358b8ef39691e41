/*
 * Carries an interface change out in a fixed order: the interfaces manager's step, then the joined
 * participants, then the Debian files. A failed first step returns before any participant is told.
 * Operations hold op_mu_ throughout but take mu_ just long enough to copy the participant list, so
 * the steps run without mu_. A re-made link has no manager step and writes no files.
 */
#include "ops/interfaces.h"

#include <algorithm>

#include "logging/log_store.h"
#include "network/debian.h"

namespace quenzo::ops {

InterfaceOps::InterfaceOps(network::Manager& interfaces, network::PersistenceManager* debian)
    : interfaces_(interfaces), debian_(debian) {}

void InterfaceOps::JoinAddressChange(std::string area, AddressStep step) {
  std::lock_guard lock(mu_);
  address_.push_back({std::move(area), std::move(step)});
}

core::Result<void> InterfaceOps::JoinRename(RenameRank rank, std::string area, RenameStep step) {
  std::lock_guard lock(mu_);
  // The list stays sorted by rank, so the first entry not below the new rank is either a clash or
  // the place to insert: with 100 and 300 joined, 200 goes in before 300, while a second 300 is
  // refused.
  auto at = std::find_if(rename_.begin(), rename_.end(), [&](const Participant& p) { return p.rank >= rank; });
  if (at != rename_.end() && at->rank == rank) {
    return core::Fail(core::Conflict("rename participant %q: rank %d taken by %q", area, rank.value, at->area));
  }
  rename_.insert(at, Participant{rank, std::move(area), std::move(step)});
  return {};
}

void InterfaceOps::JoinLinkRemade(std::string area, RemadeStep step) {
  std::lock_guard lock(mu_);
  remade_.push_back({std::move(area), std::move(step)});
}

void InterfaceOps::LinkRemade(std::string_view link) {
  // Not a recursive mutex: a step that called LinkRemade, Rename or an address change from here
  // would deadlock.
  std::lock_guard whole(op_mu_);
  std::vector<RemadeParticipant> participants;
  {
    std::lock_guard lock(mu_);
    participants = remade_;
  }
  for (const auto& p : participants) {
    p.step(link);
  }
}

core::Result<void> InterfaceOps::AddAddress(std::string_view iface, std::string_view cidr) {
  return ChangeAddress(iface, cidr, true);
}

core::Result<void> InterfaceOps::DeleteAddress(std::string_view iface, std::string_view cidr) {
  return ChangeAddress(iface, cidr, false);
}

core::Result<void> InterfaceOps::ChangeAddress(std::string_view iface, std::string_view cidr, bool add) {
  std::lock_guard whole(op_mu_);
  auto done = add ? interfaces_.AddInterfaceIP(iface, cidr) : interfaces_.DeleteInterfaceIP(iface, cidr);
  if (!done) {
    return done;
  }
  std::vector<AddressParticipant> participants;
  {
    std::lock_guard lock(mu_);
    participants = address_;
  }
  for (const auto& p : participants) {
    p.step(iface, cidr, add);
  }
  RewriteDebianFiles();
  return {};
}

core::Result<network::InterfaceInfo> InterfaceOps::Rename(std::string_view old_name, std::string_view new_name) {
  std::lock_guard whole(op_mu_);
  auto renamed = interfaces_.RenameInterface(old_name, new_name);
  if (!renamed) {
    return renamed;
  }
  std::vector<Participant> participants;
  {
    std::lock_guard lock(mu_);
    participants = rename_;
  }
  for (const auto& p : participants) {
    p.step(old_name, new_name);
  }
  RewriteDebianFiles();
  return renamed;
}

void InterfaceOps::RewriteDebianFiles() {
  if (debian_ == nullptr) {
    return;
  }
  // The change has already been made by now, so a failed write is logged and the caller still gets
  // success.
  if (auto written = debian_->SaveDebianConfig(); !written) {
    logging::Printf("[NetSync] Debian interfaces files not rewritten: %v", written.error());
  }
}

}  // namespace quenzo::ops
