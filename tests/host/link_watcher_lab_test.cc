// The live picture of links and addresses against a real kernel, inside lab
// sandboxes: every change shows in it as iproute2 reports the kernel's state,
// changes this process made show at once, and a notification overrun ends in
// an exact picture again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/if.h>
#include <sys/socket.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/host_lab_support.h"
#include "host/kernel_changes.h"
#include "host/link_watcher.h"
#include "host/link_watcher_access.h"
#include "host/netlink.h"
#include "host/netlink_netns.h"
#include "host/runner.h"
#include "lab/lab.h"
#include "logging/log_store.h"
#include "testing/wait.h"

namespace quenzo::host {
namespace {

using namespace std::chrono_literals;

class LinkWatcherLabTest : public lab::LabTest {};

using lab_support::Sh;

// The link flags as `ip` names them (its print_link_flags).
std::vector<std::string> IpFlags(unsigned flags) {
  std::vector<std::string> out;
  if ((flags & IFF_UP) != 0 && (flags & IFF_RUNNING) == 0) {
    out.emplace_back("NO-CARRIER");
  }
  static const std::pair<unsigned, const char*> kNames[] = {
      {IFF_LOOPBACK, "LOOPBACK"},   {IFF_BROADCAST, "BROADCAST"},   {IFF_POINTOPOINT, "POINTOPOINT"},
      {IFF_MULTICAST, "MULTICAST"}, {IFF_NOARP, "NOARP"},           {IFF_ALLMULTI, "ALLMULTI"},
      {IFF_PROMISC, "PROMISC"},     {IFF_MASTER, "MASTER"},         {IFF_SLAVE, "SLAVE"},
      {IFF_DEBUG, "DEBUG"},         {IFF_DYNAMIC, "DYNAMIC"},       {IFF_AUTOMEDIA, "AUTOMEDIA"},
      {IFF_PORTSEL, "PORTSEL"},     {IFF_NOTRAILERS, "NOTRAILERS"}, {IFF_UP, "UP"},
      {IFF_LOWER_UP, "LOWER_UP"},   {IFF_DORMANT, "DORMANT"},       {IFF_ECHO, "ECHO"},
  };
  for (const auto& [bit, name] : kNames) {
    if ((flags & bit) != 0) {
      out.emplace_back(name);
    }
  }
  return out;
}

// The link of that name in a picture, or null.
const PictureLink* Named(const LinkPicture& p, std::string_view name) {
  for (const auto& l : p.links) {
    if (l->link.name == name) {
      return l.get();
    }
  }
  return nullptr;
}

std::string Joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& e : v) {
    s += (s.empty() ? "" : ",") + e;
  }
  return s;
}

// One line per link, as the kernel holds it according to `ip -j`:
// "3 eth0 mtu=1500 mac=.. flags=BROADCAST,MULTICAST,UP inet=10.0.0.1/24 inet6=...".
std::vector<std::string> KernelLines(const lab::Sandbox& sb) {
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"ip", "-j"});
    auto r = sb.Exec(args, {.merge_stderr = false});
    EXPECT_TRUE(r.Ok()) << r.Describe();
    return nlohmann::json::parse(r.output.empty() ? "[]" : r.output);
  };
  const auto links = run({"link", "show"});
  const auto addrs = run({"addr", "show"});
  std::vector<std::string> out;
  for (const auto& l : links) {
    const int index = l["ifindex"].get<int>();
    std::string line =
        std::to_string(index) + " " + l["ifname"].get<std::string>() + " mtu=" + std::to_string(l["mtu"].get<int>());
    if (l.contains("address") && !(l.contains("link_type") && l["link_type"] == "none")) {
      line += " mac=" + l["address"].get<std::string>();
    }
    // M-DOWN is no flag of the link: `ip` adds it when the lower link (a
    // veth's peer) is down.
    auto flags = l["flags"].get<std::vector<std::string>>();
    std::erase(flags, "M-DOWN");
    line += " flags=" + Joined(flags);
    std::string inet, inet6;
    for (const auto& a : addrs) {
      if (a["ifindex"].get<int>() != index) {
        continue;
      }
      if (!a.contains("addr_info")) {
        continue;
      }
      for (const auto& i : a["addr_info"]) {
        if (!i.contains("local")) {
          continue;
        }
        std::string text = i["local"].get<std::string>() + "/" + std::to_string(i["prefixlen"].get<int>());
        std::string& list = i["family"] == "inet" ? inet : inet6;
        list += (list.empty() ? "" : ",") + text;
      }
    }
    out.push_back(line + " inet=" + inet + " inet6=" + inet6);
  }
  return out;
}

