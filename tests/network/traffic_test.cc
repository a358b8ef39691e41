/*
 * Follows traffic counters from the text of /proc/net/dev to the readers of a queue. The text is
 * parsed into counters per interface, two timed readings become a snapshot with rates and totals,
 * and the snapshot is encoded as JSON or handed out through bounded queues. The parsing and rate
 * tests use fixed text and made-up time points, so their numbers are exact. The queue tests first
 * wait until a reader is blocked, because closing or stopping earlier would not exercise the
 * wake-up. The sampler tests then run the whole path through the manager, once by hand with a fake
 * clock and once with its real background task.
 */
#include "network/traffic.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "core/json.h"
#include "network/interfaces.h"
#include "network/test_util.h"
#include "network/traffic_access.h"
#include "testing/fake_netlink.h"
#include "testing/wait.h"

namespace quenzo::network {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::WriteAll;

// The last number in the bad0 row is 2^64, one more than an unsigned 64-bit counter can hold. The
// short row has too few fields, and the final line has no colon.
constexpr const char* kProcNetDev =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier "
    "compressed\n"
    "    lo: 1000      10    0    0    0     0          0         0     1000      10    0    0    0     0       0      "
    "    0\n"
    "  eth0: 123456789 98765 1 2 0 0 0 0 987654321 56789 3 4 0 0 0 0\n"
    "eth1.100:5 6 7 8 0 0 0 0 9 10 11 12 0 0 0 0\n"
    " short: 1 2 3\n"
    "  bad0: x 2 3 4 0 0 0 0 18446744073709551616 10 11 12 0 0 0 0\n"
    "no colon line\n";

TEST(TrafficTest, ParseProcNetDev) {
  auto stats = ParseProcNetDev(kProcNetDev);
  // The four are lo, eth0, eth1.100 and bad0. The headings, the short row and the line without a
  // colon leave no entry.
  ASSERT_EQ(stats.size(), 4U);
  const RawNetDevStat& eth0 = stats.at("eth0");
  EXPECT_EQ(eth0.rx_bytes, 123456789U);
  EXPECT_EQ(eth0.rx_packets, 98765U);
  EXPECT_EQ(eth0.rx_errors, 1U);
  EXPECT_EQ(eth0.rx_dropped, 2U);
  EXPECT_EQ(eth0.tx_bytes, 987654321U);
  EXPECT_EQ(eth0.tx_packets, 56789U);
  EXPECT_EQ(eth0.tx_errors, 3U);
  EXPECT_EQ(eth0.tx_dropped, 4U);
  // No blank after the colon (long names).
  EXPECT_EQ(stats.at("eth1.100").rx_bytes, 5U);
  // The twelfth number of the row: eight receive fields come first, of which the last four are
  // skipped, then bytes, packets, errors and drops sent.
  EXPECT_EQ(stats.at("eth1.100").tx_dropped, 12U);
  // Fields that do not parse (or overflow) count as 0.
  EXPECT_EQ(stats.at("bad0").rx_bytes, 0U);
  EXPECT_EQ(stats.at("bad0").rx_packets, 2U);
  EXPECT_EQ(stats.at("bad0").tx_bytes, 0U);
  EXPECT_EQ(stats.count("short"), 0U);
}

TEST(TrafficTest, FormatBytes) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {0, "0 B"},
      {1023.6, "1024 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {1073741824, "1.0 GB"},
      {1.5 * 1099511627776.0, "1.5 TB"},
      {1152921504606846976.0, "1.0 EB"},
      {1024.0 * 1152921504606846976.0, "1024.0 EB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatBytes(c.in), c.out) << c.in;
  }
  // Rounding as printf rounds, across the range.
  for (double v = 0; v < 3e6; v = v * 1.37 + 0.25) {
    std::string want;
    if (v < 1024) {
      want = core::Sprintf("%.0f B", v);
    } else {
      double q = v;
      int e = 0;
      while (q >= 1024) {
        q /= 1024;
        ++e;
      }
      // This branch starts at 1024, so e is at least 1 and the index cannot go below 0. One
      // division selects K, two select M.
      want = core::Sprintf("%.1f %cB", q, "KMGTPE"[e - 1]);
    }
    EXPECT_EQ(FormatBytes(v), want) << v;
  }
  // Exact halves go to the even neighbour, so 1.5 and 2.5 both print as 2.
  EXPECT_EQ(FormatBytes(0.5), "0 B");
  EXPECT_EQ(FormatBytes(1.5), "2 B");
  EXPECT_EQ(FormatBytes(2.5), "2 B");
}

// Every row gets 7 received packets, a marker that must come through to the snapshot and the JSON
// unchanged.
NetDevReading Reading(std::chrono::steady_clock::time_point t,
                      std::initializer_list<std::pair<const char*, std::pair<std::uint64_t, std::uint64_t>>> rows) {
  NetDevReading r;
  r.time = t;
  for (const auto& [name, rxtx] : rows) {
    RawNetDevStat s;
    s.rx_bytes = rxtx.first;
    s.tx_bytes = rxtx.second;
    s.rx_packets = 7;
    r.stats[name] = s;
  }
  return r;
}

// The readings are 2 s apart, so eth0 receives 3072 / 2 = 1536 and sends 2048 / 2 = 1024 bytes per
// second. ep_t1 adds 200 / 2 = 100 to the received total.
TEST(TrafficTest, BuildSnapshotRatesAndTotals) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
  auto prev = Reading(
      t0, {{"lo", {0, 0}}, {"dummy0", {0, 0}}, {"eth0", {1000, 5000}}, {"eth1", {900, 900}}, {"ep_t1", {0, 0}}});
  auto cur = Reading(t0 + 2s, {{"lo", {2048, 2048}},
                               {"dummy0", {4096, 0}},
                               {"eth0", {1000 + 3072, 5000 + 2048}},
                               {"eth1", {100, 1900}},  // rx went down
                               {"ep_t1", {200, 0}},
                               {"new0", {500, 500}}});
  TrafficSnapshot s = BuildSnapshot(&prev, cur, 1700000000);
  EXPECT_EQ(s.timestamp, 1700000000);
  ASSERT_EQ(s.interfaces.size(), 6U);
  EXPECT_DOUBLE_EQ(s.interfaces.at("eth0").rx_bytes_per_sec, 1536);
  EXPECT_DOUBLE_EQ(s.interfaces.at("eth0").tx_bytes_per_sec, 1024);
  EXPECT_EQ(s.interfaces.at("eth0").rx_human, "1.5 KB/s");
  EXPECT_EQ(s.interfaces.at("eth0").tx_human, "1.0 KB/s");
  EXPECT_EQ(s.interfaces.at("eth0").rx_bytes, 4072U);
  EXPECT_EQ(s.interfaces.at("eth0").rx_packets, 7U);
  // One counter going backwards voids both rates: tx rose by 1000 bytes, yet it counts as 0 too.
  EXPECT_DOUBLE_EQ(s.interfaces.at("eth1").rx_bytes_per_sec, 0);
  EXPECT_DOUBLE_EQ(s.interfaces.at("eth1").tx_bytes_per_sec, 0);
  // Absent from the earlier reading, so its 500 bytes are not taken as traffic of these 2 s.
  EXPECT_DOUBLE_EQ(s.interfaces.at("new0").rx_bytes_per_sec, 0);
  EXPECT_EQ(s.interfaces.at("new0").rx_human, "0 B/s");
  EXPECT_DOUBLE_EQ(s.interfaces.at("lo").rx_bytes_per_sec, 1024);
  EXPECT_DOUBLE_EQ(s.interfaces.at("dummy0").rx_bytes_per_sec, 2048);
  // Totals: eth0 and ep_t1 only (lo and dummy* left out).
  EXPECT_DOUBLE_EQ(s.total_rx_rate, 1536 + 100);
  EXPECT_DOUBLE_EQ(s.total_tx_rate, 1024);
  EXPECT_EQ(s.total_tx_human, "1.0 KB/s");

