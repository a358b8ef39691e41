/*
 * Keeps links, addresses, routes and rules in memory and answers netlink requests from them under
 * one mutex. A changing request first asks TakeFailure for an injected errno, then checks its
 * arguments, edits the model and appends a line to the change log; the After hook runs last, once
 * the lock is released. RemoveLink, PutAddress and DropAddress edit the same model without the
 * failure, log and hook steps. TakeFailure, ByIndex, ByName, NameOf and the Locked helpers take no
 * lock themselves: the caller must hold mu_, which is not recursive.
 */
#include "testing/fake_netlink.h"

#include <linux/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace quenzo::host {

int FakeNetlink::AddLink(Link link) {
  std::lock_guard lock(mu_);
  if (link.index == 0) {
    link.index = next_index_;
  }
  // Keeps the counter above the indexes added here: after a link with index 7 the next assigned
  // one is 8, and a later explicit 3 does not move it back.
  next_index_ = std::max(next_index_, link.index + 1);
  const int index = link.index;
  // A link already stored under an explicit index is replaced.
  links_[index] = std::move(link);
  return index;
}

void FakeNetlink::UpdateLink(const Link& link) {
  std::lock_guard lock(mu_);
  // An index that is not stored yet is inserted rather than refused.
  links_[link.index] = link;
}

// Hands out a copy, which outlives the lock but does not follow later changes to the link.
std::optional<Link> FakeNetlink::Find(std::string_view name) const {
  std::lock_guard lock(mu_);
  for (const auto& [i, l] : links_) {
    if (l.name == name) {
      return l;
    }
  }
  return std::nullopt;
}

std::vector<std::string> FakeNetlink::AddressesOf(std::string_view name) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [i, l] : links_) {
    if (l.name != name) {
      continue;
    }
    // Addresses refer to their link by index, so they stay with it through a rename.
    for (const Address& a : addresses_) {
      if (a.index == i) {
        out.push_back(a.prefix.ToString());
      }
    }
  }
  return out;
}

void FakeNetlink::SetRoutes(std::vector<Route> routes) {
  std::lock_guard lock(mu_);
  routes_ = std::move(routes);
}

void FakeNetlink::SetRules(std::vector<Rule> rules) {
  std::lock_guard lock(mu_);
  rules_ = std::move(rules);
}

void FakeNetlink::SetVLANSupported(bool supported) {
  std::lock_guard lock(mu_);
  vlan_supported_ = supported;
}

void FakeNetlink::FailNext(std::string op, int errnum) {
  std::lock_guard lock(mu_);
  // Holds one errno per operation: a second call before the first is consumed overwrites it and
  // does not queue another failure.
  fail_next_[std::move(op)] = errnum;
}

void FakeNetlink::FailAlways(std::string op, int errnum) {
  std::lock_guard lock(mu_);
  fail_always_[std::move(op)] = errnum;
}

// Hooks set with After stay in place.
void FakeNetlink::ClearFailures() {
  std::lock_guard lock(mu_);
  fail_next_.clear();
  fail_always_.clear();
}

// One hook per operation, a later one replacing the earlier. It is not used up, so it runs after
// each successful call until replaced.
void FakeNetlink::After(std::string op, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  after_[std::move(op)] = std::move(fn);
}

std::vector<std::string> FakeNetlink::Changes() const {
  std::lock_guard lock(mu_);
  return changes_;
}

void FakeNetlink::ClearChanges() {
  std::lock_guard lock(mu_);
  changes_.clear();
}

// Looks at the lasting failures first, so a pending FailNext is not consumed while FailAlways
// covers the same operation. Names are compared as plain strings and must be spelled exactly as
// the methods spell them.
int FakeNetlink::TakeFailure(const std::string& op) {
  if (auto it = fail_always_.find(op); it != fail_always_.end()) {
    return it->second;
  }
  if (auto it = fail_next_.find(op); it != fail_next_.end()) {
    const int e = it->second;
    fail_next_.erase(it);
    return e;
  }
  return 0;
}

// The pointer leads into links_. A std::map keeps it valid while other links come and go, but it
// must not be used after its own link is erased or the lock is released.
Link* FakeNetlink::ByIndex(int index) {
  auto it = links_.find(index);
  return it == links_.end() ? nullptr : &it->second;
}

Link* FakeNetlink::ByName(std::string_view name) {
  for (auto& [i, l] : links_) {
    if (l.name == name) {
      return &l;
    }
  }
  return nullptr;
}

