// The PPP server manager against a recording runner (systemctl, swanctl,
// ip, pppoe-server), an in-memory kernel and temporary folders; its
// pppoe-server and pppd are real processes of those names (copies of
// sleep), so the pid-file rule is tested against the real /proc: only the
// process the pid file names, and only while it is that program, is ever
// signalled.
#include "vpn/ppp_server_manager.h"

#include <net/if.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/process_control.h"
#include "host/settings_file.h"
#include "testing/fake_netlink.h"
#include "testing/fake_runner.h"
#include "testing/held_command.h"
#include "testing/read_only_folder.h"
#include "testing/temp_dir.h"
#include "vpn/ppp_secrets.h"
#include "vpn/vpn_test_support.h"
#include "vpn/xl2tpd_conf.h"

namespace quenzo::vpn {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using test_support::ModeOf;
using test_support::Read;

class PPPServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Programs of the names the manager checks for, that only sleep.
    for (const char* name : {"pppoe-server", "pppd"}) {
      fs::copy_file("/bin/sleep", tmp_.path() / name);
    }
    runner_.Expect("systemctl", {"is-active"}).Calls([this](const host::Command& c) {
      const bool on = active_.contains(c.args[1]);
      return core::Result<host::CommandResult>(
          host::CommandResult{.exit_code = on ? 0 : 3, .output = on ? "active\n" : "inactive\n"});
    });
    runner_.Expect("systemctl", {"restart"}).Calls([this](const host::Command& c) {
      active_.insert(c.args[1]);
      return core::Result<host::CommandResult>(host::CommandResult{});
    });
    runner_.Expect("systemctl", {"stop"}).Calls([this](const host::Command& c) {
      active_.erase(c.args[1]);
      return core::Result<host::CommandResult>(host::CommandResult{});
    });
    // pppoe-server goes to the background and writes its pid file (-X).
    runner_.Expect((tmp_.path() / "bin-pppoe-server").native()).Calls([this](const host::Command& c) {
      const auto x = std::find(c.args.begin(), c.args.end(), "-X");
      auto p = host::Start({.program = (tmp_.path() / "pppoe-server").native(), .args = {"60"}});
      if (!p) {
        return core::Result<host::CommandResult>(core::Fail(p.error()));
      }
      EXPECT_TRUE(host::WriteFileAtomic(*(x + 1), std::to_string((*p)->pid()) + "\n", 0644));
      std::lock_guard lock(procs_mu_);
      procs_.push_back(std::move(*p));
      return core::Result<host::CommandResult>(host::CommandResult{});
    });
    Open();
  }

  PPPServerOptions Options() const {
    return {.store_dir = tmp_.path() / "vpn",
            .ppp_dir = tmp_.path() / "ppp",
            .pptpd_conf = tmp_.path() / "pptpd.conf",
            .swanctl_dir = tmp_.path() / "swanctl",
            .pppoe_pid_file = tmp_.path() / "run/pppoe-server.pid",
            .run_dir = tmp_.path() / "run",
            .pppoe_server = (tmp_.path() / "bin-pppoe-server").native(),
            .default_ipsec_psk = psk_};
  }

  void Open() {
    manager_.reset();
    manager_ = std::make_unique<PPPServerManager>(secrets_, xl2tpd_, runner_, nl_, Options());
  }

  fs::path P(const std::string& rel) const { return tmp_.path() / rel; }

  testutil::TempDir tmp_{"ppp-server"};
  PPPSecrets secrets_{{.chap = tmp_.path() / "ppp/chap-secrets", .pap = tmp_.path() / "ppp/pap-secrets"}};
  Xl2tpdConf xl2tpd_{tmp_.path() / "xl2tpd/xl2tpd.conf"};
  host::FakeRunner runner_;
  host::FakeNetlink nl_;
  std::set<std::string> active_;
  std::string psk_;
  std::mutex procs_mu_;
  std::vector<std::unique_ptr<host::Process>> procs_;
  std::unique_ptr<PPPServerManager> manager_;
};