  // Readings 0.05 s apart or less give no rates; the first reading neither.
  auto close = Reading(t0 + 50ms, {{"eth0", {999999, 999999}}});
  // Exactly 50 ms still counts as too close.
  EXPECT_DOUBLE_EQ(BuildSnapshot(&prev, close, 0).interfaces.at("eth0").rx_bytes_per_sec, 0);
  EXPECT_DOUBLE_EQ(BuildSnapshot(nullptr, cur, 0).interfaces.at("eth0").rx_bytes_per_sec, 0);
}

// The whole text is compared, so key names, key order and number format are all fixed here. The
// rows go in as b, a and come out sorted by name.
TEST(TrafficTest, SnapshotJSON) {
  auto prev = Reading({}, {{"b", {0, 0}}});
  auto cur = Reading(std::chrono::steady_clock::time_point{} + 1s, {{"b", {1024, 0}}, {"a", {0, 0}}});
  EXPECT_EQ(
      core::json::EncodeBody(BuildSnapshot(&prev, cur, 42)),
      R"({"timestamp":42,"interfaces":{"a":{"name":"a","rx_bytes_sec":0,"tx_bytes_sec":0,"rx_human":"0 B/s","tx_human":"0 B/s","rx_bytes":0,"tx_bytes":0,"rx_packets":7,"tx_packets":0,"rx_errors":0,"tx_errors":0,"rx_dropped":0,"tx_dropped":0},"b":{"name":"b","rx_bytes_sec":1024,"tx_bytes_sec":0,"rx_human":"1.0 KB/s","tx_human":"0 B/s","rx_bytes":1024,"tx_bytes":0,"rx_packets":7,"tx_packets":0,"rx_errors":0,"tx_errors":0,"rx_dropped":0,"tx_dropped":0}},"total_rx_bytes_sec":1024,"total_tx_bytes_sec":0,"total_rx_human":"1.0 KB/s","total_tx_human":"0 B/s"})"
      "\n");
}

