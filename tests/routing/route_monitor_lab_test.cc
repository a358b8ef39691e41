// The kernel route index against a real kernel: the test thread enters a
// lab sandbox's network namespace, changes routes there with ip and checks
// what the monitor's index holds and how many dumps it took.
#include "host/route_monitor.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <unistd.h>

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "lab/lab.h"
#include "routing/route_monitor_access.h"

namespace quenzo::host {
namespace {

// The calling thread in the sandbox's network namespace while it lives.
class InNetns {
 public:
  // Saves the thread's own namespace before switching, so the destructor has a way back. setns
  // moves only the calling thread, and a socket stays in the namespace it was created in, so a
  // monitor has to be constructed after this object and on the same thread.
  explicit InNetns(const std::string& path) {
    self_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ok_ = self_ >= 0 && fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) {
      ::close(fd);
    }
  }
  // ok_ is true only if the switch happened; otherwise the thread never left its namespace and
  // only the descriptor needs closing.
  ~InNetns() {
    if (ok_ && ::setns(self_, CLONE_NEWNET) != 0) {
      std::abort();  // the test process must never stay in a sandbox's namespace
    }
    if (self_ >= 0) {
      ::close(self_);
    }
  }
  // A copy would switch back and close self_ a second time.
  InNetns(const InNetns&) = delete;
  InNetns& operator=(const InNetns&) = delete;
  bool ok() const { return ok_; }

 private:
  int self_ = -1;
  bool ok_ = false;
};

// Gives each test a fresh sandbox with a veth pair, both ends inside it. Nothing answers at the
// 192.168.1.x gateways the tests use: the kernel only needs them to be on v1's connected network
// to accept a route.
class RouteMonitorLab : public lab::LabTest {
 protected:
  void SetUp() override {
    lab::LabTest::SetUp();
    // A skip in the base SetUp returns only from that function, so without this check the sandbox
    // would still be built.
    if (IsSkipped()) {
      return;
    }
    box_ = std::make_unique<lab::Sandbox>("rtmon");
    for (const auto& cmd :
         std::vector<std::vector<std::string>>{{"ip", "link", "add", "v1", "type", "veth", "peer", "name", "v2"},
                                               {"ip", "addr", "add", "192.168.1.2/24", "dev", "v1"},
                                               {"ip", "link", "set", "v1", "up"},
                                               {"ip", "link", "set", "v2", "up"}}) {
      auto r = box_->Exec(cmd);
      ASSERT_TRUE(r.Ok()) << r.Describe();
    }
  }
  // A failed ASSERT here leaves only this helper: the test is marked failed but runs on.
  void Ip(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = box_->Exec(argv);
    ASSERT_TRUE(r.Ok()) << r.Describe();
  }
  // Builds the lookup key from destination, table and metric alone. The gateway is left unset, so
  // the same key must find a route before and after its next hop is replaced. Table 254 is main.
  static RouteKey Key(const char* cidr, std::uint32_t metric, std::uint32_t table = 254) {
    Route r;
    r.family = AF_INET;
    r.dst = core::ParseCIDR(cidr);
    r.table = table;
    r.priority = metric;
    return KeyOf(r);
  }

