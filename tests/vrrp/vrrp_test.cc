// VRRP: keepalived.conf byte for byte, the checks of a saved instance, and
// the manager against a recording runner (systemctl), an in-memory kernel
// (links and addresses) and temporary files.
#include <net/if.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "host/settings_file.h"
#include "testing/fake_netlink.h"
#include "testing/fake_runner.h"
#include "testing/held_command.h"
#include "testing/named_process.h"
#include "testing/temp_dir.h"
#include "vrrp/config.h"
#include "vrrp/vrrp_manager.h"

namespace quenzo::vrrp {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr std::string_view kHeader =
    "# ==================================================================\n"
    "# Enterprise VRRP (Virtual Router Redundancy Protocol) Configuration\n"
    "# Managed by Quenzo Network Appliance Controller. DO NOT EDIT DIRECTLY.\n"
    "# ==================================================================\n"
    "\n"
    "global_defs {\n"
    "    router_id norvane-router\n"
    "    vrrp_version 3\n"
    "    script_user root\n"
    "    enable_script_security\n"
    "}\n"
    "\n";

VRRPInstance Instance(std::string name, std::string iface, int vrid, std::vector<std::string> vips) {
  VRRPInstance i;
  i.name = std::move(name);
  i.interface = std::move(iface);
  i.vrid = vrid;
  i.virtual_ips = std::move(vips);
  return i;
}

TEST(KeepalivedConfTest, EdgeCasesByteForByte) {
  VRRPInstance edge = Instance("edge 1", "eth0", 10, {"192.0.2.1"});
  ASSERT_TRUE(Normalize(edge));
  EXPECT_EQ(edge.id, "vrrp-edge_1");
  EXPECT_EQ(edge.priority, 100);
  EXPECT_EQ(edge.interval, 1);
  EXPECT_EQ(edge.version, 3);

  VRRPInstance full = Instance("core", "eth1", 20, {" 10.0.0.1/24 ", "10.0.0.2"});
  full.priority = 200;
  full.interval = 2;
  full.preempt = true;
  full.version = 2;
  full.auth_type = "pass";
  full.auth_password = "s3cret";
  ASSERT_TRUE(Normalize(full));

  VRRPInstance upper = Instance("upper", "eth2", 30, {"10.1.0.1"});
  upper.auth_type = "PASS";
  upper.auth_password = "ignored";
  ASSERT_TRUE(Normalize(upper));
  VRRPInstance no_password = Instance("nopw", "eth2", 31, {"10.1.0.2"});
  no_password.auth_type = "pass";
  ASSERT_TRUE(Normalize(no_password));
  VRRPInstance off = Instance("off", "eth2", 32, {"10.1.0.3"});
  off.disabled = true;
  ASSERT_TRUE(Normalize(off));

  const std::string s = "/usr/local/bin/vrrp-notify.sh";
  EXPECT_EQ(RenderKeepalivedConf({edge}, s), std::string(kHeader) +
                                                 "# --- VRRP Instance: edge 1 on eth0 (VRID: 10) ---\n"
                                                 "vrrp_instance edge_1 {\n"
                                                 "    state BACKUP\n"
                                                 "    interface eth0\n"
                                                 "    virtual_router_id 10\n"
                                                 "    priority 100\n"
                                                 "    advert_int 1\n"
                                                 "    nopreempt\n"
                                                 "    virtual_ipaddress {\n"
                                                 "        192.0.2.1/32 dev eth0\n"
                                                 "    }\n"
                                                 "    notify_master \"/usr/local/bin/vrrp-notify.sh MASTER edge_1\"\n"
                                                 "    notify_backup \"/usr/local/bin/vrrp-notify.sh BACKUP edge_1\"\n"
                                                 "    notify_fault  \"/usr/local/bin/vrrp-notify.sh FAULT edge_1\"\n"
                                                 "    notify_stop   \"/usr/local/bin/vrrp-notify.sh STOP edge_1\"\n"
                                                 "}\n"
                                                 "\n");
  const std::string rendered = RenderKeepalivedConf({full, upper, no_password, off}, s);
  EXPECT_THAT(rendered, HasSubstr("vrrp_instance core {\n"
                                  "    state BACKUP\n"
                                  "    interface eth1\n"
                                  "    virtual_router_id 20\n"
                                  "    priority 200\n"
                                  "    advert_int 2\n"
                                  "    preempt\n"
                                  "    version 2\n"
                                  "    authentication {\n"
                                  "        auth_type PASS\n"
                                  "        auth_pass s3cret\n"
                                  "    }\n"
                                  "    virtual_ipaddress {\n"
                                  "        10.0.0.1/24 dev eth1\n"
                                  "        10.0.0.2/32 dev eth1\n"
                                  "    }\n"));
  EXPECT_THAT(rendered, HasSubstr("vrrp_instance upper {\n"
                                  "    state BACKUP\n"
                                  "    interface eth2\n"
                                  "    virtual_router_id 30\n"
                                  "    priority 100\n"
                                  "    advert_int 1\n"
                                  "    nopreempt\n"
                                  "    virtual_ipaddress {\n"));
  EXPECT_THAT(rendered, ::testing::Not(HasSubstr("ignored")));
  EXPECT_THAT(rendered, ::testing::Not(HasSubstr("vrrp_instance off")));
  const std::size_t nopw = rendered.find("vrrp_instance nopw {");
  ASSERT_NE(nopw, std::string::npos);
  EXPECT_THAT(rendered.substr(nopw, rendered.find("}\n\n", nopw) - nopw), ::testing::Not(HasSubstr("authentication")));
}

TEST(NormalizeTest, ChecksAndDefaults) {
  struct Case {
    const char* name;
    VRRPInstance inst;
    const char* error;  // "" = accepted
  };
  auto with = [](VRRPInstance i, const std::function<void(VRRPInstance&)>& f) {
    f(i);
    return i;
  };
  const VRRPInstance ok = Instance("edge", "eth0", 10, {"192.0.2.1"});
  const std::vector<Case> cases = {
      {"no name", Instance("", "eth0", 10, {"192.0.2.1"}), "name and interface are required"},
      {"no interface", Instance("edge", "", 10, {"192.0.2.1"}), "name and interface are required"},
      {"VRID 0", with(ok, [](VRRPInstance& i) { i.vrid = 0; }), "VRID must be between 1 and 255"},
      {"VRID 256", with(ok, [](VRRPInstance& i) { i.vrid = 256; }), "VRID must be between 1 and 255"},
      {"no VIP", with(ok, [](VRRPInstance& i) { i.virtual_ips.clear(); }), "at least one Virtual IP (VIP) is required"},
      {"a word as VIP", with(ok, [](VRRPInstance& i) { i.virtual_ips = {"gateway"}; }),
       "virtual_ips: invalid virtual IP address: gateway"},
      {"words after the prefix", with(ok, [](VRRPInstance& i) { i.virtual_ips = {"192.0.2.1/24 scope host"}; }),
       "virtual_ips: invalid virtual IP address: 192.0.2.1/24 scope host"},
      {"prefix beyond 32", with(ok, [](VRRPInstance& i) { i.virtual_ips = {"192.0.2.1/33"}; }),
       "virtual_ips: invalid virtual IP address: 192.0.2.1/33"},
      {"IPv6 VIP", with(ok, [](VRRPInstance& i) { i.virtual_ips = {"2001:db8::1"}; }), "only IPv4"},
      {"interface that fills two words", with(ok, [](VRRPInstance& i) { i.interface = "eth0 dev lo"; }),
       "invalid interface name"},
      {"line break in the name", with(ok, [](VRRPInstance& i) { i.name = "edge\n}"; }), "control characters"},
      {"line break in a VIP", with(ok, [](VRRPInstance& i) { i.virtual_ips = {"192.0.2.1\n}"}; }),
       "virtual_ips: invalid virtual IP address"},
      {"brace in the password", with(ok, [](VRRPInstance& i) { i.auth_password = "ab}cd"; }), "invalid auth_password"},
      {"blank in the password", with(ok, [](VRRPInstance& i) { i.auth_password = "a b"; }), "invalid auth_password"},
      {"line break in the password", with(ok, [](VRRPInstance& i) { i.auth_password = "a\nb"; }),
       "invalid auth_password"},
      {"comment character first", with(ok, [](VRRPInstance& i) { i.auth_password = "#abc"; }), "invalid auth_password"},
      // An interval the advertisement cannot carry: keepalived ignores it.
      {"interval beyond version 3's", with(ok, [](VRRPInstance& i) { i.interval = 41; }),
       "invalid interval 41: at most 40 seconds for VRRP version 3"},
      {"interval beyond version 2's",
       with(ok,
            [](VRRPInstance& i) {
              i.interval = 256;
              i.version = 2;
            }),
       "invalid interval 256: at most 255 seconds for VRRP version 2"},
      {"version 3's longest interval", with(ok, [](VRRPInstance& i) { i.interval = 40; }), ""},
      {"version 2's longest interval",
       with(ok,
            [](VRRPInstance& i) {
              i.interval = 255;
              i.version = 2;
            }),
       ""},
      {"a VIP with its prefix", with(ok, [](VRRPInstance& i) { i.virtual_ips = {"10.0.0.1/24"}; }), ""},
      {"comment character inside", with(ok, [](VRRPInstance& i) { i.auth_password = "ab#c!d"; }), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VRRPInstance inst = c.inst;
    auto r = Normalize(inst);
    if (std::string_view(c.error).empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_THAT(r.error().Message(), HasSubstr(c.error));
    }
  }
  VRRPInstance d = with(ok, [](VRRPInstance& i) {
    i.priority = 300;
    i.interval = -1;
    i.version = 4;
  });
  ASSERT_TRUE(Normalize(d));
  EXPECT_EQ(d.priority, 100);
  EXPECT_EQ(d.interval, 1);
  EXPECT_EQ(d.version, 3);
  d.priority = 0;
  ASSERT_TRUE(Normalize(d));
  EXPECT_EQ(d.priority, 100);
}

TEST(SanitizeNameTest, Names) {
  const std::pair<std::string, std::string> cases[] = {
      {"edge 1", "edge_1"},
      {"", "vrrp1"},
      {"a-b.c", "a_b_c"},
      {"Core_2", "Core_2"},
      {"\xc3\xa9\xc3\xa9", "__"},  // two two-byte characters
      {"\xe2\x82\xac-", "__"},     // a three-byte character and '-'
      {"x\xff", "x_"},             // a byte that starts no character
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(SanitizeName(in), out) << in;
  }
  EXPECT_EQ(VirtualMAC(10), "00:00:5E:00:01:0A");
  EXPECT_EQ(VirtualMAC(255), "00:00:5E:00:01:FF");
}

TEST(StateFileTest, Parse) {
  StateFile s = ParseStateFile("MASTER 2024-05-01T10:20:30+02:00\n");
  EXPECT_EQ(s.state, "MASTER");
  EXPECT_EQ(s.time.FormatRFC3339(), "2024-05-01T10:20:30+02:00");
  s = ParseStateFile("BACKUP yesterday\n");
  EXPECT_EQ(s.state, "BACKUP");
  EXPECT_TRUE(s.time.IsZero());
  EXPECT_EQ(ParseStateFile("").state, "");
}

class VRRPManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::Link eth0;
    eth0.name = "eth0";
    eth0.flags = IFF_UP;
    eth0.operstate = static_cast<std::uint8_t>(host::OperState::kUp);
    eth0_ = nl_.AddLink(eth0);
    host::Link eth1 = eth0;
    eth1.name = "eth1";
    eth1.index = 0;
    nl_.AddLink(eth1);
    host::Link down = eth0;
    down.name = "eth9";
    down.index = 0;
    down.operstate = static_cast<std::uint8_t>(host::OperState::kDown);
    nl_.AddLink(down);
    runner_.Expect("systemctl", {"is-active"}).Calls([this](const host::Command&) -> core::Result<host::CommandResult> {
      host::CommandResult r;
      r.output = active_ ? "active\n" : "inactive\n";
      r.exit_code = active_ ? 0 : 3;
      return r;
    });
  }
  ManagerOptions Options() const {
    return {.store_path = tmp_ / "etc/vrrp.json",
            .keepalived_conf = tmp_ / "keepalived/keepalived.conf",
            .notify_script = tmp_ / "bin/vrrp-notify.sh",
            .state_dir = tmp_ / "run/vrrp",
            .pid_file = tmp_ / "run/keepalived.pid"};
  }
  std::unique_ptr<Manager> Make() { return std::make_unique<Manager>(runner_, nl_, Options()); }
  std::vector<std::string> Systemctl() const {
    std::vector<std::string> out;
    for (const std::string& l : runner_.CallLines("systemctl")) {
      if (l != "systemctl is-active keepalived") {
        out.push_back(l);
      }
    }
    return out;
  }
  static mode_t Mode(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  static std::string Slurp(const fs::path& p) {
    auto r = host::ReadFile(p);
    return r && r->has_value() ? **r : "<missing>";
  }

  testutil::TempDir tmp_{"vrrp-test"};
  host::FakeRunner runner_;
  host::FakeNetlink nl_;
  int eth0_ = 0;
  bool active_ = false;
};

TEST_F(VRRPManagerTest, SaveWritesSecretsPrivatelyAndRestartsKeepalived) {
  auto m = Make();
  EXPECT_EQ(Slurp(Options().notify_script), kNotifyScript);
  EXPECT_EQ(Mode(Options().notify_script), 0755U);
  VRRPInstance inst = Instance("edge 1", "eth0", 10, {"192.0.2.1"});
  inst.auth_type = "pass";
  inst.auth_password = "s3cret";
  auto saved = m->Save(inst);
  ASSERT_TRUE(saved.has_value()) << saved.error().Message();
  EXPECT_EQ(saved->id, "vrrp-edge_1");
  EXPECT_THAT(Systemctl(), ElementsAre("systemctl restart keepalived"));
  EXPECT_EQ(Mode(Options().store_path), 0600U);
  EXPECT_EQ(Mode(Options().keepalived_conf), 0600U);
  EXPECT_THAT(Slurp(Options().keepalived_conf), HasSubstr("auth_pass s3cret\n"));
  EXPECT_THAT(Slurp(Options().keepalived_conf),
              HasSubstr("notify_master \"" + Options().notify_script.native() + " MASTER edge_1\""));
  auto stored = core::json::Decode<VRRPConfigStore>(Slurp(Options().store_path));
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->instances.size(), 1U);
  EXPECT_EQ(stored->instances[0].auth_password, "s3cret");

