// The real norvane-router in a lab sandbox: certificates made through the
// API, verified by the stock tool, served on the www-ssl port to a stock TLS
// client, replaced on disk while serving, and the port closed when the
// service is switched off.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "certs/cert_manager.h"
#include "certs/x509.h"
#include "core/json.h"
#include "host/settings_file.h"
#include "lab/api_client.h"
#include "lab/lab.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace quenzo::daemon {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using lab::Daemon;
using lab::Sandbox;

// The API helpers below go over plain HTTP on this port, so a test can still reach the daemon
// after it has moved or closed the HTTPS port.
constexpr int kHttpPort = 8080;
// The request bodies and the HTTPS URL in the tests spell this port out as 8443, so a change here
// has to be made there too.
constexpr int kHttpsPort = 8443;
constexpr const char* kPassword = "lab-admin-pass";
// The trailing slash matters: paths are built by appending a bare file name, and the stat check
// expects the folder's name back exactly as written here.
constexpr const char* kCertDir = "/etc/norvane-router/certs/";

lab::DaemonOptions Options() { return lab::WithAdmin(kPassword); }

// The fixture keeps no state of its own. Each test declares its Sandbox before the Daemon that
// runs in it, so the daemon is destroyed first.
class HttpsLab : public lab::LabTest {
 protected:
  // Logs in as the default administrator; "" on failure (with a test failure).
  std::string Login(Sandbox& box) { return lab::Login(box, "admin", kPassword, kHttpPort); }

  // Returns the response unjudged, for callers that check the status themselves; MustApi is the
  // variant that insists on success.
  lab::HttpResponse Api(Sandbox& box, std::string_view method, std::string_view path, std::string_view body,
                        const std::string& token) {
    return lab::ApiClient(box, token, kHttpPort).Do(method, path, body);
  }

  // An ASSERT in a helper only leaves the helper, so callers wrap this in ASSERT_NO_FATAL_FAILURE
  // to end the test as well. Any 2xx status passes: 200 and 204 do, 302 and 404 do not.
  void MustApi(Sandbox& box, std::string_view method, std::string_view path, std::string_view body,
               const std::string& token) {
    auto res = Api(box, method, path, body, token);
    ASSERT_GE(res.status, 200) << method << " " << path << ": " << res.error << res.body;
    ASSERT_LT(res.status, 300) << method << " " << path << ": " << res.body;
  }

  // The fingerprint of the first certificate of a PEM text, in the store's form.
  static std::string FingerprintOf(const std::string& pem) {
    // The text may be a .crt file or the whole output of s_client, which prints the server's
    // certificate as PEM among other lines. Failures come back as marker texts, so they show up in
    // the message of the comparison that uses them.
    auto block = certs::FirstPEMBlock(pem);
    if (!block) {
      return "<no certificate>";
    }
    auto cert = certs::ParseCertificateDER(block->der);
    return cert ? certs::Fingerprint(cert->get()) : "<unparsable>";
  }

  // What openssl s_client sees on the www-ssl port: its whole output.
  static lab::ExecResult SClient(const Sandbox& box, int port, const std::string& ca_file = "") {
    // The name router.lab is sent as SNI on every call, whatever common name the served
    // certificate carries.
    std::vector<std::string> argv = {"openssl",     "s_client",  "-connect", "127.0.0.1:" + std::to_string(port),
                                     "-servername", "router.lab"};
    // Without a CA file s_client carries on past verification errors, so a certificate from an
    // unknown issuer can still be inspected. With one, -verify_return_error aborts the handshake
    // on a bad chain, and Ok() then covers verification too.
    if (!ca_file.empty()) {
      argv.insert(argv.end(), {"-CAfile", ca_file, "-verify_return_error"});
    }
    return box.Exec(argv, lab::ExecOptions{.timeout = 20s});
  }

  // Polls rather than looking once, so the tests do not depend on the port being closed by the
  // time the API answers. The result is false if the port still listens when the polling gives up.
  static bool WaitClosed(const Sandbox& box, int port) {
    return testutil::Eventually([&] { return !box.PortListening(port); });
  }
};

