/*
 * Checks the netlink layer without a sandbox: how errors carry an errno, the small link helpers,
 * lookups on the real loopback, and the in-memory fake. Calls to the real kernel only read,
 * because they reach whatever namespace the test runs in. Changes are made on the fake alone,
 * which has to refuse with the same errnos as the kernel. Its state carries over from one step to
 * the next, so the order of the calls there matters.
 */
#include "host/netlink.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/if.h>
#include <sys/socket.h>

#include <cerrno>

#include "testing/fake_netlink.h"

namespace quenzo::host {
namespace {

TEST(NetlinkErrorTest, KernelErrorsCompareByErrno) {
  core::Error exists = KernelError(EEXIST);
  EXPECT_EQ(exists.Message(), "file exists");
  EXPECT_TRUE(exists.Is(KernelErrno(EEXIST)));
  EXPECT_FALSE(exists.Is(KernelErrno(EADDRNOTAVAIL)));
  // One error answers to both its exact errno and a broader kind, so callers can test for either.
  EXPECT_TRUE(exists.Is(core::ErrorKind::kConflict));
  EXPECT_EQ(KernelError(EADDRNOTAVAIL).Message(), "cannot assign requested address");
  EXPECT_TRUE(KernelError(ENODEV).Is(core::ErrorKind::kNotFound));

  // Wrapped with %w, the errno is still found; a look-alike text is not it.
  core::Error wrapped = core::Errorf("failed to create VLAN link: %w", KernelError(EOPNOTSUPP));
  EXPECT_EQ(wrapped.Message(), "failed to create VLAN link: operation not supported");
  EXPECT_TRUE(wrapped.Is(KernelErrno(EOPNOTSUPP)));
  EXPECT_FALSE(core::Error("file exists").Is(KernelErrno(EEXIST)));
}

TEST(NetlinkTest, LinkHelpers) {
  Link l;
  EXPECT_EQ(l.MAC(), "");
  l.hardware_address = {0x02, 0xAB, 0x00, 0x0f, 0xff, 0x10};
  EXPECT_EQ(l.MAC(), "02:ab:00:0f:ff:10");
  EXPECT_FALSE(l.Up());
  l.flags = IFF_UP;
  EXPECT_TRUE(l.Up());

  // The longest accepted name has 15 characters, as the kernel's 16-byte name field includes the
  // terminating zero; the 16-letter one below is refused.
  for (const char* ok : {"eth0", "a", "abcdefghijklmno", "x;y", "ep_t1"}) {
    EXPECT_TRUE(IsKernelLinkName(ok)) << ok;
  }
  for (const char* bad : {"", ".", "..", "abcdefghijklmnop", "a/b", "a:b", "a b", "a\nb"}) {
    EXPECT_FALSE(IsKernelLinkName(bad)) << bad;
  }
}

// Read-only: the host's own loopback, as the kernel reports it.
TEST(NetlinkTest, ReadsTheLoopbackLink) {
  SystemNetlink nl;
  auto lo = nl.LinkByName("lo");
  ASSERT_TRUE(lo) << lo.error().Message();
  EXPECT_EQ(lo->name, "lo");
  EXPECT_NE(lo->flags & IFF_LOOPBACK, 0U);
  EXPECT_EQ(lo->kind, "");
  auto by_index = nl.LinkByIndex(lo->index);
  ASSERT_TRUE(by_index);
  EXPECT_EQ(by_index->name, "lo");
  auto missing = nl.LinkByName("nosuchlink0");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(KernelErrno(ENODEV)));
  // Only the refusal is checked here, not which error it carries.
  EXPECT_FALSE(nl.LinkByName("name-that-is-far-too-long"));

  auto links = nl.ListLinks();
  ASSERT_TRUE(links);
  bool found = false;
  for (const Link& l : *links) {
    found = found || l.name == "lo";
  }
  EXPECT_TRUE(found);
}

TEST(FakeNetlinkTest, AnswersLikeTheKernel) {
  FakeNetlink nl;
  int eth0 = nl.AddLink({.name = "eth0", .flags = IFF_BROADCAST, .hardware_address = {2, 0, 0, 0, 0, 1}, .mtu = 1500});
  auto p = core::ParseCIDR("10.0.0.1/24");
  ASSERT_TRUE(nl.AddAddress(eth0, *p));
  EXPECT_TRUE(nl.AddAddress(eth0, *p).error().Is(KernelErrno(EEXIST)));
  EXPECT_TRUE(nl.AddAddress(eth0, *core::ParseCIDR("10.0.0.1/16")));  // IPv4: another prefix is another address
  ASSERT_TRUE(nl.AddAddress(eth0, *core::ParseCIDR("2001:db8::1/64")));
  // An IPv6 address is identified without its prefix length, so /48 collides with the /64 already
  // there.
  EXPECT_TRUE(nl.AddAddress(eth0, *core::ParseCIDR("2001:db8::1/48")).error().Is(KernelErrno(EEXIST)));
  EXPECT_TRUE(nl.DeleteAddress(eth0, *core::ParseCIDR("10.9.9.9/24")).error().Is(KernelErrno(EADDRNOTAVAIL)));
  EXPECT_TRUE(nl.SetLinkName(eth0, "eth0").error().Is(KernelErrno(EEXIST)));
  EXPECT_TRUE(nl.SetLinkUp(99, true).error().Is(KernelErrno(ENODEV)));
  // The failure is used up by one call: the first SetLinkMTU is refused and the same call then
  // succeeds.
  nl.FailNext("SetLinkMTU", EPERM);
  EXPECT_TRUE(nl.SetLinkMTU(eth0, 9000).error().Is(KernelErrno(EPERM)));
  ASSERT_TRUE(nl.SetLinkMTU(eth0, 9000));
  ASSERT_TRUE(nl.CreateVLAN("eth0.5", eth0, 5, 0));
  // An MTU of 0 in the creation takes over the parent's, which was just set to 9000.
  EXPECT_EQ(nl.Find("eth0.5")->mtu, 9000);
  EXPECT_TRUE(nl.CreateVLAN("eth0.5", eth0, 6, 0).error().Is(KernelErrno(EEXIST)));
  // Refused calls leave no entry, and the VLAN is logged with the 0 that was asked for.
  EXPECT_THAT(nl.Changes(), ::testing::ElementsAre("AddAddress eth0 10.0.0.1/24", "AddAddress eth0 10.0.0.1/16",
                                                   "AddAddress eth0 2001:db8::1/64", "SetLinkMTU eth0 9000",
                                                   "CreateVLAN eth0.5 eth0 5 0"));
}

}  // namespace
}  // namespace quenzo::host
