/*
 * Exercises the DHCP client manager against a scripted command runner, an in-memory kernel and a
 * temporary folder tree, so that no real dhclient, kill or ip is run. The pieces share one model:
 * a start command writes a process entry and a pid file, the manager reads both back to judge what
 * is running, and a kill removes the entry. Tests open a manager, change its surroundings by hand
 * (addresses, lease files, process entries) and then compare command lines, files on disk and
 * listings. Timed sync passes are an hour away unless a test shortens them, so changes come from
 * the test's own calls. A clients file has to be written before the manager is opened, since it is
 * read at start.
 */
#include "dhcp/client_manager.h"

#include <net/if.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/format.h"
#include "core/json.h"
#include "core/validate.h"
#include "dhcp/client_manager_access.h"
#include "dhcp/dhclient.h"
#include "dhcp/dhcp_test_support.h"
#include "host/settings_file.h"
#include "testing/fake_netlink.h"
#include "testing/fake_runner.h"
#include "testing/held_command.h"
#include "testing/read_only_folder.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace quenzo::dhcp {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace std::chrono_literals;
using test_support::MakeLink;
using test_support::Slurp;

// A /proc/PID/cmdline: the arguments, each ended by a NUL.
std::string Cmdline(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    out += a;
    // Appended as a character: as a string literal, "\0" would count as empty and the arguments
    // would run together.
    out += '\0';
  }
  return out;
}