TEST_F(PPPServerTest, ProfilesBuiltInAndStored) {
  auto names = [&] {
    std::vector<std::string> out;
    for (const PPPProfile& p : manager_->ListProfiles()) {
      out.push_back(p.name);
    }
    return out;
  };
  EXPECT_THAT(names(), ElementsAre("default", "default-encryption"));
  for (const char* builtin : {"default", "default-encryption"}) {
    auto refused = manager_->DeleteProfile(builtin);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), "cannot delete default profile");
  }
  PPPProfile mine{.name = "Default"};  // another case: an ordinary name
  ASSERT_TRUE(manager_->SaveProfile(mine));
  EXPECT_EQ(mine.id, "Default");
  EXPECT_EQ(mine.local_address, "10.10.10.1");
  EXPECT_EQ(mine.remote_address, "10.10.10.10-10.10.10.50");
  PPPProfile replaced{.id = "my-id", .name = "default", .local_address = "10.9.0.1", .remote_address = "10.9.0.2"};
  ASSERT_TRUE(manager_->SaveProfile(replaced));
  EXPECT_EQ(ModeOf(P("vpn/ppp_profiles.json")), 0644U);
  Open();  // survives a restart
  EXPECT_THAT(names(), ElementsAre("Default", "default", "default-encryption"));
  EXPECT_EQ(manager_->GetProfile("default")->local_address, "10.9.0.1");
  EXPECT_EQ(manager_->GetProfile("default")->id, "my-id");
  ASSERT_TRUE(manager_->DeleteProfile("Default"));
  ASSERT_TRUE(manager_->DeleteProfile("never-stored"));
  EXPECT_FALSE(manager_->GetProfile("Default"));
  PPPProfile nameless;
  EXPECT_EQ(manager_->SaveProfile(nameless).error().Message(), "profile name is required");
}

TEST_F(PPPServerTest, AccountsReachTheSecretsFilesThroughTheOneWriter) {
  manager_->ApplyAtStart();
  EXPECT_EQ(Read(P("ppp/chap-secrets")),
            "# Autogenerated by Quenzo - DO NOT EDIT MANUALLY\n# client\tserver\tsecret\tIP addresses\n");
  // A client's line is there before the account changes...
  const SecretEntry client{
      .client = "isp", .server = "*", .secret = "dial", .addresses = "*", .form = SecretEntry::Form::kClient};
  ASSERT_TRUE(test_support::SetSecrets(secrets_, SecretsSource::kPPPoEClients, {client}, {client}));
  PPPSecret alice{.name = "alice", .password = "pa\"ss word"};
  ASSERT_TRUE(manager_->SaveSecret(alice));
  EXPECT_THAT(alice.id, StartsWith("secret-"));
  EXPECT_EQ(alice.service, "any");
  EXPECT_EQ(alice.profile, "default");
  PPPSecret bob{.name = "bob", .password = "b", .service = "pptp", .remote_address = "10.10.20.99"};
  ASSERT_TRUE(manager_->SaveSecret(bob));
  // ...and after it.
  for (const char* file : {"ppp/chap-secrets", "ppp/pap-secrets"}) {
    EXPECT_EQ(Read(P(file)),
              "# Autogenerated by Quenzo - DO NOT EDIT MANUALLY\n# client\tserver\tsecret\tIP addresses\n"
              "\"alice\"\t*\t\"pa\\\"ss word\"\t*\n"
              "\"bob\"\tpptpd\t\"b\"\t10.10.20.99\n"
              "\"isp\" * \"dial\" *\n")
        << file;
    EXPECT_EQ(ModeOf(P(file)), 0600U);
  }
  EXPECT_EQ(ModeOf(P("vpn/ppp_secrets.json")), 0600U);

  ASSERT_TRUE(manager_->SetSecretState(bob.id, true));
  EXPECT_THAT(Read(P("ppp/chap-secrets")), Not(HasSubstr("bob")));
  EXPECT_THAT(manager_->ListSecrets(), ::testing::SizeIs(2));
  EXPECT_EQ(manager_->SetSecretState("secret-0", true).error().Message(), "secret not found");
  ASSERT_TRUE(manager_->DeleteSecret(alice.id));
  ASSERT_TRUE(manager_->DeleteSecret("secret-0"));
  ASSERT_TRUE(manager_->DeleteSecret(bob.id));
  EXPECT_EQ(Read(P("vpn/ppp_secrets.json")), "null");
  EXPECT_THAT(Read(P("ppp/chap-secrets")), HasSubstr("\"isp\" * \"dial\" *\n"));

  PPPSecret empty{.name = "x"};
  EXPECT_EQ(manager_->SaveSecret(empty).error().Message(), "username and password are required");
  PPPSecret line{.name = "eve", .password = "x\n\"root\" * \"x\" *"};
  auto refused = manager_->SaveSecret(line);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), StartsWith("password:"));
  EXPECT_THAT(Read(P("ppp/chap-secrets")), Not(HasSubstr("eve")));
}