TEST_F(HttpsLab, CASignedCertificateVerifiesAndIsServed) {
  Sandbox box;
  Daemon d(box, Options());
  ASSERT_TRUE(d.WaitForPort(kHttpPort)) << d.Output();
  const std::string token = Login(box);
  ASSERT_FALSE(token.empty());

  // No HTTPS while www-ssl is off (its default).
  EXPECT_FALSE(box.PortListening(443));

  // The CA has to exist first, because the next request names it in ca_name as the issuer.
  ASSERT_NO_FATAL_FAILURE(MustApi(box, "POST", "/api/certificates/ca",
                                  R"({"name":"LabCA","common_name":"Lab Root","key_type":"RSA-2048"})", token));
  ASSERT_NO_FATAL_FAILURE(MustApi(
      box, "POST", "/api/certificates/generate",
      R"({"name":"web","common_name":"router.lab","ca_name":"LabCA","sans":["127.0.0.1"],"is_server":true,"key_type":"ECDSA-P256"})",
      token));

  const std::string ca_file = std::string(kCertDir) + "LabCA.crt";
  const std::string web_file = std::string(kCertDir) + "web.crt";
  // The stock tool checks the files on disk here, before any listener is involved, so a bad chain
  // shows up separately from a serving problem.
  auto verified = box.Exec({"openssl", "verify", "-CAfile", ca_file, web_file});
  EXPECT_TRUE(verified.Ok()) << verified.Describe();
  EXPECT_THAT(verified.output, HasSubstr(web_file + ": OK"));
  // stat prints one line per argument in argument order, so the expected text follows the same
  // order: folder 700, certificate 644, then key and store index 600.
  auto modes = box.Exec({"stat", "-c", "%a %n", std::string(kCertDir), web_file, std::string(kCertDir) + "web.key",
                         std::string(kCertDir) + "certs.json"});
  EXPECT_EQ(modes.output, std::string("700 ") + kCertDir + "\n644 " + web_file + "\n600 " + kCertDir + "web.key\n600 " +
                              kCertDir + "certs.json\n");

  // The service can name "web" only because the certificate was generated above; this one request
  // is what opens the HTTPS port in the running daemon.
  ASSERT_NO_FATAL_FAILURE(MustApi(box, "PUT", "/api/system/services/www-ssl",
                                  R"({"port":8443,"disabled":false,"certificate":"web"})", token));
  ASSERT_TRUE(box.WaitForPort(kHttpsPort)) << d.Output();
  EXPECT_THAT(d.Stderr(), HasSubstr("[HTTPS] Web SSL (www-ssl) server listening on :8443 with certificate \"web\""));

  auto seen = SClient(box, kHttpsPort, ca_file);
  EXPECT_TRUE(seen.Ok()) << seen.Describe();
  EXPECT_THAT(seen.output, HasSubstr("Verify return code: 0 (ok)"));
  // Ties the served certificate to the file: a valid chain alone would also fit another
  // certificate issued by LabCA.
  EXPECT_EQ(FingerprintOf(seen.output), FingerprintOf(*box.ReadFile(web_file)));

  // The same API answers over HTTPS.
  auto over_tls =
      box.HttpUrl("GET", "https://127.0.0.1:8443/api/certificates", {}, {{"Authorization", "Bearer " + token}});
  // The token was issued over HTTP and is accepted here over HTTPS.
  EXPECT_EQ(over_tls.status, 200) << over_tls.error << over_tls.body;
  EXPECT_THAT(over_tls.body, HasSubstr("\"LabCA\""));
}

