// Gateway health checks: ping's summary, when a route is due, and the
// failover state machine driven through DueProbes and RunProbe with a
// recording runner that answers ping as the test says.
#include <map>
#include <mutex>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "logging/log_store.h"
#include "routing/health.h"
#include "test_util.h"

namespace quenzo::routing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using test::Route;
using test::Slurp;

// The tests turn the health worker's cycle by hand: DueProbes hands out tasks, RunProbe runs them
// against a ping whose answer depends on interface and target, and the outcome is read from the
// route's state, the recorded ip commands and the log. Reach changes which pairs answer between
// rounds. Recorded calls are cleared before a step whose commands are checked, so that earlier
// ones do not count.
constexpr const char* kAnswered =
    "PING 1.1.1.1 (1.1.1.1) 56(84) bytes of data.\n"
    "64 bytes from 1.1.1.1: icmp_seq=1 ttl=63 time=0.093 ms\n\n"
    "--- 1.1.1.1 ping statistics ---\n"
    "3 packets transmitted, 3 received, 0% packet loss, time 404ms\n"
    "rtt min/avg/max/mdev = 0.061/0.080/0.093/0.013 ms\n";
// There is no rtt line when nothing came back, so the parsed round trip is expected to be 0.
constexpr const char* kUnanswered =
    "PING 1.1.1.1 (1.1.1.1) 56(84) bytes of data.\n\n"
    "--- 1.1.1.1 ping statistics ---\n"
    "3 packets transmitted, 0 received, 100% packet loss, time 611ms\n";