// An account change whose lines cannot reach the secrets files is the
// change's error and changes nothing: the accounts, their settings file,
// the secrets files and the lines the writer holds for the next owner's
// write are as they were.
TEST_F(PPPServerTest, AnAccountChangeTheSecretsFilesRefuseChangesNothing) {
  manager_->ApplyAtStart();
  PPPSecret alice{.name = "alice", .password = "a"};
  ASSERT_TRUE(manager_->SaveSecret(alice));
  struct Case {
    std::string name;
    std::function<core::Result<void>()> change;
  };
  const std::vector<Case> cases = {
      {"an account added",
       [&] {
         PPPSecret bob{.name = "bob", .password = "b"};
         return manager_->SaveSecret(bob);
       }},
      {"an account disabled", [&] { return manager_->SetSecretState(alice.id, true); }},
      {"an account deleted", [&] { return manager_->DeleteSecret(alice.id); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string stored = Read(P("vpn/ppp_secrets.json"));
    const std::string chap = Read(P("ppp/chap-secrets"));
    const auto listed = manager_->ListSecrets();
    fs::remove(P("ppp/pap-secrets"));
    fs::create_directories(P("ppp/pap-secrets/x"));

    auto r = c.change();
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), StartsWith("failed to write the PPP secrets: "));
    fs::remove_all(P("ppp/pap-secrets"));
    EXPECT_EQ(Read(P("vpn/ppp_secrets.json")), stored);
    EXPECT_EQ(Read(P("ppp/chap-secrets")), chap);
    EXPECT_EQ(manager_->ListSecrets(), listed);
    // The next owner's write carries the accounts as they are.
    ASSERT_TRUE(test_support::SetSecrets(secrets_, SecretsSource::kPPPoEClients, {}, {}));
    EXPECT_EQ(Read(P("ppp/chap-secrets")), chap);
    EXPECT_EQ(Read(P("ppp/pap-secrets")), chap);
  }
}

TEST_F(PPPServerTest, PPPoEServerIsStoppedThroughItsPidFileOnly) {
  // An unrelated pppoe-server (not the one the pid file will name) and a
  // process of another program whose pid a stale pid file holds.
  auto unrelated = host::Start({.program = P("pppoe-server").native(), .args = {"60"}});
  ASSERT_TRUE(unrelated);
  auto other = host::Start({.program = "sleep", .args = {"60"}});
  ASSERT_TRUE(other);
  ASSERT_TRUE(host::WriteFileAtomic(P("run/pppoe-server.pid"), std::to_string((*other)->pid()) + "\n", 0644));

  PPPoEServerConfig on{.enabled = true, .interface = "lan0", .one_session_per_host = true};
  ASSERT_TRUE(manager_->SetPPPoEServer(on));
  ASSERT_EQ(procs_.size(), 1U);
  const pid_t ours = procs_[0]->pid();
  PPPoEServerConfig got = manager_->GetPPPoEServer();
  EXPECT_TRUE(got.running);
  EXPECT_EQ(got.service_name, "norvane-pppoe") << "an empty text keeps the stored one";
  EXPECT_EQ(got.interface, "lan0");
  EXPECT_EQ(Read(P("ppp/pppoe-server-options")).substr(0, 5), "auth\n");
  const std::string line = runner_.CallLines().back();
  EXPECT_THAT(line, HasSubstr(" -I lan0 -L 10.10.10.1 -R 10.10.10.10 -N 50 -S norvane-pppoe -O "));
  EXPECT_THAT(line, ::testing::EndsWith("-x 1"));

  // Disabling stops exactly the pid the file names.
  on.enabled = false;
  ASSERT_TRUE(manager_->SetPPPoEServer(on));
  EXPECT_FALSE(host::IsRunning(ours, "pppoe-server"));
  EXPECT_TRUE(host::IsRunning((*unrelated)->pid(), "pppoe-server")) << "the same name is never enough";
  EXPECT_TRUE(host::IsRunning((*other)->pid(), "sleep")) << "a stale pid of another program is never signalled";
  EXPECT_FALSE(manager_->GetPPPoEServer().running);
  EXPECT_FALSE(fs::exists(P("run/pppoe-server.pid")));
  EXPECT_EQ(runner_.Count("pkill"), 0U);

  // A start that fails is reported and kept in last_error.
  runner_.Expect(P("bin-pppoe-server").native()).Returns("Interface lan9 has no hardware address", 1);
  on = {.enabled = true, .interface = "lan9"};
  auto failed = manager_->SetPPPoEServer(on);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "start failed: Interface lan9 has no hardware address - exit status 1");
  EXPECT_EQ(manager_->GetPPPoEServer().last_error, failed.error().Message());
}