TEST_F(HttpsLab, ReplacedFilesAreServedWithoutARestart) {
  Sandbox box;
  Daemon d(box, Options());
  ASSERT_TRUE(d.WaitForPort(kHttpPort)) << d.Output();
  const std::string token = Login(box);
  ASSERT_FALSE(token.empty());
  // The two certificates differ in common name, which the s_client output shows, and in key type,
  // so the later swap also goes from an ECDSA to an RSA key.
  for (const char* body : {R"({"name":"web","common_name":"one.lab","is_server":true,"key_type":"ECDSA-P256"})",
                           R"({"name":"next","common_name":"two.lab","is_server":true,"key_type":"RSA-2048"})"}) {
    ASSERT_NO_FATAL_FAILURE(MustApi(box, "POST", "/api/certificates/generate", body, token));
  }
  // This test enables the service with POST where the others use PUT; MustApi demands a 2xx answer
  // for it just the same.
  ASSERT_NO_FATAL_FAILURE(MustApi(box, "POST", "/api/system/services/www-ssl",
                                  R"({"port":8443,"disabled":false,"certificate":"web"})", token));
  ASSERT_TRUE(box.WaitForPort(kHttpsPort)) << d.Output();

  // Read before anything is overwritten: web_crt is needed again at the end, when the file of that
  // name holds another certificate.
  const std::string web_crt = *box.ReadFile(std::string(kCertDir) + "web.crt");
  const std::string next_crt = *box.ReadFile(std::string(kCertDir) + "next.crt");
  const std::string next_key = *box.ReadFile(std::string(kCertDir) + "next.key");
  // If the two were equal, none of the checks below could tell which pair was served.
  ASSERT_NE(FingerprintOf(web_crt), FingerprintOf(next_crt));
  EXPECT_EQ(FingerprintOf(SClient(box, kHttpsPort).output), FingerprintOf(web_crt));

  // New files under the same name: the next handshake presents them.
  ASSERT_TRUE(box.WriteFile(std::string(kCertDir) + "web.key", next_key, 0600));
  // Between the key write and this one the files on disk do not match each other, so no handshake
  // is made until both are in place.
  ASSERT_TRUE(box.WriteFile(std::string(kCertDir) + "web.crt", next_crt, 0644));
  auto after = SClient(box, kHttpsPort);
  EXPECT_THAT(after.output, HasSubstr("CN = two.lab"));
  EXPECT_EQ(FingerprintOf(after.output), FingerprintOf(next_crt));

  // Files that no longer load: the pair loaded at start serves.
  ASSERT_TRUE(box.RemoveFile(std::string(kCertDir) + "web.key"));
  // web.crt on disk is still the two.lab certificate at this point, so expecting the one.lab
  // fingerprint shows that the fallback is the pair from the listener's start, not the one served
  // last.
  EXPECT_EQ(FingerprintOf(SClient(box, kHttpsPort).output), FingerprintOf(web_crt));

  // No restart happened.
  const std::string err = d.Stderr();
  const std::string listening = "[HTTPS] Web SSL (www-ssl) server listening";
  // A restarted listener would log the line again, and the first and last occurrence would then be
  // at different positions.
  EXPECT_EQ(err.find(listening), err.rfind(listening)) << err;
  EXPECT_TRUE(d.Running());
}

TEST_F(HttpsLab, ServiceChangesMoveAndCloseThePort) {
  Sandbox box;
  Daemon d(box, Options());
  ASSERT_TRUE(d.WaitForPort(kHttpPort)) << d.Output();
  const std::string token = Login(box);
  ASSERT_FALSE(token.empty());
  ASSERT_NO_FATAL_FAILURE(MustApi(box, "POST", "/api/certificates/generate",
                                  R"({"name":"web","common_name":"r.lab","is_server":true,"key_type":"ECDSA-P256"})",
                                  token));

  // Enabled without a certificate: only the log line, no port.
  ASSERT_NO_FATAL_FAILURE(
      MustApi(box, "PUT", "/api/system/services/www-ssl", R"({"port":8443,"disabled":false})", token));
  // Waiting for the log line first means the port is checked after the daemon has handled the
  // change, not before it got that far.
  ASSERT_TRUE(d.WaitForOutput("[HTTPS] Cannot start www-ssl: no certificate configured (set certificate=<name>)"))
      << d.Output();
  EXPECT_FALSE(box.PortListening(kHttpsPort));

  ASSERT_NO_FATAL_FAILURE(MustApi(box, "PUT", "/api/system/services/www-ssl",
                                  R"({"port":8443,"disabled":false,"certificate":"web"})", token));
  ASSERT_TRUE(box.WaitForPort(kHttpsPort)) << d.Output();

  // Another port: the old one closes, the new one serves.
  ASSERT_NO_FATAL_FAILURE(MustApi(box, "PUT", "/api/system/services/www-ssl",
                                  R"({"port":8444,"disabled":false,"certificate":"web"})", token));
  ASSERT_TRUE(box.WaitForPort(8444)) << d.Output();
  EXPECT_TRUE(WaitClosed(box, kHttpsPort));
  // No CA file is passed, so this asks only for a completed TLS session on the new port, not for a
  // verified chain.
  EXPECT_TRUE(SClient(box, 8444).Ok());

  // Switched off: the port closes and HTTP goes on.
  ASSERT_NO_FATAL_FAILURE(MustApi(box, "POST", "/api/system/services/www-ssl/state", R"({"disabled":true})", token));
  EXPECT_TRUE(WaitClosed(box, 8444)) << d.Output();
  ASSERT_TRUE(d.WaitForOutput("[HTTPS] Web SSL (www-ssl) listener stopped")) << d.Output();
  // With nothing listening, s_client cannot connect and exits with an error.
  EXPECT_FALSE(SClient(box, 8444).Ok());
  // The token from the start of the test still works over HTTP, so closing HTTPS touched neither
  // the API nor the login.
  EXPECT_EQ(Api(box, "GET", "/api/certificates", {}, token).status, 200);
}