  // A second save without id of a name that sanitizes alike replaces it.
  ASSERT_TRUE(m->Save(Instance("edge-1", "eth0", 11, {"192.0.2.1"})));
  EXPECT_EQ(m->List().size(), 1U);

  // Disabling the last enabled instance stops keepalived and removes its file.
  runner_.ClearCalls();
  ASSERT_TRUE(m->ToggleState("vrrp-edge_1", true));
  EXPECT_THAT(Systemctl(), ElementsAre("systemctl stop keepalived"));
  EXPECT_FALSE(fs::exists(Options().keepalived_conf));
  runner_.ClearCalls();
  ASSERT_TRUE(m->ToggleState("vrrp-edge_1", false));
  EXPECT_THAT(Systemctl(), ElementsAre("systemctl restart keepalived"));
  EXPECT_TRUE(fs::exists(Options().keepalived_conf));
}

// A change keepalived refuses (its restart or stop fails) is the change's
// error with systemctl's reason, and leaves the instances, vrrp.json and
// keepalived.conf as they were; keepalived is asked once more to run the
// file put back.
TEST_F(VRRPManagerTest, RefusedChangesLeaveEverythingAsItWas) {
  const std::string job_failed =
      "restarting keepalived failed: Job for keepalived.service failed because the control process exited with "
      "error code. (exit status 1)";
  struct Case {
    std::string name;
    std::string refused_verb;  // the systemctl verb whose first call fails
    std::function<core::Result<void>(Manager&)> change;
    std::string want_error;
    std::vector<std::string> want_systemctl;
  };
  const std::vector<Case> cases = {
      {"a new instance",
       "restart",
       [](Manager& m) {
         auto r = m.Save(Instance("core", "eth1", 20, {"10.0.0.1"}));
         return r ? core::Result<void>{} : core::Fail(r.error());
       },
       job_failed,
       {"systemctl restart keepalived", "systemctl restart keepalived"}},
      {"an instance changed",
       "restart",
       [](Manager& m) {
         auto r = m.Save(Instance("edge", "eth0", 10, {"192.0.2.9"}));
         return r ? core::Result<void>{} : core::Fail(r.error());
       },
       job_failed,
       {"systemctl restart keepalived", "systemctl restart keepalived"}},
      {"the last instance disabled",
       "stop",
       [](Manager& m) { return m.ToggleState("vrrp-edge", true); },
       "stopping keepalived failed: Failed to stop keepalived.service: Access denied (exit status 1)",
       {"systemctl stop keepalived", "systemctl restart keepalived"}},
      {"the last instance deleted",
       "stop",
       [](Manager& m) { return m.Delete("vrrp-edge"); },
       "stopping keepalived failed: Failed to stop keepalived.service: Access denied (exit status 1)",
       {"systemctl stop keepalived", "systemctl restart keepalived"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* dir : {"etc", "keepalived", "bin", "run"}) {
      fs::remove_all(tmp_ / dir);
    }
    host::FakeRunner runner;
    auto m = std::make_unique<Manager>(runner, nl_, Options());
    ASSERT_TRUE(m->Save(Instance("edge", "eth0", 10, {"192.0.2.1"})));
    const std::string conf = Slurp(Options().keepalived_conf);
    const std::string stored = Slurp(Options().store_path);
    ASSERT_TRUE(fs::exists(Options().state_dir));
    ASSERT_TRUE(host::WriteFileAtomic(Options().state_dir / "edge.state", "MASTER 2024-05-01T10:20:30+02:00\n", 0644));

    int calls = 0;
    std::vector<std::string> conf_at_call;
    runner.Expect("systemctl", {c.refused_verb}).Calls([&](const host::Command&) -> core::Result<host::CommandResult> {
      conf_at_call.push_back(Slurp(Options().keepalived_conf));
      if (calls++ > 0) {
        return host::CommandResult{};
      }
      const std::string why = c.refused_verb == "stop"
                                  ? "Failed to stop keepalived.service: Access denied\n"
                                  : "Job for keepalived.service failed because the control process exited with "
                                    "error code.\nSee \"systemctl status keepalived.service\" for details.\n";
      return host::CommandResult{.exit_code = 1, .output = why};
    });
    runner.ClearCalls();
    auto r = c.change(*m);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.want_error);
    EXPECT_EQ(Slurp(Options().keepalived_conf), conf);
    EXPECT_EQ(Slurp(Options().store_path), stored);
    EXPECT_TRUE(fs::exists(Options().state_dir / "edge.state"));
    EXPECT_THAT(runner.CallLines("systemctl"), ::testing::ElementsAreArray(c.want_systemctl));
    if (c.refused_verb == "restart") {
      ASSERT_EQ(conf_at_call.size(), 2U);
      EXPECT_NE(conf_at_call[0], conf);
      EXPECT_EQ(conf_at_call[1], conf) << "the second restart runs on the file put back";
    }
    auto list = m->List();
    ASSERT_EQ(list.size(), 1U);
    EXPECT_EQ(list[0].id, "vrrp-edge");
    EXPECT_EQ(list[0].interface, "eth0");
    EXPECT_EQ(list[0].virtual_ips, std::vector<std::string>{"192.0.2.1"});
    EXPECT_FALSE(list[0].disabled);
  }
}