// The manager against a recording runner that plays dhclient and kill on a
// model of /proc in a temporary folder: `dhclient -nw` writes its pid file
// and a /proc/PID/cmdline, `kill -TERM` (unless told otherwise) and
// `kill -KILL` remove that process.
class ClientManagerTest : public ::testing::Test {
 protected:
  // These handlers are the fallback for the whole test. A test that registers its own answer for
  // the same command is served that one first, and with Once() the next call comes back here.
  void SetUp() override {
    eth1_ = nl_.AddLink(MakeLink("eth1", IFF_UP));
    eth2_ = nl_.AddLink(MakeLink("eth2", IFF_UP));
    using Answer = core::Result<host::CommandResult>;
    runner_.Expect("dhclient", {"-4", "-nw"}).Calls([this](const host::Command& c) -> Answer {
      // Pids count up from 4000, so the n-th successful start of a test has pid 4000 + n - 1;
      // several tests name 4000 outright. A start refused by a test's own answer never gets here
      // and uses up no pid.
      int pid = next_pid_++;
      std::vector<std::string> args = {"/sbin/dhclient"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      // The process entry comes before the pid file, so whoever sees the pid file can already find
      // the process it names. The sync task test waits on the pid file and relies on this order.
      Process(pid, Cmdline(args));
      // Position 3 holds the path because the command is "-4 -nw -pf FILE ...". If the manager
      // reorders its arguments, this index has to move too.
      const std::string& pid_file = c.args.at(3);
      EXPECT_TRUE(host::WriteFileAtomic(pid_file, std::to_string(pid) + "\n", 0644));
      return host::CommandResult{};
    });
    runner_.Expect("kill").Calls([this](const host::Command& c) -> Answer {
      // Called as "-TERM PID" or "-KILL PID". With term_ends_ false the TERM still reports success
      // but the process entry stays, which is how a dhclient that ignores the signal looks to the
      // manager.
      if (c.args.at(0) == "-KILL" || term_ends_) {
        fs::remove_all(Proc() / c.args.at(1));
      }
      return host::CommandResult{};
    });
  }

  fs::path Store() const { return dir_ / "etc/norvane-router/dhcp_clients.json"; }
  fs::path Etc() const { return dir_ / "etc/dhcp"; }
  fs::path Run() const { return dir_ / "run"; }
  fs::path Proc() const { return dir_ / "proc"; }
  fs::path Pid(std::string_view name) const { return Run() / ("dhclient." + std::string(name) + ".pid"); }
  fs::path Lease(std::string_view name) const { return dir_ / "lib" / ("dhclient." + std::string(name) + ".leases"); }

  // Plants a process by hand. An empty command line stands for a zombie. The assertion leaves only
  // this helper when it fails, not the calling test, though the test is still marked as failed.
  void Process(int pid, std::string_view cmdline) const {
    ASSERT_TRUE(host::WriteFileAtomic(Proc() / std::to_string(pid) / "cmdline", cmdline, 0444));
  }

  // The manager goes on using the fixture's runner and kernel, so it must be destroyed before
  // them; a local in the test body is. The 30 ms stop grace keeps the test of an ignored TERM
  // short.
  std::unique_ptr<Manager> Open(std::chrono::milliseconds first_sync = std::chrono::hours(1),
                                std::chrono::milliseconds period = std::chrono::hours(1)) {
    return std::make_unique<Manager>(runner_, nl_,
                                     ClientManagerOptions{.store_path = Store(),
                                                          .etc_dir = Etc(),
                                                          .run_dir = Run(),
                                                          .lease_dir = dir_ / "lib",
                                                          .proc_dir = Proc(),
                                                          .peer_servers_dir = Peers(),
                                                          .peer_servers_file = dir_ / "peers.conf",
                                                          .first_sync = first_sync,
                                                          .sync_period = period,
                                                          .stop_grace = 30ms,
                                                          .start_wait = 500ms});
  }

  fs::path Peers() const { return dir_ / "peers"; }

  // Call it before Open(): the manager reads the file at start, and whether that worked also
  // decides if the sync task runs.
  void WriteStore(const DHCPConfigStore& s) const {
    ASSERT_TRUE(host::WriteFileAtomic(Store(), core::json::EncodeSettings(s), 0644));
  }
  // Reads the file on disk rather than asking the manager, so it shows what a restart would find.
  // A file that does not decode fails the test and yields an empty store, on which clients.at(0)
  // throws.
  DHCPConfigStore Stored() const {
    auto s = core::json::Decode<DHCPConfigStore>(Slurp(Store()));
    EXPECT_TRUE(s.has_value()) << Slurp(Store());
    return s.value_or(DHCPConfigStore{});
  }

  // The text must be a valid CIDR: the parse result is dereferenced unchecked.
  void AddAddress(int index, std::string_view cidr) { ASSERT_TRUE(nl_.AddAddress(index, *core::ParseCIDR(cidr))); }

  // Counts since the last ClearCalls(), with refused starts included. Releases ("-4 -r") do not
  // match.
  std::size_t Starts() const { return runner_.Count("dhclient", {"-4", "-nw"}); }

  testutil::TempDir dir_;
  host::FakeRunner runner_;
  host::FakeNetlink nl_;
  // Kernel indexes of the two links, needed to add or remove addresses; they stay the same when a
  // link is renamed.
  int eth1_ = 0;
  int eth2_ = 0;
  int next_pid_ = 4000;
  // Atomic because the kill handler reads it on the thread the command runs on, which may be the
  // sync task's and not the test's.
  std::atomic<bool> term_ends_ = true;
};

TEST_F(ClientManagerTest, WithoutAFileNothingRunsUntilAClientIsAdded) {
  auto m = Open();
  EXPECT_FALSE(ClientManagerTestAccess::SyncTaskRunning(*m));
  EXPECT_FALSE(fs::exists(m->EnterHookFile()));
  EXPECT_THAT(m->ListClients(), IsEmpty());

  // The blanks around the name are trimmed before the id is built from it: " eth1 " gives
  // "dhcp-eth1".
  auto c = m->AddClient({.interface = " eth1 ", .enabled = true, .use_peer_dns = true, .comment = "uplink"});
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->id, "dhcp-eth1");
  EXPECT_EQ(c->default_route_distance, 1);
  EXPECT_EQ(c->status, "searching");
  EXPECT_EQ(c->pid, 4000);
  EXPECT_EQ(c->dns_servers, std::vector<std::string>{});
  EXPECT_THAT(runner_.CallLines("dhclient"),
              ElementsAre("dhclient -4 -nw -pf " + Pid("eth1").native() + " -lf " + Lease("eth1").native() + " -cf " +
                          (Etc() / "dhclient-eth1.conf").native() + " eth1"));
  EXPECT_EQ(Slurp(Etc() / "dhclient-eth1.conf"), DhclientConfig(*c));
  EXPECT_EQ(Slurp(m->EnterHookFile()), EnterHook({"eth1"}));
  EXPECT_EQ(Slurp(m->ExitHookFile()), ExitHook());
  // The exit hook's mode must be exactly 0755: all bits for the owner, read and execute for the
  // group and others.
  EXPECT_EQ(fs::status(m->ExitHookFile()).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                fs::perms::others_exec);
  EXPECT_EQ(Stored().clients.size(), 1U);
  // Clients added meanwhile are started only by their own operations.
  EXPECT_FALSE(ClientManagerTestAccess::SyncTaskRunning(*m));

  // No sync pass runs here, so "bound" shows that a listing looks at the link's addresses at the
  // time it is asked.
  AddAddress(eth1_, "10.9.0.61/24");
  auto listed = m->ListClients();
  ASSERT_EQ(listed.size(), 1U);
  EXPECT_EQ(listed[0].status, "bound");
  EXPECT_EQ(listed[0].ip_address, "10.9.0.61/24");
}

