// Work on interfaces that spans managers. The API and the command shell call
// these operations instead of calling the managers' pieces one by one, so both
// front ends change the same things in the same order.
//
// The interfaces manager, its metadata and the Debian files writer are given
// at construction; every other area that keeps interface names or addresses
// joins as a participant when its component is built:
//  - address changes: a bridge of the interface's name keeps the address in
//    its settings too;
//  - renames: after the link and its metadata were renamed, each participant
//    replaces the old name in its own records, in the order of its rank, and
//    the Debian files are written last;
//  - links made again: an area that deletes and re-makes a link of its own
//    while the daemon runs (an EoIP tunnel's pair, at every rebuild of its
//    worker) says so, and each participant puts back what it had set on the
//    old link (a bridge port its membership).
// Whole operations run one at a time (two renames never interleave across
// the areas); the lock is taken before any manager's own lock, and no
// participant calls back into these operations.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "network/interfaces.h"
#include "ops/rename_rank.h"

namespace quenzo::network {
class PersistenceManager;
}

namespace quenzo::ops {

class InterfaceOps {
 public:
  // Told of an address added to (add) or removed from an interface; its
  // failure does not fail the change.
  using AddressStep = std::function<void(std::string_view iface, std::string_view cidr, bool add)>;
  // Told of a rename after the link was renamed; a participant cannot fail it.
  using RenameStep = std::function<void(std::string_view old_name, std::string_view new_name)>;
  // Told of a link that was made again; its failure is the participant's to log.
  using RemadeStep = std::function<void(std::string_view link)>;

  InterfaceOps(network::Manager& interfaces, network::PersistenceManager* debian);

  void JoinAddressChange(std::string area, AddressStep step);
  // One participant per rank (ops/rename_rank.h), told in rank order.
  core::Result<void> JoinRename(RenameRank rank, std::string area, RenameStep step);
  void JoinLinkRemade(std::string area, RemadeStep step);

  // Adds or removes an IPv4 address: the interfaces manager (kernel and the
  // kept addresses), then the participants, then the Debian files. Only the
  // first step's failure is the operation's error.
  core::Result<void> AddAddress(std::string_view iface, std::string_view cidr);
  core::Result<void> DeleteAddress(std::string_view iface, std::string_view cidr);

  // Renames the link and its metadata; on success every participant is told
  // in rank order and the Debian files are rewritten. A refused or failed
  // link rename changes nothing anywhere.
  core::Result<network::InterfaceInfo> Rename(std::string_view old_name, std::string_view new_name);

  // A link was deleted and made again by its owner: every participant puts
  // back its settings. Called without the owner's locks held.
  void LinkRemade(std::string_view link);

 private:
  // The tests' view of who joined the rename (tests/ops/interfaces_access.h).
  friend struct InterfaceOpsTestAccess;

  core::Result<void> ChangeAddress(std::string_view iface, std::string_view cidr, bool add);
  void RewriteDebianFiles();

  struct Participant {
    RenameRank rank;
    std::string area;
    RenameStep step;
  };
  struct AddressParticipant {
    std::string area;
    AddressStep step;
  };

  network::Manager& interfaces_;
  network::PersistenceManager* debian_;
  // Held for the whole of an address change or a rename.
  std::mutex op_mu_;
  // Participants join while the daemon is built and are only read afterwards.
  mutable std::mutex mu_;
  std::vector<Participant> rename_;
  std::vector<AddressParticipant> address_;
  struct RemadeParticipant {
    std::string area;
    RemadeStep step;
  };
  std::vector<RemadeParticipant> remade_;
};

}  // namespace quenzo::ops