// Returns once a reader blocks in Pop, so that what follows wakes it.
void WaitUntilWaiting(const TrafficQueue& q) {
  testutil::Eventually([&] { return TrafficQueueTestAccess::Waiting(q) != 0; }, std::chrono::seconds(10));
  // Reports a wait that ran out, and also requires that there is exactly one reader.
  ASSERT_EQ(TrafficQueueTestAccess::Waiting(q), 1U);
}

TEST(TrafficQueueTest, FullQueueDropsAndCloseWakesReader) {
  TrafficQueue q;
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(q.TryPush(std::make_shared<const TrafficSnapshot>(TrafficSnapshot{.timestamp = i})));
  }
  // The queue holds four. The new snapshot is refused and the old ones stay, as the loop below
  // shows by reading 0 to 3 in order.
  EXPECT_FALSE(q.TryPush(std::make_shared<const TrafficSnapshot>()));
  EXPECT_EQ(q.Size(), 4U);
  for (int i = 0; i < 4; ++i) {
    auto s = q.Pop();
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)->timestamp, i);
  }
  EXPECT_FALSE(q.Pop({}, 10ms).has_value());

  // Starts out holding a null pointer, so that an empty optional at the end can only have come
  // from Pop.
  std::optional<SnapshotPtr> got = SnapshotPtr{};
  std::thread reader([&] { got = q.Pop(); });
  WaitUntilWaiting(q);
  q.Close();
  reader.join();
  EXPECT_FALSE(got.has_value());
  EXPECT_FALSE(q.TryPush(std::make_shared<const TrafficSnapshot>()));
}

TEST(TrafficQueueTest, StopTokenWakesReader) {
  TrafficQueue q;
  std::optional<SnapshotPtr> got = SnapshotPtr{};
  std::jthread reader([&](std::stop_token st) { got = q.Pop(st); });
  WaitUntilWaiting(q);
  reader.request_stop();
  // The result may be read only after the join, since the reader thread writes it.
  reader.join();
  EXPECT_FALSE(got.has_value());
}