std::vector<std::string> PictureLines(const LinkPicture& p) {
  std::vector<std::string> out;
  for (const auto& e : p.links) {
    const Link& l = e->link;
    std::string line = std::to_string(l.index) + " " + l.name + " mtu=" + std::to_string(l.mtu);
    if (!l.hardware_address.empty()) {
      line += " mac=" + l.MAC();
    }
    line += " flags=" + Joined(IpFlags(l.flags));
    std::string inet, inet6;
    for (const Address& a : e->ipv4) {
      inet += (inet.empty() ? "" : ",") + a.prefix.ToString();
    }
    for (const Address& a : e->ipv6) {
      inet6 += (inet6.empty() ? "" : ",") + a.prefix.ToString();
    }
    out.push_back(line + " inet=" + inet + " inet6=" + inet6);
  }
  return out;
}

std::vector<std::string> Pictured(LinkWatcher& w) {
  auto p = w.Current();
  EXPECT_TRUE(p) << p.error().Message();
  return p ? PictureLines(**p) : std::vector<std::string>{};
}

// Polls until the picture equals the kernel; false after the deadline.
bool Converges(LinkWatcher& w, const lab::Sandbox& sb, std::chrono::milliseconds within) {
  return testutil::Eventually(
      [&] {
        const auto kernel = KernelLines(sb);
        return Pictured(w) == kernel;
      },
      within);
}

TEST_F(LinkWatcherLabTest, EveryOutsideChangeShowsWithinASecond) {
  lab::Sandbox sb("lw-cons");
  testing::InNetns in(sb.NetnsPath());
  LinkWatcher w;
  ASSERT_EQ(Pictured(w), KernelLines(sb));

  // Each row: what another program does, then the picture must equal what
  // iproute2 reads from the kernel, within a second.
  const std::vector<std::vector<std::vector<std::string>>> rows = {
      {{"ip", "link", "add", "v0", "type", "veth", "peer", "name", "v1"}},
      {{"ip", "link", "set", "v0", "up"}, {"ip", "link", "set", "v1", "up"}},
      {{"ip", "link", "set", "v1", "mtu", "1400"}},
      {{"ip", "link", "set", "v0", "down"}},
      {{"ip", "link", "set", "v0", "name", "wan0"}},
      {{"ip", "link", "set", "wan0", "up"}},
      {{"ip", "addr", "add", "10.1.0.1/24", "dev", "wan0"}},
      {{"ip", "addr", "add", "10.1.0.2/24", "dev", "wan0"}},  // a secondary one
      {{"ip", "addr", "add", "192.168.7.1/24", "dev", "wan0"}},
      {{"ip", "addr", "add", "169.254.3.1/16", "dev", "wan0", "scope", "link"}},
      {{"ip", "addr", "add", "2001:db8:1::1/64", "dev", "wan0", "nodad"}},
      {{"ip", "addr", "add", "2001:db8:1::2/64", "dev", "wan0", "nodad"}},
      {{"ip", "addr", "add", "fd00:1::1/64", "dev", "wan0", "nodad"}},
      {{"ip", "addr", "del", "2001:db8:1::1/64", "dev", "wan0"}},
      {{"sysctl", "-qw", "net.ipv4.conf.wan0.promote_secondaries=1"},
       {"ip", "addr", "del", "10.1.0.1/24", "dev", "wan0"}},
      {{"ip", "addr", "flush", "dev", "wan0", "scope", "global"}},
      {{"ip", "link", "add", "br0", "type", "bridge"}, {"ip", "link", "set", "v1", "master", "br0"}},
      {{"ip", "link", "set", "v1", "nomaster"}},  // the bridge's own messages about its port are no link changes
      {{"ip", "link", "del", "wan0"}},
      {{"ip", "tuntap", "add", "dev", "tun0", "mode", "tun"},
       {"ip", "addr", "add", "10.9.0.1", "peer", "10.9.0.2", "dev", "tun0"}},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (const auto& cmd : rows[i]) {
      Sh(sb, cmd);
    }
    EXPECT_TRUE(Converges(w, sb, 1s)) << "row " << i << " (" << Joined(rows[i][0]) << ")\nkernel:\n  "
                                      << Joined(KernelLines(sb)) << "\npicture:\n  " << Joined(Pictured(w));
  }
  EXPECT_EQ(LinkWatcherTestAccess::GetStats(w).overruns, 0U);
}