TEST(PingOutputTest, LossAndRoundTrip) {
  struct Case {
    const char* name;
    const char* output;
    bool ok;
    double loss;
    double rtt;
  };
  // One reply is enough for ok, and output without a summary counts as full loss. The round trip
  // is the second rtt figure, the average: 1.5/2.25/3.0/0.1 gives 2.25.
  const Case cases[] = {
      {"all answered", kAnswered, true, 0, 0.080},
      {"one of three lost",
       "3 packets transmitted, 2 received, 33.3333% packet loss, time 402ms\n"
       "rtt min/avg/max/mdev = 1.5/2.25/3.0/0.1 ms\n",
       true, 33.3333, 2.25},
      {"none answered", kUnanswered, false, 100, 0},
      {"errors only", "3 packets transmitted, 0 received, +3 errors, 100% packet loss, time 2ms\n", false, 100, 0},
      {"no summary", "ping: connect: Network is unreachable\n", false, 100, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProbeResult r = ParsePingOutput(c.output);
    EXPECT_EQ(r.ok, c.ok);
    // The loss must be the printed figure: 100/3 worked out from the packet counts would differ
    // from 33.3333 by far more than this comparison allows.
    EXPECT_DOUBLE_EQ(r.loss_pct, c.loss);
    EXPECT_DOUBLE_EQ(r.rtt_ms, c.rtt);
  }
  EXPECT_THAT(PingArgs("1.1.1.1", "eth1"), ElementsAre("-c", "3", "-W", "2", "-i", "0.3", "-I", "eth1", "1.1.1.1"));
  EXPECT_THAT(PingArgs("1.1.1.1", ""), ElementsAre("-c", "3", "-W", "2", "-i", "0.3", "1.1.1.1"));
  EXPECT_EQ(FallbackTarget("8.8.8.8"), "1.1.1.1");
  EXPECT_EQ(FallbackTarget("8.8.4.4"), "1.1.1.1");
  EXPECT_EQ(FallbackTarget("9.9.9.9"), "8.8.8.8");
  // A threshold of 3 is raised to 5 while 8 stands, which is why the tests below count at least
  // five failed rounds before a route goes offline.
  EXPECT_EQ(EffectiveThreshold(3), 5);
  EXPECT_EQ(EffectiveThreshold(8), 8);
  EXPECT_EQ(EffectiveInterval(0), 5);
}

// The fixture answers ping per (interface, target): reachable or not.
class HealthTest : public test::RoutingFixture {
 protected:
  void SetUp() override {
    test::RoutingFixture::SetUp();
    // The set is consulted at each ping, so a Reach between two rounds takes effect without a new
    // Expect.
    runner_.Expect("ping").Calls([this](const host::Command& c) -> core::Result<host::CommandResult> {
      std::string iface;
      // Stopping one short of the end keeps args[i + 1] in range. Without -I the interface stays
      // empty and the key begins with a space.
      for (std::size_t i = 0; i + 1 < c.args.size(); ++i) {
        if (c.args[i] == "-I") {
          iface = c.args[i + 1];
        }
      }
      std::lock_guard lock(mu_);
      host::CommandResult r;
      r.output = reachable_.contains(iface + " " + c.args.back()) ? kAnswered : kUnanswered;
      r.exit_code = reachable_.contains(iface + " " + c.args.back()) ? 0 : 1;
      return r;
    });
    m_ = Make();
  }
  void Reach(const std::string& iface, const std::string& target, bool yes) {
    std::lock_guard lock(mu_);
    if (yes) {
      reachable_.insert(iface + " " + target);
    } else {
      reachable_.erase(iface + " " + target);
    }
  }
  // Every due probe run to its end; returns how many ran.
  std::size_t Round() {
    // An hour ahead is past the check intervals used here, so rounds need no waiting. The tasks
    // are all drawn before the first runs, so one result cannot change who is probed in the same
    // round.
    auto tasks = m_->DueProbes(core::Time::Now().Add(std::chrono::hours(1)));
    for (const ProbeTask& t : tasks) {
      m_->RunProbe(t);
    }
    return tasks.size();
  }
  RouteItem Stored(const std::string& id) {
    for (const RouteItem& r : m_->ListRoutes()) {
      if (r.id == id) {
        return r;
      }
    }
    // ADD_FAILURE does not end the test, so an empty item is returned and the caller carries on
    // with it.
    ADD_FAILURE() << "no route " << id;
    return {};
  }
  std::string Save(RouteItem r) {
    auto id = m_->SaveRoute(std::move(r));
    EXPECT_TRUE(id.has_value());
    return id.value_or("");
  }
  // ip route commands (not the probe paths' table).
  std::vector<std::string> RouteLines() {
    std::vector<std::string> out;
    for (const std::string& l : IpLines()) {
      if (l.starts_with("ip route") && l.find("4294967040") == std::string::npos) {
        out.push_back(l);
      }
    }
    return out;
  }

  // Guards reachable_, which Reach changes and the ping handler reads.
  std::mutex mu_;
  std::set<std::string> reachable_;
  // Declared last so that it is destroyed first, while the set and the mutex used by the ping
  // handler still exist.
  std::unique_ptr<RoutingManager> m_;
};

// The default threshold of 0 acts as 5, so five failed rounds take such a route offline.
RouteItem Checked(std::string dst, std::string gw, std::string iface, std::int64_t distance, std::string mode,
                  int threshold = 0) {
  RouteItem r = Route(std::move(dst), std::move(gw), std::move(iface), distance);
  r.check_gateway = std::move(mode);
  r.check_interval = 1;
  r.check_threshold = threshold;
  return r;
}

// The two defaults have metrics of their own, so withdrawing one is a plain delete by metric. No
// target is set, and internet mode then pings 1.1.1.1.
TEST_F(HealthTest, FailoverLastResortAndRestore) {
  const std::string a = Save(Checked("default", "192.0.2.1", "eth1", 1, "internet"));
  const std::string b = Save(Checked("default", "198.51.100.1", "eth2", 2, "internet"));
  Reach("eth1", "1.1.1.1", true);
  Reach("eth2", "1.1.1.1", true);
  EXPECT_EQ(Round(), 2U);
  EXPECT_EQ(Stored(a).health_status, "online");
  EXPECT_DOUBLE_EQ(Stored(a).health_rtt_ms, 0.080);

  // Gateway 1's uplink goes: four failures change nothing, the fifth withdraws it.
  Reach("eth1", "1.1.1.1", false);
  runner_.ClearCalls();
  for (int i = 0; i < 4; ++i) {
    Round();
  }
  EXPECT_EQ(Stored(a).health_status, "online");
  EXPECT_EQ(Stored(a).health_fail_count, 4);
  EXPECT_THAT(RouteLines(), IsEmpty());
  Round();
  EXPECT_EQ(Stored(a).health_status, "offline");
  EXPECT_THAT(RouteLines(), ElementsAre("ip route del default metric 1 proto static"));
  EXPECT_THAT(runner_.CallLines("ping"), Contains("ping -c 3 -W 2 -i 0.3 -I eth1 8.8.8.8"));  // the fallback
  auto down = logging::GetLogger().List(0, "Internet DOWN");
  ASSERT_FALSE(down.empty());
  EXPECT_EQ(down.back().message,
            "[RouteHealth] Route 0.0.0.0/0 via 192.0.2.1 (target 1.1.1.1) Internet DOWN (threshold 5 reached) -> "
            "Removed from kernel for failover");

  // Both uplinks gone: gateway 2 stays as the last resort.
  Reach("eth2", "1.1.1.1", false);
  runner_.ClearCalls();
  // Gateway 2 answered in every round so far, so its count starts from 0 and the fifth round
  // reaches the threshold. Its state turns offline though its route stays in the kernel: the two
  // are separate.
  for (int i = 0; i < 5; ++i) {
    Round();
  }
  EXPECT_EQ(Stored(b).health_status, "offline");
  EXPECT_THAT(RouteLines(), IsEmpty());
  EXPECT_THAT(logging::GetLogger().List(1, "LAST RESORT").back().message, HasSubstr("via 198.51.100.1"));
  // Further failures, whichever result is recorded first, leave gateway 1
  // withdrawn behind the last resort.
  for (bool reversed : {false, true}) {
    auto tasks = m_->DueProbes(core::Time::Now().Add(std::chrono::hours(1)));
    ASSERT_EQ(tasks.size(), 2U);
    if (reversed) {
      std::swap(tasks[0], tasks[1]);
    }
    for (const ProbeTask& t : tasks) {
      m_->RunProbe(t);
    }
  }
  EXPECT_THAT(RouteLines(), IsEmpty());
  EXPECT_THAT(logging::GetLogger().List(1, "LAST RESORT").back().message, HasSubstr("via 198.51.100.1"));

  // Gateway 1 answers again: re-installed and logged; gateway 2, kept as the
  // last resort, is withdrawn at its next failure now that 1 is healthy.
  Reach("eth1", "1.1.1.1", true);
  runner_.ClearCalls();
  // One success restores a route, where five failures were needed to lose it. Gateway 1's probe
  // runs first, so gateway 2's failure in the same round already finds a healthy default, which
  // gives the order of the two commands below.
  Round();
  EXPECT_EQ(Stored(a).health_status, "online");
  EXPECT_THAT(RouteLines(), ElementsAre("ip route replace default via 192.0.2.1 dev eth1 onlink metric 1 proto static",
                                        "ip route del default metric 2 proto static"));
  // The average of 0.080 ms is logged with one decimal, hence 0.1ms.
  EXPECT_THAT(logging::GetLogger().List(1, "RESTORED").back().message,
              HasSubstr("Route 0.0.0.0/0 via 192.0.2.1 (target 1.1.1.1) Internet RESTORED (RTT: 0.1ms)"));
  // The states reached the file.
  auto stored = core::json::Decode<std::vector<RouteItem>>(Slurp(RoutesFile()));
  ASSERT_EQ(stored->size(), 2U);
  EXPECT_EQ((*stored)[0].health_status, "online");
  EXPECT_TRUE((*stored)[0].active);
  // The file follows the kernel through active: the withdrawn route is false, while the restored
  // one above is true again.
  EXPECT_EQ((*stored)[1].health_status, "offline");
  EXPECT_FALSE((*stored)[1].active);
}

TEST_F(HealthTest, ThresholdsAndModes) {
  struct Case {
    const char* name;
    RouteItem route;
    int failures_to_offline;
    const char* withdrawn;  // the command at the threshold
  };
  const std::vector<Case> cases = {
      {"threshold 3 acts as 5", Checked("10.0.0.0/8", "192.0.2.1", "eth1", 0, "ping", 3), 5,
       "ip route del 10.0.0.0/8 proto static"},
      {"threshold 8", Checked("10.0.0.0/8", "192.0.2.1", "eth1", 0, "ping", 8), 8,
       "ip route del 10.0.0.0/8 proto static"},
      {"ping mode with an interface as gateway never runs ping", Checked("10.0.0.0/8", "eth1", "", 0, "PING "), 5,
       "ip route del 10.0.0.0/8 proto static"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder is emptied before the manager is made, so that it does not load the route stored
    // by the previous case.
    std::filesystem::remove_all(Dir());
    m_ = Make();
    const std::string id = Save(c.route);
    runner_.ClearCalls();
    // Counting from 1 leaves one failure to go: for threshold 8 this runs seven rounds, and the
    // Round after the checks is the eighth.
    for (int i = 1; i < c.failures_to_offline; ++i) {
      Round();
    }
    EXPECT_NE(Stored(id).health_status, "offline");
    EXPECT_THAT(RouteLines(), IsEmpty());
    Round();
    EXPECT_EQ(Stored(id).health_status, "offline");
    EXPECT_THAT(RouteLines(), ElementsAre(c.withdrawn));
    if (c.route.gateway == "eth1") {
      EXPECT_THAT(runner_.CallLines("ping"), IsEmpty());
    }
  }
}

TEST_F(HealthTest, FallbackTargetAnswers) {
  RouteItem r = Checked("default", "192.0.2.1", "eth1", 1, "internet");
  r.check_target = "8.8.8.8";
  const std::string id = Save(r);
  Reach("eth1", "1.1.1.1", true);
  runner_.ClearCalls();
  Round();
  EXPECT_EQ(Stored(id).health_status, "online");
  EXPECT_THAT(runner_.CallLines("ping"),
              ElementsAre("ping -c 3 -W 2 -i 0.3 -I eth1 8.8.8.8", "ping -c 3 -W 2 -i 0.3 -I eth1 1.1.1.1"));
}

TEST_F(HealthTest, OneProbePerRouteAndTheInterval) {
  RouteItem r = Checked("default", "192.0.2.1", "", 1, "internet");
  r.check_interval = 0;  // acts as 5 s
  const std::string id = Save(r);
  // The route names no interface. The answer is set after the save, so the interface must be
  // looked up when the probe is handed out, and the index is turned into the name eth1.
  kernel_.SetRouteTo("192.0.2.1", eth1_);  // the gateway's interface, found by route get
  const core::Time t0 = core::Time::Now();
  auto tasks = m_->DueProbes(t0);
  ASSERT_EQ(tasks.size(), 1U);
  EXPECT_EQ(tasks[0].iface, "eth1");
  EXPECT_EQ(tasks[0].target, "1.1.1.1");
  EXPECT_EQ(tasks[0].threshold, 5);
  // In flight: not due again, whatever the time.
  EXPECT_THAT(m_->DueProbes(t0.Add(std::chrono::minutes(5))), IsEmpty());
  m_->RunProbe(tasks[0]);
  // The interval runs from the recorded check time, not from t0. The limit is inclusive: not due
  // after 4 seconds, due at exactly 5.
  const auto last = core::Time::ParseRFC3339(Stored(id).health_last_check);
  ASSERT_TRUE(last.has_value());
  EXPECT_THAT(m_->DueProbes(last->Add(std::chrono::seconds(4))), IsEmpty());
  EXPECT_EQ(m_->DueProbes(last->Add(std::chrono::seconds(5))).size(), 1U);
}

TEST_F(HealthTest, AResultForARouteDisabledMeanwhileIsDropped) {
  const std::string id = Save(Checked("10.0.0.0/8", "192.0.2.1", "eth1", 0, "ping"));
  // A route that has not been checked yet is due at once, so the current time is enough here.
  auto tasks = m_->DueProbes(core::Time::Now());
  ASSERT_EQ(tasks.size(), 1U);
  ASSERT_TRUE(m_->SetRouteState(id, true));
  runner_.ClearCalls();
  // No address is reachable in this test, so a result that was taken would raise the failure count
  // to 1; 0 shows that it was dropped.
  m_->RunProbe(tasks[0]);
  EXPECT_EQ(Stored(id).health_status, "checking");
  EXPECT_EQ(Stored(id).health_fail_count, 0);
  EXPECT_THAT(RouteLines(), IsEmpty());
  // Deleted meanwhile: dropped as well, and the route id is free again.
  ASSERT_TRUE(m_->DeleteRoute(id));
  // The same task runs once more, now for an id that is gone, and must not bring the route back.
  m_->RunProbe(tasks[0]);
  EXPECT_THAT(m_->ListRoutes(), IsEmpty());
}

// Both defaults have metric 1 and so share one kernel route. Losing a member rewrites that route
// with the one left, since a delete by metric would take the healthy gateway with it.
TEST_F(HealthTest, TwoDefaultsInOneGroup) {
  const std::string a = Save(Checked("default", "192.0.2.1", "eth1", 1, "ping"));
  const std::string b = Save(Checked("default", "198.51.100.1", "eth2", 1, "ping"));
  Reach("eth2", "198.51.100.1", true);
  runner_.ClearCalls();
  for (int i = 0; i < 5; ++i) {
    Round();
  }
  EXPECT_THAT(RouteLines(),
              ElementsAre("ip route replace default via 198.51.100.1 dev eth2 onlink metric 1 proto static"));
  Reach("eth2", "198.51.100.1", false);
  runner_.ClearCalls();
  for (int i = 0; i < 5; ++i) {
    Round();
  }
  // The last member left, offline with no healthy default elsewhere: kept (blackout fallback).
  EXPECT_EQ(Stored(b).health_status, "offline");
  // A replace would be accepted here; a delete would leave the kernel without a default route.
  for (const std::string& l : RouteLines()) {
    EXPECT_THAT(l, Not(HasSubstr("route del")));
  }
  EXPECT_THAT(logging::GetLogger().List(1, "LAST RESORT").back().message, HasSubstr("via 198.51.100.1"));
  (void)a;
}

}  // namespace
}  // namespace quenzo::routing