// pppoe-server returns before its background process wrote the pid file:
// the start is answered once the file names a running pppoe-server, and
// refused when none does within the start wait.
TEST_F(PPPServerTest, PPPoEServerStartWaitsForItsPidFile) {
  struct Case {
    const char* name;
    bool writes;  // the background process writes its pid file, late
    std::string answer;
  };
  const Case cases[] = {
      {"written after the program returned", true, ""},
      {"never written", false, "start failed: pppoe-server did not keep running"},
  };
  fs::create_directories(P("run"));  // as /var/run is
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::jthread writer;
    runner_.Expect(P("bin-pppoe-server").native()).Calls([&](const host::Command& cmd) {
      const fs::path pid_file = *(std::find(cmd.args.begin(), cmd.args.end(), "-X") + 1);
      auto p = host::Start({.program = P("pppoe-server").native(), .args = {"60"}});
      if (!p) {
        return core::Result<host::CommandResult>(core::Fail(p.error()));
      }
      if (c.writes) {
        writer = std::jthread([pid_file, pid = (*p)->pid()] {
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          EXPECT_TRUE(host::WriteFileAtomic(pid_file, std::to_string(pid) + "\n", 0644));
        });
      }
      std::lock_guard lock(procs_mu_);
      procs_.push_back(std::move(*p));
      return core::Result<host::CommandResult>(host::CommandResult{});
    });
    PPPServerOptions o = Options();
    o.start_wait = c.writes ? std::chrono::milliseconds(30'000) : std::chrono::milliseconds(500);
    manager_ = std::make_unique<PPPServerManager>(secrets_, xl2tpd_, runner_, nl_, o);

    auto set = manager_->SetPPPoEServer({.enabled = true, .interface = "lan0"});
    const PPPoEServerConfig got = manager_->GetPPPoEServer();
    if (c.answer.empty()) {
      ASSERT_TRUE(set) << set.error().Message();
      EXPECT_TRUE(got.running);
      EXPECT_EQ(got.last_error, "");
      ASSERT_TRUE(manager_->SetPPPoEServer({.enabled = false, .interface = "lan0"}));
    } else {
      ASSERT_FALSE(set);
      EXPECT_EQ(set.error().Message(), c.answer);
      EXPECT_FALSE(got.running);
      EXPECT_EQ(got.last_error, c.answer);
    }
  }
}

TEST_F(PPPServerTest, PPTPAndL2TPServers) {
  PPTPServerConfig pptp{.enabled = true, .port = 0, .require_mppe = false};
  ASSERT_TRUE(manager_->SetPPTPServer(pptp));
  EXPECT_EQ(Read(P("pptpd.conf")),
            "option /etc/ppp/pptpd-options\nlogwtmp\nlocalip 10.10.20.1\nremoteip 10.10.20.10-50\n");
  EXPECT_THAT(Read(P("ppp/pptpd-options")), HasSubstr("\n# require-mppe-128\n"));
  EXPECT_THAT(runner_.CallLines("systemctl"), Contains("systemctl restart pptpd"));
  PPTPServerConfig got = manager_->GetPPTPServer();
  EXPECT_TRUE(got.running);
  EXPECT_EQ(got.port, 1723) << "0 keeps the stored port";
  pptp.enabled = false;
  ASSERT_TRUE(manager_->SetPPTPServer(pptp));
  EXPECT_THAT(runner_.CallLines("systemctl"), Contains("systemctl stop pptpd"));
  EXPECT_FALSE(manager_->GetPPTPServer().running);

  ASSERT_TRUE(test_support::SetXl2tpdClients(xl2tpd_, "[lac office]\nlns = 192.0.2.7\n\n"));
  L2TPServerConfig l2tp{.enabled = true, .port = 1702, .ipsec_secret = "sec"};
  ASSERT_TRUE(manager_->SetL2TPServer(l2tp));
  EXPECT_EQ(Read(P("xl2tpd/xl2tpd.conf")),
            "[global]\nport = 1702\n\n[lns default]\nip range = 10.10.10.10-10.10.10.50\nlocal ip = 10.10.10.1\n"
            "require chap = yes\nrefuse pap = yes\nrequire authentication = yes\nname = l2tpd\npppoptfile = " +
                P("ppp/options.xl2tpd.server").native() + "\nlength bit = yes\n\n[lac office]\nlns = 192.0.2.7\n\n");
  EXPECT_EQ(manager_->GetL2TPServer().ipsec_secret, "sec");
  l2tp = {.enabled = true, .port = 0};
  ASSERT_TRUE(manager_->SetL2TPServer(l2tp));
  EXPECT_EQ(manager_->GetL2TPServer().port, 1702);
  EXPECT_EQ(manager_->GetL2TPServer().ipsec_secret, "") << "an empty secret clears it";
  l2tp.enabled = false;
  runner_.ClearCalls();
  ASSERT_TRUE(manager_->SetL2TPServer(l2tp));
  EXPECT_EQ(Read(P("ppp/options.xl2tpd.server")), "# disabled\n");
  EXPECT_EQ(Read(P("xl2tpd/xl2tpd.conf")), "[global]\nport = 1701\n\n[lac office]\nlns = 192.0.2.7\n\n");
  EXPECT_THAT(runner_.CallLines("systemctl"), Contains("systemctl restart xl2tpd"))
      << "xl2tpd reads its file only when it starts";
}