TEST_F(LinkWatcherLabTest, ChangesOfThisProcessShowAtOnce) {
  lab::Sandbox sb("lw-ryow");
  Sh(sb, {"ip", "link", "add", "v0", "type", "veth", "peer", "name", "v1"});
  testing::InNetns in(sb.NetnsPath());
  // Outside changes would take 10 s to show: only the catch-up can show
  // these changes in time.
  LinkWatcher w({.publish_interval = 10s});
  const int v0 = Named(*w.Current().value(), "v0")->link.index;

  struct Row {
    std::string what;
    std::function<void()> change;
    std::function<bool(const LinkPicture&)> shows;
  } rows[] = {
      {"netlink change request", [&] { ASSERT_TRUE(DefaultNetlink().SetLinkMTU(v0, 1280)); },
       [&](const LinkPicture& p) { return p.Find(v0)->link.mtu == 1280; }},
      {"ip command through the runner",
       [&] {
         ASSERT_TRUE(Output(DefaultRunner(), {.program = "ip", .args = {"addr", "add", "10.3.0.1/24", "dev", "v0"}}));
       },
       [&](const LinkPicture& p) {
         return p.Find(v0)->ipv4.size() == 1 && p.Find(v0)->ipv4[0].prefix.ToString() == "10.3.0.1/24";
       }},
      {"link made by a command",
       [&] {
         ASSERT_TRUE(Output(DefaultRunner(), {.program = "ip", .args = {"link", "add", "br9", "type", "bridge"}}));
       },
       [&](const LinkPicture& p) { return Named(p, "br9") != nullptr; }},
      {"link deleted over netlink", [&] { ASSERT_TRUE(DefaultNetlink().DeleteLink(v0)); },
       [&](const LinkPicture& p) { return p.Find(v0) == nullptr && Named(p, "v1") == nullptr; }},
  };
  for (const auto& r : rows) {
    r.change();
    auto p = w.Current();
    ASSERT_TRUE(p) << r.what;
    EXPECT_TRUE(r.shows(**p)) << r.what;
  }
  // An explicit wait answers the same way, and the picture is the kernel's.
  EXPECT_TRUE(w.Sync());
  EXPECT_EQ(Pictured(w), KernelLines(sb));
}

TEST_F(LinkWatcherLabTest, AnOverrunEndsInAnExactPicture) {
  lab::Sandbox sb("lw-over");
  testing::InNetns in(sb.NetnsPath());
  // The kernel's smallest queue, a notification or two: a burst overruns it.
  logging::GetLogger();  // the store, before the first line
  LinkWatcher w({.receive_buffer = 1});
  auto& log = logging::GetLogger();

  std::string make, remove;
  for (int i = 0; i < 1000; ++i) {
    const std::string a = "a" + std::to_string(i), b = "b" + std::to_string(i);
    make += "link add " + a + " type veth peer name " + b + "\nlink set " + a + " up\nlink set " + b + " up\n";
    make += "addr add 10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".1/24 dev " + a + "\n";
    if (i % 2 == 0) {
      remove += "link del " + a + "\n";  // its peer goes with it
    }
  }
  ASSERT_TRUE(sb.Exec({"ip", "-batch", "-"}, {.timeout = 5min, .input = make}).Ok());
  ASSERT_TRUE(sb.Exec({"ip", "-batch", "-"}, {.timeout = 5min, .input = remove}).Ok());

  EXPECT_TRUE(Converges(w, sb, 20s)) << "kernel " << KernelLines(sb).size() << " links, picture " << Pictured(w).size();
  EXPECT_EQ(Pictured(w).size(), 1001U);  // lo and 500 pairs
  EXPECT_GE(LinkWatcherTestAccess::GetStats(w).overruns, 1U);
  EXPECT_FALSE(log.List(0, "[Links] Kernel notifications were lost").empty()) << "the overrun was not logged";
}

}  // namespace
}  // namespace quenzo::host