  std::unique_ptr<lab::Sandbox> box_;
};

TEST_F(RouteMonitorLab, NotificationsKeepTheIndexWithoutDumping) {
  InNetns in(box_->NetnsPath());
  ASSERT_TRUE(in.ok());
  RouteMonitor mon;
  ASSERT_TRUE(mon.Refresh());
  EXPECT_TRUE(mon.Contains(Key("192.168.1.0/24", 0)));  // the connected network
  EXPECT_EQ(RouteMonitorTestAccess::GetStats(mon).dumps, 1U);

  struct Step {
    const char* name;
    std::vector<std::string> ip;
    RouteKey key;
    bool present;
  };
  const std::vector<Step> steps = {
      {"added", {"route", "add", "10.1.0.0/16", "via", "192.168.1.1", "metric", "7"}, Key("10.1.0.0/16", 7), true},
      {"another metric",
       {"route", "add", "10.1.0.0/16", "via", "192.168.1.9", "metric", "8"},
       Key("10.1.0.0/16", 8),
       true},
      {"replaced in place",
       {"route", "replace", "10.1.0.0/16", "via", "192.168.1.5", "metric", "7"},
       Key("10.1.0.0/16", 7),
       true},
      {"deleted", {"route", "del", "10.1.0.0/16", "metric", "7"}, Key("10.1.0.0/16", 7), false},
      {"the other metric stays", {"route", "add", "10.2.0.0/16", "dev", "v1"}, Key("10.1.0.0/16", 8), true},
      {"another table",
       {"route", "add", "10.3.0.0/16", "via", "192.168.1.1", "table", "100"},
       Key("10.3.0.0/16", 0, 100),
       true},
      {"multipath",
       {"route", "add", "10.4.0.0/16", "nexthop", "via", "192.168.1.1", "nexthop", "via", "192.168.1.7"},
       Key("10.4.0.0/16", 0),
       true},
  };
  // The steps share one kernel table and one monitor, so their order matters: the delete at metric
  // 7 needs the route added and replaced before it.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    Ip(s.ip);
    ASSERT_TRUE(mon.Refresh());
    EXPECT_EQ(mon.Contains(s.key), s.present);
  }
  // Still the first Refresh's dump, so the seven steps reached the index as notifications.
  EXPECT_EQ(RouteMonitorTestAccess::GetStats(mon).dumps, 1U);
  EXPECT_GE(RouteMonitorTestAccess::GetStats(mon).notifications, steps.size());

  // Every route the kernel lists is in the index, and the stream holds them all.
  std::size_t visited = 0;
  // The callback calls back into the monitor, so VisitRoutes has to allow that during a visit.
  ASSERT_TRUE(mon.VisitRoutes([&](const Route& r) {
    ++visited;
    EXPECT_TRUE(mon.Contains(KeyOf(r))) << (r.dst ? r.dst->ToString() : "default");
  }));
  // Equal counts also rule out stale entries that the kernel no longer lists.
  EXPECT_EQ(visited, RouteMonitorTestAccess::GetStats(mon).routes);
}

TEST_F(RouteMonitorLab, UnannouncedFlushesAndOverrunsDumpAgain) {
  InNetns in(box_->NetnsPath());
  ASSERT_TRUE(in.ok());
  RouteMonitor mon(16 << 10);  // a small queue, to lose notifications on purpose
  ASSERT_TRUE(mon.Refresh());

  // A link going down takes its routes without a word.
  Ip({"route", "add", "10.1.0.0/16", "via", "192.168.1.1"});
  // Puts the route in the index first; otherwise its absence after the link goes down would prove
  // nothing.
  ASSERT_TRUE(mon.Refresh());
  ASSERT_TRUE(mon.Contains(Key("10.1.0.0/16", 0)));
  Ip({"link", "set", "v1", "down"});
  ASSERT_TRUE(mon.Refresh());
  EXPECT_FALSE(mon.Contains(Key("10.1.0.0/16", 0)));
  EXPECT_FALSE(mon.Contains(Key("192.168.1.0/24", 0)));
  // One dump from the first Refresh and one for the link; the Refresh in between added none.
  EXPECT_EQ(RouteMonitorTestAccess::GetStats(mon).dumps, 2U);

  // So does a deleted address for the routes through it.
  Ip({"link", "set", "v1", "up"});
  Ip({"route", "add", "10.2.0.0/16", "via", "192.168.1.1"});
  ASSERT_TRUE(mon.Refresh());
  ASSERT_TRUE(mon.Contains(Key("10.2.0.0/16", 0)));
  Ip({"addr", "del", "192.168.1.2/24", "dev", "v1"});
  ASSERT_TRUE(mon.Refresh());
  EXPECT_FALSE(mon.Contains(Key("10.2.0.0/16", 0)));
  EXPECT_EQ(RouteMonitorTestAccess::GetStats(mon).dumps, 3U);

  // More notifications than the queue holds: the next Refresh dumps.
  Ip({"addr", "add", "192.168.1.2/24", "dev", "v1"});
  // Takes in the returned address before the batch, without a dump, so the final count of 4 leaves
  // exactly one for the overrun.
  ASSERT_TRUE(mon.Refresh());
  std::string batch;
  for (int i = 0; i < 4000; ++i) {
    batch += "route add 10.100." + std::to_string(i / 250) + "." + std::to_string(i % 250) +
             "/32 via 192.168.1.1 proto bird metric 20\n";
  }
  lab::ExecOptions opts;
  opts.input = batch;
  // Start was never called and no Refresh runs meanwhile, so the notifications pile up in the
  // small queue.
  auto fill = box_->Exec({"ip", "-batch", "-"}, opts);
  ASSERT_TRUE(fill.Ok()) << fill.Describe();
  ASSERT_TRUE(mon.Refresh());
  const auto stats = RouteMonitorTestAccess::GetStats(mon);
  EXPECT_GE(stats.overruns, 1U);
  EXPECT_EQ(stats.dumps, 4U);
  EXPECT_TRUE(mon.Contains(Key("10.100.15.249/32", 20)));
  std::size_t visited = 0;
  ASSERT_TRUE(mon.VisitRoutes([&](const Route&) { ++visited; }));
  EXPECT_EQ(stats.routes, visited);
}