// Falls back to the number as text, such as "7", when no link has that index.
std::string FakeNetlink::NameOf(int index) const {
  auto it = links_.find(index);
  return it == links_.end() ? std::to_string(index) : it->second.name;
}

// Copies the hook under the lock and calls it without the lock. The hook may therefore call this
// fake again, or even replace itself through After, without a deadlock and without destroying the
// function that is running.
void FakeNetlink::RunAfter(const std::string& op) {
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    if (auto it = after_.find(op); it != after_.end()) {
      fn = it->second;
    }
  }
  if (fn) {
    fn();
  }
}

core::Result<std::vector<Link>> FakeNetlink::ListLinks() {
  std::lock_guard lock(mu_);
  if (int e = TakeFailure("ListLinks")) {
    return core::Fail(KernelError(e));
  }
  std::vector<Link> out;
  out.reserve(links_.size());
  // The map is ordered by key, so links come out by ascending index whatever order they were added
  // in.
  for (const auto& [i, l] : links_) {
    out.push_back(l);
  }
  return out;
}

core::Result<Link> FakeNetlink::LinkByName(std::string_view name) {
  std::lock_guard lock(mu_);
  if (int e = TakeFailure("LinkByName")) {
    return core::Fail(KernelError(e));
  }
  if (Link* l = ByName(name)) {
    return *l;
  }
  return core::Fail(KernelError(ENODEV));
}

core::Result<Link> FakeNetlink::LinkByIndex(int index) {
  std::lock_guard lock(mu_);
  if (int e = TakeFailure("LinkByIndex")) {
    return core::Fail(KernelError(e));
  }
  if (Link* l = ByIndex(index)) {
    return *l;
  }
  return core::Fail(KernelError(ENODEV));
}

core::Result<std::vector<Address>> FakeNetlink::ListAddresses(int family, int index) {
  std::lock_guard lock(mu_);
  if (int e = TakeFailure("ListAddresses")) {
    return core::Fail(KernelError(e));
  }
  std::vector<Address> out;
  for (const Address& a : addresses_) {
    // Index 0 and AF_UNSPEC each switch off their half of the filter: AF_INET with index 0 gives
    // the IPv4 addresses of all links. An unknown index gives an empty list, not ENODEV.
    if ((index == 0 || a.index == index) && (family == AF_UNSPEC || a.family() == family)) {
      out.push_back(a);
    }
  }
  return out;
}

core::Result<void> FakeNetlink::SetLinkUp(int index, bool up) {
  {
    std::lock_guard lock(mu_);
    // The injected errno comes before any lookup, so it is returned even for an index that does
    // not exist. It leaves model and change log as they were and skips the hook; the other
    // changing requests follow the same order.
    if (int e = TakeFailure("SetLinkUp")) {
      return core::Fail(KernelError(e));
    }
    Link* l = ByIndex(index);
    if (l == nullptr) {
      return core::Fail(KernelError(ENODEV));
    }
    if (up) {
      // The flags and operstate change together, so a reader sees the same state whichever of them
      // it looks at.
      l->flags |= IFF_UP | IFF_RUNNING;
      l->operstate = static_cast<std::uint8_t>(OperState::kUp);
    } else {
      // Clears just these two bits; flags such as IFF_BROADCAST survive.
      l->flags &= ~static_cast<unsigned>(IFF_UP | IFF_RUNNING);
      l->operstate = static_cast<std::uint8_t>(OperState::kDown);
    }
    changes_.push_back("SetLinkUp " + l->name + (up ? " up" : " down"));
  }
  RunAfter("SetLinkUp");
  return {};
}

core::Result<void> FakeNetlink::SetLinkMTU(int index, int mtu) {
  {
    std::lock_guard lock(mu_);
    if (int e = TakeFailure("SetLinkMTU")) {
      return core::Fail(KernelError(e));
    }
    Link* l = ByIndex(index);
    if (l == nullptr) {
      return core::Fail(KernelError(ENODEV));
    }
    // Both bounds are accepted values: 68 and 65535 pass, 67 and 65536 are refused.
    if (mtu < 68 || mtu > 65535) {
      return core::Fail(KernelError(EINVAL));
    }
    l->mtu = mtu;
    changes_.push_back("SetLinkMTU " + l->name + " " + std::to_string(mtu));
  }
  RunAfter("SetLinkMTU");
  return {};
}

