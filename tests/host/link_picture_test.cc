// The picture state behind the link watcher: announcements applied to what
// two dumps read, in the kernel's own order, with published pictures that
// never change afterwards.
#include "host/link_picture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <functional>
#include <string>
#include <vector>

#include "testing/fake_netlink.h"

namespace quenzo::host {
namespace {

using ::testing::ElementsAre;

// Checks PictureState by calling it directly, with no kernel behind it, and LinkDumpView over a
// fake netlink. L, A and Peer build what a dump or an announcement would carry; Reset loads the
// dumps, the Put and Remove calls apply changes on top, and Publish returns the picture that Show
// turns into text to compare. Addresses belong to links by index, not by name, so the numbers
// within a case have to agree.
Link L(int index, std::string name, unsigned flags = IFF_UP) {
  Link l;
  l.index = index;
  l.name = std::move(name);
  l.flags = flags;
  l.mtu = 1500;
  l.stats = LinkStats{};
  return l;
}

Address A(int index, std::string_view cidr, std::uint32_t flags = 0, int scope = RT_SCOPE_UNIVERSE) {
  Address a;
  a.index = index;
  a.prefix = *core::ParseCIDR(cidr);
  a.flags = flags;
  a.scope = scope;
  return a;
}

Address Peer(int index, std::string_view local, std::string_view peer) {
  Address a = A(index, local);
  a.peer = core::ParseCIDR(std::string(peer) + "/32")->address;
  return a;
}

// "lo[127.0.0.1/8]" and "eth0[10.0.0.1/24 10.0.0.2/24|2001:db8::1/64]": each
// link with its IPv4 addresses, then its IPv6 ones after a bar.
std::vector<std::string> Show(const LinkPicture& p) {
  std::vector<std::string> out;
  for (const auto& l : p.links) {
    std::string s = l->link.name + "[";
    for (std::size_t i = 0; i < l->ipv4.size(); ++i) {
      s += (i > 0 ? " " : "") + l->ipv4[i].prefix.ToString();
    }
    if (!l->ipv6.empty()) {
      s += "|";
      for (std::size_t i = 0; i < l->ipv6.size(); ++i) {
        s += (i > 0 ? " " : "") + l->ipv6[i].prefix.ToString();
      }
    }
    out.push_back(s + "]");
  }
  return out;
}

TEST(PictureStateTest, AnnouncementsOnTopOfTheDumps) {
  struct Case {
    std::string name;
    std::function<void(PictureState&)> steps;
    std::vector<std::string> want;
  } cases[] = {
      {"new links join in index order, a rename keeps the addresses",
       [](PictureState& s) {
         s.PutLink(L(9, "veth9"));
         s.PutLink(L(3, "wan0"));
         s.PutAddress(A(3, "192.0.2.1/24"));
         s.PutLink(L(3, "uplink"));
       },
       {"lo[127.0.0.1/8]", "eth0[10.0.0.1/24]", "uplink[192.0.2.1/24]", "veth9[]"}},
      {"a link that goes takes its addresses; announcements of unknown links are dropped",
       [](PictureState& s) {
         s.RemoveLink(2);
         s.PutAddress(A(2, "10.0.0.9/24"));
         s.PutAddress(A(77, "10.7.0.1/24"));
         s.RemoveAddress(A(77, "10.7.0.1/24"));
         s.RemoveLink(77);
       },
       {"lo[127.0.0.1/8]"}},
      {"IPv4: a secondary address goes last, a new primary after the last primary of its scope",
       [](PictureState& s) {
         s.PutAddress(A(2, "10.0.0.2/24", IFA_F_SECONDARY));
         s.PutAddress(A(2, "192.168.1.1/24"));
         s.PutAddress(A(2, "169.254.0.1/16", 0, RT_SCOPE_LINK));
       },
       {"lo[127.0.0.1/8]", "eth0[169.254.0.1/16 10.0.0.1/24 192.168.1.1/24 10.0.0.2/24]"}},
      {"IPv4: a promoted secondary moves among the primaries",
       [](PictureState& s) {
         s.PutAddress(A(2, "10.0.0.2/24", IFA_F_SECONDARY));
         s.PutAddress(A(2, "192.168.1.1/24"));
         s.RemoveAddress(A(2, "10.0.0.1/24"));
         s.PutAddress(A(2, "10.0.0.2/24"));
       },
       {"lo[127.0.0.1/8]", "eth0[192.168.1.1/24 10.0.0.2/24]"}},
      {"IPv4: one local address under two prefix lengths or peers is two addresses",
       [](PictureState& s) {
         s.PutAddress(A(2, "10.0.0.1/16"));
         s.PutAddress(Peer(2, "10.9.0.1/32", "10.9.0.2"));
         s.PutAddress(Peer(2, "10.9.0.1/32", "10.9.0.3"));
         s.RemoveAddress(Peer(2, "10.9.0.1/32", "10.9.0.2"));
         s.RemoveAddress(A(2, "10.0.0.1/24"));
       },
       {"lo[127.0.0.1/8]", "eth0[10.0.0.1/16 10.9.0.1/32]"}},
      {"IPv6: widest scope first, the newest first within a scope; one address once",
       [](PictureState& s) {
         // 2001:db8::1 goes ahead of fe80::1, 2001:db8::2 ahead of both, and fec0::1 just before
         // fe80::1. The repeated 2001:db8::1 keeps its place, where a new address would go first.
         // Removal ignores the prefix length, so the /48 takes out the /64.
         s.PutAddress(A(2, "fe80::1/64"));
         s.PutAddress(A(2, "2001:db8::1/64"));
         s.PutAddress(A(2, "2001:db8::2/64"));
         s.PutAddress(A(2, "fec0::1/64"));
         s.PutAddress(A(2, "2001:db8::1/64", IFA_F_NODAD));  // changed flags: stays in place
         s.RemoveAddress(A(2, "fec0::1/48"));                // whatever the prefix length
       },
       {"lo[127.0.0.1/8]", "eth0[10.0.0.1/24|2001:db8::2/64 2001:db8::1/64 fe80::1/64]"}},
      {"a dump of one link's IPv6 addresses replaces them, in its order",
       [](PictureState& s) {
         s.PutAddress(A(2, "2001:db8::1/64"));
         // The list replaces link 2's IPv6 addresses and leaves its IPv4 ones alone; fe80::3
         // belongs to link 3 and is passed over. The call after it names a link the picture lacks
         // and adds nothing.
         s.ResetAddresses(2, AF_INET6, {A(2, "2001:db8::1/64"), A(2, "fe80::1/64"), A(3, "fe80::3/64")});
         s.ResetAddresses(9, AF_INET6, {A(9, "fe80::9/64")});
       },
       {"lo[127.0.0.1/8]", "eth0[10.0.0.1/24|2001:db8::1/64 fe80::1/64]"}},
      {"addresses the link dump missed wait for their link's announcement",
       [](PictureState& s) {
         s.Reset({L(1, "lo")}, {A(1, "127.0.0.1/8"), A(5, "10.5.0.1/24"), A(6, "10.6.0.1/24")});
         s.PutLink(L(5, "late"));
         s.PutAddress(A(5, "10.5.0.1/24"));  // its own announcement, queued after the link's
         s.DropWaiting();
         s.PutLink(L(6, "later"));
       },
       {"lo[127.0.0.1/8]", "late[10.5.0.1/24]", "later[]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh state for each case: lo is link 1 and eth0 link 2, the indexes the steps refer to.
    PictureState s;
    s.Reset({L(1, "lo"), L(2, "eth0")}, {A(1, "127.0.0.1/8"), A(2, "10.0.0.1/24")});
    c.steps(s);
    EXPECT_THAT(Show(*s.Publish()), ::testing::ElementsAreArray(c.want));
  }
}

TEST(PictureStateTest, PublishedPicturesNeverChange) {
  PictureState s;
  s.Reset({L(1, "lo"), L(2, "eth0"), L(3, "eth1")}, {A(2, "10.0.0.1/24")});
  LinkPicturePtr first = s.Publish();
  EXPECT_FALSE(s.dirty());
  EXPECT_EQ(s.Publish(), first);  // nothing changed: the same picture

  // Links 2 and 3 change and lo does not: lo can stay one object in both pictures, while eth0 has
  // to be copied or the first picture would change too.
  s.PutAddress(A(2, "10.0.0.2/24", IFA_F_SECONDARY));
  s.PutLink(L(3, "eth1", 0));
  LinkPicturePtr second = s.Publish();
  EXPECT_GT(second->generation, first->generation);
  EXPECT_THAT(Show(*first), ElementsAre("lo[]", "eth0[10.0.0.1/24]", "eth1[]"));
  EXPECT_TRUE(first->Find(3)->link.Up());
  EXPECT_THAT(Show(*second), ElementsAre("lo[]", "eth0[10.0.0.1/24 10.0.0.2/24]", "eth1[]"));
  EXPECT_FALSE(second->Find(3)->link.Up());
  // An unchanged link is shared, a changed one is a copy.
  EXPECT_EQ(first->links[0], second->links[0]);
  EXPECT_NE(first->links[1], second->links[1]);

  // Removing what is not there changes nothing.
  s.RemoveAddress(A(2, "10.9.9.9/24"));
  s.RemoveLink(42);
  EXPECT_FALSE(s.dirty());
  EXPECT_EQ(s.Publish(), second);

  EXPECT_EQ(second->Find(3)->link.name, "eth1");
  EXPECT_EQ(second->Find(4), nullptr);
}

// The states are built apart, so the comparison has to go by content, not by pointer. A difference
// in traffic counters must not count as a change; an added address or a cleared IFF_UP must.
TEST(PictureStateTest, SameContentLooksPastCounters) {
  PictureState a;
  a.Reset({L(1, "lo"), L(2, "eth0")}, {A(2, "10.0.0.1/24")});
  Link busy = L(2, "eth0");
  busy.stats->rx_bytes = 1 << 20;
  PictureState b;
  b.Reset({L(1, "lo"), busy}, {A(2, "10.0.0.1/24")});
  EXPECT_TRUE(PictureState::SameContent(*a.Publish(), *b.Publish()));
  b.PutAddress(A(2, "10.0.0.9/24"));
  EXPECT_FALSE(PictureState::SameContent(*a.Publish(), *b.Publish()));
  PictureState c;
  c.Reset({L(1, "lo"), L(2, "eth0", 0)}, {A(2, "10.0.0.1/24")});
  EXPECT_FALSE(PictureState::SameContent(*a.Publish(), *c.Publish()));
}

TEST(LinkDumpViewTest, ReadsTheNetlinkOnEveryCall) {
  FakeNetlink nl;
  nl.AddLink(L(0, "lo", IFF_UP | IFF_LOOPBACK));
  // The fake gives out the index, so L passes 0 and the addresses use what AddLink returned.
  const int eth0 = nl.AddLink(L(0, "eth0"));
  ASSERT_TRUE(nl.AddAddress(eth0, *core::ParseCIDR("10.0.0.1/24")));
  ASSERT_TRUE(nl.AddAddress(eth0, *core::ParseCIDR("2001:db8::1/64")));
  LinkDumpView view(nl);
  auto first = view.Current();
  ASSERT_TRUE(first);
  EXPECT_THAT(Show(**first), ElementsAre("lo[]", "eth0[10.0.0.1/24|2001:db8::1/64]"));
  nl.RemoveLink("eth0");
  auto second = view.Current();
  ASSERT_TRUE(second);
  EXPECT_THAT(Show(**second), ElementsAre("lo[]"));
  EXPECT_GT((*second)->generation, (*first)->generation);

  // One failure is used up by one call, so the Current after it lists the links again. Without
  // links there is no picture at all; without addresses there still is one.
  nl.FailNext("ListLinks", EIO);
  EXPECT_FALSE(view.Current());
  nl.FailNext("ListAddresses", EIO);  // links without addresses, as the listing always did
  auto bare = view.Current();
  ASSERT_TRUE(bare);
  EXPECT_THAT(Show(**bare), ElementsAre("lo[]"));
}

}  // namespace
}  // namespace quenzo::host
