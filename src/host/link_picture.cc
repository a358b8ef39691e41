#include "host/link_picture.h"

#include <linux/if_addr.h>
#include <sys/socket.h>

#include <algorithm>

namespace quenzo::host {
namespace {

bool SameAddress(const Address& a, const Address& b) {
  if (a.index != b.index || a.family() != b.family() || !(a.prefix.address == b.prefix.address)) {
    return false;
  }
  // IPv6 holds one address once per link, whatever its prefix length.
  return a.family() == AF_INET6 || (a.prefix.bits == b.prefix.bits && a.peer == b.peer);
}

bool Secondary(const Address& a) { return (a.flags & IFA_F_SECONDARY) != 0; }

// Where the kernel puts a new IPv4 address: a secondary one (another address
// of a subnet the link has) at the end, a primary one after the last primary
// address whose scope is the same or narrower, else first.
void InsertIPv4(std::vector<Address>& list, const Address& a) {
  if (Secondary(a)) {
    list.push_back(a);
    return;
  }
  std::size_t at = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!Secondary(list[i]) && a.scope <= list[i].scope) {
      at = i + 1;
    }
  }
  list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), a);
}

// The kernel's source-address scope of an IPv6 unicast address: loopback and
// link-local 2, site-local 5, everything else global (14).
int IPv6Scope(const core::IPAddress& a) {
  const auto& b = a.bytes;
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) {
    return 2;
  }
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) {
    return 5;
  }
  const bool loopback = std::all_of(b.begin(), b.begin() + 15, [](std::uint8_t v) { return v == 0; }) && b[15] == 1;
  return loopback ? 2 : 14;
}

// Where the kernel puts a new IPv6 address: the list runs from the widest
// scope to the narrowest, and a new address goes before the others of its
// scope.
void InsertIPv6(std::vector<Address>& list, const Address& a) {
  const int scope = IPv6Scope(a.prefix.address);
  auto at =
      std::find_if(list.begin(), list.end(), [&](const Address& e) { return scope >= IPv6Scope(e.prefix.address); });
  list.insert(at, a);
}

bool SameLink(const Link& a, const Link& b) {
  return a.index == b.index && a.name == b.name && a.kind == b.kind && a.flags == b.flags &&
         a.operstate == b.operstate && a.hardware_address == b.hardware_address && a.mtu == b.mtu &&
         a.master_index == b.master_index && a.vlan_id == b.vlan_id;
}

bool SameAddresses(const std::vector<Address>& a, const std::vector<Address>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const Address& x, const Address& y) {
    return x.index == y.index && x.prefix == y.prefix && x.peer == y.peer && x.label == y.label && x.scope == y.scope &&
           x.flags == y.flags;
  });
}

}  // namespace

const PictureLink* LinkPicture::Find(int index) const {
  auto it = std::lower_bound(links.begin(), links.end(), index,
                             [](const std::shared_ptr<const PictureLink>& l, int i) { return l->link.index < i; });
  return it != links.end() && (*it)->link.index == index ? it->get() : nullptr;
}

// ---------------------------------------------------------------------------

core::Result<LinkPicturePtr> LinkDumpView::Current() {
  auto links = netlink_.ListLinks();
  if (!links) {
    return core::Fail(links.error());
  }
  // A failed address dump leaves every link without addresses.
  auto addresses = netlink_.ListAddresses(AF_UNSPEC, 0);
  PictureState state;
  state.Reset(std::move(*links), addresses ? *addresses : std::vector<Address>{});
  auto picture = std::make_shared<LinkPicture>(*state.Publish());
  picture->generation = ++generation_;
  return LinkPicturePtr(std::move(picture));
}

// ---------------------------------------------------------------------------

PictureLink* PictureState::Writable(int index) {
  auto it = links_.find(index);
  if (it == links_.end()) {
    return nullptr;
  }
  if (!fresh_.contains(index)) {
    it->second = std::make_shared<PictureLink>(*it->second);
    fresh_.insert(index);
  }
  dirty_ = true;
  return it->second.get();
}