TEST_F(ClientManagerTest, LoadedFileStartsTheTaskAndChecksNames) {
  // The first record has no id and is listed as "dhcp-eth1", built from its interface. The second
  // has a name that could do harm in a hook script or a command.
  WriteStore({.clients = {{.interface = "eth1", .enabled = true},
                          {.id = "dhcp-x", .interface = "eth2;reboot", .enabled = true},
                          {.id = "dhcp-eth2", .interface = "eth2", .enabled = false}}});
  auto m = Open();
  EXPECT_TRUE(ClientManagerTestAccess::SyncTaskRunning(*m));
  // Written at load; a name that is no link name never reaches it.
  EXPECT_EQ(Slurp(m->EnterHookFile()), EnterHook({"eth1"}));
  EXPECT_EQ(Starts(), 0U);  // the first sync pass starts dhclient, not the load

  // Called by hand, because the timed pass is an hour away.
  m->SyncAll();
  EXPECT_THAT(runner_.CallLines("dhclient"), ElementsAre(HasSubstr(" eth1")));
  std::vector<std::string> rows;
  for (const auto& c : m->ListClients()) {
    rows.push_back(c.id + " " + c.status);
  }
  // The order counts: dhcp-x is second in the file but last in the listing. Its record is kept and
  // shown as "stopped", though no dhclient is started for it.
  EXPECT_THAT(rows, ElementsAre("dhcp-eth1 searching", "dhcp-eth2 disabled", "dhcp-x stopped"));
  // Looks through the commands of all programs, not just dhclient, for the bad name.
  for (const auto& line : runner_.CallLines()) {
    EXPECT_THAT(line, Not(HasSubstr("reboot")));
  }
}

TEST_F(ClientManagerTest, AddClientRefusals) {
  auto m = Open();
  // Takes eth1 for the duplicate case below. It is not enabled, so the later count of starts must
  // still be 0.
  ASSERT_TRUE(m->AddClient({.interface = "eth1"}));
  struct Case {
    std::string name;
    std::string want;
  };
  // Blanks are trimmed only at the ends: "  " becomes empty and is reported as missing, while "eth
  // 1" keeps its inner blank and is an invalid name.
  const std::vector<Case> cases = {
      {"", "interface is required"},
      {"  ", "interface is required"},
      {"eth 1", "invalid interface name"},
      {"a/b", "invalid interface name"},
      {"eth0,eth1", "invalid interface name"},
      {"\"eth1\";x", "invalid interface name"},
      {"eth7", "interface eth7 does not exist on host"},
      {"eth1", "dhcp client already exists for interface eth1"},
      {"eth3", "interface eth3 is a port of bridge br0: run the DHCP client on the bridge"},
      {"eth4", "interface eth4 is a member of bond0: run the DHCP client on bond0"},
  };
  host::Link bridge = MakeLink("br0", IFF_UP);
  bridge.kind = "bridge";
  host::Link port = MakeLink("eth3", IFF_UP);
  // The bridge has to be added first, since the port refers to it by the index AddLink returns;
  // the bond and its member below work the same way.
  port.master_index = nl_.AddLink(bridge);
  nl_.AddLink(port);
  host::Link bond = MakeLink("bond0", IFF_UP);
  bond.kind = "bond";
  host::Link member = MakeLink("eth4", IFF_UP);
  member.master_index = nl_.AddLink(bond);
  nl_.AddLink(member);
  for (const auto& c : cases) {
    // Enabled on purpose: a case wrongly accepted would show both in the stored count and as a
    // started dhclient.
    auto r = m->AddClient({.interface = c.name, .enabled = true});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  EXPECT_EQ(Stored().clients.size(), 1U);
  EXPECT_EQ(Starts(), 0U);
  // Values that would only be stored are checked all the same.
  auto r = m->AddClient({.interface = "eth2", .comment = std::string("a\0b", 3)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "comment must not contain control characters");
  // An update refuses a negative distance, whereas creating a client with one falls back to 1, as
  // DistanceDefaultsAtCreationOnly shows.
  auto u = m->UpdateClient("dhcp-eth1", {.default_route_distance = -1});
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Message(), "invalid default_route_distance -1: must be 0-4294967295");
  u = m->UpdateClient("dhcp-eth1", {.comment = "x\ny"});
  ASSERT_FALSE(u);
  EXPECT_EQ(Stored().clients.size(), 1U);
  EXPECT_EQ(Stored().clients.at(0).comment, "");
}

// Listings never wait on dhclient: while a change's dhclient is held, the
// list and the summary answer.
TEST_F(ClientManagerTest, ListingsAnswerWhileDhclientIsHeld) {
  auto m = Open();
  ASSERT_TRUE(m->AddClient({.interface = "eth1"}));
  testutil::HeldCommand held(runner_, "dhclient");
  // The enabling call runs on its own thread because it blocks inside the held dhclient for as
  // long as the listings are tried.
  std::jthread change([&] { EXPECT_TRUE(m->ToggleState("dhcp-eth1", true)); });
  ASSERT_TRUE(held.WaitEntered());
  EXPECT_TRUE(testutil::AnswersWithin(held, [&] {
    EXPECT_EQ(m->ListClients().size(), 1U);
    (void)m->GetSummary();
  }));
  // Must come before the end of the test: the thread is joined there, and the join would wait on
  // the command still held.
  held.Release();
}

TEST_F(ClientManagerTest, DistanceDefaultsAtCreationOnly) {
  auto m = Open();
  EXPECT_EQ(m->AddClient({.interface = "eth1", .default_route_distance = -5})->default_route_distance, 1);
  // Zero is a real distance in an update and is kept, not replaced by the default of 1.
  auto updated = m->UpdateClient("dhcp-eth1", {.default_route_distance = 0});
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->default_route_distance, 0);
}

