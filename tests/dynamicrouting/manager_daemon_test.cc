// The manager and the daemon it drives, with a recording runner and
// temporary folders: configurations the daemon refuses, reloads, the running
// flags, the live views and the lock they must not hold.
#include "dynamicrouting/manager.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "dynamicrouting/bird_config.h"
#include "dynamicrouting/dynamicrouting_test_support.h"
#include "dynamicrouting/manager_fixture.h"
#include "host/settings_file.h"
#include "logging/log_store.h"
#include "testing/held_command.h"
#include "testing/named_process.h"

namespace quenzo::dynamicrouting {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;
using test_support::ManagerTest;
using test_support::Slurp;

// A router id that was never chosen stays the one BIRD runs with while its
// address is on the router: an address added below it changes nothing, in
// the file, in what is shown, or at an unrelated change (which would
// otherwise change the id, and flap OSPF, without a word). When its address
// goes, the next lowest is written and BIRD configured at once, and shown.
TEST_F(ManagerTest, ADerivedRouterIDStaysWhileItsAddressDoes) {
  std::mutex mu;
  std::vector<std::string> own = {"192.0.2.20", "10.1.0.7"};
  ManagerOptions options = Options();
  options.local_addresses = [&] {
    std::lock_guard lock(mu);
    std::vector<core::IPAddress> out;
    for (const std::string& a : own) {
      out.push_back(*core::ParseIP(a));
    }
    return out;
  };
  auto set_own = [&](std::vector<std::string> next) {
    std::lock_guard lock(mu);
    own = std::move(next);
  };
  const int control = ListenOnControlSocket();  // BIRD runs: a new file is configured
  auto m = std::make_unique<Manager>(fake_, options);
  auto in_file = [&] { return RouterIDOfFile(Slurp(BirdConf())); };
  ASSERT_EQ(in_file(), "10.1.0.7");

  struct Step {
    std::string name;
    std::vector<std::string> own;  // the router's addresses from here on
    std::function<void()> then;    // what happens next: a check, a change
    std::string id;                // in bird.conf, shown for BGP and OSPF
    std::size_t configures;        // BIRD told to read its file in the step
  };
  auto refresh = [&] { ASSERT_TRUE(m->RefreshRouterID().has_value()); };
  auto unrelated = [&] {
    BGPNetwork net{.network = "198.51.100.0/24"};
    ASSERT_TRUE(m->SaveBGPNetwork(net).has_value());
  };
  const std::vector<Step> steps = {
      {"a lower address added", {"192.0.2.20", "10.1.0.7", "10.0.0.1"}, refresh, "10.1.0.7", 0},
      {"then an unrelated change", {"192.0.2.20", "10.1.0.7", "10.0.0.1"}, unrelated, "10.1.0.7", 1},
      {"its address gone", {"192.0.2.20", "10.0.0.1"}, refresh, "10.0.0.1", 1},
      {"nothing changed since", {"192.0.2.20", "10.0.0.1"}, refresh, "10.0.0.1", 0},
      {"no address left", {}, refresh, std::string(kFormerDefaultRouterID), 1},
      {"an address again", {"192.0.2.20"}, refresh, "192.0.2.20", 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    set_own(step.own);
    fake_.ClearCalls();
    step.then();
    EXPECT_EQ(in_file(), step.id);
    EXPECT_EQ(m->GetBGPInstance().router_id, step.id);
    EXPECT_EQ(m->GetOSPFInstance().router_id, step.id);
    EXPECT_EQ(m->ListOSPFInstances().at(0).router_id, step.id);
    EXPECT_EQ(fake_.Count("birdc", {"configure"}), step.configures);
  }

  // A daemon started again on the file keeps its id while the address is there.
  set_own({"10.0.0.1", "192.0.2.20"});
  m.reset();
  m = std::make_unique<Manager>(fake_, options);
  EXPECT_EQ(in_file(), "192.0.2.20");
  EXPECT_EQ(m->GetBGPInstance().router_id, "192.0.2.20");

  // A chosen id in force: the derived one follows the addresses, the file
  // and BIRD are left alone.
  ASSERT_TRUE(m->UpdateBGPInstance({.as = 65001, .router_id = "10.255.0.1", .hold_time = 180}).has_value());
  set_own({"10.0.0.1"});
  fake_.ClearCalls();
  const std::string chosen = Slurp(BirdConf());
  refresh();
  EXPECT_EQ(Slurp(BirdConf()), chosen);
  EXPECT_EQ(fake_.Count("birdc", {"configure"}), 0U);
  EXPECT_EQ(m->GetBGPInstance().router_id, "10.255.0.1");
  ::close(control);
}

// A change whose file BIRD's parser refuses is refused whole: checked before
// anything is saved, it leaves the records, dynamic.json, bird.conf and the
// running daemon as they were, and the next valid change goes through.
TEST_F(ManagerTest, RefusedConfigurationChangesNothing) {
  auto m = Make();
  const std::string installed = Slurp(BirdConf());
  const std::string stored = Slurp(ConfigPath());
  fake_.Expect("bird", {"-p"})
      .Returns("bird: " + (dir_ / "bird/bird.conf.new").native() + ":40:5 syntax error, unexpected CF_SYM_UNDEFINED\n",
               1);
  fake_.ClearCalls();
  RoutingFilterRule rule{.chain = "c", .rule = "if (true) { bogus_call(); }"};
  auto r = m->SaveRoutingFilter(rule);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Kind(), core::ErrorKind::kInvalid) << "the change is refused, not failed";
  EXPECT_THAT(r.error().Message(), AllOf(StartsWith("bird syntax check failed: bird: "),
                                         HasSubstr("syntax error, unexpected CF_SYM_UNDEFINED: exit status 1")));
  EXPECT_EQ(Slurp(BirdConf()), installed);
  EXPECT_EQ(Slurp(ConfigPath()), stored);
  EXPECT_FALSE(fs::exists(dir_ / "bird" / "bird.conf.new"));
  EXPECT_EQ(fake_.Count("systemctl"), 0U);
  EXPECT_EQ(fake_.Count("birdc"), 0U);
  EXPECT_THAT(m->ListRoutingFilters(), IsEmpty());

  // The parser takes the next file: the next valid change is saved and loaded.
  fake_.Expect("bird", {"-p"}).Returns("", 0);
  fake_.ClearCalls();
  RoutingFilterRule good{.chain = "c", .action = "accept"};
  ASSERT_TRUE(m->SaveRoutingFilter(good).has_value());
  EXPECT_THAT(Slurp(ConfigPath()), Not(HasSubstr("bogus_call")));
  EXPECT_THAT(Slurp(BirdConf()), Not(HasSubstr("bogus_call")));
  EXPECT_EQ(m->ListRoutingFilters().size(), 1U);
  EXPECT_EQ(fake_.Count("systemctl", {"start", "bird"}), 1U) << "the daemon, not running, starts on the new file";

  // A static neighbour never reaches the daemon: saved without a check.
  OSPFStaticNeighbor nbr{.address = "10.0.0.9"};
  fake_.ClearCalls();
  ASSERT_TRUE(m->SaveOSPFStaticNeighbor(nbr).has_value());
  EXPECT_THAT(fake_.CallLines(), IsEmpty());
  EXPECT_EQ(nbr.area, "Default");
  EXPECT_THAT(nbr.id, MatchesRegex("snbr-[0-9]{19}"));
}

// A file BIRD's parser took but its reload refuses is a refused change:
// the refusal is the answer, and the records, dynamic.json and bird.conf
// are as they were; a running daemon is asked to read the file put back.
TEST_F(ManagerTest, ARefusedReloadLeavesEverythingAsItWas) {
  struct Case {
    std::string name;
    bool running;
    std::function<core::Result<void>(Manager&)> change;
    std::vector<std::string> want_calls;  // systemctl and birdc
    bool changes_file;
  };
  const std::vector<Case> cases = {
      {"a network added to a running daemon",
       true,
       [](Manager& m) {
         BGPNetwork net{.network = "198.51.100.0/24"};
         return m.SaveBGPNetwork(net);
       },
       {"birdc configure", "birdc configure"},
       true},
      {"a delete of an unknown id, which regenerates",
       true,
       [](Manager& m) { return m.DeleteBGPPeer("nobody"); },
       {"birdc configure", "birdc configure"},
       false},
      {"an OSPF instance, the daemon neither running nor starting",
       false,
       [](Manager& m) {
         OSPFInstance edge{.id = "edge"};
         return m.SaveOSPFInstance(edge);
       },
       {"systemctl start bird", "birdc configure"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "routing");
    fs::remove_all(dir_ / "bird");
    auto m = Make();
    ASSERT_TRUE(m->UpdateBGPInstance({.enabled = true, .as = 65001, .hold_time = 180})
                    .has_value());  // its networks reach the file
    BGPNetwork first{.network = "203.0.113.0/24"};
    ASSERT_TRUE(m->SaveBGPNetwork(first).has_value());
    const std::string installed = Slurp(BirdConf());
    const std::string stored = Slurp(ConfigPath());
    const int fd = c.running ? ListenOnControlSocket() : -1;
    std::vector<std::string> conf_at_configure;
    int configures = 0;
    fake_.Expect("birdc", {"configure"}).Calls([&](const host::Command&) {
      conf_at_configure.push_back(Slurp(BirdConf()));
      if (configures++ > 0) {
        return core::Result<host::CommandResult>(host::CommandResult{.output = "Reconfigured\n"});
      }
      return core::Result<host::CommandResult>(
          host::CommandResult{.exit_code = 1,
                              .output = "BIRD 2.0.12 ready.\nReading configuration from /etc/bird/bird.conf\n"
                                        "/etc/bird/bird.conf:12:3 syntax error, unexpected CF_SYM_UNDEFINED\n"});
    });
    fake_.Expect("systemctl", {"start", "bird"}).Returns("Job for bird.service failed.\n", 1);
    fake_.ClearCalls();

    auto r = c.change(*m);
    if (fd >= 0) {
      ::close(fd);
      fs::remove(dir_ / "bird.ctl");
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(),
              "birdc configure failed: /etc/bird/bird.conf:12:3 syntax error, unexpected CF_SYM_UNDEFINED "
              "(exit status 1)");
    EXPECT_EQ(Slurp(BirdConf()), installed);
    EXPECT_EQ(Slurp(ConfigPath()), stored);
    EXPECT_FALSE(fs::exists(dir_ / "bird" / "bird.conf.new"));
    std::vector<std::string> calls = fake_.CallLines("systemctl");
    for (const std::string& l : fake_.CallLines("birdc")) {
      calls.push_back(l);
    }
    EXPECT_EQ(calls, c.want_calls);
    ASSERT_FALSE(conf_at_configure.empty());
    EXPECT_EQ(conf_at_configure[0] != installed, c.changes_file) << "the first reload reads the new file";
    if (conf_at_configure.size() == 2) {
      EXPECT_EQ(conf_at_configure[1], installed) << "the second reads the file put back";
    }
    ASSERT_EQ(m->ListBGPNetworks().size(), 1U);
    EXPECT_EQ(m->ListBGPNetworks()[0].network, "203.0.113.0/24");
    EXPECT_EQ(m->ListOSPFInstances().size(), 1U) << "the built-in one only";
    fake_.Expect("birdc", {"configure"});  // the next case's daemon takes its files again
    fake_.Expect("systemctl", {"start", "bird"});
  }
}

// The start leaves BIRD alone only when bird.conf already holds what it
// would install and the daemon its pid file names (copies of sleep here, so
// the real /proc decides) started after the file was written.
TEST_F(ManagerTest, StartLeavesABirdThatRunsOnTheSameFile) {
  auto bird = testutil::StartNamed(dir_ / "programs", "bird");
  auto other = testutil::StartNamed(dir_ / "programs", "other");
  ASSERT_TRUE(bird && other);
  Make();
  const std::string installed = Slurp(BirdConf());
  ASSERT_THAT(installed, HasSubstr("router id"));
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  const auto later = fs::file_time_type::clock::now() + std::chrono::hours(1);
  struct Case {
    const char* name;
    host::Process* pid;  // named by the pid file; null: no pid file
    std::string conf;    // bird.conf before the start
    fs::file_time_type written;
    bool applied;
  } cases[] = {
      {"the same file, read by the BIRD that runs", bird.get(), installed, long_ago, false},
      {"no BIRD runs", nullptr, installed, long_ago, true},
      {"the pid of another program", other.get(), installed, long_ago, true},
      {"written after that BIRD started", bird.get(), installed, later, true},
      {"edited by hand", bird.get(), installed + "# edited\n", long_ago, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(host::WriteFileAtomic(BirdConf(), c.conf, 0640));
    fs::last_write_time(BirdConf(), c.written);
    fs::remove(Options().bird_pid_file);
    if (c.pid != nullptr) {
      ASSERT_TRUE(host::WriteFileAtomic(Options().bird_pid_file, std::to_string(c.pid->pid()) + "\n", 0644));
    }
    fake_.ClearCalls();
    Make();
    if (c.applied) {
      EXPECT_THAT(fake_.CallLines("bird"), ElementsAre(StartsWith("bird -p -c ")));
    } else {
      EXPECT_THAT(fake_.CallLines(), IsEmpty());
    }
    EXPECT_EQ(Slurp(BirdConf()), installed);
  }
}

// A daemon that is not running is started on the new file and not asked
// to read it again; one whose start fails is still asked (its answer
// decides); while it listens on its control socket it is only reloaded.
TEST_F(ManagerTest, RunningDaemonIsOnlyReloaded) {
  auto m = Make();
  EXPECT_THAT(fake_.CallLines("systemctl"), ElementsAre("systemctl start bird"));
  EXPECT_THAT(fake_.CallLines("birdc"), IsEmpty());

  fake_.Expect("systemctl", {"start", "bird"}).Returns("Job for bird.service failed.\n", 1).Once();
  fake_.ClearCalls();
  BGPNetwork first{.network = "198.51.100.0/25"};
  ASSERT_TRUE(m->SaveBGPNetwork(first).has_value());
  EXPECT_THAT(fake_.CallLines("systemctl"), ElementsAre("systemctl start bird"));
  EXPECT_THAT(fake_.CallLines("birdc"), ElementsAre("birdc configure"));

  int fd = ListenOnControlSocket();
  fake_.ClearCalls();
  BGPNetwork net{.network = "198.51.100.0/24"};
  ASSERT_TRUE(m->SaveBGPNetwork(net).has_value());
  EXPECT_THAT(fake_.CallLines("systemctl"), IsEmpty());
  EXPECT_THAT(fake_.CallLines("birdc"), ElementsAre("birdc configure"));
  ::close(fd);
}

TEST_F(ManagerTest, RunningFlags) {
  auto m = Make();
  // Disabled BGP is never running, even with the daemon up.
  EXPECT_FALSE(m->GetBGPInstance().running);
  ASSERT_TRUE(m->UpdateBGPInstance({.enabled = true, .as = 65001, .hold_time = 180, .running = false}).has_value());
  EXPECT_TRUE(m->GetBGPInstance().running);

  OSPFInstance on{.id = "on"};
  OSPFInstance off{.id = "off", .disabled = true};
  ASSERT_TRUE(m->SaveOSPFInstance(on).has_value());
  ASSERT_TRUE(m->SaveOSPFInstance(off).has_value());
  auto running = [&] {
    std::vector<bool> out;
    for (const OSPFInstance& i : m->ListOSPFInstances()) {
      out.push_back(i.running);
    }
    return out;
  };
  fake_.Expect("birdc", {"show protocols"}).Returns("ospf1 OSPF master4 start\nkernel1 Kernel master4 up\n");
  EXPECT_THAT(running(), ElementsAre(true, true, false));
  fake_.Expect("birdc", {"show protocols"}).Returns("bgp1 BGP --- up\n");
  EXPECT_THAT(running(), ElementsAre(false, false, false));
  // Unreachable: false, whatever the stored record says.
  fake_.Expect("birdc").Returns("Unable to connect\n", 1);
  EXPECT_THAT(running(), ElementsAre(false, false, false));
  EXPECT_FALSE(m->GetBGPInstance().running);
}

TEST_F(ManagerTest, PeerListingJoinsLiveState) {
  auto m = Make();
  ASSERT_TRUE(m->UpdateBGPInstance({.enabled = true, .as = 65001, .hold_time = 180}).has_value());
  BGPPeer up{.id = "up", .remote_address = "10.0.1.2", .remote_as = 65002};
  BGPPeer idle{.id = "idle", .remote_address = "10.0.9.9", .remote_as = 65009, .state = "Established"};
  BGPPeer off{.id = "off", .remote_address = "10.0.8.8", .remote_as = 65008, .disabled = true};
  for (BGPPeer* p : {&up, &idle, &off}) {
    ASSERT_TRUE(m->SaveBGPPeer(*p).has_value());
  }
  fake_.Expect("birdc", {"show protocols all"})
      .Returns(
          "bgp_up     BGP        ---        up     12:53:58.545  Established\n"
          "  BGP state:          Established\n"
          "    Neighbor address: 10.0.1.2\n"
          "    Local AS:         65001\n"
          "    Routes:         4 imported, 2 exported, 3 preferred\n");
  auto peers = m->ListBGPPeers();
  ASSERT_EQ(peers.size(), 3U);
  EXPECT_EQ(peers[0].state, "Established");
  EXPECT_EQ(peers[0].uptime, "12:53:58.545");
  EXPECT_EQ(peers[0].local_as, 65001U);
  EXPECT_EQ(peers[0].prefix_received, 4);
  EXPECT_EQ(peers[0].prefix_sent, 2);
  EXPECT_EQ(peers[1].state, "Idle");
  EXPECT_EQ(peers[2].state, "Disabled");

  // The daemon cannot be asked: no peer passes for live, not even one whose
  // stored record carries a state.
  fake_.Expect("birdc", {"show protocols all"}).Returns("", 1);
  peers = m->ListBGPPeers();
  EXPECT_EQ(peers[0].state, "Idle");
  EXPECT_EQ(peers[1].state, "Idle");
  EXPECT_EQ(peers[2].state, "Disabled");

  auto summary = m->GetSummary();
  EXPECT_EQ(
      summary,
      (DynamicRoutingSummary{
          .bgp_enabled = true, .bgp_running = true, .bgp_peer_count = 3, .ospf_enabled = true, .ospf_running = true}));
  fake_.Expect("birdc", {"show status"}).Returns("", 1);  // the daemon is stopped
  summary = m->GetSummary();
  EXPECT_EQ(summary, (DynamicRoutingSummary{.bgp_enabled = true, .bgp_peer_count = 3, .ospf_enabled = true}));
}

TEST_F(ManagerTest, RouteAndOSPFViews) {
  auto m = Make();
  fake_.Expect("birdc", {"show route where source = RTS_BGP all"})
      .Returns(
          "BIRD 2.0.12 ready.\nTable master4:\n"
          "10.1.0.0/24          unicast [p 12:00:00.000] * (100) [AS65002i]\n"
          "\tBGP.as_path: 65002\n"
          "                     unicast [q 12:00:00.000] (100) [AS65003i]\n"
          "\tBGP.as_path: 65003\n");
  std::vector<BGPRoute> routes;
  auto collect = [&routes](BGPRoute&& r) { routes.push_back(std::move(r)); };
  ASSERT_TRUE(m->ForEachBGPRoute(collect));
  ASSERT_EQ(routes.size(), 2U);
  EXPECT_EQ(routes[1].path, "65003");
  EXPECT_FALSE(routes[1].best);
  fake_.Expect("birdc", {"show route where source = RTS_BGP all"}).Returns("BIRD 2.0.12 ready.\n10.1.0.0/24 x\n", 1);
  routes.clear();
  EXPECT_FALSE(m->ForEachBGPRoute(collect));

  // LSAs originated by this router carry "SD": the router id written for
  // the first instance, the global one when it has none.
  ASSERT_TRUE(m->UpdateBGPInstance({.as = 65001, .router_id = "10.255.0.1", .hold_time = 180}).has_value());
  OSPFInstance inst{.id = "ospf-inst-default", .router_id = ""};
  ASSERT_TRUE(m->SaveOSPFInstance(inst).has_value());
  fake_.Expect("birdc", {"show ospf lsadb"})
      .Returns(
          "Area 0.0.0.0\n 0001  10.255.0.1  10.255.0.1  80000001  3  5926\n"
          " 0001  10.255.0.3  10.255.0.3  80000001  3  5926\n");
  auto lsas = m->GetOSPFLSA();
  ASSERT_EQ(lsas.size(), 2U);
  EXPECT_EQ(lsas[0].flags, "SD");
  EXPECT_EQ(lsas[1].flags, "D");

  fake_.Expect("birdc", {"show ospf neighbors"}).Returns("There is no OSPF protocol running\n", 1);
  EXPECT_THAT(m->GetOSPFNeighbors(), IsEmpty());
  fake_.Expect("birdc", {"show ospf interface"}).Fails(core::Error("exec: \"birdc\": executable file not found"));
  EXPECT_THAT(m->GetOSPFInterfacesLive(), IsEmpty());
  EXPECT_THAT(m->GetOSPFRoutes(), IsEmpty());  // no output at all
}

// The live views copy the records under the manager's lock and ask BIRD
// without it: a change made while birdc is slow to answer (it may take up to
// its time-out) goes through at once.
TEST_F(ManagerTest, ReadsNeverHoldTheLockWhileBirdAnswers) {
  struct Case {
    const char* name;
    std::string command;
    std::function<void(Manager&)> read;
  };
  const std::vector<Case> cases = {
      {"BGP instance", "show status", [](Manager& m) { (void)m.GetBGPInstance(); }},
      {"BGP peers", "show protocols all", [](Manager& m) { (void)m.ListBGPPeers(); }},
      {"OSPF instances", "show protocols", [](Manager& m) { (void)m.ListOSPFInstances(); }},
      {"OSPF instance", "show protocols", [](Manager& m) { (void)m.GetOSPFInstance(); }},
  };
  auto m = Make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::condition_variable cv;
    bool asked = false;
    bool answer = false;
    fake_.Expect("birdc", {c.command})
        .Calls([&](const host::Command&) -> core::Result<host::CommandResult> {
          std::unique_lock lock(mu);
          asked = true;
          cv.notify_all();
          cv.wait(lock, [&] { return answer; });
          return host::CommandResult{.output = "BIRD 2.0.12 ready.\n"};
        })
        .Once();
    std::jthread reader([&] { c.read(*m); });
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return asked; });
    }
    auto writer = std::async(std::launch::async, [&] {
      BGPNetwork net{.network = "198.51.100.0/24"};
      return m->SaveBGPNetwork(net);
    });
    const bool done = writer.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    {
      std::lock_guard lock(mu);
      answer = true;
    }
    cv.notify_all();
    EXPECT_TRUE(done) << "the change waited for birdc";
    EXPECT_TRUE(writer.get().has_value());
  }
}

// A change holds only its change lock while BIRD checks and loads its file:
// the listings answer meanwhile, and so does a second change's wait end
// once the first is let go.
TEST_F(ManagerTest, ListingsAnswerWhileAChangesBirdCommandIsHeld) {
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"the syntax check", "bird", {"-p"}},
      {"the reload", "birdc", {"configure"}},
  };
  const int running = ListenOnControlSocket();  // a running daemon is reloaded
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Make();
    testutil::HeldCommand held(fake_, c.program, c.args);
    std::jthread change([&] {
      BGPNetwork net{.network = "198.51.100.0/24"};
      EXPECT_TRUE(m->SaveBGPNetwork(net).has_value());
    });
    ASSERT_TRUE(held.WaitEntered());
    EXPECT_TRUE(testutil::AnswersWithin(held, [&] {
      (void)m->ListBGPNetworks();
      (void)m->ListOSPFAreas();
      (void)m->ListRoutingFilters();
      (void)m->GetSummary();
    }));
    held.Release();
    change.join();
    fake_.Expect(c.program, c.args);  // the next case's commands answer at once again
  }
  ::close(running);
}

}  // namespace
}  // namespace quenzo::dynamicrouting
