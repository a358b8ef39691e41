/*
 * Checks the status reader against files the tests write and a fake netlink that supplies the
 * routes, so each expected figure can be worked out from text in the test itself. Some tests call
 * the parsing and formatting functions directly. The ones about time give the reader a clock that
 * returns a local variable, then move that variable and rewrite the same files between calls. The
 * reader remembers earlier readings, so in those tests the steps depend on the ones before them
 * and cannot be reordered.
 */
#include "system/status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>

#include "core/json.h"
#include "core/validate.h"
#include "host/kernel_changes.h"
#include "testing/fake_netlink.h"
#include "testing/temp_dir.h"

namespace quenzo::system {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Supplies the paths for StatusSources. It has to outlive the readers built on it, because they
// open the files again on later readings.
class Fixture {
 public:
  // Truncates, so writing the same name again changes the figure under a reader that already holds
  // the path. The stream is a temporary, closed at the end of its statement, so the text is in the
  // file before the path is returned.
  std::string Write(const std::string& name, const std::string& text) {
    const std::string p = (dir_ / name).string();
    std::ofstream(p, std::ios::trunc) << text;
    return p;
  }
  std::string Missing(const std::string& name) const { return (dir_ / ("missing-" + name)).string(); }

 private:
  testutil::TempDir dir_;
};

// What makes this a default route is that dst is left as constructed; a route with a destination
// must not be taken for one.
host::Route Default(const char* gw, std::uint32_t table = host::kTableMain) {
  host::Route r;
  r.family = AF_INET;
  r.table = table;
  r.gateway = core::ParseIP(gw);
  return r;
}

TEST(StatusTest, ReadsEveryFigureFromItsSource) {
  Fixture f;
  StatusSources src;
  // The repeated PRETTY_NAME checks that the first one wins.
  src.os_release =
      f.Write("os-release",
              "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nPRETTY_NAME=\"second\"\n");
  src.osrelease = f.Write("osrelease", "  6.1.0-13-amd64\n");
  src.uptime = f.Write("uptime", "90061.50 12345.00\n");
  src.loadavg = f.Write("loadavg", "0.15 0.20 1.05 1/234 5678\n");
  src.meminfo = f.Write("meminfo", "MemTotal:        2048000 kB\nMemFree:   10 kB\nMemAvailable:    1024000 kB\n");
  src.cpu_stat = f.Missing("cpu.stat");
  host::FakeNetlink nl;
  host::Route other = Default("198.51.100.1", 100);
  host::Route net;
  net.family = AF_INET;
  net.table = host::kTableMain;
  net.dst = core::ParseCIDR("10.0.0.0/8");
  net.gateway = core::ParseIP("10.0.0.254");
  nl.SetRoutes({other, net, Default("192.0.2.1"), Default("192.0.2.99")});

  StatusReader reader(nl, src);
  SystemStatus s = reader.GetStatus();
  EXPECT_EQ(s.os, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(s.kernel, "6.1.0-13-amd64");
  EXPECT_DOUBLE_EQ(s.uptime_seconds, 90061.5);
  // 90061 s is 86400 + 3600 + 60 + 1; the odd second is dropped.
  EXPECT_EQ(s.uptime_human, "1d 1h 1m");
  EXPECT_THAT(s.cpu_load, ElementsAre("0.15", "0.20", "1.05"));
  EXPECT_FALSE(s.cpu_known);  // no cgroup statistics: unknown, not a made-up figure
  EXPECT_DOUBLE_EQ(s.cpu_pct, 0);
  // 2048000 kB / 1024 is 2000 MB. Used memory is the total less MemAvailable, 1024000 kB or 1000
  // MB; taking MemFree instead would give nearly all of it as used.
  EXPECT_EQ(s.mem_total_mb, 2000U);
  EXPECT_EQ(s.mem_used_mb, 1000U);
  EXPECT_DOUBLE_EQ(s.mem_usage_pct, 50);
  EXPECT_EQ(s.default_gateway, "192.0.2.1");
  EXPECT_GE(s.cpu_cores, 1);
  EXPECT_EQ(s.total_ifaces + s.up_ifaces + s.down_ifaces + s.vlan_ifaces, 0);
  char host[256] = {};
  // One byte less than the buffer, which starts zeroed, so the name stays terminated even if it is
  // cut short.
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(s.hostname, host);
}

TEST(StatusTest, Fallbacks) {
  Fixture f;
  StatusSources src;
  src.os_release = f.Missing("os");
  src.osrelease = f.Missing("k");
  src.uptime = f.Write("uptime", "");
  // Only two of the three load figures: the whole list falls back, rather than keeping the two
  // that are there.
  src.loadavg = f.Write("loadavg", "0.1 0.2\n");
  src.meminfo = f.Missing("mem");
  src.cpu_stat = f.Missing("cpu");
  host::FakeNetlink nl;
  // A failed route listing leaves the gateway empty and does not stop the other figures.
  nl.FailAlways("ListRoutes", EPERM);
  SystemStatus s = StatusReader(nl, src).GetStatus();
  EXPECT_EQ(s.os, "Debian Linux");
  EXPECT_EQ(s.kernel, "Linux");
  EXPECT_EQ(s.uptime_seconds, 0);
  EXPECT_EQ(s.uptime_human, "Unknown");
  EXPECT_THAT(s.cpu_load, ElementsAre("0.00", "0.00", "0.00"));
  EXPECT_EQ(s.mem_total_mb, 0U);
  EXPECT_EQ(s.mem_usage_pct, 0);
  EXPECT_EQ(s.default_gateway, "");

  // Text that is present but no number counts as zero uptime, unlike the empty file above, which
  // gives "Unknown".
  src.uptime = f.Write("uptime2", "abc 1\n");
  EXPECT_EQ(StatusReader(nl, src).GetStatus().uptime_human, "0h 0m");
  EXPECT_EQ(ParseOSRelease("NAME=x\n"), "Debian Linux");
}

TEST(StatusTest, ParsersAndFormats) {
  EXPECT_EQ(FormatUptime(3599), "0h 59m");
  // The parts are cut, not rounded: 59.9 s over does not make a sixth minute.
  EXPECT_EQ(FormatUptime(86400 * 3 + 7200 + 60 * 5 + 59.9), "3d 2h 5m");
  EXPECT_EQ(ParseOSRelease("PRETTY_NAME=Plain\n"), "Plain");
  EXPECT_EQ(ParseOSRelease("PRETTY_NAME=\"\"Odd\"\"\r\n"), "Odd");
  // 1000 kB is less than one MB, so the total shows 0. With no MemAvailable line nothing counts as
  // available, hence 100 percent.
  Memory m = ParseMemInfo("MemTotal: 1000 kB\n");
  EXPECT_EQ(m.total_mb, 0U);
  EXPECT_DOUBLE_EQ(m.usage_pct, 100);
  // The key must match as a whole word: the usage_usec_x line comes first and is skipped.
  EXPECT_EQ(ParseCPUUsage("usage_usec_x 5\nusage_usec 1234\nuser_usec 1\n"), 1234U);
  EXPECT_EQ(ParseCPUUsage("user_usec 1\n"), 0U);

  host::Route multi = Default("192.0.2.1");
  multi.gateway.reset();
  multi.multipath = {{core::ParseIP("192.0.2.1"), 2, 1, 0}, {core::ParseIP("192.0.2.2"), 3, 1, 0}};
  host::Route v6;
  v6.family = AF_INET6;
  v6.table = host::kTableMain;
  v6.gateway = core::ParseIP("fe80::1");
  host::Route dev_only = Default("192.0.2.1");
  dev_only.gateway.reset();
  dev_only.oif = 2;
  // None qualifies: the first has two next hops and no single gateway, the second is IPv6, the
  // third has only an interface.
  EXPECT_EQ(DefaultGateway({multi, v6, dev_only}), "");
  EXPECT_EQ(DefaultGateway({multi, Default("203.0.113.1", 50), Default("203.0.113.9")}), "203.0.113.9");
}

TEST(StatusTest, CPUPercentFromCgroupCounter) {
  Fixture f;
  StatusSources src;
  src.cpu_stat = f.Write("cpu.stat", "usage_usec 1000000\nuser_usec 1\n");
  auto now = std::chrono::steady_clock::time_point{} + 1000s;
  host::FakeNetlink nl;
  StatusReader r(nl, src, [&] { return now; });

  EXPECT_EQ(r.CPUPercent(), std::nullopt);  // first reading: nothing measured yet
  now += 200ms;
  f.Write("cpu.stat", "usage_usec 1100000\n");
  EXPECT_EQ(r.CPUPercent(), std::nullopt);  // too soon: the last figure (none yet)
  now += 800ms;
  // One second after the first reading, which is still the base. Had the reading at 200 ms become
  // the base, this would be 150 000 µs over 0.8 s, or 18.75.
  f.Write("cpu.stat", "usage_usec 1250000\n");
  EXPECT_DOUBLE_EQ(r.CPUPercent().value_or(-1), 25.0);  // 250 000 µs over 1 s
  now += 1s;
  // 3 000 000 µs in one second would be 300 percent.
  f.Write("cpu.stat", "usage_usec 4250000\n");
  EXPECT_DOUBLE_EQ(r.CPUPercent().value_or(-1), 100.0);  // capped
  now += 1s;
  f.Write("cpu.stat", "usage_usec 10\n");
  EXPECT_DOUBLE_EQ(r.CPUPercent().value_or(-1), 100.0);  // went backwards: the last figure...
  now += 3s;
  f.Write("cpu.stat", "usage_usec 370010\n");           // ...and it counts on from there
  EXPECT_DOUBLE_EQ(r.CPUPercent().value_or(-1), 12.3);  // 12.333... rounded to one decimal
  now += 1s;
  // An unchanged counter is a measured 0; a missing figure would show here as -1.
  f.Write("cpu.stat", "usage_usec 370010\n");
  EXPECT_DOUBLE_EQ(r.CPUPercent().value_or(-1), 0);
}

TEST(StatusTest, OneReadingServesASecondUnlessThisProcessChangedTheKernel) {
  Fixture f;
  StatusSources src;
  src.os_release = f.Write("os-release", "PRETTY_NAME=\"One\"\n");
  src.uptime = f.Write("uptime", "100.00 1\n");
  src.loadavg = f.Write("loadavg", "0.10 0.20 0.30 1/2 3\n");
  src.meminfo = f.Write("meminfo", "MemTotal: 2048 kB\nMemAvailable: 1024 kB\n");
  src.cpu_stat = f.Missing("cpu.stat");
  auto now = std::chrono::steady_clock::time_point{} + 1000s;
  host::FakeNetlink nl;
  nl.SetRoutes({Default("192.0.2.1")});
  StatusReader r(nl, src, [&] { return now; });

  SystemStatus first = r.GetStatus();
  EXPECT_EQ(first.uptime_seconds, 100);
  EXPECT_EQ(first.default_gateway, "192.0.2.1");

  f.Write("os-release", "PRETTY_NAME=\"Two\"\n");
  f.Write("uptime", "101.00 1\n");
  f.Write("loadavg", "9.10 9.20 9.30 1/2 3\n");
  f.Write("meminfo", "MemTotal: 4096 kB\nMemAvailable: 1024 kB\n");
  nl.SetRoutes({Default("192.0.2.2")});
  // One millisecond short of the second, so the rewritten files and the new route must not show
  // yet.
  now += 999ms;
  SystemStatus same_second = r.GetStatus();
  EXPECT_EQ(same_second.os, "One");
  EXPECT_EQ(same_second.uptime_seconds, 100);
  EXPECT_EQ(same_second.default_gateway, "192.0.2.1");
  // A change of this process is shown at once; the file figures stay shared.
  host::NoteKernelChange();
  SystemStatus after_change = r.GetStatus();
  EXPECT_EQ(after_change.default_gateway, "192.0.2.2");
  EXPECT_EQ(after_change.os, "One");

  nl.SetRoutes({Default("192.0.2.3")});
  now += 1ms;
  // The file figures are now 1000 ms old and are read again, while the routes were read at 999 ms
  // and still hold. The two readings age separately.
  SystemStatus next = r.GetStatus();
  EXPECT_EQ(next.os, "Two");
  EXPECT_EQ(next.uptime_seconds, 101);
  EXPECT_THAT(next.cpu_load, ElementsAre("9.10", "9.20", "9.30"));
  EXPECT_EQ(next.mem_total_mb, 4U);
  EXPECT_EQ(next.default_gateway, "192.0.2.2");  // read 1 ms ago, after the change
  // Brings the route reading to exactly 1000 ms, the age at which it is replaced.
  now += 999ms;
  EXPECT_EQ(r.GetStatus().default_gateway, "192.0.2.3");
}

// Compares the whole text, so a key renamed, added or moved fails here. The line feed at the end
// belongs to the body.
TEST(StatusTest, JSONKeys) {
  SystemStatus s;
  s.cpu_load = {"0.00", "0.00", "0.00"};
  EXPECT_EQ(
      core::json::EncodeBody(s),
      R"({"hostname":"","os":"","kernel":"","uptime_seconds":0,"uptime_human":"","cpu_pct":0,"cpu_known":false,"cpu_load":["0.00","0.00","0.00"],"cpu_cores":0,"mem_total_mb":0,"mem_used_mb":0,"mem_usage_pct":0,"total_ifaces":0,"up_ifaces":0,"down_ifaces":0,"vlan_ifaces":0,"default_gateway":""})"
      "\n");
}

}  // namespace
}  // namespace quenzo::system