TEST_F(VRRPManagerTest, ListingsAnswerWhileKeepalivedRestarts) {
  auto m = Make();
  testutil::HeldCommand held(runner_, "systemctl", {"restart"});
  std::jthread change([&] { EXPECT_TRUE(m->Save(Instance("edge", "eth0", 10, {"192.0.2.1"})).has_value()); });
  ASSERT_TRUE(held.WaitEntered());
  // Until keepalived takes the change, the listing shows what runs.
  EXPECT_TRUE(testutil::AnswersWithin(held, [&] {
    EXPECT_EQ(m->List().size(), 0U);
    EXPECT_EQ(m->GetSummary().total_instances, 0);
  }));
  held.Release();
  change.join();
  EXPECT_EQ(m->List().size(), 1U);
}

TEST_F(VRRPManagerTest, RefusedAndUnwritableChangesLeaveEverythingAsItWas) {
  auto m = Make();
  ASSERT_TRUE(m->Save(Instance("edge", "eth0", 10, {"192.0.2.1"})));
  const std::string conf = Slurp(Options().keepalived_conf);
  runner_.ClearCalls();
  EXPECT_FALSE(m->Save(Instance("bad", "eth0", 11, {"192.0.2.1/24 scope host"})).has_value());
  EXPECT_THAT(Systemctl(), IsEmpty());

  // vrrp.json cannot be written: the error, nothing applied, nothing kept in memory.
  fs::remove(Options().store_path);
  fs::create_directories(Options().store_path / "x");
  auto r = m->Save(Instance("core", "eth1", 20, {"10.0.0.1"}));
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), StartsWith("failed to save VRRP instance: "));
  EXPECT_FALSE(m->ToggleState("vrrp-edge", true).has_value());
  EXPECT_FALSE(m->Delete("vrrp-edge").has_value());
  EXPECT_THAT(Systemctl(), IsEmpty());
  EXPECT_EQ(Slurp(Options().keepalived_conf), conf);
  auto list = m->List();
  ASSERT_EQ(list.size(), 1U);
  EXPECT_FALSE(list[0].disabled);

  EXPECT_EQ(m->Delete("vrrp-nosuch").error().Message(), "VRRP instance not found: vrrp-nosuch");
  EXPECT_EQ(m->ToggleState("vrrp-nosuch", true).error().Message(), "VRRP instance not found: vrrp-nosuch");
}

