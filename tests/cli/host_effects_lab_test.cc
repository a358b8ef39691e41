// What the shell's commands do to the host, checked with the host's own
// tools inside the router's sandbox.
#include <filesystem>

#include "cli_lab.h"
#include "testing/wait.h"

namespace quenzo::cli::labtest {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Each test types commands with Run and then asks ip, cat or openssl in the router's sandbox what
// became of them, so the shell's answer and the host's state are checked apart from each other.
class HostEffectsLab : public CliLab {
 protected:
  void SetUp() override {
    CliLab::SetUp();
    // A skip or a fatal failure in the base SetUp ends just that function, not this one. Without
    // this check the code would go on to use a router_ that may not be ready.
    if (IsSkipped() || HasFailure()) {
      return;
    }
    // Links of their own, so that the clients' link stays as it is.
    auto r = router_->Exec({"ip", "link", "add", "e1", "type", "veth", "peer", "name", "e2"});
    // The veth pair is a precondition of the tests that name e1 or e2, so its failure is fatal and
    // ends the test before its body runs.
    ASSERT_TRUE(r.Ok()) << r.Describe();
  }

  // Reads one attribute, given as "e1/mtu", and cuts it at the first newline so that it compares
  // equal to a plain value. Output without a newline comes back whole, because find then yields
  // npos. The exit status of cat is not checked here.
  std::string Sys(const std::string& attr) {
    auto r = router_->Exec({"cat", "/sys/class/net/" + attr});
    return r.output.substr(0, r.output.find('\n'));
  }
};

TEST_F(HostEffectsLab, MTUAndLinkState) {
  struct Case {
    std::string line;
    std::string want_start;
    std::string mtu;
  };
  // The order of the rows matters, because each refused value follows an accepted one at the same
  // end of the range. After 68 is set, 67 must leave 68 in place, and after 9000, 9001 must leave
  // 9000.
  const std::vector<Case> cases = {
      {"/interface set e1 mtu=68", "\x1b[32mInterface e1 MTU updated to 68.", "68"},
      {"/interface set e1 mtu=67", "\x1b[31mInvalid MTU value (68-9000)", "68"},
      {"/interface set e1 mtu=9000", "\x1b[32mInterface e1 MTU updated to 9000.", "9000"},
      {"/interface set e1 mtu=9001", "\x1b[31mInvalid MTU value (68-9000)", "9000"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(Run(c.line), StartsWith(c.want_start)) << c.line;
    EXPECT_EQ(Sys("e1/mtu"), c.mtu) << c.line;
  }
  EXPECT_THAT(Run("/interface enable e1"), StartsWith("\x1b[32mInterface e1 enabled successfully."));
  // The kernel prints the flags in hex with a 0x prefix, which stoi accepts in base 16. Bit 0 is
  // IFF_UP, the administrative state: 0x1003 & 1 is 1 and 0x1002 & 1 is 0. It does not need a
  // carrier, so e2 may stay down.
  EXPECT_EQ(std::stoi(Sys("e1/flags"), nullptr, 16) & 1, 1);
  EXPECT_THAT(Run("/interface disable e1"), StartsWith("\x1b[32mInterface e1 disabled successfully."));
  EXPECT_EQ(std::stoi(Sys("e1/flags"), nullptr, 16) & 1, 0);
}

TEST_F(HostEffectsLab, BridgesAndPorts) {
  EXPECT_THAT(Run("/interface bridge add name=br0"), StartsWith("\x1b[32mBridge br0 added."));
  auto link = router_->Exec({"ip", "-d", "link", "show", "br0"});
  ASSERT_TRUE(link.Ok()) << link.Describe();
  // With -d, ip prints the link's kind and its settings, which shows that br0 is a real bridge and
  // not some other device of that name.
  EXPECT_THAT(link.output, HasSubstr("bridge "));

  EXPECT_THAT(Run("/interface bridge port add bridge=br0 interface=e1"),
              StartsWith("\x1b[32mPort e1 attached to bridge br0."));
  // The kernel's view of the membership is read in two ways, from the link's master and from the
  // bridge tool's list of ports.
  EXPECT_THAT(router_->Exec({"ip", "-d", "link", "show", "e1"}).output, HasSubstr("master br0"));
  EXPECT_THAT(router_->Exec({"bridge", "link"}).output, HasSubstr("e1"));
  EXPECT_THAT(Run("/interface bridge port print"), HasSubstr(" e1 "));
  // The port goes by the interface name the listing shows.
  EXPECT_THAT(Run("/interface bridge port remove e1"), StartsWith("\x1b[32mBridge port e1 removed."));
  EXPECT_THAT(router_->Exec({"ip", "-d", "link", "show", "e1"}).output, Not(HasSubstr("master")));
  // The port is attached a second time so that the bridge still has a member when it is removed
  // below.
  EXPECT_THAT(Run("/interface bridge port add bridge=br0 interface=e1"),
              StartsWith("\x1b[32mPort e1 attached to bridge br0."));

  EXPECT_THAT(Run("/interface bridge disable br0"), StartsWith("\x1b[32mBridge br0 disabled."));
  // Disabling takes the link down but keeps it: the flags of br0 can still be read, and their
  // lowest bit is 0.
  EXPECT_EQ(std::stoi(Sys("br0/flags"), nullptr, 16) & 1, 0);
  EXPECT_THAT(Run("/interface bridge remove br0"), StartsWith("\x1b[32mBridge br0 removed."));
  // ip exits with an error for a device that does not exist, so a failed command is the wanted
  // result here.
  EXPECT_FALSE(router_->Exec({"ip", "link", "show", "br0"}).Ok());
  EXPECT_THAT(router_->Exec({"ip", "-d", "link", "show", "e1"}).output, Not(HasSubstr("master")));
}

TEST_F(HostEffectsLab, VLANsGoAsFarAsTheKernelAllows) {
  // Does this kernel carry 802.1Q links at all?
  const bool kernel_has_vlans =
      router_->Exec({"ip", "link", "add", "link", "e2", "name", "probe.5", "type", "vlan", "id", "5"}).Ok();
  // The link's name is built from the parent and the id, so interface e1 with vlan-id 10 gives
  // e1.10. The probe above sits on e2 and leaves e1 to the command being tested.
  const std::string out = Run("/interface vlan add vlan-id=10 interface=e1");
  if (kernel_has_vlans) {
    EXPECT_THAT(out, StartsWith("\x1b[32mVLAN interface e1.10 created."));
    EXPECT_THAT(router_->Exec({"ip", "-d", "link", "show", "e1.10"}).output, HasSubstr("vlan protocol 802.1Q id 10"));
  } else {
    // This kernel has no 802.1Q: the answer is the manager's error, and
    // nothing is left behind.
    EXPECT_THAT(out, StartsWith("\x1b[31mError creating VLAN: failed to create VLAN link: "));
    EXPECT_FALSE(router_->Exec({"ip", "link", "show", "e1.10"}).Ok());
  }
  // 4095 is the first id above the range and is refused on either kind of kernel. The answer is
  // the range message and not the manager's error.
  EXPECT_THAT(Run("/interface vlan add vlan-id=4095 interface=e1"), StartsWith("\x1b[31mInvalid vlan-id (1-4094)"));
}

TEST_F(HostEffectsLab, IdentityAndRebootReachTheStandIns) {
  // Empties the log of recorded calls, so that the calls found below were made after this point.
  router_->ClearSystemctlCalls();
  EXPECT_EQ(Run("/system identity set name=edge-7"), "\x1b[32mSystem identity set to \"edge-7\".\n\x1b[0m");
  // The "--" ends the options, so a name that starts with a dash would still be taken as a name.
  EXPECT_THAT(router_->SystemctlCalls(), Contains("hostnamectl set-hostname -- edge-7"));
  EXPECT_EQ(router_->Exec({"hostname"}).output, "edge-7\n");
  EXPECT_EQ(Run("/system identity"), "  name: edge-7\n");

  // As through the API: a name hostnamectl refuses reaches /etc/hostname,
  // in force at the next boot, and the running name stays.
  ASSERT_TRUE(router_->SetSystemctlFault("hostnamectl", "set-hostname", "Access denied"));
  // The answer is the same as for edge-7 although hostnamectl refuses. The difference shows in
  // /etc/hostname, which has the new name, and in the running name, which is still edge-7.
  EXPECT_EQ(Run("/system identity set name=edge-8"), "\x1b[32mSystem identity set to \"edge-8\".\n\x1b[0m");
  EXPECT_EQ(router_->Exec({"cat", "/etc/hostname"}).output, "edge-8\n");
  EXPECT_EQ(Run("/system identity"), "  name: edge-7\n");

  EXPECT_EQ(Run("/system reboot"), "\x1b[33mSystem reboot initiated! Connection will terminate.\n\x1b[0m");
  std::vector<std::string> calls;
  // The call may come after the answer, so the log is polled for up to 20 seconds. The lambda
  // leaves the last log it read in calls, which the check below then tests and prints on failure.
  testutil::Eventually(
      [&] {
        calls = router_->SystemctlCalls();
        return std::find(calls.begin(), calls.end(), "systemctl reboot") != calls.end();
      },
      20s);
  EXPECT_THAT(calls, Contains("systemctl reboot"));
}

TEST_F(HostEffectsLab, CertificatesAreMadeExportedAndGuarded) {
  // The CA has to exist first, since the next command names it as the issuer.
  EXPECT_EQ(Run("/certificate add-ca name=labca common-name=Lab-CA key-type=ECDSA-P256"),
            "\x1b[32mCertificate Authority \"labca\" created successfully.\n\x1b[0m");
  EXPECT_EQ(Run("/certificate add name=web common-name=router.lab ca=labca sans=router.lab,10.77.0.1"),
            "\x1b[32mCertificate \"web\" created successfully (Issuer: labca).\n\x1b[0m");
  // Cuts the first certificate block out of an export, leaving out the headings and the private
  // key. The END marker is 25 characters long, so end + 25 - begin reaches just past it. If the
  // BEGIN marker is missing, substr throws and the test fails.
  auto pem_of = [](const std::string& exported) {
    auto begin = exported.find("-----BEGIN CERTIFICATE-----");
    auto end = exported.find("-----END CERTIFICATE-----", begin);
    return exported.substr(begin, end + 25 - begin) + "\n";
  };
  const std::string web = Run("/certificate export web");
  ASSERT_THAT(web, StartsWith("----- CERTIFICATE -----\n"));
  ASSERT_THAT(web, HasSubstr("\n----- PRIVATE KEY -----\n"));
  ASSERT_TRUE(router_->WriteFile("/tmp/web.pem", pem_of(web)));
  ASSERT_TRUE(router_->WriteFile("/tmp/ca.pem", pem_of(Run("/certificate export labca"))));
  // openssl takes labca as its trust anchor, so OK means that web was really signed by that CA and
  // not just labelled with its name.
  auto verify = router_->Exec({"openssl", "verify", "-CAfile", "/tmp/ca.pem", "/tmp/web.pem"});
  EXPECT_TRUE(verify.Ok()) << verify.Describe();
  EXPECT_THAT(verify.output, HasSubstr("/tmp/web.pem: OK"));
  EXPECT_THAT(Run("/certificate print"), HasSubstr("router.lab,10.77.0.1"));

  ASSERT_EQ(Api("POST", "/api/system/services/www-ssl", R"({"port":8443,"disabled":false,"certificate":"web"})").status,
            200);
  // The name is typed in capitals on purpose: the guard has to recognise web in any case, and the
  // file must still be there afterwards.
  EXPECT_EQ(Run("/certificate remove WEB"),
            "\x1b[31mCannot remove certificate: actively used by enabled www-ssl service\n\x1b[0m");
  EXPECT_TRUE(router_->FileExists("/etc/norvane-router/certs/web.crt"));
  // Turning the service off is enough to free the certificate; the request names no other one.
  ASSERT_EQ(Api("POST", "/api/system/services/www-ssl/state", R"({"disabled":true})").status, 200);
  EXPECT_EQ(Run("/certificate remove web"), "\x1b[32mCertificate web removed.\n\x1b[0m");
  EXPECT_FALSE(router_->FileExists("/etc/norvane-router/certs/web.crt"));
}

TEST_F(HostEffectsLab, IssueLetsEncryptAgainstPebble) {
  // pebble is looked for from the test process itself. Where the lab is required, its absence is a
  // failure and not a skip.
  if (!std::filesystem::exists("/usr/bin/pebble")) {
    if (lab::Required()) {
      GTEST_FAIL() << "pebble is not installed";
    }
    GTEST_SKIP() << "pebble is not installed";
  }
  const std::string certs = "/etc/norvane-router/certs/";
  // The CA server's TLS certificate, made through the shell itself.
  Run("/certificate add-ca name=acme-tls-root common-name=Lab-ACME-TLS-Root");
  Run("/certificate add name=pebble-tls common-name=127.0.0.1 ca=acme-tls-root sans=127.0.0.1,localhost");
  auto hosts = router_->ReadFile("/etc/hosts");
  ASSERT_TRUE(hosts);
  // Points the domain at the router itself, so that the CA's validation request ends up there.
  ASSERT_TRUE(router_->WriteFile("/etc/hosts", *hosts + "\n127.0.0.1 router.quenzo.test\n"));
  core::json::Value config = {{"pebble",
                               {{"listenAddress", "127.0.0.1:14000"},
                                {"managementListenAddress", "127.0.0.1:15000"},
                                {"certificate", certs + "pebble-tls.crt"},
                                {"privateKey", certs + "pebble-tls.key"},
                                {"httpPort", kHttpPort},
                                {"tlsPort", 5001},
                                {"ocspResponderURL", ""},
                                {"externalAccountBindingRequired", false}}}};
  ASSERT_TRUE(router_->WriteFile("/tmp/pebble/config.json", config.dump(2)));
  // The two variables turn off pebble's random pauses before validation and its deliberate refusal
  // of good nonces, which would make the run slower and less predictable.
  lab::Process pebble(lab::Process::Options{
      .argv = {lab::SandboxScript(), "exec", router_->Name(), "--", "pebble", "-config", "/tmp/pebble/config.json"},
      .env = {{"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
              {"PEBBLE_VA_NOSLEEP", "1"},
              {"PEBBLE_WFE_NONCEREJECT", "0"}}});
  ASSERT_TRUE(pebble.WaitForOutput("Listening on", 20s)) << pebble.Output();
  ASSERT_TRUE(router_->WaitForPort(14000)) << pebble.Output();

  // The daemon asks the lab's CA for certificates from now on.
  StopDaemon();
  // A process gets its environment when it starts, so these are set between stop and start. The
  // bundle holds the root that signed pebble's TLS certificate; without it the daemon could not
  // verify the directory's HTTPS.
  daemon_env_ = {{"NORVANE_ACME_DIRECTORY", "https://127.0.0.1:14000/dir"},
                 {"NORVANE_ACME_CA_BUNDLE", certs + "acme-tls-root.crt"}};
  StartDaemon();
  ASSERT_TRUE(router_->WaitForPort(kSSHPort));
  EXPECT_EQ(Run("/certificate issue-letsencrypt domain=router.quenzo.test email=admin@quenzo.test name=le-router"),
            "\x1b[32mLet's Encrypt certificate \"le-router\" issued successfully!\n\x1b[0m")
      << pebble.Output();
  const std::string table = Run("/certificate");
  EXPECT_THAT(table, HasSubstr("le-router"));
  EXPECT_THAT(table, HasSubstr("acme"));
  auto subject = router_->Exec({"openssl", "x509", "-noout", "-ext", "subjectAltName", "-in", certs + "le-router.crt"});
  EXPECT_THAT(subject.output, HasSubstr("DNS:router.quenzo.test"));
  // Without an email and a name the command answers with its usage.
  EXPECT_THAT(Run("/certificate issue-letsencrypt domain=router.quenzo.test"),
              StartsWith("\x1b[31mUsage: /certificate issue-letsencrypt"));
}

}  // namespace
}  // namespace quenzo::cli::labtest