TEST(SamplerTest, PublishesToLatestAndSubscribers) {
  TempDir dir;
  const std::string file = dir / "dev";
  WriteAll(file, "h\nh\n  eth0: 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n");
  MetadataManager meta(dir / "metadata.json");
  host::FakeNetlink nl;
  std::chrono::steady_clock::time_point now{};
  // The clock reads the local variable now, so time moves only when the test changes it, and
  // samples are taken only by calling SampleTraffic.
  Manager m(meta, nl, {.proc_net_dev = file, .start_tasks = false, .clock = [&] { return now; }});

  auto q = m.SubscribeTraffic();
  m.SampleTraffic();  // first reading only
  EXPECT_EQ(m.GetLatestTrafficSnapshot(), nullptr);
  EXPECT_EQ(q->Size(), 0U);

  // Rates need readings at least 0.05 s apart.
  now += 100ms;
  WriteAll(file, "h\nh\n  eth0: 5000 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n");
  m.SampleTraffic();
  SnapshotPtr latest = m.GetLatestTrafficSnapshot();
  ASSERT_NE(latest, nullptr);
  EXPECT_GT(latest->interfaces.at("eth0").rx_bytes_per_sec, 0);
  auto got = q->Pop({}, 10ms);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, latest);  // the same immutable object, shared

  // An unreadable file skips the tick and keeps the latest snapshot.
  std::filesystem::remove(file);
  m.SampleTraffic();
  EXPECT_EQ(m.GetLatestTrafficSnapshot(), latest);

  // A slow subscriber misses what does not fit; the sampler never waits.
  WriteAll(file, "h\nh\n  eth0: 6000 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n");
  // The Pop above emptied the queue, so four of these six fit and two are dropped. The clock
  // stands still, which takes away the rates but not the publishing.
  for (int i = 0; i < 6; ++i) {
    m.SampleTraffic();
  }
  EXPECT_EQ(q->Size(), 4U);

  // Unsubscribing closes the queue but leaves its four snapshots in it, and the next sample adds
  // none.
  m.UnsubscribeTraffic(q);
  EXPECT_TRUE(q->Closed());
  m.SampleTraffic();
  EXPECT_EQ(q->Size(), 4U);
}

// Runs on real time, so it waits for a first snapshot with a generous limit instead of counting
// samples.
TEST(SamplerTest, BackgroundTaskPublishesAndStopsWithTheManager) {
  TempDir dir;
  const std::string file = dir / "dev";
  WriteAll(file, "h\nh\n  eth0: 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n");
  MetadataManager meta(dir / "metadata.json");
  host::FakeNetlink nl;
  auto m = std::make_unique<Manager>(
      meta, nl, Manager::Options{.proc_net_dev = file, .sync_interval = 10s, .sample_interval = 20ms});
  auto q = m->SubscribeTraffic();
  auto first = q->Pop({}, 30s);
  ASSERT_TRUE(first);
  EXPECT_TRUE((*first)->interfaces.count("eth0"));
  std::optional<SnapshotPtr> after_close = SnapshotPtr{};
  // Reads on past any snapshots still queued and ends only when Pop returns nothing. If Stop did
  // not close the queue, the join below would hang.
  std::thread reader([&] {
    while (true) {
      auto s = q->Pop();
      if (!s) {
        after_close = std::nullopt;
        return;
      }
    }
  });
  m->Stop();  // stops both tasks and closes the queues
  reader.join();
  EXPECT_FALSE(after_close.has_value());
  EXPECT_TRUE(q->Closed());
  const SnapshotPtr last = m->GetLatestTrafficSnapshot();
  // Three sample intervals, long enough for a task that was still running to publish a new object
  // and change the pointer.
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(m->GetLatestTrafficSnapshot(), last);  // nothing publishes any more
  // The manager is destroyed after an explicit Stop, so its destructor has to cope with having
  // been stopped already.
  m.reset();
}

}  // namespace
}  // namespace quenzo::network
