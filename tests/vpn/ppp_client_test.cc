// The PPPoE, PPTP and L2TP clients: their files text for text, the checks
// that keep every value out of pppd's options, and the managers against a
// recording runner (pon, systemctl), an in-memory kernel and temporary
// folders. Their pppd is a real process of that name (a copy of sh), so the
// pid-file rule is tested against the real /proc.
#include "vpn/ppp_client_manager.h"

#include <fcntl.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/process_control.h"
#include "host/settings_file.h"
#include "testing/fake_control_pipe.h"
#include "testing/fake_netlink.h"
#include "testing/fake_runner.h"
#include "testing/held_command.h"
#include "testing/temp_dir.h"
#include "vpn/ppp_client_config.h"
#include "vpn/ppp_secrets.h"
#include "vpn/ppp_server_config.h"
#include "vpn/ppp_server_manager.h"
#include "vpn/vpn_access.h"
#include "vpn/vpn_test_support.h"
#include "vpn/xl2tpd_conf.h"
#include "vpn/xl2tpd_conf_access.h"

namespace quenzo::vpn {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using test_support::ModeOf;
using test_support::Read;

// The name is matched exactly and a copy is handed back, since the list the loop walks may be a
// temporary. A name that is not built in gives nullopt, which the render functions read as "the
// profile is gone", so a mistyped name here would quietly test the fallback line instead of a
// profile.
std::optional<PPPProfile> BuiltIn(std::string_view name) {
  for (PPPProfile& p : BuiltInProfiles()) {
    if (p.name == name) {
      return p;
    }
  }
  return std::nullopt;
}

// The expected strings are whole files, so a line added, dropped or moved in a renderer shows up
// here. Where only a stretch of lines matters, HasSubstr is used with the neighbouring lines
// included, which pins the order as well.
TEST(PPPClientFiles, TextForText) {
  // The smallest PPPoE record: the user line is still written, with an empty quoted name, the one
  // MTU feeds both mtu and mru, and neither a route line nor persist appears.
  PPPoEInstance bare{.name = "isp", .interface = "eth0", .mtu = 1492};
  EXPECT_EQ(RenderPPPoEPeers(bare),
            "# PPPoE Client: isp\nplugin rp-pppoe.so eth0\nuser \"\"\nnoauth\nhide-password\nmtu 1492\nmru 1492\n"
            "usepeerdns\nnoipdefault\nipparam \"isp\"\nlinkname isp\n");
  // Each optional field adds its own lines: default_route gives defaultroute and
  // replacedefaultroute, auto_reconnect gives persist and maxfail 0, service_name gives
  // rp_pppoe_service. The quote in the user name comes out as \" so that it cannot end the quoted
  // word early.
  PPPoEInstance full{.name = "wan",
                     .interface = "eth1",
                     .username = "us\"er",
                     .service_name = "fiber",
                     .mtu = 1400,
                     .default_route = true,
                     .auto_reconnect = true};
  EXPECT_EQ(RenderPPPoEPeers(full),
            "# PPPoE Client: wan\nplugin rp-pppoe.so eth1\nuser \"us\\\"er\"\nnoauth\nhide-password\ndefaultroute\n"
            "replacedefaultroute\npersist\nmaxfail 0\nmtu 1400\nmru 1400\nusepeerdns\nnoipdefault\nipparam \"wan\"\n"
            "rp_pppoe_service \"fiber\"\nlinkname wan\n");

  // The profile's lines stand between remotename and file: encryption first, then one ms-dns line
  // for each server, then local:remote. The remotename PPTP must agree with the server column of
  // the client's line in chap-secrets, because pppd looks the secret up by both names.
  PPTPInstance pptp{.name = "office", .connect_to = "vpn.example.net", .username = "bob"};
  EXPECT_EQ(RenderPPTPPeers(pptp, BuiltIn("default-encryption"), "/etc/ppp/options.pptp"),
            "# PPTP Client: office (Profile: default-encryption)\npty \"pptp vpn.example.net --nolaunchpppd\"\n"
            "name \"bob\"\nremotename PPTP\nrequire-mppe-128\nms-dns 1.1.1.1\nms-dns 8.8.8.8\n10.10.20.1:10.10.20.10\n"
            "file /etc/ppp/options.pptp\nipparam \"office\"\nlinkname office\n");
  // The same client with the unencrypted built-in profile: nomppe takes the place of
  // require-mppe-128 and the addresses are the other profile's, so the lines come from the profile
  // passed in and not from fixed text.
  pptp.profile = "default";
  EXPECT_THAT(RenderPPTPPeers(pptp, BuiltIn("default"), "/etc/ppp/options.pptp"),
              HasSubstr("\nremotename PPTP\nnomppe\nms-dns 1.1.1.1\nms-dns 8.8.8.8\n10.10.10.1:10.10.10.10\n"));
  // Without the profile: one line, by the name in effect and require_mppe.
  EXPECT_THAT(RenderPPTPPeers(pptp, std::nullopt, "/etc/ppp/options.pptp"),
              HasSubstr("\nremotename PPTP\nnomppe\nfile "));
  // The three calls without a profile, traced: "default" with require_mppe off gives nomppe,
  // "DEFAULT" with it on gives require-mppe-128, and "gone" with it off still gives
  // require-mppe-128. A client whose profile has vanished thus keeps encryption rather than losing
  // it.
  pptp.profile = "DEFAULT";
  pptp.require_mppe = true;
  EXPECT_THAT(RenderPPTPPeers(pptp, std::nullopt, "/etc/ppp/options.pptp"),
              HasSubstr("\nremotename PPTP\nrequire-mppe-128\nfile "));
  pptp.profile = "gone";
  pptp.require_mppe = false;
  EXPECT_THAT(RenderPPTPPeers(pptp, std::nullopt, "/etc/ppp/options.pptp"),
              HasSubstr("\nremotename PPTP\nrequire-mppe-128\nfile "));

  // "Yes" with a capital counts as yes, and with both addresses set they become one local:remote
  // line. No DNS servers means no ms-dns line.
  EXPECT_THAT(ProfileLines({.local_address = "10.0.0.1", .remote_address = "10.0.0.9", .use_encryption = "Yes"}),
              ElementsAre("require-mppe-128", "10.0.0.1:10.0.0.9"))
      << "pppd knows no mppe-128";
  // With neither addresses nor DNS servers the encryption line is the only one, so the list is not
  // empty even for a nearly empty profile.
  EXPECT_THAT(ProfileLines({.use_encryption = "no"}), ElementsAre("nomppe"));
  EXPECT_THAT(ProfileLines({.remote_address = "10.0.0.9", .dns_servers = " 9.9.9.9 ,,x y", .use_encryption = "odd"}),
              ElementsAre("require-mppe-128", "ms-dns 9.9.9.9"));

  // The password is p\w, three characters; the options file must hold p\\w so that pppd reads one
  // backslash back. The C++ literals double each of these once more.
  L2TPInstance l2tp{.name = "hq", .connect_to = "192.0.2.7", .username = "", .password = "p\\w"};
  EXPECT_EQ(RenderL2TPSection(l2tp, "/etc/ppp/options.l2tpd.hq"),
            "[lac hq]\nlns = 192.0.2.7\nppp debug = yes\npppoptfile = /etc/ppp/options.l2tpd.hq\nlength bit = yes\n"
            "redial = yes\n\n");
  // Unlike a PPTP or PPPoE peers file, this one carries the password itself, which is why the
  // tests below check its mode and that it is removed with the client. The empty user name is
  // still written as a quoted word.
  EXPECT_EQ(RenderL2TPOptions(l2tp, BuiltIn("default-encryption")),
            "# L2TP Client: hq (Profile: default-encryption)\nname \"\"\npassword \"p\\\\w\"\nipcp-accept-local\n"
            "ipcp-accept-remote\nrefuse-eap\nrequire-mschap-v2\nrequire-mppe-128\nms-dns 1.1.1.1\nms-dns 8.8.8.8\n"
            "10.10.20.1:10.10.20.10\nnoccp\nnoauth\nmtu 1410\nmru 1410\nlinkname hq\n");
  // No profile is passed, and "Default" is still taken as the unencrypted one, so the fallback
  // compares the name without regard to case. The route lines come after the MTU lines and before
  // linkname.
  l2tp.profile = "Default";
  l2tp.default_route = true;
  EXPECT_THAT(RenderL2TPOptions(l2tp, std::nullopt),
              HasSubstr("require-mschap-v2\nnomppe\nnoccp\nnoauth\nmtu 1410\nmru 1410\ndefaultroute\n"
                        "replacedefaultroute\nlinkname hq\n"));
}

// Each value that would add a pppd option or a line to a peers, options or
// xl2tpd file is refused naming its field.
TEST(PPPClientChecks, InjectionAttemptsAreRefusedNamingTheField) {
  // Three records that are valid apart from the one field a case spoils. If a base record were
  // itself invalid, a case could pass on the wrong refusal; the field prefix checked in the loop
  // guards against that as well.
  const PPPoEInstance pppoe{.name = "isp", .interface = "eth0", .mtu = 1492};
  const PPTPInstance pptp{.name = "o", .connect_to = "192.0.2.1"};
  const L2TPInstance l2tp{.name = "h", .connect_to = "192.0.2.1"};
  // One spoiled record: the label for the trace, the call that must refuse it, and the start of
  // the message it must give.
  struct Case {
    std::string what;
    std::function<core::Result<void>()> check;
    std::string field;
  };
  // Builds a check from a record, an edit and a check function. The record is captured by value,
  // so each case edits its own copy and none sees another's change; mutable is needed because the
  // edit writes to that captured copy.
  auto e = [](auto rec, auto edit, auto check) {
    return [rec, edit, check]() mutable {
      edit(rec);
      return check(rec);
    };
  };
  // The values are chosen for what they would do in a file: a newline starts a new option or
  // section, a blank starts a second word, a leading dash reads as an option, a quote closes the
  // quoted pty command, "]" closes a section header, and "../" leaves the peers folder.
  const std::vector<Case> cases = {
      {"path name",
       e(
           pppoe, [](auto& r) { r.name = "../../etc/x"; }, CheckPPPoEClient),
       "name:"},
      {"option name",
       e(
           pppoe, [](auto& r) { r.name = "-detach"; }, CheckPPPoEClient),
       "name:"},
      {"blank in name",
       e(
           l2tp, [](auto& r) { r.name = "a b]"; }, CheckL2TPClient),
       "name:"},
      {"interface option",
       e(
           pppoe, [](auto& r) { r.interface = "eth0 nodetach"; }, CheckPPPoEClient),
       "interface:"},
      {"user line",
       e(
           pppoe, [](auto& r) { r.username = "u\nplugin evil.so"; }, CheckPPPoEClient),
       "username:"},
      {"password line",
       e(
           pppoe, [](auto& r) { r.password = "p\n\"root\" * \"x\" *"; }, CheckPPPoEClient),
       "password:"},
      {"service line",
       e(
           pppoe, [](auto& r) { r.service_name = "s\nnoauth"; }, CheckPPPoEClient),
       "service_name:"},
      {"mtu",
       e(
           pppoe, [](auto& r) { r.mtu = 70000; }, CheckPPPoEClient),
       "mtu:"},
      {"pty command",
       e(
           pptp, [](auto& r) { r.connect_to = "x\" --evil \"y"; }, CheckPPTPClient),
       "connect_to:"},
      {"pty blank",
       e(
           pptp, [](auto& r) { r.connect_to = "1.2.3.4 --nolaunchpppd; x"; }, CheckPPTPClient),
       "connect_to:"},
      {"lns line",
       e(
           l2tp, [](auto& r) { r.connect_to = "h\n[lac x]"; }, CheckL2TPClient),
       "connect_to:"},
      {"profile comment",
       e(
           pptp, [](auto& r) { r.profile = "p\nnoauth"; }, CheckPPTPClient),
       "profile:"},
      {"ipsec secret",
       e(
           l2tp, [](auto& r) { r.ipsec_secret = "s\n"; }, CheckL2TPClient),
       "ipsec_secret:"},
  };
  // The order of the checks matters: error() is read only after the result is known to be a
  // failure. The message must begin with the field's name and a colon, so a refusal for some other
  // field does not pass.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = c.check();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(core::ErrorKind::kInvalid));
    EXPECT_THAT(r.error().Message(), StartsWith(c.field));
  }
  // The other side of the rule: ordinary records pass. Quotes and # are allowed in a password
  // because the writers quote and escape it, while newlines are not; names may hold dots, digits,
  // underscores and dashes, and a server may be an IPv6 address.
  EXPECT_TRUE(CheckPPPoEClient(pppoe));
  EXPECT_TRUE(CheckPPTPClient({.name = "o", .connect_to = "vpn.example.net", .password = "any \"printable\" #"}));
  EXPECT_TRUE(CheckL2TPClient({.name = "h.1_x-y", .connect_to = "2001:db8::1"}));
}