// A server saved as it runs is left alone: its daemon is neither restarted
// nor stopped, so its sessions go on; a change still reaches it.
TEST_F(PPPServerTest, ASaveThatChangesNothingRunsNothing) {
  struct Case {
    const char* what;
    std::function<bool()> save;
    std::function<bool()> change;
    const char* unit;
  } cases[] = {
      {"PPTP enabled", [&] { return manager_->SetPPTPServer({.enabled = true}).has_value(); },
       [&] { return manager_->SetPPTPServer({.enabled = true, .default_profile = "default"}).has_value(); }, "pptpd"},
      {"PPTP disabled", [&] { return manager_->SetPPTPServer({.enabled = false}).has_value(); },
       [&] { return manager_->SetPPTPServer({.enabled = true}).has_value(); }, "pptpd"},
      {"L2TP enabled", [&] { return manager_->SetL2TPServer({.enabled = true}).has_value(); },
       [&] { return manager_->SetL2TPServer({.enabled = true, .port = 1702}).has_value(); }, "xl2tpd"},
      {"L2TP disabled", [&] { return manager_->SetL2TPServer({.enabled = false}).has_value(); },
       [&] { return manager_->SetL2TPServer({.enabled = true}).has_value(); }, "xl2tpd"},
  };
  auto changes = [&](const char* unit) {
    std::vector<std::string> out;
    for (const std::string& line : runner_.CallLines("systemctl")) {
      if (!line.starts_with("systemctl is-active") && line.ends_with(unit)) {
        out.push_back(line);
      }
    }
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.save());
    runner_.ClearCalls();
    ASSERT_TRUE(c.save());
    EXPECT_THAT(changes(c.unit), IsEmpty());
    ASSERT_TRUE(c.change());
    EXPECT_THAT(changes(c.unit), ElementsAre(std::string("systemctl restart ") + c.unit));
  }
}

TEST_F(PPPServerTest, RemoteAccessNeedsAKeyThatSomeoneChose) {
  IPSecServerConfig on{.enabled = true};
  auto refused = manager_->SetIPSecServer(on);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), StartsWith("preshared_key: "));
  EXPECT_FALSE(fs::exists(P("swanctl/rw-server.conf")));
  EXPECT_FALSE(manager_->GetIPSecServer().enabled);

  // The deployment's key serves until one is saved.
  psk_ = "deployment-key-1";
  Open();
  ASSERT_TRUE(manager_->SetIPSecServer(on));
  EXPECT_THAT(Read(P("swanctl/rw-server.conf")), HasSubstr("secret = \"deployment-key-1\"\n"));
  EXPECT_EQ(ModeOf(P("swanctl/rw-server.conf")), 0600U);
  EXPECT_THAT(runner_.CallLines(), Contains("swanctl --load-all"));
  EXPECT_EQ(ModeOf(P("vpn/ipsec_server.json")), 0600U);
  EXPECT_TRUE(manager_->Counts().ipsec_running);

  // Its sessions are its own established IKE SAs, not the site-to-site
  // tunnels', read with one swanctl per reading.
  runner_.ClearCalls();
  runner_.Expect("swanctl", {"--list-sas"})
      .Returns(
          "site-b: #2, ESTABLISHED, IKEv2, 1_i* 2_r\n  site-b_p2: #1, reqid 1, INSTALLED, TUNNEL-in-UDP\n"
          "rw-server: #5, ESTABLISHED, IKEv2, 3_i 4_r*\n  rw_p2: #3, reqid 2, INSTALLED, TUNNEL\n"
          "rw-server: #6, CONNECTING, IKEv2, 5_i 6_r*\n")
      .Once();
  const IPSecServerConfig listed = manager_->GetIPSecServer();
  EXPECT_TRUE(listed.running);
  EXPECT_EQ(listed.active_sessions, 1);
  EXPECT_THAT(runner_.CallLines(), ElementsAre("swanctl --list-sas"));

  // A load strongSwan refuses is reported with its output, and the stored
  // settings, the file and what charon holds stay as they were.
  const std::string conf = Read(P("swanctl/rw-server.conf"));
  const std::string stored = Read(P("vpn/ipsec_server.json"));
  runner_.ClearCalls();
  runner_.Expect("swanctl", {"--load-all"})
      .Returns("loading connection 'rw-server' failed: invalid value for: pools, config discarded\n", 1)
      .Once();
  on.preshared_key = "new key";
  auto failed = manager_->SetIPSecServer(on);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            "swanctl --load-all failed: loading connection 'rw-server' failed: invalid value for: pools, config "
            "discarded (exit status 1)");
  IPSecServerConfig got = manager_->GetIPSecServer();
  EXPECT_EQ(got.last_error, failed.error().Message());
  EXPECT_EQ(got.preshared_key, "deployment-key-1");
  EXPECT_EQ(Read(P("swanctl/rw-server.conf")), conf);
  EXPECT_EQ(Read(P("vpn/ipsec_server.json")), stored);
  EXPECT_EQ(runner_.Count("swanctl", {"--load-all"}), 2U) << "the previous file is loaded again";

  EXPECT_TRUE(manager_->Counts().ipsec_running) << "the previous server is loaded again";
  on = {.enabled = false};
  ASSERT_TRUE(manager_->SetIPSecServer(on));
  EXPECT_FALSE(manager_->Counts().ipsec_running);
  EXPECT_FALSE(fs::exists(P("swanctl/rw-server.conf")));
  EXPECT_EQ(manager_->GetIPSecServer().preshared_key, "deployment-key-1") << "an empty key keeps the stored one";
}