TEST_F(VRRPManagerTest, DamagedFileAtStartAppliesNothing) {
  ASSERT_TRUE(host::WriteFileAtomic(Options().store_path, "{\"instances\": [", 0600));
  auto m = Make();
  m->ApplyAtStart();
  EXPECT_THAT(Systemctl(), IsEmpty());  // keepalived left running
  EXPECT_THAT(m->List(), IsEmpty());
  ASSERT_TRUE(m->Save(Instance("edge", "eth0", 10, {"192.0.2.1"})));
  bool kept = false;
  for (const auto& e : fs::directory_iterator(Options().store_path.parent_path())) {
    kept =
        kept || (e.path().filename().string().starts_with("vrrp.json.bad-") && Slurp(e.path()) == "{\"instances\": [");
  }
  EXPECT_TRUE(kept);
}

// The start-up apply with no instance stops keepalived only when its pid
// file names a keepalived that runs (here copies of sleep of that name and of
// another, so the real /proc decides); keepalived.conf goes either way, and
// a change always stops.
TEST_F(VRRPManagerTest, StartWithNoInstanceStopsOnlyARunningKeepalived) {
  auto keepalived = testutil::StartNamed(tmp_ / "programs", "keepalived");
  auto other = testutil::StartNamed(tmp_ / "programs", "other");
  auto gone = testutil::StartNamed(tmp_ / "programs", "keepalived");
  ASSERT_TRUE(keepalived && other && gone);
  const pid_t gone_pid = gone->pid();
  gone->Kill();
  gone->Wait();
  const std::optional<std::string> none;
  struct Case {
    const char* what;
    std::optional<std::string> pid_file;
    bool conf_left;
    std::vector<std::string> calls;
  } cases[] = {
      {"no pid file", none, false, {}},
      {"no pid file, a file left from before", none, true, {}},
      {"a running keepalived", std::to_string(keepalived->pid()) + "\n", false, {"systemctl stop keepalived"}},
      {"a running keepalived and its file",
       std::to_string(keepalived->pid()) + "\n",
       true,
       {"systemctl stop keepalived"}},
      {"the pid of another program", std::to_string(other->pid()) + "\n", true, {}},
      {"the pid of a keepalived that ended", std::to_string(gone_pid) + "\n", true, {}},
      {"no pid in the file", "\n", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(Options().pid_file);
    if (c.pid_file) {
      ASSERT_TRUE(host::WriteFileAtomic(Options().pid_file, *c.pid_file, 0644));
    }
    fs::remove(Options().keepalived_conf);
    auto m = Make();
    if (c.conf_left) {
      ASSERT_TRUE(host::WriteFileAtomic(Options().keepalived_conf, "vrrp_instance old {}\n", 0600));
    }
    runner_.ClearCalls();
    m->ApplyAtStart();
    EXPECT_EQ(Systemctl(), c.calls);
    EXPECT_FALSE(fs::exists(Options().keepalived_conf));
  }

  // A change that leaves no instance stops keepalived whatever the pid file.
  fs::remove(Options().pid_file);
  auto m = Make();
  ASSERT_TRUE(m->Save(Instance("edge", "eth0", 10, {"192.0.2.1"})));
  runner_.ClearCalls();
  ASSERT_TRUE(m->ToggleState(m->List()[0].id, true));
  EXPECT_THAT(Systemctl(), ElementsAre("systemctl stop keepalived"));
}

TEST_F(VRRPManagerTest, InstancesEditedByHandAreCheckedBeforeTheyAreWritten) {
  VRRPInstance good = Instance("edge", "eth0", 10, {"192.0.2.1"});
  good.id = "vrrp-edge";
  VRRPInstance bad = Instance("evil", "eth0\n}\nvrrp_script x {", 11, {"192.0.2.2"});
  bad.id = "vrrp-evil";
  ASSERT_TRUE(
      host::WriteFileAtomic(Options().store_path, core::json::EncodeSettings(VRRPConfigStore{{good, bad}}), 0600));
  auto m = Make();
  m->ApplyAtStart();
  const std::string conf = Slurp(Options().keepalived_conf);
  EXPECT_THAT(conf, HasSubstr("vrrp_instance edge {\n"));
  EXPECT_THAT(conf, HasSubstr("    priority 100\n"));  // the defaults a save fills in
  EXPECT_THAT(conf, ::testing::Not(HasSubstr("evil")));
  EXPECT_THAT(conf, ::testing::Not(HasSubstr("vrrp_script")));
  // A record holding a control character is left out at load (the file is
  // kept aside at the next save).
  EXPECT_EQ(m->List().size(), 1U);
}

TEST_F(VRRPManagerTest, StateDetection) {
  auto m = Make();
  struct Case {
    const char* name;
    VRRPInstance inst;
    bool keepalived_active;
    const char* state_file;  // nullptr: none
    bool vip_on_link;
    const char* state;
    bool running;
    const char* transition;  // "" = zero time
  };
  VRRPInstance on_eth0 = Instance("edge", "eth0", 10, {"192.0.2.1/24"});
  VRRPInstance missing = Instance("gone", "eth7", 10, {"192.0.2.1"});
  VRRPInstance down = Instance("down", "eth9", 10, {"192.0.2.1"});
  VRRPInstance disabled = on_eth0;
  disabled.disabled = true;
  disabled.last_transition = *core::Time::ParseRFC3339("2024-01-01T00:00:00Z");
  const std::vector<Case> cases = {
      {"the link is missing", missing, true, "MASTER 2024-05-01T10:20:30+02:00", false, "FAULT", false, ""},
      {"the link is down", down, true, "MASTER 2024-05-01T10:20:30+02:00", false, "FAULT", false, ""},
      {"the VIP is on the link", on_eth0, false, nullptr, true, "MASTER", true, ""},
      {"a MASTER state file while keepalived is inactive", on_eth0, false, "MASTER 2024-05-01T10:20:30+02:00", false,
       "MASTER", true, "2024-05-01T10:20:30+02:00"},
      {"a FAULT state file", on_eth0, true, "FAULT 2024-05-01T10:20:30+02:00", false, "FAULT", false,
       "2024-05-01T10:20:30+02:00"},
      {"a BACKUP state file while active", on_eth0, true, "BACKUP 2024-05-01T10:20:30+02:00", false, "BACKUP", true,
       "2024-05-01T10:20:30+02:00"},
      {"a BACKUP state file while inactive", on_eth0, false, "BACKUP 2024-05-01T10:20:30+02:00", false, "FAULT", false,
       ""},
      {"STOP and keepalived active", on_eth0, true, "STOP 2024-05-01T10:20:30+02:00", false, "BACKUP", true, ""},
      {"no state file, keepalived active", on_eth0, true, nullptr, false, "BACKUP", true, ""},
      {"no state file, keepalived inactive", on_eth0, false, nullptr, false, "FAULT", false, ""},
      {"disabled", disabled, true, nullptr, true, "DISABLED", false, "2024-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Options().store_path);
    fs::remove_all(Options().state_dir);
    auto mgr = Make();
    VRRPInstance inst = c.inst;
    ASSERT_TRUE(Normalize(inst));
    ASSERT_TRUE(host::WriteFileAtomic(Options().store_path, core::json::EncodeSettings(VRRPConfigStore{{inst}}), 0600));
    if (c.state_file != nullptr) {
      ASSERT_TRUE(host::WriteFileAtomic(Options().state_dir / (SanitizeName(inst.name) + ".state"),
                                        std::string(c.state_file) + "\n", 0644));
    }
    for (const auto& a : nl_.AddressesOf("eth0")) {
      ASSERT_TRUE(nl_.DeleteAddress(eth0_, *core::ParseCIDR(a)));
    }
    if (c.vip_on_link) {
      ASSERT_TRUE(nl_.AddAddress(eth0_, *core::ParseCIDR("192.0.2.1/24")));
    }
    active_ = c.keepalived_active;
    mgr = Make();
    auto list = mgr->List();
    ASSERT_EQ(list.size(), 1U);
    EXPECT_EQ(list[0].state, c.state);
    EXPECT_EQ(list[0].running, c.running);
    EXPECT_EQ(list[0].virtual_mac, "00:00:5E:00:01:0A");
    if (std::string_view(c.transition).empty()) {
      EXPECT_TRUE(list[0].last_transition.IsZero()) << list[0].last_transition.FormatRFC3339();
    } else {
      EXPECT_EQ(list[0].last_transition.FormatRFC3339(), c.transition);
    }
  }
  (void)m;
}

TEST_F(VRRPManagerTest, ListOrderSummaryDeleteAndRename) {
  auto m = Make();
  active_ = true;
  ASSERT_TRUE(m->Save(Instance("b10", "eth1", 10, {"10.0.1.1"})));
  ASSERT_TRUE(m->Save(Instance("a2", "eth1", 2, {"10.0.1.2"})));
  ASSERT_TRUE(m->Save(Instance("z", "eth0", 99, {"10.0.0.1"})));
  ASSERT_TRUE(nl_.AddAddress(eth0_, *core::ParseCIDR("10.0.0.1/24")));
  auto list = m->List();
  ASSERT_EQ(list.size(), 3U);
  EXPECT_EQ(list[0].id, "vrrp-z");
  EXPECT_EQ(list[1].id, "vrrp-a2");
  EXPECT_EQ(list[2].id, "vrrp-b10");
  EXPECT_EQ(m->GetSummary(), (VRRPSummary{3, 1, 2, 0}));

  ASSERT_TRUE(host::WriteFileAtomic(Options().state_dir / "a2.state", "BACKUP 2024-05-01T10:20:30+02:00\n", 0644));
  ASSERT_TRUE(m->Delete("vrrp-a2"));
  EXPECT_FALSE(fs::exists(Options().state_dir / "a2.state"));
  EXPECT_EQ(m->Delete("vrrp-a2").error().Message(), "VRRP instance not found: vrrp-a2");

  runner_.ClearCalls();
  m->RenameInterface("eth1", "lan0");
  EXPECT_THAT(Systemctl(), ElementsAre("systemctl restart keepalived"));
  EXPECT_THAT(Slurp(Options().keepalived_conf), HasSubstr("    interface lan0\n"));
  runner_.ClearCalls();
  m->RenameInterface("eth5", "lan1");
  EXPECT_THAT(Systemctl(), IsEmpty());
}

}  // namespace
}  // namespace quenzo::vrrp