// Real managers on a temporary folder, with programs and the kernel's links replaced by fakes. The
// members' order counts: the managers are given the secrets writer, the xl2tpd writer, the runner
// and the netlink fake, so these are declared first and destroyed last.
class PPPClientTest : public ::testing::Test {
 protected:
  // Built from the bottom up: the two shared file writers, then the server manager that uses both,
  // then the clients. PPTP and L2TP also take the server manager, where their profiles are kept,
  // so it must exist before them.
  void SetUp() override {
    // A program named pppd that stays until it is ended.
    fs::copy_file("/bin/sh", tmp_.path() / "pppd");
    secrets_ =
        std::make_unique<PPPSecrets>(PPPSecretsPaths{.chap = P("ppp/chap-secrets"), .pap = P("ppp/pap-secrets")});
    xl2tpd_ = std::make_unique<Xl2tpdConf>(P("xl2tpd.conf"));
    server_ = std::make_unique<PPPServerManager>(
        *secrets_, *xl2tpd_, runner_, nl_,
        PPPServerOptions{.store_dir = P("vpn"), .ppp_dir = P("ppp"), .swanctl_dir = P("swanctl"), .run_dir = P("run")});
    // The server and the clients get the same store, ppp and run folders, as on a host. Nothing
    // creates the control pipe here, so a test without a FakeControlPipe runs as if xl2tpd were
    // not running.
    const PPPClientOptions o{
        .store_dir = P("vpn"), .ppp_dir = P("ppp"), .run_dir = P("run"), .control_pipe = P("run/l2tp-control")};
    pppoe_ = std::make_unique<PPPoEManager>(*secrets_, runner_, nl_, o);
    pptp_ = std::make_unique<PPTPManager>(*secrets_, server_.get(), runner_, nl_, o);
    l2tp_ = std::make_unique<L2TPManager>(*xl2tpd_, server_.get(), runner_, nl_, o);
    // PPPoE and PPTP ask each other whether a name is in use, since both write ppp/peers/<name>.
    // L2TP is left out: its file is ppp/options.l2tpd.<name>, which cannot collide with theirs.
    pppoe_->SetNameTaken([this](std::string_view n) { return pptp_->Has(n); });
    pptp_->SetNameTaken([this](std::string_view n) { return pppoe_->Has(n); });
    // Registers the two kinds of client whose files carry profile lines, so that a profile saved
    // or deleted through the server rewrites them. PPPoE files hold no such lines, and PPPoE is
    // not registered.
    server_->AddProfileUser(*pptp_);
    server_->AddProfileUser(*l2tp_);
  }
  // The managers are stopped while all three still exist. Members are destroyed in reverse order,
  // so pptp_ goes before pppoe_, whose name check calls into it.
  void TearDown() override {
    pppoe_->Stop();
    pptp_->Stop();
    l2tp_->Stop();
  }
  // Takes a path relative to the test's folder. An absolute one would replace the folder
  // altogether, as operator/ does for paths.
  fs::path P(const std::string& rel) const { return tmp_.path() / rel; }

