// A picture of the kernel's links and their IPv4 and IPv6 addresses, for the
// listings that are asked for far more often than the kernel changes.
//
// LinkPicture is one immutable state: readers take it without a lock and
// never see half of a change; a new state replaces it as a whole. Links that
// did not change are shared between successive pictures, so a new picture
// costs one pointer per link.
//
// LinkView is where a reader gets the current picture:
//  - LinkWatcher (host/link_watcher.h) keeps it from the kernel's
//    notifications on a thread and socket of its own;
//  - LinkDumpView reads the links and addresses of a Netlink afresh on every
//    call (the stand-ins of unit tests).
//
// PictureState is the mutable state behind a watcher: filled from one link
// dump and one address dump, changed by notifications, published as pictures.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <unordered_set>
#include <vector>

#include "core/error.h"
#include "host/netlink.h"

namespace quenzo::host {

// One link and its addresses, each family in the kernel's order.
struct PictureLink {
  Link link;
  std::vector<Address> ipv4;
  std::vector<Address> ipv6;
};

struct LinkPicture {
  // Grows with every published change; equal generations of one source are
  // equal pictures.
  std::uint64_t generation = 0;
  // Every link, in the order of its index.
  std::vector<std::shared_ptr<const PictureLink>> links;

  // The link of that index, or null.
  const PictureLink* Find(int index) const;
};
using LinkPicturePtr = std::shared_ptr<const LinkPicture>;

class LinkView {
 public:
  virtual ~LinkView() = default;

  // The current picture. It shows every change this process made to the
  // kernel before the call (see host/kernel_changes.h): when the process made
  // one since the last catch-up, the call first waits (a bounded time) for
  // the picture to take it in. An error when no picture could be read at all.
  virtual core::Result<LinkPicturePtr> Current() = 0;

  // Waits until the picture shows every change the kernel made before the
  // call. False when that took longer than the view's bound: a full reading
  // of the kernel is then under way, and later pictures come from it.
  virtual bool Sync() = 0;
};

// A view that reads the links and addresses of a Netlink on every call.
class LinkDumpView final : public LinkView {
 public:
  explicit LinkDumpView(Netlink& netlink) : netlink_(netlink) {}

  core::Result<LinkPicturePtr> Current() override;
  bool Sync() override { return true; }

 private:
  Netlink& netlink_;
  std::atomic<std::uint64_t> generation_{0};
};

// The links and addresses as a watcher keeps them.
class PictureState {
 public:
  // Replaces everything with what two dumps read: the links and the
  // addresses of every family, in the kernel's order. Addresses of links the
  // link dump did not see (made between the two dumps) wait for their link's
  // notification; DropWaiting forgets those that never got one.
  void Reset(std::vector<Link> links, const std::vector<Address>& addresses);

  // A link announced (new or changed), or gone.
  void PutLink(Link link);
  void RemoveLink(int index);
  // An address announced (new or changed), or gone. An address is the same
  // address when its link, family and local address match and, for IPv4,
  // its prefix length and peer: the kernel's own notion of a duplicate.
  void PutAddress(const Address& address);
  void RemoveAddress(const Address& address);
  // Replaces the link's addresses of one family with what a dump of that
  // link read (in the kernel's order).
  void ResetAddresses(int index, int family, std::vector<Address> addresses);
  // Forgets the addresses that wait for a link.
  void DropWaiting() { waiting_.clear(); }

  // The link of that index as it stands, or null.
  const PictureLink* Get(int index) const;

  // Whether anything changed since the last Publish.
  bool dirty() const { return dirty_; }
  std::size_t size() const { return links_.size(); }

  // The state as a picture of the next generation (the last one's when
  // nothing changed since); clears dirty.
  LinkPicturePtr Publish();

  // Whether two pictures show the same links and addresses, counters and
  // lower links aside (a veth's first end is announced before its peer
  // exists, and not again once the peer does).
  static bool SameContent(const LinkPicture& a, const LinkPicture& b);

 private:
  // The entry of index, copied first when a published picture shares it.
  PictureLink* Writable(int index);

  std::map<int, std::shared_ptr<PictureLink>> links_;
  // Entries changed since the last picture (not shared with it).
  std::unordered_set<int> fresh_;
  std::map<int, std::vector<Address>> waiting_;
  LinkPicturePtr last_;
  std::uint64_t generation_ = 0;
  bool dirty_ = true;
};

}  // namespace quenzo::host