void PictureState::Reset(std::vector<Link> links, const std::vector<Address>& addresses) {
  links_.clear();
  fresh_.clear();
  waiting_.clear();
  for (Link& l : links) {
    const int index = l.index;
    auto entry = std::make_shared<PictureLink>();
    entry->link = std::move(l);
    links_[index] = std::move(entry);
    fresh_.insert(index);
  }
  // A dump is in the kernel's order already.
  for (const Address& a : addresses) {
    if (a.family() != AF_INET && a.family() != AF_INET6) {
      continue;
    }
    auto it = links_.find(a.index);
    if (it == links_.end()) {
      waiting_[a.index].push_back(a);
      continue;
    }
    (a.family() == AF_INET ? it->second->ipv4 : it->second->ipv6).push_back(a);
  }
  dirty_ = true;
}

void PictureState::PutLink(Link link) {
  const int index = link.index;
  if (PictureLink* entry = Writable(index)) {
    entry->link = std::move(link);
    return;
  }
  auto entry = std::make_shared<PictureLink>();
  entry->link = std::move(link);
  if (auto w = waiting_.find(index); w != waiting_.end()) {
    for (const Address& a : w->second) {
      (a.family() == AF_INET ? entry->ipv4 : entry->ipv6).push_back(a);
    }
    waiting_.erase(w);
  }
  links_[index] = std::move(entry);
  fresh_.insert(index);
  dirty_ = true;
}

void PictureState::RemoveLink(int index) {
  waiting_.erase(index);
  if (links_.erase(index) > 0) {
    fresh_.erase(index);
    dirty_ = true;
  }
}

void PictureState::PutAddress(const Address& a) {
  if (a.family() != AF_INET && a.family() != AF_INET6) {
    return;
  }
  // The kernel announces a link before its addresses: an address of a link
  // not (or no longer) here belongs to one that is gone.
  if (!links_.contains(a.index)) {
    return;
  }
  PictureLink* entry = Writable(a.index);
  std::vector<Address>& list = a.family() == AF_INET ? entry->ipv4 : entry->ipv6;
  auto it = std::find_if(list.begin(), list.end(), [&](const Address& e) { return SameAddress(e, a); });
  if (it == list.end()) {
    (a.family() == AF_INET ? InsertIPv4 : InsertIPv6)(list, a);
    return;
  }
  if (a.family() == AF_INET && Secondary(*it) && !Secondary(a)) {
    // A secondary address promoted when its primary went: it moves among
    // the primary ones.
    list.erase(it);
    InsertIPv4(list, a);
    return;
  }
  *it = a;
}

void PictureState::RemoveAddress(const Address& a) {
  if (!links_.contains(a.index)) {
    return;
  }
  const auto& current = links_.at(a.index);
  const std::vector<Address>& seen = a.family() == AF_INET ? current->ipv4 : current->ipv6;
  if (std::none_of(seen.begin(), seen.end(), [&](const Address& e) { return SameAddress(e, a); })) {
    return;
  }
  PictureLink* entry = Writable(a.index);
  std::vector<Address>& list = a.family() == AF_INET ? entry->ipv4 : entry->ipv6;
  std::erase_if(list, [&](const Address& e) { return SameAddress(e, a); });
}

const PictureLink* PictureState::Get(int index) const {
  auto it = links_.find(index);
  return it == links_.end() ? nullptr : it->second.get();
}

void PictureState::ResetAddresses(int index, int family, std::vector<Address> addresses) {
  if (family != AF_INET && family != AF_INET6) {
    return;
  }
  PictureLink* entry = Writable(index);
  if (entry == nullptr) {
    return;
  }
  std::erase_if(addresses, [&](const Address& a) { return a.index != index || a.family() != family; });
  (family == AF_INET ? entry->ipv4 : entry->ipv6) = std::move(addresses);
}

LinkPicturePtr PictureState::Publish() {
  if (!dirty_ && last_) {
    return last_;
  }
  auto picture = std::make_shared<LinkPicture>();
  picture->generation = ++generation_;
  picture->links.reserve(links_.size());
  for (const auto& [index, entry] : links_) {
    picture->links.push_back(entry);
  }
  fresh_.clear();
  dirty_ = false;
  last_ = std::move(picture);
  return last_;
}

bool PictureState::SameContent(const LinkPicture& a, const LinkPicture& b) {
  return std::equal(a.links.begin(), a.links.end(), b.links.begin(), b.links.end(),
                    [](const std::shared_ptr<const PictureLink>& x, const std::shared_ptr<const PictureLink>& y) {
                      return x == y || (SameLink(x->link, y->link) && SameAddresses(x->ipv4, y->ipv4) &&
                                        SameAddresses(x->ipv6, y->ipv6));
                    });
}

}  // namespace quenzo::host