  // A running "pppd" of the client, with its pid file as pppd writes it.
  pid_t StartPPPd(const std::string& client, const std::string& link = {}) {
    // For sh -c, the words after the script become $0 and $1. So "call isp" stands in the
    // process's arguments, as it does for a dialled pppd, without being run as a command.
    auto p = host::Start({.program = P("pppd").native(), .args = {"-c", "sleep 60", "call", client}});
    EXPECT_TRUE(p);
    const pid_t pid = (*p)->pid();
    // The first line is the pid and the second, when a link is given, the interface: for instance
    // "4242" and then "ppp0". The name ppp-<client>.pid follows from the linkname line that the
    // renderers write, which is how a manager finds a client's pppd.
    EXPECT_TRUE(host::WriteFileAtomic(P("run/ppp-" + client + ".pid"),
                                      std::to_string(pid) + "\n" + (link.empty() ? "" : link + "\n"), 0644));
    // The handle is kept for the length of the test, and tests refer to the process by its pid
    // alone.
    procs_.push_back(std::move(*p));
    return pid;
  }

  testutil::TempDir tmp_{"ppp-clients"};
  host::FakeRunner runner_;
  host::FakeNetlink nl_;
  std::unique_ptr<PPPSecrets> secrets_;
  std::unique_ptr<Xl2tpdConf> xl2tpd_;
  std::unique_ptr<PPPServerManager> server_;
  std::unique_ptr<PPPoEManager> pppoe_;
  std::unique_ptr<PPTPManager> pptp_;
  std::unique_ptr<L2TPManager> l2tp_;
  std::vector<std::unique_ptr<host::Process>> procs_;
};

// Covers a PPPoE client's life: saved with gaps filled in, changed, refused for bad input, and
// deleted. The peers file, both secrets files and the recorded pon calls are checked along the
// way.
TEST_F(PPPClientTest, PPPoESaveWritesItsFilesAndDialsInTheBackground) {
  // Interface and profile are left out and the MTU is negative: Save fills in eth0, "default" and
  // 1492 instead of refusing. The blank in the password tests that the secrets files quote it.
  ASSERT_TRUE(pppoe_->Save({.name = "isp", .username = "user1", .password = "pa ss", .mtu = -5}));
  // Save returns before the dial, which runs on the manager's queue. Reading the runner's calls
  // without this wait would race with pon.
  WaitQueueIdle(*pppoe_);
  const PPPoEInstance c = pppoe_->List().at(0);
  EXPECT_EQ(c.interface, "eth0");
  EXPECT_EQ(c.mtu, 1492);
  EXPECT_EQ(c.profile, "default");
  EXPECT_EQ(ModeOf(P("ppp/peers/isp")), 0600U);
  EXPECT_THAT(Read(P("ppp/peers/isp")), HasSubstr("mtu 1492\nmru 1492\n"));
  EXPECT_THAT(Read(P("ppp/peers/isp")), Not(HasSubstr("pa ss"))) << "no password in the peers file";
  // The line goes into both files because the provider picks whether the login is by CHAP or by
  // PAP. The "*" in the server column matches whatever name the other end gives.
  for (const char* f : {"ppp/chap-secrets", "ppp/pap-secrets"}) {
    EXPECT_THAT(Read(P(f)), HasSubstr("\"user1\" * \"pa ss\" *\n")) << f;
  }
  EXPECT_EQ(ModeOf(P("vpn/pppoe_instances.json")), 0600U);
  EXPECT_THAT(runner_.CallLines(), ElementsAre("pon isp"));

  // A saved password change reaches the secrets files (the old line goes).
  ASSERT_TRUE(pppoe_->Save({.name = "isp", .username = "user1", .password = "new", .disabled = true}));
  WaitQueueIdle(*pppoe_);
  // The manager has to drop the line it wrote before, not just add one: two lines for user1 would
  // leave it to pppd which password is used.
  EXPECT_THAT(Read(P("ppp/chap-secrets")), HasSubstr("\"user1\" * \"new\" *\n"));
  EXPECT_THAT(Read(P("ppp/chap-secrets")), Not(HasSubstr("pa ss")));
  // The runner's list has not been cleared, so the single entry is the first save's dial; a second
  // "pon isp" would mean the disabled save dialled.
  EXPECT_THAT(runner_.CallLines(), ElementsAre("pon isp")) << "a disabled client is not dialled";

  // Both calls fail before anything is written: an empty record for want of a name, and a switch
  // for a name that is not stored. The texts are compared in full because they are what the user
  // reads.
  EXPECT_EQ(pppoe_->Save({}).error().Message(), "instance name is required (e.g. pppoe-out1)");
  EXPECT_EQ(pppoe_->SetEnabled("nope", true).error().Message(), "instance \"nope\" not found");
  // PPPoE and PPTP clients share the peers folder: one name, one client.
  auto clash = pptp_->Save({.name = "isp", .connect_to = "192.0.2.1"});
  ASSERT_FALSE(clash);
  EXPECT_THAT(clash.error().Message(), StartsWith("name: "));

  // Delete: the peers file and the secrets lines go with the client.
  ASSERT_TRUE(pppoe_->Delete("isp"));
  EXPECT_FALSE(fs::exists(P("ppp/peers/isp")));
  EXPECT_THAT(Read(P("ppp/chap-secrets")), Not(HasSubstr("user1")));
  // Deleting twice, or deleting a name that was not stored, succeeds, so a caller can repeat a
  // delete without first looking the client up.
  EXPECT_TRUE(pppoe_->Delete("never")) << "an unknown name is no error";
}

// pppd reads the options file a PPTP peers file names (the pptp package's)
// before anything else, and says only in its log that it is missing: the
// dial says so itself and runs nothing.
TEST_F(PPPClientTest, PPTPDialsOnlyWithTheOptionsFileItsPeersFileNames) {
  // Saved as disabled so that the save itself does not dial and the Connect calls below are the
  // only ones that could run pon.
  ASSERT_TRUE(pptp_->Save({.name = "office", .connect_to = "192.0.2.1", .disabled = true}));
  WaitQueueIdle(*pptp_);
  EXPECT_THAT(Read(P("ppp/peers/office")), HasSubstr("\nfile " + P("ppp/options.pptp").native() + "\n"));
  auto missing = pptp_->Connect("office");
  ASSERT_FALSE(missing);
  // The error names the full path and the package that provides the file. Without this check pon
  // could be run and the real cause would be found only in pppd's log.
  EXPECT_EQ(missing.error().Message(), "failed to start PPTP office: " + P("ppp/options.pptp").native() +
                                           " is missing (the pptp-linux package provides it)");
  EXPECT_THAT(runner_.CallLines("pon"), IsEmpty());
  // Its contents do not matter to the test; the file merely has to exist. The second Connect then
  // dials, although the client is disabled: that flag holds back automatic dialling, not an
  // explicit request.
  ASSERT_TRUE(host::WriteFileAtomic(P("ppp/options.pptp"), "lock\nnoauth\n", 0644));
  ASSERT_TRUE(pptp_->Connect("office"));
  EXPECT_THAT(runner_.CallLines("pon"), ElementsAre("pon office"));
}

// Clients and server accounts write to the same two secrets files. Each side is changed and
// removed in turn while the other side's lines are checked, so a writer that rebuilt a file from
// its own entries alone would be caught.
TEST_F(PPPClientTest, AClientLineAndTheServerAccountsKeepEachOther) {
  server_->ApplyAtStart();
  ASSERT_TRUE(pppoe_->Save({.name = "isp", .username = "dial", .password = "d", .disabled = true}));
  ASSERT_TRUE(
      pptp_->Save({.name = "office", .connect_to = "192.0.2.1", .username = "vpn", .password = "v", .disabled = true}));
  // Kept as a named variable because its id is needed for the deletion further down.
  PPPSecret account{.name = "alice", .password = "a"};
  ASSERT_TRUE(server_->SaveSecret(account));
  EXPECT_THAT(Read(P("ppp/chap-secrets")), HasSubstr("\"dial\" * \"d\" *\n"));
  // The server column is PPTP, not "*": it matches the remotename in the client's peers file, so
  // pppd picks this line for that call only.
  EXPECT_THAT(Read(P("ppp/chap-secrets")), HasSubstr("\"vpn\" PPTP \"v\" *\n"));
  EXPECT_THAT(Read(P("ppp/pap-secrets")), Not(HasSubstr("\"vpn\""))) << "PPTP's line is CHAP's only";
  // First the account goes and the client's line must stay. Then the account is saved again, the
  // client is deleted, and the account's line must stay.
  ASSERT_TRUE(server_->DeleteSecret(account.id));
  EXPECT_THAT(Read(P("ppp/chap-secrets")), HasSubstr("\"dial\" * \"d\" *\n"));
  ASSERT_TRUE(server_->SaveSecret(account));
  ASSERT_TRUE(pppoe_->Delete("isp"));
  // Account lines are separated by tabs and client lines by blanks, so this string can match only
  // the line the server side wrote.
  EXPECT_THAT(Read(P("ppp/pap-secrets")), HasSubstr("\"alice\"\t*\t\"a\"\t*\n"));
}