// A server change whose daemon does not take it (a failed restart) leaves
// the stored settings, the daemon's files and the daemon as they were: the
// files go back and the daemon is restarted on them.
TEST_F(PPPServerTest, ARefusedRestartPutsTheServerBack) {
  ASSERT_TRUE(manager_->SetPPTPServer({.enabled = true}));
  ASSERT_TRUE(manager_->SetL2TPServer({.enabled = true}));
  struct Case {
    const char* unit;
    std::function<core::Result<void>()> change;
    std::vector<std::string> files;
    const char* stored;
  };
  const Case cases[] = {
      {"pptpd",
       [&] { return manager_->SetPPTPServer({.enabled = true, .default_profile = "default"}); },
       {"pptpd.conf", "ppp/pptpd-options"},
       "vpn/pptp_server.json"},
      {"pptpd",
       [&] { return manager_->SetPPTPServer({.enabled = false}); },
       {"pptpd.conf", "ppp/pptpd-options"},
       "vpn/pptp_server.json"},
      {"xl2tpd",
       [&]() -> core::Result<void> {
         auto set = manager_->SetL2TPServer({.enabled = true, .default_profile = "default-encryption"});
         return set ? core::Result<void>{} : core::Fail(set.error());
       },
       {"xl2tpd/xl2tpd.conf", "ppp/options.xl2tpd.server"},
       "vpn/l2tp_server.json"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> before;
    for (const std::string& f : c.files) {
      before.push_back(Read(P(f)));
    }
    const std::string stored = Read(P(c.stored));
    runner_.ClearCalls();
    runner_.Expect("systemctl", {}).Returns("Job for " + std::string(c.unit) + ".service failed.\n", 1).Once();
    auto refused = c.change();
    ASSERT_FALSE(refused) << c.unit;
    EXPECT_THAT(refused.error().Message(), HasSubstr("Job for " + std::string(c.unit) + ".service failed."));
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      EXPECT_EQ(Read(P(c.files[i])), before[i]) << c.files[i];
    }
    EXPECT_EQ(Read(P(c.stored)), stored) << c.unit;
    EXPECT_THAT(runner_.CallLines("systemctl"), Contains("systemctl restart " + std::string(c.unit)))
        << "the daemon runs the previous files again";
  }
  EXPECT_TRUE(manager_->GetPPTPServer().enabled);
  EXPECT_EQ(manager_->GetPPTPServer().default_profile, "default-encryption");
  EXPECT_EQ(manager_->GetL2TPServer().default_profile, "default");
  EXPECT_THAT(manager_->GetPPTPServer().last_error, HasSubstr("failed"));
}