TEST_F(HttpsLab, StartsAtStartUpAndClosesAtShutdown) {
  Sandbox box;
  {
    // The inner scope destroys the first daemon before the second one starts in the same sandbox,
    // whose files carry the certificate and the service setting over.
    Daemon d(box, Options());
    ASSERT_TRUE(d.WaitForPort(kHttpPort)) << d.Output();
    const std::string token = Login(box);
    ASSERT_FALSE(token.empty());
    ASSERT_NO_FATAL_FAILURE(MustApi(box, "POST", "/api/certificates/generate",
                                    R"({"name":"web","common_name":"r.lab","is_server":true,"key_type":"ECDSA-P256"})",
                                    token));
    ASSERT_NO_FATAL_FAILURE(MustApi(box, "PUT", "/api/system/services/www-ssl",
                                    R"({"port":8443,"disabled":false,"certificate":"web"})", token));
    ASSERT_TRUE(box.WaitForPort(kHttpsPort)) << d.Output();
    d.Signal(SIGTERM);
    // Status 0 means the daemon handled SIGTERM and exited by itself; a process killed by the
    // signal would not report it.
    EXPECT_EQ(d.Wait(10s), 0) << d.Output();
  }
  EXPECT_FALSE(box.PortListening(kHttpsPort));

  // The stored service starts HTTPS with the daemon.
  Daemon again(box, Options());
  // Nothing logs in or calls the API in this second run, so the port can open only from what the
  // first run stored.
  ASSERT_TRUE(again.WaitForPort(kHttpsPort)) << again.Output();
  EXPECT_TRUE(SClient(box, kHttpsPort).Ok());
  again.Signal(SIGTERM);
  EXPECT_EQ(again.Wait(10s), 0) << again.Output();
  EXPECT_FALSE(box.PortListening(kHttpsPort));
}