// Two clients whose names share a beginning, plus an unrelated process, are running while one
// client is hung up. Only the process named by that client's pid file may end.
TEST_F(PPPClientTest, HangUpEndsTheClientsPppdThroughItsPidFileOnly) {
  // "isp" is a prefix of "isp1" on purpose: a search of command lines for "call isp" would match
  // both, while the pid files ppp-isp.pid and ppp-isp1.pid cannot be confused.
  ASSERT_TRUE(pppoe_->Save({.name = "isp", .disabled = true}));
  ASSERT_TRUE(pppoe_->Save({.name = "isp1", .disabled = true}));
  WaitQueueIdle(*pppoe_);
  const pid_t ours = StartPPPd("isp", "ppp0");
  const pid_t other = StartPPPd("isp1", "ppp1");
  // A process that mentions the client's name but is not its pppd.
  auto bystander = host::Start({.program = "sleep", .args = {"60"}, .env = {"CLIENT=isp"}});
  ASSERT_TRUE(bystander);

  // Only ppp0 is put into the in-memory kernel, up and with an address. ppp1 exists in isp1's pid
  // file alone, which separates "pppd runs" from "the link is up".
  host::Link ppp0;
  ppp0.name = "ppp0";
  ppp0.flags = IFF_UP;
  nl_.AddLink(ppp0);
  ASSERT_EQ(nl_.PutAddress("ppp0", *core::ParseCIDR("100.64.0.7/32")), 0);
  auto listed = pppoe_->List();
  EXPECT_TRUE(listed[0].running);
  EXPECT_EQ(listed[0].ppp_device, "ppp0");
  EXPECT_EQ(listed[0].assigned_ip, "100.64.0.7/32");
  EXPECT_TRUE(listed[1].running);
  EXPECT_EQ(listed[1].ppp_device, "") << "ppp1 is not up";
  // The count follows the running pppd processes, so isp1 is counted although its link is not up.
  EXPECT_EQ(pppoe_->Counts().active, 2);

  // Disconnect returns only once the process is gone; the checks right after it have no wait of
  // their own.
  ASSERT_TRUE(pppoe_->Disconnect("isp"));
  EXPECT_FALSE(host::IsRunning(ours, "pppd"));
  EXPECT_TRUE(host::IsRunning(other, "pppd")) << "isp1 is not isp";
  EXPECT_TRUE(host::IsRunning((*bystander)->pid(), "sleep"));
  EXPECT_FALSE(pppoe_->List()[0].running);
  // Neither tool may be used: pkill chooses by pattern and could end isp1's pppd too.
  EXPECT_EQ(runner_.Count("poff"), 0U);
  EXPECT_EQ(runner_.Count("pkill"), 0U);
}

// Owning the route takes three things together: the client asks for the default route, its pppd
// runs, and the device is the one in its pid file. Each check below takes one of them away.
TEST_F(PPPClientTest, ADefaultRouteIsOwnedWhileTheClientsPppdRuns) {
  ASSERT_TRUE(pppoe_->Save({.name = "isp", .default_route = true, .disabled = true}));
  ASSERT_TRUE(pptp_->Save({.name = "office", .connect_to = "192.0.2.1", .disabled = true}));
  WaitQueueIdle(*pppoe_);
  WaitQueueIdle(*pptp_);
  EXPECT_FALSE(pppoe_->OwnsDefaultRoute("ppp0")) << "no pppd yet";
  StartPPPd("isp", "ppp0");
  StartPPPd("office", "ppp1");
  EXPECT_TRUE(pppoe_->OwnsDefaultRoute("ppp0"));
  // ppp1 is a live link but belongs to a PPTP client, so the PPPoE manager must not claim it.
  EXPECT_FALSE(pppoe_->OwnsDefaultRoute("ppp1"));
  EXPECT_FALSE(pptp_->OwnsDefaultRoute("ppp1")) << "office does not set the default route";
  ASSERT_TRUE(pppoe_->Disconnect("isp"));
  EXPECT_FALSE(pppoe_->OwnsDefaultRoute("ppp0")) << "hung up: the route is no longer the daemon's";
}

// Holds a dial in the middle of pon and asks for a listing meanwhile. If List needed a lock that
// Connect keeps while pon runs, the test would hang here and not merely fail, because the dial is
// released only after the listing.
TEST_F(PPPClientTest, DiallingHoldsNoLockThatAListingNeeds) {
  ASSERT_TRUE(pppoe_->Save({.name = "isp", .disabled = true}));
  WaitQueueIdle(*pppoe_);
  // entered tells the test that pon has begun, and release lets it end. A promise can be set only
  // once, so a second dial would throw out of the fake instead of passing unnoticed.
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  runner_.Expect("pon").Calls([&](const host::Command&) {
    entered.set_value();
    released.wait();
    return core::Result<host::CommandResult>(host::CommandResult{.exit_code = 1, .output = "no /dev/ppp\n"});
  });
  // launch::async is needed: a deferred call would not start until get(), and the wait for entered
  // on the next line would then block for good.
  auto connect = std::async(std::launch::async, [&] { return pppoe_->Connect("isp"); });
  entered.get_future().wait();
  EXPECT_EQ(pppoe_->List().size(), 1U) << "listed while pon runs";
  release.set_value();
  auto result = connect.get();
  ASSERT_FALSE(result);
  // The message is built from the program's output, newline included, and then its exit status.
  // The same text is kept as last_error, so a later listing still shows why the dial failed.
  EXPECT_EQ(result.error().Message(), "failed to dial pppoe isp: no /dev/ppp\n: exit status 1");
  EXPECT_EQ(pppoe_->List()[0].last_error, result.error().Message());
}

// The server's section and the clients' sections live in one xl2tpd.conf. Changing one must write
// the others back unchanged, and the server's section is set first so that its loss would show.
TEST_F(PPPClientTest, L2TPClientsShareXl2tpdConfWithTheServer) {
  ASSERT_TRUE(test_support::SetXl2tpdServer(*xl2tpd_, "[lns default]\nlength bit = yes\n", 1701));
  ASSERT_TRUE(
      l2tp_->Save({.name = "hq", .connect_to = "192.0.2.7", .username = "u", .password = "p", .disabled = true}));
  ASSERT_TRUE(l2tp_->Save({.name = "dc", .connect_to = "dc.example.net", .disabled = true}));
  // The whole file is compared: [global], the server's section, then the clients in the order they
  // were saved, hq before dc, and not sorted by name.
  EXPECT_EQ(Read(P("xl2tpd.conf")),
            "[global]\nport = 1701\n\n[lns default]\nlength bit = yes\n\n[lac hq]\nlns = 192.0.2.7\nppp debug = yes\n"
            "pppoptfile = " +
                P("ppp/options.l2tpd.hq").native() +
                "\nlength bit = yes\nredial = yes\n\n[lac dc]\nlns = dc.example.net\nppp debug = yes\n"
                "pppoptfile = " +
                P("ppp/options.l2tpd.dc").native() + "\nlength bit = yes\nredial = yes\n\n");
  EXPECT_EQ(ModeOf(P("ppp/options.l2tpd.hq")), 0600U);
  // One restart for each save, because no control pipe exists here. The clients are disabled, so
  // nothing is dialled on top of that.
  EXPECT_THAT(runner_.CallLines("systemctl"), ElementsAre("systemctl restart xl2tpd", "systemctl restart xl2tpd"));
  ASSERT_TRUE(l2tp_->Delete("hq"));
  EXPECT_FALSE(fs::exists(P("ppp/options.l2tpd.hq"))) << "its password goes with it";
  EXPECT_THAT(Read(P("xl2tpd.conf")), Not(HasSubstr("[lac hq]")));
  EXPECT_THAT(Read(P("xl2tpd.conf")), HasSubstr("[lns default]"));
}