// While a server change waits on its daemon's restart, the settings and
// profiles answer: the records lock is not held across the restart.
TEST_F(PPPServerTest, ListingsAnswerWhileARestartIsHeld) {
  testutil::HeldCommand held(runner_, "systemctl", {"restart", "pptpd"});
  std::jthread change([&] { EXPECT_TRUE(manager_->SetPPTPServer({.enabled = true})); });
  ASSERT_TRUE(held.WaitEntered());
  EXPECT_TRUE(testutil::AnswersWithin(held, [&] { (void)manager_->ListProfiles(); }));
  EXPECT_TRUE(testutil::AnswersWithin(held, [&] { (void)manager_->ListSecrets(); }));
  EXPECT_TRUE(testutil::AnswersWithin(held, [&] { EXPECT_FALSE(manager_->GetPPPoEServer().enabled); }));
  held.Release();
}

TEST_F(PPPServerTest, SessionsAreThePPPLinks) {
  auto add = [&](const char* name, std::uint64_t rx, std::uint64_t tx) {
    host::Link l;
    l.name = name;
    l.flags = IFF_UP;
    l.stats = host::LinkStats{.rx_bytes = rx, .tx_bytes = tx};
    return nl_.AddLink(l);
  };
  add("eth0", 1, 1);
  add("ppp10", 1023, 1024);
  add("ppp1", 1536, 0);
  add("pp", 0, 0);
  ASSERT_EQ(nl_.PutAddress("ppp1", *core::ParseCIDR("10.10.10.10/32")), 0);
  ASSERT_EQ(nl_.PutAddress("ppp10", *core::ParseCIDR("fd00::1/64")), 0);
  const auto sessions = manager_->ListActiveSessions();
  ASSERT_EQ(sessions.size(), 2U);
  EXPECT_EQ(sessions[0], (ActivePPPSession{.id = "ppp1",
                                           .interface = "ppp1",
                                           .username = "client-ppp1",
                                           .service = "ppp",
                                           .address = "10.10.10.10",
                                           .uptime = "active",
                                           .rx_bytes = 1536,
                                           .rx_human = "1.5 KB",
                                           .tx_human = "0 B"}));
  EXPECT_EQ(sessions[1].address, "") << "an IPv6 address alone is no address here";
  EXPECT_EQ(sessions[1].rx_human, "1023 B");
  EXPECT_EQ(sessions[1].tx_human, "1.0 KB");
  EXPECT_EQ(manager_->CountPPPSessions(), 2);
  EXPECT_EQ(manager_->GetPPTPServer().active_sessions, 0) << "no server's pppd made these links";

  // A dial-out client's link is the client's, no server's session.
  manager_->SetDialOutLinks([](std::string_view link) { return link == "ppp10"; });
  ASSERT_EQ(manager_->ListActiveSessions().size(), 1U);
  EXPECT_EQ(manager_->ListActiveSessions()[0].interface, "ppp1");
  EXPECT_EQ(manager_->CountPPPSessions(), 1);

  // The facade's figures ask systemctl once for both units. xl2tpd runs
  // for the L2TP clients too: the server runs only while it is enabled.
  for (bool enabled : {false, true}) {
    SCOPED_TRACE(enabled);
    auto set = manager_->SetL2TPServer({.enabled = enabled});
    ASSERT_TRUE(set) << set.error().Message();
    runner_.ClearCalls();
    runner_.Expect("systemctl", {"is-active"}).Returns("inactive\nactive\n", 3).Once();
    const PPPServerCounts counts = manager_->Counts();
    EXPECT_EQ(counts.sessions, 1);
    EXPECT_FALSE(counts.pptp_running);
    EXPECT_EQ(counts.l2tp_running, enabled);
    EXPECT_FALSE(counts.ipsec_running);
    EXPECT_THAT(runner_.CallLines(), ElementsAre("systemctl is-active pptpd xl2tpd"));
    active_.insert("xl2tpd");
    EXPECT_EQ(manager_->GetL2TPServer().running, enabled);
  }
  runner_.ClearCalls();

  for (const char* bad : {"eth0", "ppp", "ppp0x", "ppp1;reboot"}) {
    auto r = manager_->DisconnectSession(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "invalid ppp interface");
  }
  EXPECT_THAT(runner_.CallLines(), IsEmpty());
  // The session's pppd is found through the pid file pppd keeps for its link.
  auto pppd = host::Start({.program = P("pppd").native(), .args = {"60"}});
  ASSERT_TRUE(pppd);
  auto pppd10 = host::Start({.program = P("pppd").native(), .args = {"60"}});
  ASSERT_TRUE(pppd10);
  ASSERT_TRUE(host::WriteFileAtomic(P("run/ppp1.pid"), std::to_string((*pppd)->pid()), 0644));
  ASSERT_TRUE(host::WriteFileAtomic(P("run/ppp10.pid"), std::to_string((*pppd10)->pid()), 0644));
  ASSERT_TRUE(manager_->DisconnectSession("ppp1"));
  EXPECT_THAT(runner_.CallLines(), ElementsAre("ip link set ppp1 down"));
  EXPECT_FALSE(host::IsRunning((*pppd)->pid(), "pppd"));
  EXPECT_TRUE(host::IsRunning((*pppd10)->pid(), "pppd")) << "ppp1 is not ppp10";
  EXPECT_TRUE(manager_->DisconnectSession("ppp7"));
}

