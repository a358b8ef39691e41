/*
 * These tests drive a ConnectionTable with hand-made connections and check whom it admits, whom it
 * tells to close and what it logs. Each connection's close callback only writes its id into a
 * vector the test owns, so the order of closings can be compared directly. Log lines are read from
 * the process-wide logger, which outlives each table, so the tests compare counts taken before and
 * after instead of absolute numbers.
 */
#include "http/connection_table.h"

#include "logging/log_store.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace quenzo::http {
namespace {

struct Open {
  std::string peer;
  Phase phase;
};

// A connection that records being told to close.
std::shared_ptr<TrackedConnection> Conn(std::uint64_t id, const std::string& peer, Phase phase,
                                        std::vector<std::uint64_t>* closed) {
  auto c = std::make_shared<TrackedConnection>();
  c->id = id;
  c->peer = peer;
  c->phase = phase;
  // The callback keeps a bare pointer to the vector, so the vector must still be alive whenever
  // close runs.
  c->close = [closed, id] { closed->push_back(id); };
  return c;
}

// The bound lines the standard log stored so far (the store copies every
// line once GetLogger was first called, as the daemon does at start).
std::vector<std::string> BoundLines() {
  std::vector<std::string> lines;
  for (const logging::LogEntry& e : logging::GetLogger().List(0, "[HTTP] Connection limit")) {
    lines.push_back(e.message);
  }
  return lines;
}

// Each case fills a fresh table, then offers one newcomer. In the case of total bound 4, a holds
// ids 2 (busy), 3 and 4 (idle) and b holds 1; when c arrives, a has the most, so its first idle
// one, 3, closes and the size stays 4 - 1 + 1 = 4.
TEST(ConnectionTable, BoundsMakeRoomFromTheCrowdingPeer) {
  struct Case {
    std::string what;
    std::size_t max_total, max_peer;
    std::vector<Open> open;  // ids 1, 2, ... in this order
    std::string newcomer;
    bool admitted;
    std::vector<std::uint64_t> closed;
    bool logged;
  };
  const std::vector<Case> cases = {
      {"below the bounds", 10, 5, {{"a", Phase::kIdle}}, "a", true, {}, false},
      {"peer bound: its oldest idle goes",
       10,
       3,
       {{"a", Phase::kBusy}, {"a", Phase::kIdle}, {"a", Phase::kIdle}},
       "a",
       true,
       {2},
       true},
      {"peer bound: a reading one when none idles",
       10,
       3,
       {{"a", Phase::kBusy}, {"a", Phase::kReading}, {"a", Phase::kReading}},
       "a",
       true,
       {2},
       true},
      {"peer bound: all busy, the newcomer is refused",
       10,
       2,
       {{"a", Phase::kBusy}, {"a", Phase::kBusy}},
       "a",
       false,
       {},
       true},
      {"peer bound of another peer does not matter",
       10,
       2,
       {{"a", Phase::kIdle}, {"a", Phase::kIdle}},
       "b",
       true,
       {},
       false},
      {"total bound: the busiest peer gives way, never the quiet one",
       4,
       4,
       {{"b", Phase::kIdle}, {"a", Phase::kBusy}, {"a", Phase::kIdle}, {"a", Phase::kIdle}},
       "c",
       true,
       {3},
       true},
      {"the peer bound first: room made there keeps the total",
       4,
       2,
       {{"b", Phase::kIdle}, {"b", Phase::kIdle}, {"a", Phase::kIdle}, {"a", Phase::kIdle}},
       "a",
       true,
       {3},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ConnectionTable table(c.max_total, c.max_peer);
    const std::size_t logged_before = BoundLines().size();
    std::vector<std::uint64_t> closed;
    std::vector<std::shared_ptr<TrackedConnection>> conns;
    for (std::size_t i = 0; i < c.open.size(); ++i) {
      conns.push_back(Conn(i + 1, c.open[i].peer, c.open[i].phase, &closed));
      // The opening set must fit within both bounds, otherwise the closings and log lines checked
      // below would not be the newcomer's doing.
      ASSERT_TRUE(table.Admit(conns.back()));
    }
    ASSERT_TRUE(closed.empty());
    // Id 99 lies outside the ids 1, 2, ... given above, so a closed newcomer could not pass for an
    // earlier connection.
    auto newcomer = Conn(99, c.newcomer, Phase::kIdle, &closed);
    EXPECT_EQ(table.Admit(newcomer), c.admitted);
    EXPECT_EQ(closed, c.closed);
    EXPECT_EQ(BoundLines().size() > logged_before, c.logged);
    // Those told to close no longer count; the newcomer does when admitted.
    EXPECT_EQ(table.Size(), c.open.size() - c.closed.size() + (c.admitted ? 1 : 0));
  }
}

TEST(ConnectionTable, RemovalFreesRoomAndLogsOncePerMinute) {
  ConnectionTable table(100, 1);
  const std::size_t logged_before = BoundLines().size();
  std::vector<std::uint64_t> closed;
  auto first = Conn(1, "192.0.2.7", Phase::kBusy, &closed);
  ASSERT_TRUE(table.Admit(first));
  // A busy connection cannot go: every newcomer is refused, one log line.
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(table.Admit(Conn(10 + i, "192.0.2.7", Phase::kIdle, &closed)));
  }
  const std::vector<std::string> log = BoundLines();
  // Five refusals in quick succession add exactly one line.
  ASSERT_EQ(log.size(), logged_before + 1);
  EXPECT_EQ(log.back(), "[HTTP] Connection limit per client reached: 192.0.2.7 has 1 open; refusing a new one");
  table.Remove(*first);
  // The first connection was still busy when removed, so this room comes from Remove alone, and
  // closed stays empty.
  EXPECT_TRUE(table.Admit(Conn(2, "192.0.2.7", Phase::kIdle, &closed)));
  EXPECT_TRUE(closed.empty());
}

}  // namespace
}  // namespace quenzo::http