TEST_F(ClientManagerTest, UpdateRestartsOnlyWhenAClientSettingChanged) {
  auto m = Open();
  ASSERT_TRUE(m->AddClient({.interface = "eth1", .enabled = true, .default_route_distance = 5}));
  ASSERT_EQ(Starts(), 1U);

  runner_.ClearCalls();
  auto r = m->UpdateClient("dhcp-eth1", {.comment = "x"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->comment, "x");
  // No command of any kind may run, since a comment does not reach dhclient.
  EXPECT_THAT(runner_.CallLines(), IsEmpty());

  // Going from 5 to 0 changes a client setting, so the running dhclient gets one TERM and one new
  // one is started.
  r = m->UpdateClient("dhcp-eth1", {.default_route_distance = 0});
  ASSERT_TRUE(r);
  EXPECT_EQ(Starts(), 1U);
  EXPECT_EQ(runner_.Count("kill", {"-TERM"}), 1U);

  // Enabling and changing a setting in one request starts dhclient once.
  ASSERT_TRUE(m->ToggleState("dhcp-eth1", false));
  runner_.ClearCalls();
  r = m->UpdateClient("dhcp-eth1", {.enabled = true, .add_default_route = true});
  ASSERT_TRUE(r);
  EXPECT_EQ(Starts(), 1U);
  // With the default route wanted, "routers" joins the options that dhclient asks for.
  EXPECT_THAT(Slurp(Etc() / "dhclient-eth1.conf"), HasSubstr(", routers;"));
  EXPECT_EQ(Stored().clients.at(0).add_default_route, true);

  EXPECT_EQ(m->UpdateClient("dhcp-none", {}).error().Message(), "dhcp client dhcp-none not found");
}

// What the pid file names counts as our dhclient only when /proc shows a
// dhclient started with that pid file; nothing else is ever signalled.
TEST_F(ClientManagerTest, PidFileIsCheckedInProcBeforeAnySignal) {
  struct Case {
    std::string name;
    std::string pid_file;
    std::function<void()> proc;
    std::string status;
    std::vector<std::string> kills;
  };
  // Each case pairs a pid file with what /proc holds under that number. Only the last has a
  // dhclient whose -pf argument is eth1's own pid file; the one for eth2 is a real dhclient and
  // still must not be signalled. The number is accepted with or without a line feed.
  const std::vector<Case> cases = {
      {"an unrelated process",
       "777\n",
       [&] {
         Process(777, Cmdline({"sleep", "1000"}));
       },
       "stopped",
       {}},
      {"another client's dhclient",
       "778",
       [&] {
         Process(778, Cmdline({"dhclient", "-4", "-nw", "-pf", Pid("eth2").native(), "eth2"}));
       },
       "stopped",
       {}},
      {"a zombie", "779", [&] { Process(779, ""); }, "stopped", {}},
      {"no process", "780", [] {}, "stopped", {}},
      {"not a number", "78x", [] {}, "stopped", {}},
      {"our dhclient",
       "781",
       [&] {
         Process(781, Cmdline({"dhclient", "-4", "-nw", "-pf", Pid("eth1").native(), "eth1"}));
       },
       "searching",
       {"kill -TERM 781"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from an empty folder, so that no store, pid file or process entry of the
    // previous one is seen.
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    // Stored as enabled but not started: a file without sync pass yet.
    WriteStore({.clients = {{.id = "dhcp-eth1", .interface = "eth1", .enabled = true}}});
    auto m = Open();
    // The process and pid file are planted after the manager is opened, as if left by an earlier
    // run. With the first sync pass an hour off, nothing replaces them before the listing.
    c.proc();
    ASSERT_TRUE(host::WriteFileAtomic(Pid("eth1"), c.pid_file, 0644));
    auto listed = m->ListClients();
    EXPECT_EQ(listed.at(0).status, c.status);
    EXPECT_EQ(listed.at(0).pid, c.status == "stopped" ? 0 : 781);
    runner_.ClearCalls();
    ASSERT_TRUE(m->DeleteClient("dhcp-eth1"));
    // The whole list is compared, so a signal to a foreign process fails the test. For our own
    // dhclient the TERM ends it and no KILL may follow.
    EXPECT_EQ(runner_.CallLines("kill"), c.kills);
    // A pid file naming somebody else's process is removed as well, just without a signal.
    EXPECT_FALSE(fs::exists(Pid("eth1")));
  }
}

TEST_F(ClientManagerTest, DhclientThatIgnoresTermIsKilled) {
  auto m = Open();
  ASSERT_TRUE(m->AddClient({.interface = "eth1", .enabled = true}));
  // Set after the start, so only the stop meets a process that ignores TERM. The manager then
  // waits out the 30 ms grace and sends KILL.
  term_ends_ = false;
  ASSERT_TRUE(m->ToggleState("dhcp-eth1", false));
  EXPECT_THAT(runner_.CallLines("kill"), ElementsAre("kill -TERM 4000", "kill -KILL 4000"));
  EXPECT_FALSE(fs::exists(Proc() / "4000"));
  EXPECT_EQ(m->ListClients().at(0).status, "disabled");
}

TEST_F(ClientManagerTest, StatusFromProcessAndAddresses) {
  auto m = Open();
  ASSERT_TRUE(m->AddClient({.interface = "eth1", .enabled = true}));
  // A link-local address does not count as a lease, so the client is still searching.
  AddAddress(eth1_, "169.254.3.4/16");
  EXPECT_EQ(m->ListClients().at(0).status, "searching");
  AddAddress(eth1_, "10.0.0.9/24");
  auto c = m->ListClients().at(0);
  EXPECT_EQ(c.status, "bound");
  EXPECT_EQ(c.ip_address, "10.0.0.9/24");
  // The address is still on the link, yet the status becomes "stopped": without a live dhclient
  // the address alone does not make a client bound.
  fs::remove_all(Proc() / "4000");  // dhclient died
  c = m->ListClients().at(0);
  EXPECT_EQ(c.status, "stopped");
  EXPECT_EQ(c.pid, 0);
  // A stopped client is enabled but neither bound nor searching, so it appears only in the total
  // and the other counters need not add up to it.
  EXPECT_EQ(m->GetSummary(), (DHCPSummary{.total_clients = 1, .bound_clients = 0, .searching = 0, .disabled = 0}));

  // The lease shows while the link holds its address, and goes with it (a
  // release, or a lease file left by an earlier client on the link).
  ASSERT_TRUE(host::WriteFileAtomic(m->LeaseFile("eth1"),
                                    "lease {\n  fixed-address 10.0.0.9;\n  option routers 10.0.0.1;\n"
                                    "  option domain-name-servers 10.0.0.53;\n  option domain-name \"lab\";\n}\n",
                                    0644));
  c = m->ListClients().at(0);
  EXPECT_EQ(c.gateway, "10.0.0.1");
  EXPECT_EQ(c.dns_servers, std::vector<std::string>{"10.0.0.53"});
  ASSERT_TRUE(nl_.DeleteAddress(eth1_, *core::ParseCIDR("10.0.0.9/24")));
  c = m->ListClients().at(0);
  EXPECT_EQ(c.ip_address, "");
  EXPECT_EQ(c.gateway, "");
  EXPECT_THAT(c.dns_servers, IsEmpty());
  EXPECT_EQ(c.domain, "");
}

TEST_F(ClientManagerTest, HostRouteToAServerOutsideTheSubnet) {
  struct Case {
    std::string server;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"10.0.0.1", {}},
      {"192.0.2.1", {"ip route replace 192.0.2.1/32 via 10.0.0.254 dev eth1 proto dhcp metric 0 onlink"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    auto m = Open();
    ASSERT_TRUE(m->AddClient({.interface = "eth1", .enabled = true}));
    AddAddress(eth1_, "10.0.0.9/24");
    ASSERT_TRUE(host::WriteFileAtomic(Lease("eth1"),
                                      "lease {\n  fixed-address 10.0.0.9;\n  option routers 10.0.0.254;\n"
                                      "  option dhcp-server-identifier " +
                                          c.server + ";\n}\n",
                                      0644));
    runner_.ClearCalls();
    m->ListClients();  // a listing runs no command
    EXPECT_THAT(runner_.CallLines(), IsEmpty());
    m->SyncAll();
    EXPECT_EQ(runner_.CallLines("ip"), c.want);
    ASSERT_TRUE(m->DeleteClient("dhcp-eth1"));
    // The route is deleted in both cases, even where none was added, so the deletion does not
    // depend on remembering whether there was one.
    EXPECT_THAT(runner_.CallLines("ip"), Contains("ip route del " + c.server + "/32 dev eth1 proto dhcp"));
    // The kernel model outlives the loop turn and the recorded ip commands do not touch it, so the
    // address is taken off by hand before the next case adds it again.
    ASSERT_TRUE(nl_.DeleteAddress(eth1_, *core::ParseCIDR("10.0.0.9/24")));
  }
}

TEST_F(ClientManagerTest, ReleaseNeverLetsDhclientSignalAStalePid) {
  auto m = Open();
  ASSERT_TRUE(m->AddClient({.interface = "eth1", .enabled = true}));
  AddAddress(eth1_, "10.0.0.9/24");
  m->ListClients();
  fs::remove_all(Proc() / "4000");
  Process(4000, Cmdline({"sshd", "-D"}));  // the pid was taken over
  // Starts as true so that the test also fails when the release command is never run.
  bool pid_file_at_release = true;
  runner_.Expect("dhclient", {"-4", "-r"}).Calls([&](const host::Command&) -> core::Result<host::CommandResult> {
    pid_file_at_release = fs::exists(Pid("eth1"));
    return host::CommandResult{};
  });
  // The pid file must be gone before "dhclient -r" starts, since dhclient itself would signal the
  // pid named there, by now an sshd.
  ASSERT_TRUE(m->ReleaseLease("dhcp-eth1"));
  EXPECT_FALSE(pid_file_at_release);
  EXPECT_THAT(runner_.CallLines("kill"), IsEmpty());
  auto stored = Stored().clients.at(0);
  EXPECT_EQ(stored.status, "stopped");
  EXPECT_EQ(stored.ip_address, "");
  // A release ends the lease but does not disable the client; the stored record stays enabled.
  EXPECT_TRUE(stored.enabled);
}

// A change whose dhclient refuses to start is dhclient's refusal, and is
// taken back: the records, dhcp_clients.json and the configuration file as
// they were, and a dhclient that ran runs again.
// A change the host refuses is taken back whole: dhclient refusing to start,
// or a configuration file or hook that cannot be written (then nothing is
// stopped or started at all).
TEST_F(ClientManagerTest, AChangeDhclientRefusesIsTakenBack) {
  struct Case {
    std::string name;
    bool eth1_enabled;  // before the change
    std::function<core::Result<void>(Manager&)> change;
    bool unwritable;          // the configuration folder refuses writes
    std::size_t want_starts;  // the refused one, and the previous one again
    std::string want_error;   // for unwritable: the start of the message
  };
  // Drops the value of a result and keeps its error, so that adding, updating and toggling fit the
  // one function type of the table.
  auto status = [](auto r) { return r ? core::Result<void>{} : core::Fail(r.error()); };
  const std::string refused = "failed to start dhclient: exit status 1: Can't find interface";
  const std::string unwritable = "failed to write " + Etc().native() + "/dhclient-";
  // The expected starts follow from what ran before. A new or stopped client gives 1, the refused
  // start alone. A running client gives 2, the refused one and then the previous settings again.
  // With an unwritable folder it is 0, because the files are written before any process is
  // touched.
  const std::vector<Case> cases = {
      {"a new client", true, [&](Manager& m) { return status(m.AddClient({.interface = "eth2", .enabled = true})); },
       false, 1, refused},
      {"a running client's options changed", true,
       [&](Manager& m) { return status(m.UpdateClient("dhcp-eth1", {.default_route_distance = 7})); }, false, 2,
       refused},
      {"a stopped client enabled", false, [&](Manager& m) { return m.ToggleState("dhcp-eth1", true); }, false, 1,
       refused},
      {"a stopped client enabled by an update", false,
       [&](Manager& m) { return status(m.UpdateClient("dhcp-eth1", {.enabled = true})); }, false, 1, refused},
      {"a new client whose file cannot be written", true,
       [&](Manager& m) { return status(m.AddClient({.interface = "eth2", .enabled = true})); }, true, 0,
       unwritable + "eth2.conf: "},
      {"a running client's file cannot be rewritten", true,
       [&](Manager& m) { return status(m.UpdateClient("dhcp-eth1", {.use_peer_dns = true})); }, true, 0,
       unwritable + "eth1.conf: "},
      {"a stopped client enabled whose file cannot be written", false,
       [&](Manager& m) { return m.ToggleState("dhcp-eth1", true); }, true, 0, unwritable + "eth1.conf: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the store, configuration, pid files and processes, so each case adds eth1 to an empty
    // manager.
    for (const fs::path& d : {dir_ / "etc", Run(), Proc()}) {
      fs::remove_all(d);
    }
    auto m = Open();
    ASSERT_TRUE(m->AddClient({.interface = "eth1", .enabled = c.eth1_enabled}));
    // The file also keeps the live members of the time it was written.
    const auto settings = [&] {
      std::string out;
      for (const DHCPClient& x : Stored().clients) {
        out += core::Sprintf("%s %s %v %v %d %v %v %s\n", x.id, x.interface, x.enabled, x.add_default_route,
                             x.default_route_distance, x.use_peer_dns, x.use_peer_ntp, x.comment);
      }
      return out;
    };
    const std::string stored = settings();
    // "(absent)" tells a missing file from an empty one; eth2's file must be missing after a
    // refused creation, not merely blank.
    const auto conf = [&](std::string_view name) {
      return fs::exists(m->ConfigFile(name)) ? Slurp(m->ConfigFile(name)) : "(absent)";
    };
    const std::string eth1_conf = conf("eth1");
    const std::string hooks = Slurp(m->EnterHookFile()) + Slurp(m->ResolverHookFile()) + Slurp(m->ExitHookFile());
    const std::size_t starts = Starts();
    const std::size_t kills = runner_.Count("kill");
    if (c.unwritable) {
      if (!testutil::MakeFolderReadOnly(Etc())) {
        // Skipping leaves the whole test, including the cases after this one.
        GTEST_SKIP() << "cannot make a folder read-only here";
      }
    } else {
      // Only the first start is refused. The restart with the previous settings falls through to
      // the fixture's handler and succeeds, which the pid file check at the end needs.
      runner_.Expect("dhclient", {"-4", "-nw"}).Returns("Can't find interface\n", 1).Once();
    }

    auto r = c.change(*m);
    if (c.unwritable) {
      // Made writable again before the first assertion that can leave the test, so that the folder
      // can still be cleaned up.
      testutil::MakeFolderWritable(Etc());
    }
    ASSERT_FALSE(r);
    if (c.unwritable) {
      EXPECT_THAT(r.error().Message(), ::testing::StartsWith(c.want_error));
      EXPECT_EQ(runner_.Count("kill"), kills) << "nothing was stopped";
      EXPECT_EQ(Slurp(m->EnterHookFile()) + Slurp(m->ResolverHookFile()) + Slurp(m->ExitHookFile()), hooks);
    } else {
      EXPECT_EQ(r.error().Message(), c.want_error);
    }
    EXPECT_EQ(settings(), stored);
    EXPECT_EQ(conf("eth1"), eth1_conf);
    EXPECT_EQ(conf("eth2"), "(absent)");
    EXPECT_EQ(Starts() - starts, c.want_starts);
    auto list = m->ListClients();
    ASSERT_EQ(list.size(), 1U);
    EXPECT_EQ(list[0].enabled, c.eth1_enabled);
    EXPECT_EQ(list[0].default_route_distance, 1);
    EXPECT_FALSE(list[0].use_peer_dns);
    EXPECT_EQ(fs::exists(Pid("eth1")), c.eth1_enabled) << "its dhclient runs as it did";
    EXPECT_FALSE(fs::exists(Pid("eth2")));
  }
}

TEST_F(ClientManagerTest, RenewAndItsRefusals) {
  auto m = Open();
  ASSERT_TRUE(m->AddClient({.interface = "eth1", .enabled = false}));
  EXPECT_EQ(m->RenewLease("dhcp-eth1").error().Message(), "cannot renew disabled dhcp client");
  EXPECT_EQ(m->RenewLease("dhcp-x").error().Message(), "dhcp client dhcp-x not found");
  ASSERT_TRUE(m->ToggleState("dhcp-eth1", true));
  ASSERT_TRUE(m->RenewLease("dhcp-eth1"));
  // One start from enabling and one from the renewal: a renewal runs dhclient anew.
  EXPECT_EQ(Starts(), 2U);
  // Without Once() each later start is refused too. The error joins the exit status and the
  // command's output, with the line feed trimmed.
  runner_.Expect("dhclient", {"-4", "-nw"}).Returns("Can't find interface\n", 1);
  auto r = m->RenewLease("dhcp-eth1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed to start dhclient: exit status 1: Can't find interface");
}

TEST_F(ClientManagerTest, DeleteRemovesItsFilesAndItsHookEntry) {
  auto m = Open();
  ASSERT_TRUE(m->AddClient({.interface = "eth1", .enabled = true}));
  ASSERT_TRUE(m->AddClient({.interface = "eth2", .enabled = true}));
  EXPECT_EQ(Slurp(m->EnterHookFile()), EnterHook({"eth1", "eth2"}));
  // eth2 holds its lease's address, and its learnt servers feed the
  // resolver: both leave with the client.
  AddAddress(eth2_, "10.0.0.9/24");
  ASSERT_TRUE(host::WriteFileAtomic(m->LeaseFile("eth2"), "lease {\n  fixed-address 10.0.0.9;\n}\n", 0644));
  // Written by hand in place of the hooks, one file per client, to see which of them survives the
  // deletion.
  ASSERT_TRUE(host::WriteFileAtomic(Peers() / "eth1", "server=10.1.0.1\n", 0644));
  ASSERT_TRUE(host::WriteFileAtomic(Peers() / "eth2", "server=10.0.0.1\n", 0644));
  runner_.ClearCalls();
  ASSERT_TRUE(m->DeleteClient("dhcp-eth2"));
  EXPECT_EQ(Slurp(m->EnterHookFile()), EnterHook({"eth1"}));
  EXPECT_FALSE(fs::exists(Etc() / "dhclient-eth2.conf"));
  EXPECT_FALSE(fs::exists(Pid("eth2")));
  EXPECT_FALSE(fs::exists(Peers() / "eth2"));
  // The combined file is built again from the remaining clients' files, so only eth1's server is
  // left, and dnsmasq is reloaded to pick it up.
  EXPECT_EQ(Slurp(dir_ / "peers.conf"), "server=10.1.0.1\n");
  EXPECT_THAT(runner_.CallLines(), Contains("systemctl reload dnsmasq"));
  EXPECT_THAT(runner_.CallLines(), Contains("ip -4 addr del 10.0.0.9/24 dev eth2"));
  ASSERT_TRUE(m->DeleteClient("dhcp-eth1"));
  // The enter hook goes with the last client, since it lists their interfaces; the exit hook names
  // none and stays.
  EXPECT_FALSE(fs::exists(m->EnterHookFile()));
  EXPECT_TRUE(fs::exists(m->ExitHookFile()));
  EXPECT_THAT(Stored().clients, IsEmpty());
  EXPECT_EQ(m->DeleteClient("dhcp-eth1").error().Message(), "dhcp client dhcp-eth1 not found");
}

TEST_F(ClientManagerTest, RenamedClientTakesTheNewID) {
  auto m = Open();
  ASSERT_TRUE(m->AddClient({.interface = "eth1", .enabled = true}));
  // The link gets its new name in the kernel model first; RenameInterface then moves the manager's
  // record and files after it.
  ASSERT_TRUE(nl_.SetLinkName(eth1_, "lan1"));
  m->RenameInterface("eth1", "lan1");
  auto listed = m->ListClients();
  ASSERT_EQ(listed.size(), 1U);
  EXPECT_EQ(listed[0].id, "dhcp-lan1");
  EXPECT_EQ(listed[0].interface, "lan1");
  // The last dhclient command uses the new name's pid file, so the client was started again under
  // that name.
  EXPECT_THAT(runner_.CallLines("dhclient").back(), HasSubstr(" -pf " + Pid("lan1").native()));
  EXPECT_EQ(Stored().clients.at(0).id, "dhcp-lan1");

  // The old name is free again.
  nl_.AddLink(MakeLink("eth1", IFF_UP));
  ASSERT_TRUE(m->AddClient({.interface = "eth1"}));

  // Names that are no link names, and ids already taken, move nothing.
  m->RenameInterface("lan1", "x;y");
  // Refused because eth1 now has a client of its own, whose id "dhcp-eth1" the renamed one would
  // take.
  m->RenameInterface("lan1", "eth1");
  std::vector<std::string> ids;
  for (const auto& c : m->ListClients()) {
    ids.push_back(c.id + "=" + c.interface);
  }
  EXPECT_THAT(ids, ElementsAre("dhcp-eth1=eth1", "dhcp-lan1=lan1"));
}

TEST_F(ClientManagerTest, SyncTaskStartsWhatIsMissing) {
  WriteStore({.clients = {{.id = "dhcp-eth1", .interface = "eth1", .enabled = true}}});
  // The only test with short times: the first pass after 10 ms and then one each 20 ms, so the
  // task itself must do the starting.
  auto m = Open(10ms, 20ms);
  // Waits until the n-th dhclient runs: its pid file names it (written
  // after its /proc entry).
  auto wait_for_start = [&](int n) {
    // For n = 2 this is "4001\n", the second pid handed out.
    const std::string want = std::to_string(4000 + n - 1) + "\n";
    return testutil::Eventually([&] { return Slurp(Pid("eth1")) == want; }, 20s);
  };
  ASSERT_TRUE(wait_for_start(1));
  fs::remove_all(Proc() / "4000");  // dhclient died
  ASSERT_TRUE(wait_for_start(2));
  // Exactly two: passes that find the dhclient alive must not start another.
  EXPECT_EQ(Starts(), 2U);
}

TEST_F(ClientManagerTest, StoppingNeverWaitsOutAPeriod) {
  // A file with no clients is still a file that was read, so the task runs, unlike when there is
  // no file at all.
  WriteStore({.clients = {}});
  auto m = Open(std::chrono::hours(1), std::chrono::hours(1));
  EXPECT_TRUE(ClientManagerTestAccess::SyncTaskRunning(*m));
  m.reset();  // returns at once; a wait of the period would hang the test
}

TEST_F(ClientManagerTest, DamagedFileIsKeptAsideAndStartsNoTask) {
  // Valid JSON of the wrong shape, a number where the list of clients belongs, is treated as
  // damage.
  ASSERT_TRUE(host::WriteFileAtomic(Store(), "{\"clients\": 7}", 0644));
  auto m = Open();
  EXPECT_FALSE(ClientManagerTestAccess::SyncTaskRunning(*m));
  // Adding a client writes a new store in place of the damaged one, which is why the old text must
  // be found under another name below.
  ASSERT_TRUE(m->AddClient({.interface = "eth1"}));
  std::vector<std::string> aside;
  for (const auto& e : fs::directory_iterator(Store().parent_path())) {
    if (e.path().filename().native().starts_with("dhcp_clients.json.bad-")) {
      aside.push_back(Slurp(e.path()));
    }
  }
  // Exactly one copy is expected, with its text unchanged.
  EXPECT_THAT(aside, ElementsAre("{\"clients\": 7}"));
  EXPECT_EQ(Stored().clients.size(), 1U);
}

}  // namespace
}  // namespace quenzo::dhcp