// Each server counts the links whose pppd it started: pppoe-server, pptpd
// and xl2tpd hand pppd their own options file ("file PATH"), which names the
// server; the total counts every session once. The pppds here are copies of
// sh named pppd, so /proc holds the argument lists a server would give.
TEST_F(PPPServerTest, EachServerCountsTheLinksItsPPPDMade) {
  fs::create_directories(P("sh"));
  fs::copy_file("/bin/sh", P("sh/pppd"));
  const std::string pppoe_file = P("ppp/pppoe-server-options").native();
  const std::string l2tp_file = P("ppp/options.xl2tpd.server").native();
  const std::string pptp_file = P("ppp/pptpd-options").native();
  struct Link {
    const char* name;
    std::vector<std::string> args;  // of its pppd; empty: no pid file
  };
  const Link links[] = {
      {"ppp0", {"pty", "pppoe -n -I wan0", "file", pppoe_file, "115200"}},
      {"ppp1", {"file", pppoe_file}},
      {"ppp2", {"passive", "nodetach", "file", l2tp_file, "ipparam", "192.0.2.2"}},
      {"ppp3", {"file", pptp_file, "115200"}},
      // A dial-out client's pppd, a pppd started by hand with an options
      // file of no server, and a link whose pppd is gone.
      {"ppp4", {"call", "isp"}},
      {"ppp5", {"file", "/etc/ppp/options"}},
      {"ppp6", {}},
  };
  std::vector<std::unique_ptr<host::Process>> pppds;
  for (const Link& l : links) {
    host::Link link;
    link.name = l.name;
    link.flags = IFF_UP;
    ASSERT_GT(nl_.AddLink(link), 0);
    if (l.args.empty()) {
      continue;
    }
    std::vector<std::string> args = {"-c", "while :; do sleep 1; done"};
    args.insert(args.end(), l.args.begin(), l.args.end());
    auto pppd = host::Start({.program = P("sh/pppd").native(), .args = args});
    ASSERT_TRUE(pppd);
    ASSERT_TRUE(host::WriteFileAtomic(P("run/" + std::string(l.name) + ".pid"),
                                      std::to_string((*pppd)->pid()) + "\n" + l.name + "\n", 0644));
    pppds.push_back(std::move(*pppd));
  }
  manager_->SetDialOutLinks([](std::string_view link) { return link == "ppp4"; });
  EXPECT_EQ(manager_->GetPPPoEServer().active_sessions, 2);
  EXPECT_EQ(manager_->GetL2TPServer().active_sessions, 1);
  EXPECT_EQ(manager_->GetPPTPServer().active_sessions, 1);
  EXPECT_EQ(manager_->CountPPPSessions(), 6) << "every link but the dial-out one, once";
}

TEST_F(PPPServerTest, AFailedSettingsWriteChangesNothing) {
  manager_->ApplyAtStart();
  PPPSecret a{.name = "a", .password = "p"};
  ASSERT_TRUE(manager_->SaveSecret(a));
  const std::string chap = Read(P("ppp/chap-secrets"));
  if (!testutil::MakeFolderReadOnly(P("vpn"))) {
    GTEST_SKIP() << "cannot make a read-only folder here";
  }
  PPPSecret b{.name = "b", .password = "p"};
  EXPECT_FALSE(manager_->SaveSecret(b));
  EXPECT_FALSE(manager_->DeleteSecret(a.id));
  PPPProfile p{.name = "p"};
  EXPECT_FALSE(manager_->SaveProfile(p));
  PPTPServerConfig pptp{.enabled = true};
  EXPECT_FALSE(manager_->SetPPTPServer(pptp));
  EXPECT_THAT(manager_->ListSecrets(), ::testing::SizeIs(1));
  EXPECT_FALSE(manager_->GetProfile("p"));
  EXPECT_FALSE(manager_->GetPPTPServer().enabled);
  EXPECT_EQ(Read(P("ppp/chap-secrets")), chap);
  EXPECT_THAT(runner_.CallLines("systemctl"), Not(Contains("systemctl restart pptpd")));
}

}  // namespace
}  // namespace quenzo::vpn