core::Result<void> FakeNetlink::SetLinkName(int index, std::string_view name) {
  {
    std::lock_guard lock(mu_);
    if (int e = TakeFailure("SetLinkName")) {
      return core::Fail(KernelError(e));
    }
    Link* l = ByIndex(index);
    if (l == nullptr) {
      return core::Fail(KernelError(ENODEV));
    }
    if (!IsKernelLinkName(name)) {
      return core::Fail(KernelError(EINVAL));
    }
    if (ByName(name) != nullptr) {
      return core::Fail(KernelError(EEXIST));
    }
    // Logged before the assignment, while the link still has its old name, to give "SetLinkName
    // eth0 wan0".
    changes_.push_back("SetLinkName " + l->name + " " + std::string(name));
    l->name = std::string(name);
  }
  RunAfter("SetLinkName");
  return {};
}

core::Result<void> FakeNetlink::SetLinkHardwareAddress(int index, const std::vector<std::uint8_t>& address) {
  {
    std::lock_guard lock(mu_);
    if (int e = TakeFailure("SetLinkHardwareAddress")) {
      return core::Fail(KernelError(e));
    }
    Link* l = ByIndex(index);
    if (l == nullptr) {
      return core::Fail(KernelError(ENODEV));
    }
    // The new address must be as long as the present one: a link with six bytes takes six, and a
    // link without a hardware address takes only an empty one.
    if (address.size() != l->hardware_address.size()) {
      return core::Fail(KernelError(EINVAL));
    }
    l->hardware_address = address;
    // Logged after the assignment, so MAC() yields the new address.
    changes_.push_back("SetLinkHardwareAddress " + l->name + " " + l->MAC());
  }
  RunAfter("SetLinkHardwareAddress");
  return {};
}

// Returns a bare errno, 0 for success, so that AddAddress can wrap it as a kernel error and
// PutAddress can pass it on as it is.
int FakeNetlink::AddAddressLocked(int index, const core::IPPrefix& prefix) {
  Link* l = ByIndex(index);
  if (l == nullptr) {
    return ENODEV;
  }
  for (const Address& a : addresses_) {
    // IPv4 addresses are the same with the same prefix length; IPv6 ones
    // whatever the length.
    if (a.index == index && a.prefix.address == prefix.address &&
        (prefix.address.family == AF_INET6 || a.prefix.bits == prefix.bits)) {
      return EEXIST;
    }
  }
  Address a;
  a.index = index;
  a.prefix = prefix;
  // Only IPv4 addresses carry a label, the link's name at the time of adding.
  a.label = prefix.address.family == AF_INET ? l->name : "";
  addresses_.push_back(a);
  return 0;
}

// The prefix length must match for both families, so unlike the duplicate test in
// AddAddressLocked, fd00::1/128 does not find fd00::1/64.
int FakeNetlink::DeleteAddressLocked(int index, const core::IPPrefix& prefix) {
  if (ByIndex(index) == nullptr) {
    return ENODEV;
  }
  auto it = std::find_if(addresses_.begin(), addresses_.end(), [&](const Address& a) {
    return a.index == index && a.prefix.address == prefix.address && a.prefix.bits == prefix.bits;
  });
  if (it == addresses_.end()) {
    return EADDRNOTAVAIL;
  }
  addresses_.erase(it);
  return 0;
}

int FakeNetlink::RemoveLink(std::string_view name) {
  std::lock_guard lock(mu_);
  Link* l = ByName(name);
  if (l == nullptr) {
    return ENODEV;
  }
  // Saved first, because the erase destroys the link that l points to while the index is still
  // needed to clear addresses and ports.
  const int index = l->index;
  links_.erase(index);
  std::erase_if(addresses_, [&](const Address& a) { return a.index == index; });
  for (auto& [i, other] : links_) {
    if (other.master_index == index) {
      other.master_index = 0;  // ports leave a deleted bridge
    }
  }
  return 0;
}

int FakeNetlink::PutAddress(std::string_view name, const core::IPPrefix& prefix) {
  std::lock_guard lock(mu_);
  Link* l = ByName(name);
  return l == nullptr ? ENODEV : AddAddressLocked(l->index, prefix);
}

int FakeNetlink::DropAddress(std::string_view name, const core::IPPrefix& prefix) {
  std::lock_guard lock(mu_);
  Link* l = ByName(name);
  return l == nullptr ? ENODEV : DeleteAddressLocked(l->index, prefix);
}

