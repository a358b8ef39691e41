// The health worker's changes of a route's state go through the store: a
// state that cannot be stored is not taken, in memory or in the kernel.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "test_util.h"
#include "testing/read_only_folder.h"

// A namespace of its own: the test programs are built a few sources at a
// time as one file.
namespace quenzo::routing::health_commit {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using test::Route;
using test::Slurp;

class HealthCommitTest : public test::RoutingFixture {
 protected:
  void SetUp() override {
    test::RoutingFixture::SetUp();
    // No probe is answered: every route's uplink is down.
    runner_.Expect("ping").Returns(
        "PING 1.1.1.1 (1.1.1.1) 56(84) bytes of data.\n\n--- 1.1.1.1 ping statistics ---\n"
        "3 packets transmitted, 0 received, 100% packet loss, time 611ms\n",
        1);
    m_ = Make();
  }
  void Round() {
    for (const ProbeTask& t : m_->DueProbes(core::Time::Now().Add(std::chrono::hours(1)))) {
      m_->RunProbe(t);
    }
  }
  RouteItem Live(const std::string& id) {
    for (const RouteItem& r : m_->ListRoutes()) {
      if (r.id == id) {
        return r;
      }
    }
    ADD_FAILURE() << "no route " << id;
    return {};
  }
  std::vector<std::string> RouteLines() {
    std::vector<std::string> out;
    for (const std::string& l : IpLines()) {
      if (l.starts_with("ip route") && l.find("4294967040") == std::string::npos) {
        out.push_back(l);
      }
    }
    return out;
  }

  std::unique_ptr<RoutingManager> m_;
};

// Two default routes; the first one's probes fail past its threshold. When
// static_routes.json can be written the failover is stored, taken and its
// route withdrawn; when it cannot, the route keeps its state and stays in
// the kernel, the file keeps the state of before, and the probe's readings
// still show.
TEST_F(HealthCommitTest, AStateThatCannotBeStoredIsNotTaken) {
  for (const bool writable : {true, false}) {
    SCOPED_TRACE(writable ? "the file can be written" : "the file cannot be written");
    fs::remove_all(Dir());
    m_ = Make();
    RouteItem a = Route("default", "192.0.2.1", "eth1", 1);
    a.check_gateway = "ping";
    a.check_target = "192.0.2.1";
    a.check_interval = 1;
    a.check_threshold = 5;
    auto id = m_->SaveRoute(a);
    ASSERT_TRUE(id.has_value());
    ASSERT_TRUE(m_->SaveRoute(Route("default", "198.51.100.1", "eth2", 2)).has_value());
    for (int i = 0; i < 4; ++i) {
      Round();
    }
    ASSERT_EQ(Live(*id).health_fail_count, 4);
    const std::string stored = Slurp(RoutesFile());
    if (!writable && !testutil::MakeFolderReadOnly(Dir())) {
      GTEST_SKIP() << "no read-only folder can be made here";
    }
    runner_.ClearCalls();

    Round();  // the fifth failure

    const RouteItem now = Live(*id);
    EXPECT_EQ(now.health_fail_count, 5);
    EXPECT_DOUBLE_EQ(now.health_loss_pct, 100);
    if (writable) {
      EXPECT_EQ(now.health_status, "offline");
      EXPECT_THAT(RouteLines(), ElementsAre("ip route del default metric 1 proto static"));
      auto file = core::json::Decode<std::vector<RouteItem>>(Slurp(RoutesFile()));
      ASSERT_TRUE(file.has_value());
      EXPECT_EQ(file->at(0).health_status, "offline");
      EXPECT_FALSE(file->at(0).active);
      continue;
    }
    EXPECT_NE(now.health_status, "offline");
    EXPECT_THAT(RouteLines(), IsEmpty()) << "the kernel keeps the route";
    EXPECT_EQ(Slurp(RoutesFile()), stored);
    testutil::MakeFolderWritable(Dir());
  }
}

}  // namespace
}  // namespace quenzo::routing::health_commit