TEST_F(RouteMonitorLab, DeleteAsReadAndRouteGet) {
  InNetns in(box_->NetnsPath());
  ASSERT_TRUE(in.ok());
  RouteMonitor mon;
  Ip({"route", "add", "default", "via", "192.168.1.1", "proto", "dhcp"});
  Ip({"route", "add", "default", "via", "192.168.1.9", "metric", "100", "proto", "boot"});
  ASSERT_TRUE(mon.Refresh());
  auto defaults = mon.MainDefaultRoutes();
  ASSERT_EQ(defaults.size(), 2U);
  // The order of the two defaults is not assumed; 16 is the kernel's number for dhcp. This is a
  // copy because defaults is reassigned below.
  const Route dhcp = defaults[0].protocol == 16 ? defaults[0] : defaults[1];
  ASSERT_TRUE(mon.DeleteRoute(dhcp));
  ASSERT_TRUE(mon.Refresh());
  defaults = mon.MainDefaultRoutes();
  ASSERT_EQ(defaults.size(), 1U);
  EXPECT_EQ(defaults[0].priority, 100U);  // the other one stays
  // Asks ip as well, so the deletion is confirmed without relying on the monitor's index.
  auto listed = box_->Exec({"ip", "-j", "route", "show", "default"});
  EXPECT_THAT(listed.output, ::testing::Not(::testing::HasSubstr("\"dhcp\"")));
  EXPECT_THAT(listed.output, ::testing::HasSubstr("192.168.1.9"));

  auto got = mon.GetRoute(*core::ParseIP("192.168.1.1"));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // The address is on v1's connected network, so the lookup must leave through v1. The sysfs file
  // ends in a newline, hence the one appended below.
  auto link = box_->Exec({"cat", "/sys/class/net/v1/ifindex"});
  EXPECT_EQ(std::to_string(got->oif) + "\n", link.output);
}

TEST_F(RouteMonitorLab, BackgroundReaderStopsPromptly) {
  InNetns in(box_->NetnsPath());
  ASSERT_TRUE(in.ok());
  RouteMonitor mon;
  ASSERT_TRUE(mon.Refresh());
  mon.Start();
  Ip({"route", "add", "10.9.0.0/16", "via", "192.168.1.1"});
  // The reader may or may not have taken the notification by now. Either way the next Refresh must
  // show the route without a second dump, so stopping may not lose what was read or still queued.
  mon.Stop();
  ASSERT_TRUE(mon.Refresh());
  EXPECT_TRUE(mon.Contains(Key("10.9.0.0/16", 0)));
  EXPECT_EQ(RouteMonitorTestAccess::GetStats(mon).dumps, 1U);
}

}  // namespace
}  // namespace quenzo::host