core::Result<void> FakeNetlink::AddAddress(int index, const core::IPPrefix& prefix) {
  {
    std::lock_guard lock(mu_);
    if (int e = TakeFailure("AddAddress")) {
      return core::Fail(KernelError(e));
    }
    if (int e = AddAddressLocked(index, prefix)) {
      return core::Fail(KernelError(e));
    }
    changes_.push_back("AddAddress " + NameOf(index) + " " + prefix.ToString());
  }
  RunAfter("AddAddress");
  return {};
}

core::Result<void> FakeNetlink::DeleteAddress(int index, const core::IPPrefix& prefix) {
  {
    std::lock_guard lock(mu_);
    if (int e = TakeFailure("DeleteAddress")) {
      return core::Fail(KernelError(e));
    }
    if (int e = DeleteAddressLocked(index, prefix)) {
      return core::Fail(KernelError(e));
    }
    changes_.push_back("DeleteAddress " + NameOf(index) + " " + prefix.ToString());
  }
  RunAfter("DeleteAddress");
  return {};
}

core::Result<void> FakeNetlink::CreateVLAN(std::string_view name, int parent_index, int vlan_id, int mtu) {
  {
    std::lock_guard lock(mu_);
    if (int e = TakeFailure("CreateVLAN")) {
      return core::Fail(KernelError(e));
    }
    // Tested before parent, name and id, so with VLANs switched off even a request with bad
    // arguments answers EOPNOTSUPP.
    if (!vlan_supported_) {
      return core::Fail(KernelError(EOPNOTSUPP));
    }
    Link* parent = ByIndex(parent_index);
    if (parent == nullptr) {
      return core::Fail(KernelError(ENODEV));
    }
    // Ids 0 and 4095 are both accepted; 4096 is not.
    if (!IsKernelLinkName(name) || vlan_id < 0 || vlan_id > 4095) {
      return core::Fail(KernelError(EINVAL));
    }
    if (ByName(name) != nullptr) {
      return core::Fail(KernelError(EEXIST));
    }
    Link l;
    // Taken only after all checks have passed, so a refused request uses up no index.
    l.index = next_index_++;
    l.name = std::string(name);
    l.kind = "vlan";
    // The new link starts down, without IFF_UP; it takes a SetLinkUp to change that.
    l.flags = IFF_BROADCAST | IFF_MULTICAST;
    l.operstate = static_cast<std::uint8_t>(OperState::kDown);
    l.hardware_address = parent->hardware_address;
    // An mtu of 0 or less means the parent's: with a parent at 1500, a request for 0 gives a link
    // with 1500, while the change log keeps the 0 that was asked for.
    l.mtu = mtu > 0 ? mtu : parent->mtu;
    l.parent_index = parent_index;
    l.vlan_id = vlan_id;
    l.stats = LinkStats{};
    // Must come before the move below, which empties l.name.
    changes_.push_back("CreateVLAN " + l.name + " " + parent->name + " " + std::to_string(vlan_id) + " " +
                       std::to_string(mtu));
    links_[l.index] = std::move(l);
  }
  RunAfter("CreateVLAN");
  return {};
}

core::Result<void> FakeNetlink::DeleteLink(int index) {
  {
    std::lock_guard lock(mu_);
    if (int e = TakeFailure("DeleteLink")) {
      return core::Fail(KernelError(e));
    }
    auto it = links_.find(index);
    if (it == links_.end()) {
      return core::Fail(KernelError(ENODEV));
    }
    // The name is read before the erase destroys the link.
    changes_.push_back("DeleteLink " + it->second.name);
    links_.erase(it);
    std::erase_if(addresses_, [&](const Address& a) { return a.index == index; });
  }
  RunAfter("DeleteLink");
  return {};
}

core::Result<std::vector<Route>> FakeNetlink::ListRoutes(int family) {
  std::lock_guard lock(mu_);
  if (int e = TakeFailure("ListRoutes")) {
    return core::Fail(KernelError(e));
  }
  std::vector<Route> out;
  for (const Route& r : routes_) {
    // AF_UNSPEC lets routes of all families through, in the order SetRoutes was given; ListRules
    // filters the same way.
    if (family == AF_UNSPEC || r.family == family) {
      out.push_back(r);
    }
  }
  return out;
}

core::Result<std::vector<Rule>> FakeNetlink::ListRules(int family) {
  std::lock_guard lock(mu_);
  if (int e = TakeFailure("ListRules")) {
    return core::Fail(KernelError(e));
  }
  std::vector<Rule> out;
  for (const Rule& r : rules_) {
    if (family == AF_UNSPEC || r.family == family) {
      out.push_back(r);
    }
  }
  return out;
}

}  // namespace quenzo::host