// A change the host refuses (xl2tpd refuses a client or fails to start, the
// secrets files cannot be written) is the change's error and leaves the
// stored records, the client's files, the shared files and what their
// writers hold as they were; xl2tpd is brought back to the clients put back
// (through its pipe, or restarted on the files put back when none reads
// it), and a client whose removal is refused keeps its call.
TEST_F(PPPClientTest, RefusedChangesLeaveRecordsFilesAndDaemonAsTheyWere) {
  // systemctl prints two lines, but the error keeps only the first and adds the exit status; the
  // hint to run "systemctl status" is left out.
  const std::string job_failed =
      "restarting xl2tpd failed: Job for xl2tpd.service failed because the control process exited with error "
      "code. (exit status 1)";
  // Refuses one restart: std::exchange reads the flag and clears it, so the restart that follows,
  // on the files put back, succeeds.
  bool refuse_restart = false;
  // What xl2tpd.conf held at the moment of each restart. It is recorded inside the fake because
  // the file has been put back by the time the change returns.
  std::vector<std::string> conf_at_restart;
  runner_.Expect("systemctl", {"restart", "xl2tpd"}).Calls([&](const host::Command&) {
    conf_at_restart.push_back(Read(P("xl2tpd.conf")));
    if (std::exchange(refuse_restart, false)) {
      return core::Result<host::CommandResult>(host::CommandResult{
          .exit_code = 1,
          .output = "Job for xl2tpd.service failed because the control process exited with error code.\n"
                    "See \"systemctl status xl2tpd.service\" for details.\n"});
    }
    return core::Result<host::CommandResult>(host::CommandResult{});
  });
  ASSERT_TRUE(test_support::SetXl2tpdServer(*xl2tpd_, "[lns default]\nlength bit = yes\n", 1701));
  ASSERT_TRUE(l2tp_->Save({.name = "hq", .connect_to = "192.0.2.7", .password = "old", .disabled = true}));
  ASSERT_TRUE(pppoe_->Save({.name = "isp", .username = "dial", .password = "d", .disabled = true}));
  WaitQueueIdle(*l2tp_);
  WaitQueueIdle(*pppoe_);
  // A live call for hq that has to survive every refused change, including the refused removal of
  // hq itself.
  const pid_t hq_pppd = StartPPPd("hq", "ppp0");

  // xl2tpd reading its pipe, answering as told.
  std::optional<testutil::FakeControlPipe> xl2tpd;
  // Makes a case's setup step: nothing happens until the case runs it, and only then is a reader
  // attached to the pipe. The answer function gets each command and returns the line xl2tpd would
  // send back.
  auto answering = [&](std::function<std::string(const std::string&)> answer) {
    return [&, answer] {
      xl2tpd.emplace(P("run/l2tp-control"));
      xl2tpd->SetAnswer([answer](const std::string& c) { return std::optional<std::string>(answer(c)); });
    };
  };
  // Puts a folder with something in it where pap-secrets should be. A file cannot be renamed over
  // a non-empty folder, whoever runs the test, whereas taking away write permission would not stop
  // root.
  auto unwritable_secrets = [&] {
    fs::remove(P("ppp/pap-secrets"));
    fs::create_directories(P("ppp/pap-secrets/x"));
  };
  // The client's section of xl2tpd.conf in the form the pipe takes: "a", the name, then the same
  // settings as key=value, each closed by a semicolon.
  const std::string add_dc = "a dc lns=198.51.100.1;ppp debug=yes;pppoptfile=" + P("ppp/options.l2tpd.dc").native() +
                             ";length bit=yes;redial=yes;";
  const std::string add_hq = "a hq lns=192.0.2.7;ppp debug=yes;pppoptfile=" + P("ppp/options.l2tpd.hq").native() +
                             ";length bit=yes;redial=yes;";
  bool refused_once = false;
  struct Case {
    std::string name;
    std::function<void()> refuse;
    std::function<core::Result<ClientChange>()> change;
    std::string want_error;  // its start
    std::size_t want_restarts;
    std::vector<std::string> want_commands;  // what xl2tpd was told
  };
  // Adding dc fails after one restart, as taking it out again needs none when no xl2tpd runs.
  // Changing hq takes two, because its old section has to be loaded again. Through the pipe the
  // undo is commands: "r dc" removes a refused client, and a failed removal is followed by "r hq"
  // and hq's old section.
  const std::vector<Case> cases = {
      {"an L2TP client added, xl2tpd not running and its start refused",
       [&] { refuse_restart = true; },
       [&] { return l2tp_->Save({.name = "dc", .connect_to = "198.51.100.1", .password = "new"}); },
       job_failed,
       1,
       {}},
      {"an L2TP client changed, xl2tpd not running and its start refused",
       [&] { refuse_restart = true; },
       [&] { return l2tp_->Save({.name = "hq", .connect_to = "198.51.100.2", .password = "new"}); },
       job_failed,
       2,
       {}},
      {"an L2TP client refused by xl2tpd",
       answering(
           [](const std::string& c) { return c.starts_with("a ") ? "03 Configuration parse error\n" : "00 OK\n"; }),
       [&] { return l2tp_->Save({.name = "dc", .connect_to = "198.51.100.1", .password = "new"}); },
       "xl2tpd refused the client dc: 03 Configuration parse error",
       0,
       {"r dc", add_dc, "r dc"}},
      {"an L2TP client's removal refused by xl2tpd",
       answering([&](const std::string& c) {
         // Only the first "r hq" is answered "02 Busy". The flag is touched only for that command,
         // so the undo's own "r hq" and the add after it get "00 OK" and can put the client back.
         return c == "r hq" && !std::exchange(refused_once, true) ? "02 Busy\n" : "00 OK\n";
       }),
       [&] { return l2tp_->Delete("hq"); },
       "xl2tpd did not remove the client hq: 02 Busy",
       0,
       {"r hq", "r hq", add_hq}},
      {"a PPPoE client added",
       unwritable_secrets,
       [&] { return pppoe_->Save({.name = "isp2", .username = "two", .password = "t"}); },
       "failed to write the PPP secrets: ",
       0,
       {}},
      {"a PPPoE client deleted",
       unwritable_secrets,
       [&] { return pppoe_->Delete("isp"); },
       "failed to write the PPP secrets: ",
       0,
       {}},
  };
  // The order counts: before[2] below is xl2tpd.conf. pap-secrets is left out because the test
  // itself replaces it with a folder; options.l2tpd.dc and peers/isp2 are listed because a refused
  // new client must leave no file behind.
  const std::vector<std::string> files = {"vpn/l2tp_instances.json", "vpn/pppoe_instances.json", "xl2tpd.conf",
                                          "ppp/options.l2tpd.hq",    "ppp/options.l2tpd.dc",     "ppp/peers/isp",
                                          "ppp/peers/isp2",          "ppp/chap-secrets"};
  // A missing file gets a marker of its own, so a file left behind empty does not pass for one
  // that is absent.
  auto contents = [&] {
    std::vector<std::string> out;
    for (const std::string& f : files) {
      out.push_back(fs::exists(P(f)) ? Read(P(f)) : "(absent)");
    }
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> before = contents();
    // The writer's text in memory is compared apart from the file: if only the file were put back,
    // the next change would write the refused section out again.
    const std::string xl2tpd_text = Xl2tpdConfTestAccess::Text(*xl2tpd_);
    c.refuse();
    conf_at_restart.clear();
    runner_.ClearCalls();
    auto r = c.change();
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().Message(), StartsWith(c.want_error));
    // Clears the folder before the next case. remove_all does nothing when there is nothing at
    // that path, so it can run after each case.
    fs::remove_all(P("ppp/pap-secrets"));
    EXPECT_EQ(contents(), before);
    EXPECT_EQ(Xl2tpdConfTestAccess::Text(*xl2tpd_), xl2tpd_text) << "the writer holds the sections it had";
    ASSERT_EQ(conf_at_restart.size(), c.want_restarts);
    if (c.want_restarts > 0) {
      // The first restart ran on the changed file, which shows that the refusal was met after
      // writing and was then undone, and not avoided by restarting on the old text.
      EXPECT_NE(conf_at_restart[0], before[2]);
    }
    if (c.want_restarts == 2) {
      EXPECT_EQ(conf_at_restart[1], before[2]) << "the second restart runs on the file put back";
    }
    // A dial or hang-up queued by mistake would run only now, so the commands and pon calls are
    // read after both queues are idle.
    WaitQueueIdle(*l2tp_);
    WaitQueueIdle(*pppoe_);
    EXPECT_EQ(xl2tpd ? xl2tpd->Commands() : std::vector<std::string>{}, c.want_commands);
    // Ends the reader, so that the next case starts without an xl2tpd unless it sets one up.
    xl2tpd.reset();
    EXPECT_THAT(runner_.CallLines("pon"), IsEmpty()) << "nothing dialled for a refused change";
    ASSERT_EQ(l2tp_->List().size(), 1U);
    EXPECT_EQ(l2tp_->List()[0].connect_to, "192.0.2.7");
    ASSERT_EQ(pppoe_->List().size(), 1U);
    EXPECT_EQ(pppoe_->List()[0].name, "isp");
    EXPECT_TRUE(host::IsRunning(hq_pppd, "pppd")) << "the client's call stays";
  }
  // Once the host takes changes again, they go through from what was kept.
  ASSERT_TRUE(pppoe_->Save({.name = "isp2", .username = "two", .password = "t", .disabled = true}));
  // The pap-secrets file was removed above, so the "dial" line can only come from what the writer
  // kept in memory. The refused "two" appears now because it is saved anew, and just once.
  EXPECT_THAT(Read(P("ppp/pap-secrets")), HasSubstr("\"dial\" * \"d\" *\n\"two\" * \"t\" *\n"));
  // Removing hq now succeeds, and only now may its pppd and the options file with its password go.
  ASSERT_TRUE(l2tp_->Delete("hq"));
  EXPECT_FALSE(host::IsRunning(hq_pppd, "pppd")) << "a deleted client is hung up";
  EXPECT_FALSE(fs::exists(P("ppp/options.l2tpd.hq")));
}