// A store made on the host and copied in, with www-ssl enabled in the
// services file: HTTPS serves from start-up, without any API call.
TEST_F(HttpsLab, SeededStoreServesFromStartUp) {
  namespace fs = std::filesystem;
  Sandbox box;
  const testutil::TempDir seed_dir;
  const fs::path& seed = seed_dir.path();
  {
    // The store is built in a temporary folder on the host through the same CertManager API that
    // the listener tests use, then copied file by file.
    auto store = certs::NewCertManager(seed / "certs");
    ASSERT_TRUE(store.has_value());
    ASSERT_TRUE((*store)->CreateCA(certs::CreateCARequest{.name = "LabCA", .key_type = "ECDSA-P256"}));
    ASSERT_TRUE((*store)->CreateCertificate(certs::CreateCertRequest{
        .name = "web", .common_name = "one.lab", .ca_name = "LabCA", .key_type = "ECDSA-P256", .is_server = true}));
    // "next" names no CA and has another key type and common name; its files later replace those
    // of "web".
    ASSERT_TRUE((*store)->CreateCertificate(
        certs::CreateCertRequest{.name = "next", .common_name = "two.lab", .key_type = "RSA-2048", .is_server = true}));
    // The records hold paths of the temporary folder, which mean nothing inside the sandbox. Each
    // is rewritten before the index is saved, so "web" points to /etc/norvane-router/certs/web.crt
    // and web.key.
    auto records = (*store)->ListCertificates();
    for (auto& r : records) {
      r.cert_path = kCertDir + r.name + ".crt";
      r.key_path = kCertDir + r.name + ".key";
      for (const char* ext : {".crt", ".key"}) {
        auto text = host::ReadFile(seed / "certs" / (r.name + ext));
        // Two levels to check: the read itself must succeed, and the optional inside it must hold
        // the file's text.
        ASSERT_TRUE(text && text->has_value());
        ASSERT_TRUE(box.WriteFile(kCertDir + r.name + ext, **text, ext == std::string(".key") ? 0600 : 0644));
      }
    }
    ASSERT_TRUE(box.WriteFile(std::string(kCertDir) + "certs.json", core::json::EncodeSettings(records), 0600));
    // Gives the copied folder the same mode 700 that the first test expects of a store made by the
    // daemon.
    ASSERT_TRUE(box.Exec({"chmod", "700", kCertDir}).Ok());
  }
  // The store and this file are both in place before the Daemon object is created, so its first
  // start already finds them.
  ASSERT_TRUE(box.WriteFile("/etc/norvane-router/services.json",
                            R"([{"name":"www-ssl","port":8443,"disabled":false,"certificate":"web"}])", 0644));

  Daemon d(box, Options());
  ASSERT_TRUE(d.WaitForPort(kHttpsPort)) << d.Output();
  const std::string ca_file = std::string(kCertDir) + "LabCA.crt";
  const std::string web_crt = *box.ReadFile(std::string(kCertDir) + "web.crt");
  auto seen = SClient(box, kHttpsPort, ca_file);
  EXPECT_TRUE(seen.Ok()) << seen.Describe();
  EXPECT_THAT(seen.output, HasSubstr("Verify return code: 0 (ok)"));
  EXPECT_EQ(FingerprintOf(seen.output), FingerprintOf(web_crt));

  // Replaced under the same name while serving.
  ASSERT_TRUE(
      box.WriteFile(std::string(kCertDir) + "web.key", *box.ReadFile(std::string(kCertDir) + "next.key"), 0600));
  ASSERT_TRUE(
      box.WriteFile(std::string(kCertDir) + "web.crt", *box.ReadFile(std::string(kCertDir) + "next.crt"), 0644));
  // No CA file this time: the replacement was not issued by LabCA, and verification against it
  // would end the handshake.
  auto after = SClient(box, kHttpsPort);
  EXPECT_THAT(after.output, HasSubstr("CN = two.lab"));
  EXPECT_NE(FingerprintOf(after.output), FingerprintOf(web_crt));

  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(10s), 0) << d.Output();
  EXPECT_FALSE(box.PortListening(kHttpsPort));
}

TEST_F(HttpsLab, AStoreThatCannotBeOpenedEndsTheDaemon) {
  Sandbox box;
  // A regular file where the folder belongs makes creating the folder fail whatever the
  // permissions are, so the failure does not depend on the user the daemon runs as.
  ASSERT_TRUE(box.WriteFile("/etc/norvane-router/certs", "not a folder"));
  Daemon d(box, Options());
  // The status is empty if the daemon is still running after 15 seconds, hence the has_value check
  // before it is dereferenced.
  auto status = d.Wait(15s);
  ASSERT_TRUE(status.has_value()) << d.Output();
  EXPECT_EQ(*status, 1) << d.Output();
  EXPECT_THAT(d.Stderr(), HasSubstr("Failed to initialize certificate manager: failed to create certs directory "
                                    "/etc/norvane-router/certs: "));
  // It ends before any listener starts.
  EXPECT_EQ(d.Stdout().find("Quenzo Appliance ready."), std::string::npos) << d.Output();
}

}  // namespace
}  // namespace quenzo::daemon