// The restart of xl2tpd is held halfway through a save on another thread, while this thread asks
// for the list and the counts.
TEST_F(PPPClientTest, ListingsAnswerWhileXl2tpdRestarts) {
  ASSERT_TRUE(l2tp_->Save({.name = "hq", .connect_to = "192.0.2.7", .disabled = true}));
  // Set up after hq is saved, because that save restarts xl2tpd as well and would be held with
  // nobody to release it.
  testutil::HeldCommand held(runner_, "systemctl", {"restart", "xl2tpd"});
  std::jthread change(
      [&] { EXPECT_TRUE(l2tp_->Save({.name = "dc", .connect_to = "198.51.100.1", .disabled = true}).has_value()); });
  ASSERT_TRUE(held.WaitEntered());
  // Until xl2tpd takes the change, the listing shows what runs.
  EXPECT_TRUE(testutil::AnswersWithin(held, [&] {
    EXPECT_EQ(l2tp_->List().size(), 1U);
    EXPECT_EQ(l2tp_->Counts().total, 1);
  }));
  // Released and joined before the last check, so the save has finished and its record must be
  // there.
  held.Release();
  change.join();
  EXPECT_EQ(l2tp_->List().size(), 2U);
}

// Dialling and hanging up are xl2tpd's answers through its pipe, one
// command at a time: each waits for the answer before the next goes, and a
// pipe nobody reads is refused at once instead of blocking.
TEST_F(PPPClientTest, L2TPDialsAndHangsUpThroughTheControlPipesAnswers) {
  // Saving restarts xl2tpd through the fake runner, since there is no pipe yet; only the Connect
  // calls in the loop speak to the pipe.
  ASSERT_TRUE(l2tp_->Save({.name = "hq", .connect_to = "192.0.2.7", .disabled = true}));
  WaitQueueIdle(*l2tp_);
  const std::string pipe = P("run/l2tp-control").native();
  std::optional<testutil::FakeControlPipe> xl2tpd;
  struct Case {
    const char* what;
    std::function<void()> setup;
    std::string want_error;  // empty: dialled
    std::vector<std::string> want_commands;
  } cases[] = {
      {"no xl2tpd: no pipe", [] {}, "failed to dial l2tp hq: open " + pipe + ": No such file or directory", {}},
      {"a pipe nobody reads",
       [&] { ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0); },
       "failed to dial l2tp hq: nothing reads " + pipe,
       {}},
      {"answered", [&] { xl2tpd.emplace(pipe); }, "", {"d hq", "c hq"}},
      {"refused",
       [&] {
         // Both commands are refused, but only the answer to "c hq" becomes the error. "01 Session
         // 'hq' not up" to the hang-up that comes first just means there was nothing to end, and
         // the dial goes on.
         xl2tpd.emplace(pipe);
         xl2tpd->SetAnswer([](const std::string& c) {
           return std::optional<std::string>(c.starts_with("c ") ? "01 No such tunnel 'hq'\n"
                                                                 : "01 Session 'hq' not up\n");
         });
       },
       "failed to dial l2tp hq: xl2tpd answered \"01 No such tunnel 'hq'\"",
       {"d hq", "c hq"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The reader goes first and then the pipe file, so each case starts from an empty path; mkfifo
    // would fail on one that exists.
    xl2tpd.reset();
    fs::remove(pipe);
    c.setup();
    // Opening a pipe for writing normally waits until someone reads it. The five seconds are a
    // wide limit that tells an immediate refusal from such a wait.
    const auto t0 = std::chrono::steady_clock::now();
    auto dialled = l2tp_->Connect("hq");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    if (c.want_error.empty()) {
      // The error is read only if the expectation fails, as googletest evaluates the streamed text
      // in that case alone.
      EXPECT_TRUE(dialled) << dialled.error().Message();
    } else {
      ASSERT_FALSE(dialled);
      EXPECT_EQ(dialled.error().Message(), c.want_error);
      EXPECT_EQ(l2tp_->List()[0].last_error, c.want_error);
    }
    EXPECT_EQ(xl2tpd ? xl2tpd->Commands() : std::vector<std::string>{}, c.want_commands);
  }
  // The reader of the last case is still attached and answers "d hq" with "not up". Disconnect
  // succeeds all the same: a client with no session is already hung up.
  xl2tpd->ClearCommands();
  ASSERT_TRUE(l2tp_->Disconnect("hq"));
  EXPECT_THAT(xl2tpd->Commands(), ElementsAre("d hq"));
}

// A change of one L2TP client reaches the running xl2tpd through its pipe
// for that client alone: a LAC added, removed, or removed and added again
// when its section changes; the other clients' calls and the server's
// sessions go on, since xl2tpd is not restarted. Only when no xl2tpd reads
// the pipe is it restarted, and the answer says so.
TEST_F(PPPClientTest, AnL2TPClientsChangeReachesXl2tpdWithoutARestart) {
  // Attached before the first save, so even the first client arrives by command and the fake
  // systemctl has nothing to do.
  testutil::FakeControlPipe xl2tpd(P("run/l2tp-control"));
  auto lac = [&](const std::string& name, const std::string& lns) {
    return "a " + name + " lns=" + lns + ";ppp debug=yes;pppoptfile=" + P("ppp/options.l2tpd." + name).native() +
           ";length bit=yes;redial=yes;";
  };
  // The steps build on each other. "r" comes before "a" even for a new name, so an old LAC of that
  // name is cleared first. A new password changes only the options file, so the section stays and
  // just "d hq" is sent; a new server address changes the section and takes all three.
  struct Step {
    const char* what;
    std::function<core::Result<ClientChange>()> change;
    std::vector<std::string> want_commands;
  } steps[] = {
      {"a client added",
       [&] { return l2tp_->Save({.name = "hq", .connect_to = "192.0.2.7", .disabled = true}); },
       {"r hq", lac("hq", "192.0.2.7"), "d hq"}},
      {"another client added and dialled",
       [&] { return l2tp_->Save({.name = "dc", .connect_to = "198.51.100.1"}); },
       {"r dc", lac("dc", "198.51.100.1"), "d dc", "c dc"}},
      {"a password changed: the section is the same",
       [&] { return l2tp_->Save({.name = "hq", .connect_to = "192.0.2.7", .password = "new", .disabled = true}); },
       {"d hq"}},
      {"a server changed",
       [&] { return l2tp_->Save({.name = "hq", .connect_to = "192.0.2.9", .disabled = true}); },
       {"r hq", lac("hq", "192.0.2.9"), "d hq"}},
      {"a client deleted", [&] { return l2tp_->Delete("hq"); }, {"r hq", "d hq"}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    xl2tpd.ClearCommands();
    auto changed = s.change();
    ASSERT_TRUE(changed) << changed.error().Message();
    // An empty restarted field is how the answer tells the caller that no other client's call was
    // touched.
    EXPECT_EQ(changed->restarted, "");
    WaitQueueIdle(*l2tp_);
    EXPECT_EQ(xl2tpd.Commands(), s.want_commands);
    EXPECT_THAT(runner_.CallLines("systemctl"), IsEmpty()) << "xl2tpd is never restarted";
  }
  // Only dc is left, and the running xl2tpd was not started from this file: the commands changed
  // the daemon and the file separately, and both have to end up the same.
  EXPECT_EQ(Read(P("xl2tpd.conf")),
            "[global]\nport = 1701\n\n[lac dc]\nlns = 198.51.100.1\nppp debug = yes\npppoptfile = " +
                P("ppp/options.l2tpd.dc").native() + "\nlength bit = yes\nredial = yes\n\n")
      << "the file holds what a starting xl2tpd needs";
}

// A client saved as it is stored keeps its call: nothing is hung up or
// dialled, also when only its note changed; a change pppd or xl2tpd reads
// dials again.
TEST_F(PPPClientTest, AClientSavedAsStoredKeepsItsCall) {
  testutil::FakeControlPipe xl2tpd(P("run/l2tp-control"));
  // The records sent again in the steps below. They stay const, so each step starts from the same
  // values and changes a copy.
  const L2TPInstance hq{.name = "hq", .connect_to = "192.0.2.7", .username = "u"};
  const PPPoEInstance isp{.name = "isp", .username = "u", .password = "p"};
  // Each step is compared with what the step before it stored. The note is not written to any file
  // a daemon reads, so it causes no command; the user name goes into the options file, so the call
  // is ended and dialled again, but the LAC itself stays.
  struct Step {
    const char* what;
    std::function<core::Result<ClientChange>()> save;
    std::vector<std::string> commands;  // xl2tpd's
    std::vector<std::string> programs;  // run on the host
  } steps[] = {
      {"L2TP: new", [&] { return l2tp_->Save(hq); }, {"r hq", "", "d hq", "c hq"}, {}},
      {"L2TP: the same", [&] { return l2tp_->Save(hq); }, {}, {}},
      {"L2TP: another note",
       [&] {
         L2TPInstance r = hq;
         r.comment = "head office";
         return l2tp_->Save(r);
       },
       {},
       {}},
      {"L2TP: another user",
       [&] {
         // Copied from hq and not from the step before, so the note is empty again in this record;
         // the check after the loop relies on that.
         L2TPInstance r = hq;
         r.username = "v";
         return l2tp_->Save(r);
       },
       {"d hq", "c hq"},
       {}},
      {"PPPoE: new", [&] { return pppoe_->Save(isp); }, {}, {"pon isp"}},
      {"PPPoE: the same", [&] { return pppoe_->Save(isp); }, {}, {}},
      {"PPPoE: another note",
       [&] {
         PPPoEInstance r = isp;
         r.comment = "fibre";
         return pppoe_->Save(r);
       },
       {},
       {}},
      {"PPPoE: another MTU",
       [&] {
         PPPoEInstance r = isp;
         // The note is repeated here so that the MTU is the only difference from the stored
         // record, and the "pon isp" can be put down to it.
         r.comment = "fibre";
         r.mtu = 1400;
         return pppoe_->Save(r);
       },
       {},
       {"pon isp"}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    xl2tpd.ClearCommands();
    runner_.ClearCalls();
    auto saved = s.save();
    ASSERT_TRUE(saved) << saved.error().Message();
    WaitQueueIdle(*l2tp_);
    WaitQueueIdle(*pppoe_);
    std::vector<std::string> commands = xl2tpd.Commands();
    // The LAC's add command names the options file: only its place is
    // checked here.
    if (commands.size() > 1 && commands[1].starts_with("a hq ")) {
      commands[1].clear();
    }
    EXPECT_EQ(commands, s.commands);
    EXPECT_EQ(runner_.CallLines(), s.programs);
  }
  EXPECT_EQ(l2tp_->List().at(0).comment, "") << "a save is the whole record";
  EXPECT_EQ(pppoe_->List().at(0).comment, "fibre");
}

// An L2TP server change that restarts xl2tpd ends the calls it carried: the
// enabled clients are dialled again and the answer says so; a server saved
// as it runs restarts nothing and ends no call.
TEST_F(PPPClientTest, AnXl2tpdRestartedForTheServerDialsTheClientsAgain) {
  // Runs the server's changes against a live pipe with one enabled and one disabled client, and
  // checks both how often xl2tpd is restarted and who is dialled afterwards.
  testutil::FakeControlPipe xl2tpd(P("run/l2tp-control"));
  // The server manager does not know the L2TP clients' calls; it only reports that it restarted
  // xl2tpd, and this hook passes that on to the manager that has to dial.
  server_->SetXl2tpdRestarted([this] { l2tp_->DialAgain(); });
  runner_.Expect("systemctl", {"is-active"}).Returns("active\n");
  ASSERT_TRUE(l2tp_->Save({.name = "hq", .connect_to = "192.0.2.7"}));
  ASSERT_TRUE(l2tp_->Save({.name = "dc", .connect_to = "192.0.2.8", .disabled = true}));
  WaitQueueIdle(*l2tp_);
  // The steps run in order, and each is judged against the settings the one before left: the same
  // call restarts xl2tpd the first time and does nothing the second.
  struct Step {
    const char* what;
    L2TPServerConfig set;
    std::string restarted;
  } steps[] = {
      {"enabled", {.enabled = true}, "xl2tpd"},
      {"saved as it runs", {.enabled = true}, ""},
      {"another pool", {.enabled = true, .default_profile = "default-encryption"}, "xl2tpd"},
      {"a setting no file holds", {.enabled = true, .ipsec_secret = "s"}, ""},
      {"disabled", {.enabled = false}, "xl2tpd"},
      {"disabled again", {.enabled = false}, ""},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    xl2tpd.ClearCommands();
    runner_.ClearCalls();
    auto set = server_->SetL2TPServer(s.set);
    ASSERT_TRUE(set) << set.error().Message();
    EXPECT_EQ(set->restarted, s.restarted);
    WaitQueueIdle(*l2tp_);
    std::vector<std::string> restarts;
    // Questions about the state of a unit are skipped, so that only commands which change
    // something are counted.
    for (const std::string& line : runner_.CallLines("systemctl")) {
      if (!line.starts_with("systemctl is-active")) {
        restarts.push_back(line);
      }
    }
    // One restart at most for a change: two would end the calls twice and dial the clients into a
    // daemon about to stop.
    EXPECT_EQ(restarts.size(), s.restarted.empty() ? 0U : 1U) << ::testing::PrintToString(restarts);
    // Only the enabled client is dialled, and only after a restart.
    const std::vector<std::string> dialled =
        s.restarted.empty() ? std::vector<std::string>{} : std::vector<std::string>{"d hq", "c hq"};
    EXPECT_EQ(xl2tpd.Commands(), dialled);
  }
}

// The two halves of the rule without a pipe: an added client needs xl2tpd started on the new file,
// while a removed one needs nothing, because no running daemon holds it.
TEST_F(PPPClientTest, Xl2tpdIsRestartedOnlyWhenNoneReadsItsPipe) {
  auto added = l2tp_->Save({.name = "hq", .connect_to = "192.0.2.7", .disabled = true});
  ASSERT_TRUE(added);
  EXPECT_EQ(added->restarted, "xl2tpd");
  EXPECT_THAT(runner_.CallLines("systemctl"), ElementsAre("systemctl restart xl2tpd"));
  // Removing what no running xl2tpd has needs none.
  runner_.ClearCalls();
  auto deleted = l2tp_->Delete("hq");
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->restarted, "");
  EXPECT_THAT(runner_.CallLines("systemctl"), IsEmpty());
}

// A profile's lines stand in the files of the clients that use it: a change
// of the profile rewrites them (and only them) in its own commit, a
// deleted profile leaves its clients the fallback line, and a client file
// that cannot be written refuses the profile change with the files as they
// were.
TEST_F(PPPClientTest, AProfileChangeRewritesTheFilesOfItsClients) {
  PPPProfile branch{
      .name = "branch", .local_address = "10.7.0.1", .remote_address = "10.7.0.9", .use_encryption = "no"};
  ASSERT_TRUE(server_->SaveProfile(branch));
  // office and dc name no profile and get default-encryption, whereas plain and hq name another.
  // The change below must therefore reach the first two files and leave the other two byte for
  // byte.
  ASSERT_TRUE(pptp_->Save({.name = "office", .connect_to = "192.0.2.1", .disabled = true}));
  ASSERT_TRUE(pptp_->Save({.name = "plain", .connect_to = "192.0.2.1", .profile = "default", .disabled = true}));
  ASSERT_TRUE(l2tp_->Save({.name = "dc", .connect_to = "192.0.2.7", .disabled = true}));
  ASSERT_TRUE(l2tp_->Save({.name = "hq", .connect_to = "192.0.2.8", .profile = "branch", .disabled = true}));
  WaitQueueIdle(*pptp_);
  WaitQueueIdle(*l2tp_);
  const std::string plain = Read(P("ppp/peers/plain"));
  const std::string hq = Read(P("ppp/options.l2tpd.hq"));
  EXPECT_THAT(hq, HasSubstr("require-mschap-v2\nnomppe\n10.7.0.1:10.7.0.9\nnoccp\n"));

  PPPProfile enc = *server_->GetProfile("default-encryption");
  enc.use_encryption = "no";
  enc.dns_servers = "9.9.9.9";
  ASSERT_TRUE(server_->SaveProfile(enc));
  EXPECT_THAT(Read(P("ppp/peers/office")),
              HasSubstr("\nremotename PPTP\nnomppe\nms-dns 9.9.9.9\n10.10.20.1:10.10.20.10\n"));
  EXPECT_THAT(Read(P("ppp/options.l2tpd.dc")), HasSubstr("require-mschap-v2\nnomppe\nms-dns 9.9.9.9\n10.10.20.1:"));
  EXPECT_EQ(Read(P("ppp/peers/plain")), plain) << "another profile's client";
  EXPECT_EQ(Read(P("ppp/options.l2tpd.hq")), hq);

  // Deleting works although hq still uses the profile. hq goes from nomppe to require-mppe-128,
  // the line for a profile that is gone, and loses the profile's addresses.
  ASSERT_TRUE(server_->DeleteProfile("branch"));
  EXPECT_THAT(Read(P("ppp/options.l2tpd.hq")), HasSubstr("require-mschap-v2\nrequire-mppe-128\nnoccp\n"));
  EXPECT_THAT(Read(P("ppp/options.l2tpd.hq")), Not(HasSubstr("10.7.0.1")));

  // Refused: office's peers file cannot be written.
  const std::string profiles = Read(P("vpn/ppp_profiles.json"));
  const std::string dc = Read(P("ppp/options.l2tpd.dc"));
  const std::string office = Read(P("ppp/peers/office"));
  // The real file is moved aside and a non-empty folder takes its place, so writing office's file
  // fails while dc's, which the same change also touches, can still be written.
  fs::rename(P("ppp/peers/office"), P("ppp/office.kept"));
  fs::create_directories(P("ppp/peers/office/x"));
  enc.dns_servers = "8.8.4.4";
  auto refused = server_->SaveProfile(enc);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr("peers/office"));
  fs::remove_all(P("ppp/peers/office"));
  fs::rename(P("ppp/office.kept"), P("ppp/peers/office"));
  // Neither the stored profile nor the one in memory may have moved on, and dc's file must read as
  // before: a client file that can be written must not keep lines of a refused profile.
  EXPECT_EQ(Read(P("vpn/ppp_profiles.json")), profiles);
  EXPECT_EQ(server_->GetProfile("default-encryption")->dns_servers, "9.9.9.9");
  EXPECT_EQ(Read(P("ppp/options.l2tpd.dc")), dc);
  EXPECT_EQ(Read(P("ppp/peers/office")), office);
}

// Profile changes and the clients' own changes take their locks in one
// order: run side by side they all finish.
TEST_F(PPPClientTest, ProfileAndClientChangesSideBySideAllFinish) {
  // The profile save goes from the server to the clients' files, while a client save goes from the
  // client to the server's profiles. Locks taken in opposite orders would meet here, and the test
  // would hang at a join.
  std::jthread profiles([&] {
    for (int i = 0; i < 30; ++i) {
      PPPProfile p{.name = "default-encryption", .dns_servers = "10.0.0." + std::to_string(i), .use_encryption = "yes"};
      EXPECT_TRUE(server_->SaveProfile(p));
    }
  });
  std::jthread clients([&] {
    for (int i = 0; i < 30; ++i) {
      // Each save renders the client's file from the profile in force at that moment, so it
      // competes with the profile thread for the very same two files.
      EXPECT_TRUE(pptp_->Save({.name = "office", .connect_to = "192.0.2.1", .disabled = true}));
      EXPECT_TRUE(l2tp_->Save({.name = "dc", .connect_to = "192.0.2.7", .disabled = true}));
    }
  });
  // Both threads are joined before the files are read. The counter ends at 29, so a client save
  // that wrote an older profile's lines last would leave something other than 10.0.0.29.
  profiles.join();
  clients.join();
  // The last profile's lines, whichever change came last.
  EXPECT_THAT(Read(P("ppp/peers/office")), HasSubstr("ms-dns 10.0.0.29\n"));
  EXPECT_THAT(Read(P("ppp/options.l2tpd.dc")), HasSubstr("ms-dns 10.0.0.29\n"));
}

// When a network link is renamed, PPPoE clients that dial over it have to follow, both in the
// store and in the plugin line of their peers file.
TEST_F(PPPClientTest, ARenameFollowsTheLinkAndRewritesThePeersFile) {
  ASSERT_TRUE(pppoe_->Save({.name = "a", .interface = "eth1", .disabled = true}));
  ASSERT_TRUE(pppoe_->Save({.name = "b", .interface = "eth2", .disabled = true}));
  // Kept to show that a rename of an interface no client uses leaves the stored text as it was.
  const std::string stored = Read(P("vpn/pppoe_instances.json"));
  pppoe_->RenameInterface("eth9", "wan9");
  EXPECT_EQ(Read(P("vpn/pppoe_instances.json")), stored) << "nothing matched: nothing written";
  pppoe_->RenameInterface("eth1", "wan0");
  auto list = pppoe_->List();
  // Only the client on eth1 follows. b keeps eth2, so the change goes by interface name and not to
  // the whole list.
  EXPECT_EQ(list[0].interface, "wan0");
  EXPECT_EQ(list[1].interface, "eth2");
  EXPECT_THAT(Read(P("ppp/peers/a")), HasSubstr("plugin rp-pppoe.so wan0\n"));
  EXPECT_THAT(Read(P("vpn/pppoe_instances.json")), HasSubstr("\"wan0\""));
}

}  // namespace
}  // namespace quenzo::vpn
