// The bridge, certificate, service and log endpoints of the real
// norvane-router in lab sandboxes, over real HTTP: bridges built from real
// veth ports and checked with the host's own tools, certificates checked
// with openssl and served over HTTPS, service changes seen on the ports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "lab/api_client.h"
#include "lab/lab.h"
#include "testing/wait.h"

namespace quenzo::api {
namespace {

using lab::ApiClient;
using lab::Json;
using lab::kAdminPassword;
using lab::kApiPort;
using lab::Login;
using lab::WithAdmin;

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using lab::Daemon;
using lab::Sandbox;
using Value = core::json::Value;

// Drives a running router daemon over HTTP and compares its answers with what ip, bridge, openssl
// and the stored files show. Each test starts its own Sandbox and Daemon, waits for the API port,
// logs in as admin and then sends tables of requests through RunSteps. Ids the router generates
// are looked up with IdOf and built into later paths. Steps inside a test rest on the state left
// by earlier ones, so their order matters, while the fixture itself holds no state.
class EndpointsLab : public lab::LabTest {};

// One request, its status and its exact answer (or the answer's beginning
// when `body` ends in '*').
struct Step {
  std::string method;
  std::string path;
  // Sent as written, so a step can also carry broken JSON such as "{name:".
  std::string request;
  int status;
  // A lone "*" accepts whatever the answer says, because the beginning to compare is then empty;
  // an empty string demands an empty answer.
  std::string body;
};

// Sends the steps in order through one client. Mismatches are recorded with EXPECT, so the
// remaining steps still run, and one early failure can bring later ones with it.
void RunSteps(const ApiClient& c, const std::vector<Step>& steps) {
  for (const Step& s : steps) {
    // Names the request in each failure of this round; without it a mismatch would point only at
    // the shared lines below.
    SCOPED_TRACE(s.method + " " + s.path + " " + s.request);
    auto r = c.Do(s.method, s.path, s.request);
    EXPECT_EQ(r.status, s.status) << r.error << r.body;
    // The emptiness test must come first, since back() on an empty string is undefined. With
    // `{"id":"br-*` the answer has to begin with `{"id":"br-`, which leaves the generated rest of
    // the id open.
    if (!s.body.empty() && s.body.back() == '*') {
      EXPECT_THAT(r.body, StartsWith(s.body.substr(0, s.body.size() - 1)));
    } else {
      // Exact to the last byte, so the newline that ends the JSON answers has to be in the
      // expected text too.
      EXPECT_EQ(r.body, s.body);
    }
  }
}

// The id of the listed record whose member `key` has `value`.
std::string IdOf(const ApiClient& c, const std::string& path, const std::string& key, const std::string& value) {
  // Expects a list of objects and returns the id of the first match. A record without the member
  // reads as an empty string and is passed over.
  auto r = c.Do("GET", path);
  for (const auto& item : Json(r)) {
    if (item.value(key, "") == value) {
      return item.value("id", "");
    }
  }
  // ADD_FAILURE does not end the test, and the caller goes on with an empty id. That is why tests
  // assert on the id's prefix before they build further paths from it.
  ADD_FAILURE() << path << " lists no " << key << " " << value << ": " << r.body;
  return "";
}

// Drops the exit status, so callers judge by the text alone. Error messages count as output as
// well: the checks for "does not exist" read what ip reports about a missing link.
std::string Out(const Sandbox& box, const std::vector<std::string>& argv) { return box.Exec(argv).output; }

// Follows one bridge from creation through addresses, ports, learned hosts, VLAN entries and
// on/off switches to deletion. After each change the kernel's view is read with ip or bridge, so
// that a correct answer without an effect on the links still fails.
TEST_F(EndpointsLab, BridgesWithRealPorts) {
  Sandbox box;
  Sandbox peer("peer");
  ASSERT_TRUE(box.Link("lan1", peer, "p1", "", "192.168.50.2/24").Ok());
  ASSERT_TRUE(box.Link("lan2", peer, "p2").Ok());
  // The peer speaks only when the test makes it: IPv6 router solicitations
  // would otherwise teach the bridge its address again right after a flush.
  for (const char* dev : {"p1", "p2"}) {
    auto off = peer.Exec({"sysctl", "-qw", std::string("net.ipv6.conf.") + dev + ".disable_ipv6=1"});
    ASSERT_TRUE(off.Ok()) << off.Describe();
  }
  Daemon d(box, WithAdmin());
  // Login needs a listening API, so nothing may be sent before this wait succeeds.
  ASSERT_TRUE(d.WaitForPort(kApiPort)) << d.Output();
  ApiClient c{box, Login(box, "admin", kAdminPassword)};

  // The empty list at the start is what makes the later counts and the final "[]" meaningful.
  RunSteps(c,
           {
               {"GET", "/api/bridge/bridges", "", 200, "[]\n"},
               // Without spanning tree the ports forward at once.
               {"POST", "/api/bridge/bridges", R"({"name":"br0","stp":"none","comment":"lab"})", 200, "{\"id\":\"br-*"},
               {"POST", "/api/bridge/bridges", R"({"mtu":1500})", 400,
                "{\"error\":true,\"message\":\"bridge name is required\"}\n"},
               {"POST", "/api/bridge/bridges", R"({"name":"br1 type dummy"})", 400,
                "{\"error\":true,\"message\":\"invalid interface name \\\"br1 type dummy\\\"\"}\n"},
               {"POST", "/api/bridge/bridges", "{name:", 400, "{\"error\":true,\"message\":\"invalid request body: *"},
               // A link of that name that is no bridge is never adopted.
               {"POST", "/api/bridge/bridges", R"({"name":"lan2"})", 409, "*"},
           });
  // With -d, ip prints "bridge forward_delay" for a bridge device, while a mere port shows
  // "bridge_slave" details; the text therefore tells the two kinds apart.
  EXPECT_THAT(Out(box, {"ip", "-d", "link", "show", "br0"}), HasSubstr("bridge forward_delay"));
  EXPECT_THAT(Out(box, {"ip", "-d", "link", "show", "lan2"}), Not(HasSubstr("bridge forward_delay")));
  // Had the words of the refused name "br1 type dummy" reached ip as separate arguments, a dummy
  // link br1 would exist now.
  EXPECT_THAT(Out(box, {"ip", "link", "show", "br1"}), HasSubstr("does not exist"));
  const std::string br = IdOf(c, "/api/bridge/bridges", "name", "br0");
  ASSERT_THAT(br, StartsWith("br-"));

  RunSteps(
      c,
      {
          {"POST", "/api/bridge/bridges/br0/ip", R"({"ip":"192.168.50.1/24"})", 200,
           "{\"id\":\"br0\",\"ip\":\"192.168.50.1/24\",\"success\":true}\n"},
          {"POST", "/api/bridge/bridges/" + br + "/ip", R"({"ip":"10.9.9.1/24"})", 200,
           "{\"id\":\"" + br + "\",\"ip\":\"10.9.9.1/24\",\"success\":true}\n"},
          {"DELETE", "/api/bridge/bridges/" + br + "/ip", R"({"ip":"10.9.9.1/24"})", 200,
           "{\"id\":\"" + br + "\",\"ip\":\"10.9.9.1/24\",\"success\":true}\n"},
          {"POST", "/api/bridge/bridges/br0/ip", R"({"ip":""})", 400,
           "{\"error\":true,\"message\":\"ip address is required\"}\n"},
          {"POST", "/api/bridge/bridges/br0/ip", R"({"ip":"192.168.50.9"})", 400,
           "{\"error\":true,\"message\":\"invalid IP/CIDR: *"},
          {"POST", "/api/bridge/bridges/br9/ip", R"({"ip":"192.168.60.1/24"})", 404,
           "{\"error\":true,\"message\":\"bridge not found\"}\n"},
          {"POST", "/api/bridge/ports", R"({"bridge":"br0","interface":"lan1","learn":true})", 200, "{\"id\":\"port-*"},
          {"POST", "/api/bridge/ports", R"({"bridge":"br0","interface":"lan2","horizon":1})", 200, "{\"id\":\"port-*"},
          {"POST", "/api/bridge/ports", R"({"interface":"lan2"})", 400,
           "{\"error\":true,\"message\":\"bridge and interface are required\"}\n"},
          {"POST", "/api/bridge/ports", R"({"bridge":"br0","interface":"nosuch0"})", 400,
           "{\"error\":true,\"message\":\"interface nosuch0 does not exist\"}\n"},
      });
  // Both spellings must have acted on the same link: the address set by name is there, the one
  // removed by id is gone.
  const std::string addrs = Out(box, {"ip", "-o", "addr", "show", "dev", "br0"});
  EXPECT_THAT(addrs, HasSubstr("192.168.50.1/24"));
  EXPECT_THAT(addrs, Not(HasSubstr("10.9.9.1")));
  EXPECT_THAT(Out(box, {"ip", "link", "show", "lan1"}), HasSubstr("master br0"));
  // The horizon of 1 given for lan2 appears in the kernel as port isolation, which ip shows only
  // with -d.
  EXPECT_THAT(Out(box, {"ip", "-d", "link", "show", "lan2"}), HasSubstr("isolated on"));

  // Traffic through the port teaches the bridge the peer's address. The
  // peer knows the router's address for good, so that it sends no probe of
  // its own some seconds later, which would teach the bridge again after
  // the flush below.
  const std::string bridge_mac = Out(box, {"cat", "/sys/class/net/br0/address"}).substr(0, 17);
  // The bridge's MAC is read only after the ports have joined, because a Linux bridge without a
  // fixed address of its own takes one from its ports, and an earlier reading could be out of
  // date. A permanent neighbour entry is never probed again.
  ASSERT_TRUE(
      peer.Exec({"ip", "neigh", "replace", "192.168.50.1", "lladdr", bridge_mac, "dev", "p1", "nud", "permanent"})
          .Ok());
  auto ping = box.Exec({"ping", "-c", "2", "-W", "2", "192.168.50.2"});
  ASSERT_TRUE(ping.Ok()) << ping.Describe();
  // The sysfs file ends in a newline. A MAC in text is 6 pairs of digits and 5 colons, 12 + 5 = 17
  // characters, so the cut leaves just the address.
  const std::string peer_mac = Out(peer, {"cat", "/sys/class/net/p1/address"}).substr(0, 17);
  auto hosts = c.Do("GET", "/api/bridge/hosts?bridge=br0");
  ASSERT_EQ(hosts.status, 200) << hosts.body;
  bool learned = false;
  for (const auto& h : Json(hosts)) {
    // All three members must match in the same record; a peer MAC listed on another port does not
    // count.
    learned = learned || (h["mac"] == peer_mac && h["interface"] == "lan1" && h["flags"] == "D");
  }
  EXPECT_TRUE(learned) << peer_mac << " in " << hosts.body;
  auto summary = Json(c.Do("GET", "/api/bridge/summary"));
  EXPECT_EQ(summary["bridges_count"], 2);  // the refused "lan2" record is kept, not applied
  EXPECT_EQ(summary["ports_count"], 3);    // the port whose interface is missing stays stored
  // A lower bound, since the peer is certain to be listed but other entries may be counted too.
  EXPECT_GE(summary["hosts_count"].get<int>(), 1);
  // Flushing needs a bridge name but not an existing bridge: an unknown name is answered like a
  // successful flush.
  RunSteps(
      c, {
             {"POST", "/api/bridge/hosts/flush", "{}", 400, "{\"error\":true,\"message\":\"bridge is required\"}\n"},
             {"POST", "/api/bridge/hosts/flush", R"({"bridge":"br0"})", 200, "{\"bridge\":\"br0\",\"success\":true}\n"},
             {"POST", "/api/bridge/hosts/flush", R"({"bridge":"nosuch0"})", 200,
              "{\"bridge\":\"nosuch0\",\"success\":true}\n"},
         });
  // The bridge tool prints an entry as MAC, "dev", port and "master", so the joined text finds the
  // peer's address on lan1 and leaves other entries out of the check.
  EXPECT_THAT(Out(box, {"bridge", "fdb", "show", "br", "br0"}), Not(HasSubstr(peer_mac + " dev lan1 master")));

  // Ports: switched off and on, then removed.
  const std::string port = IdOf(c, "/api/bridge/ports", "interface", "lan1");
  // Stops here if the lookup failed, because an empty id would turn the paths below into
  // "/api/bridge/ports//state".
  ASSERT_THAT(port, StartsWith("port-"));
  RunSteps(c, {
                  {"POST", "/api/bridge/ports/" + port + "/state", R"({"disabled":true})", 200,
                   "{\"disabled\":true,\"id\":\"" + port + "\",\"success\":true}\n"},
              });
  // Disabling a port takes the link out of the bridge while the record stays, which is what lets
  // the same id be enabled again below.
  EXPECT_THAT(Out(box, {"ip", "link", "show", "lan1"}), Not(HasSubstr("master br0")));
  RunSteps(c, {
                  // No body is refused; "enabled" reads as the inverse.
                  {"POST", "/api/bridge/ports/" + port + "/state", "", 400,
                   "{\"error\":true,\"message\":\"\\\"disabled\\\" is required: true or false\"}\n"},
                  {"POST", "/api/bridge/ports/" + port + "/state", R"({"enabled":true})", 200,
                   "{\"disabled\":false,\"id\":\"" + port + "\",\"success\":true}\n"},
              });
  // Proves that the refused empty body did no harm and that "enabled":true put the link back.
  EXPECT_THAT(Out(box, {"ip", "link", "show", "lan1"}), HasSubstr("master br0"));

  // VLAN entries are kept and listed (this kernel has no VLAN filtering to check them against).
  RunSteps(c, {
                  {"POST", "/api/bridge/vlans", R"({"bridge":"br0","vlan_ids":"10,20-21","tagged":["lan1"]})", 200,
                   "{\"id\":\"bvlan-*"},
                  {"POST", "/api/bridge/vlans", R"({"bridge":"br0","vlan_ids":"4095"})", 400,
                   "{\"error\":true,\"message\":\"vlan_ids: invalid VLAN id \\\"4095\\\": must be 1-4094\"}\n"},
                  {"DELETE", "/api/bridge/vlans/bvlan-1", "", 404,
                   "{\"error\":true,\"message\":\"vlan entry not found\"}\n"},
              });
  // Looking up the exact text also checks that the VLAN list is stored as sent, not spread out
  // into single ids.
  const std::string vlan = IdOf(c, "/api/bridge/vlans", "vlan_ids", "10,20-21");
  ASSERT_THAT(vlan, StartsWith("bvlan-"));

  // A read session sees everything and changes nothing.
  ASSERT_EQ(c.Do("POST", "/api/users", R"({"username":"viewer","password":"viewer-pass","role":"read"})").status, 201);
  // The account has to be created by the admin client first; this second client then runs beside
  // it with its own login.
  ApiClient viewer{box, Login(box, "viewer", "viewer-pass")};
  EXPECT_EQ(viewer.Do("GET", "/api/bridge/ports").status, 200);
  EXPECT_EQ(viewer.Do("POST", "/api/bridge/bridges/" + br + "/state", R"({"disabled":true})").status, 403);

  // The bridge switched off and on: the link follows.
  RunSteps(c, {
                  {"POST", "/api/bridge/bridges/" + br + "/state", R"({"disabled":true})", 200,
                   "{\"disabled\":true,\"id\":\"" + br + "\",\"success\":true}\n"},
              });
  // The comma matters. An active link has flags like <BROADCAST,MULTICAST,UP,LOWER_UP>, where
  // ",UP" matches only the administrative flag and neither "LOWER_UP" nor "state UP".
  EXPECT_THAT(Out(box, {"ip", "-o", "link", "show", "br0"}), Not(HasSubstr(",UP")));
  RunSteps(c, {
                  {"POST", "/api/bridge/bridges/" + br + "/state", R"({"disabled":false})", 200,
                   "{\"disabled\":false,\"id\":\"" + br + "\",\"success\":true}\n"},
              });
  EXPECT_THAT(Out(box, {"ip", "-o", "link", "show", "br0"}), HasSubstr(",UP"));

  // The settings file keeps the bridge.
  auto stored = box.ReadFile("/etc/norvane-router/bridge.json");
  // Fatal, because the next line dereferences the optional.
  ASSERT_TRUE(stored.has_value());
  // The file is written with a space after the colon, unlike the compact answers of the API.
  EXPECT_THAT(*stored, HasSubstr("\"name\": \"br0\""));

  // The port is deleted twice: the 404 on the second try shows that the record is gone and not
  // just switched off.
  RunSteps(c, {
                  {"DELETE", "/api/bridge/vlans/" + vlan, "", 200, "{\"id\":\"" + vlan + "\",\"success\":true}\n"},
                  {"DELETE", "/api/bridge/ports/" + port, "", 200, "{\"id\":\"" + port + "\",\"success\":true}\n"},
                  {"DELETE", "/api/bridge/ports/" + port, "", 404, "{\"error\":true,\"message\":\"port not found\"}\n"},
              });
  EXPECT_THAT(Out(box, {"ip", "link", "show", "lan1"}), Not(HasSubstr("master")));
  // lan2 is still a port of br0 at this point, so the deletion also has to cope with a bridge in
  // use; the last check of the test looks at lan2 for a leftover master.
  RunSteps(c,
           {
               {"DELETE", "/api/bridge/bridges/" + br, "", 200, "{\"id\":\"" + br + "\",\"success\":true}\n"},
               {"DELETE", "/api/bridge/bridges/" + br, "", 404, "{\"error\":true,\"message\":\"bridge not found\"}\n"},
           });
  EXPECT_THAT(Out(box, {"ip", "link", "show", "br0"}), HasSubstr("does not exist"));
  // Deleting the record named like the veth leaves the veth alone.
  const std::string foreign = IdOf(c, "/api/bridge/bridges", "name", "lan2");
  // br0 and this record were the only ones accepted or kept, so the list has to be empty again.
  RunSteps(c,
           {
               {"DELETE", "/api/bridge/bridges/" + foreign, "", 200, "{\"id\":\"" + foreign + "\",\"success\":true}\n"},
               {"GET", "/api/bridge/bridges", "", 200, "[]\n"},
           });
  // The -d option makes ip name the kind of link, which proves that the original veth is still
  // there.
  EXPECT_THAT(Out(box, {"ip", "-d", "link", "show", "lan2"}), HasSubstr("veth"));
  EXPECT_THAT(Out(box, {"ip", "link", "show", "lan2"}), Not(HasSubstr("master")));
}

// The fingerprint openssl prints for a PEM certificate ("AA:BB:...").
std::string OpenSSLFingerprint(const Sandbox& box, const std::string& pem_file) {
  // Error output is kept apart so that no warning can mix with the line that is parsed below.
  auto out =
      box.Exec({"openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", pem_file}, {.merge_stderr = false});
  auto eq = out.output.find('=');
  return eq == std::string::npos ? "<none>" : out.output.substr(eq + 1, out.output.find('\n') - eq - 1);
}

// Takes certificates through their life: a CA, a server certificate signed by it, export, import,
// use by www-ssl and deletion. The CA has to come first, since "web" names it as its issuer.
TEST_F(EndpointsLab, CertificatesOverHttp) {
  Sandbox box;
  Daemon d(box, WithAdmin());
  ASSERT_TRUE(d.WaitForPort(kApiPort)) << d.Output();
  ApiClient c{box, Login(box, "admin", kAdminPassword)};
  ASSERT_EQ(c.Do("POST", "/api/users", R"({"username":"viewer","password":"viewer-pass","role":"read"})").status, 201);
  ApiClient viewer{box, Login(box, "viewer", "viewer-pass")};

  // An empty store lists as null, not as an empty array. Names are compared without regard to
  // case, so LABCA clashes with LabCA. A name also becomes a file name under certs, as web.crt
  // below shows, and "../web" would point outside that directory.
  RunSteps(
      c,
      {
          {"GET", "/api/certificates", "", 200, "null\n"},
          {"POST", "/api/certificates/ca", "{", 400, "{\"error\":true,\"message\":\"invalid request payload\"}\n"},
          {"POST", "/api/certificates/ca", R"({"name":"LabCA","common_name":"Lab Root","key_type":"RSA-2048"})", 201,
           "{\"id\":\"cert-*"},
          {"POST", "/api/certificates/ca", R"({"name":"LABCA","common_name":"Lab Root"})", 400,
           "{\"error\":true,\"message\":\"certificate \\\"LABCA\\\" already exists\"}\n"},
          {"POST", "/api/certificates/generate",
           R"({"name":"web","common_name":"router.lab","ca_name":"LabCA","sans":["router.lab","127.0.0.1"],"is_server":true,"key_type":"ECDSA-P256"})",
           201, "{\"id\":\"cert-*"},
          {"POST", "/api/certificates/generate", R"({"name":"../web","common_name":"x"})", 400,
           "{\"error\":true,\"message\":\"invalid certificate name *"},
          {"GET", "/api/certificates/nope", "", 404,
           "{\"error\":true,\"message\":\"certificate \\\"nope\\\" not found\"}\n"},
          {"GET", "/api/certificates/nope/export", "", 404,
           "{\"error\":true,\"message\":\"certificate \\\"nope\\\" not found\"}\n"},
      });
  // Has openssl check the signature chain from the files on disk, independently of what the API
  // reports.
  auto verified = box.Exec(
      {"openssl", "verify", "-CAfile", "/etc/norvane-router/certs/LabCA.crt", "/etc/norvane-router/certs/web.crt"});
  EXPECT_TRUE(verified.Ok()) << verified.Describe();
  Value web = Json(c.Do("GET", "/api/certificates/web"));
  // The issuer is given by the CA's name in the store, not by its common name "Lab Root".
  EXPECT_EQ(web["issuer"], "LabCA");
  EXPECT_EQ(web["type"], "server");

  // Export: the key only for a full session; the read session gets the certificate alone.
  auto full = c.Do("GET", "/api/certificates/web/export");
  ASSERT_EQ(full.status, 200);
  Value pem = Json(full);
  // Export must return the stored files unchanged, so the texts are compared whole.
  EXPECT_EQ(pem["cert_pem"], *box.ReadFile("/etc/norvane-router/certs/web.crt"));
  EXPECT_EQ(pem["key_pem"], *box.ReadFile("/etc/norvane-router/certs/web.key"));
  EXPECT_THAT(full.body, StartsWith("{\"cert_pem\":\"-----BEGIN CERTIFICATE-----"));
  auto read = viewer.Do("GET", "/api/certificates/web/export");
  ASSERT_EQ(read.status, 200);
  EXPECT_EQ(Json(read)["cert_pem"], pem["cert_pem"]);
  // For the read session the member is present but empty; the next check searches the raw answer,
  // so a key in any other member would be found too.
  EXPECT_EQ(Json(read)["key_pem"], "");
  EXPECT_THAT(read.body, Not(HasSubstr("PRIVATE KEY")));
  EXPECT_EQ(viewer.Do("POST", "/api/certificates/import", "{}").status, 403);

  // Import a pair made by openssl itself.
  ASSERT_TRUE(box.Exec({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "/tmp/own.key", "-out",
                        "/tmp/own.crt", "-days", "30", "-subj", "/CN=own.lab"})
                  .Ok());
  // PEM texts contain newlines, which JSON strings must escape, so the body is built from values
  // and not written by hand.
  auto imported = c.Do(
      "POST", "/api/certificates/import",
      core::json::DumpBody(Value{
          {"name", "own"}, {"cert_pem", *box.ReadFile("/tmp/own.crt")}, {"key_pem", *box.ReadFile("/tmp/own.key")}}));
  ASSERT_EQ(imported.status, 201) << imported.body;
  // The request gave only the name "own"; the common name has to come out of the certificate
  // itself.
  EXPECT_EQ(Json(imported)["common_name"], "own.lab");
  // The fingerprint is a hash of the encoded certificate, so it compares the content and ignores
  // differences in the PEM layout.
  EXPECT_EQ(OpenSSLFingerprint(box, "/etc/norvane-router/certs/own.crt"), OpenSSLFingerprint(box, "/tmp/own.crt"));
  // Certificate and key are each valid but belong to different pairs, so only a comparison of the
  // two can refuse them.
  auto wrong_key =
      c.Do("POST", "/api/certificates/import",
           core::json::DumpBody(
               Value{{"name", "mixed"}, {"cert_pem", *box.ReadFile("/tmp/own.crt")}, {"key_pem", pem["key_pem"]}}));
  EXPECT_EQ(wrong_key.status, 400);
  EXPECT_THAT(Json(wrong_key).value("message", ""), StartsWith("private key does not match certificate"));
  Value list = Json(c.Do("GET", "/api/certificates"));
  // LabCA, web and own; the refused LABCA, ../web and mixed must have left no record.
  EXPECT_EQ(list.size(), 3U);

  // Served on www-ssl; while it is on, its certificate cannot be deleted.
  RunSteps(c, {
                  {"PUT", "/api/system/services/www-ssl", R"({"port":8443,"disabled":false,"certificate":"web"})", 200,
                   "{\"name\":\"www-ssl\",\"port\":8443,\"disabled\":false,\"certificate\":\"web\",*"},
              });
  // Waits for the port, so that the handshake below does not depend on the listener being open the
  // moment the request is answered.
  ASSERT_TRUE(box.WaitForPort(8443)) << d.Output();
  // With -verify_return_error the handshake breaks off on a bad chain, where s_client would
  // otherwise report the error and carry on.
  auto seen = box.Exec({"openssl", "s_client", "-connect", "127.0.0.1:8443", "-CAfile",
                        "/etc/norvane-router/certs/LabCA.crt", "-verify_return_error"},
                       {.timeout = 20s});
  EXPECT_THAT(seen.output, HasSubstr("Verify return code: 0 (ok)"));
  EXPECT_THAT(seen.output, HasSubstr("CN = router.lab"));
  // The order carries the test. WEB is refused while www-ssl uses "web", though own can go at the
  // same time. Once the service is off, WEB is deleted even though the settings still name it. A
  // second try answers 400, where reading an unknown certificate gives 404.
  RunSteps(c, {
                  {"DELETE", "/api/certificates/WEB", "", 400,
                   "{\"error\":true,\"message\":\"cannot delete certificate: actively in use by enabled www-ssl "
                   "service\"}\n"},
                  {"DELETE", "/api/certificates/own", "", 200, "{\"message\":\"certificate deleted\"}\n"},
                  {"POST", "/api/system/services/www-ssl/state", R"({"disabled":true})", 200,
                   "{\"name\":\"www-ssl\",\"port\":8443,\"disabled\":true,\"certificate\":\"web\",*"},
                  {"DELETE", "/api/certificates/WEB", "", 200, "{\"message\":\"certificate deleted\"}\n"},
                  {"DELETE", "/api/certificates/web", "", 400,
                   "{\"error\":true,\"message\":\"certificate \\\"web\\\" not found\"}\n"},
              });
  // The request said WEB, yet the files stored as "web" must be gone, the private key included.
  EXPECT_FALSE(box.FileExists("/etc/norvane-router/certs/web.key"));
  EXPECT_FALSE(box.FileExists("/etc/norvane-router/certs/own.crt"));

  // The public challenge path needs no session and knows no token now.
  auto challenge = box.Http("GET", kApiPort, "/.well-known/acme-challenge/some-token");
  // The request carries no login, and a plain 404 instead of a refusal shows that the path is
  // open.
  EXPECT_EQ(challenge.status, 404);
  EXPECT_EQ(challenge.body, "404 page not found\n");
  EXPECT_EQ(challenge.Header("Content-Type").value_or(""), "text/plain; charset=utf-8");

  // What the store did is in the log.
  auto logs = Json(c.Do("GET", "/api/system/logs?filter=certs"));
  // Joined into one text so that the checks depend neither on the order of the entries nor on what
  // else was logged.
  std::string messages;
  for (const auto& e : logs["logs"]) {
    messages += e.value("message", "") + "\n";
  }
  EXPECT_THAT(messages, HasSubstr("Created new Certificate Authority: LabCA"));
  // The log repeats the name as the request spelled it, not as it was stored.
  EXPECT_THAT(messages, HasSubstr("Certificate WEB deleted"));
}

// Switches services over the API and watches the ports and the log. Turning off www has to come
// last, because the API itself stops answering normally after it.
TEST_F(EndpointsLab, ServicesAndLogs) {
  Sandbox box;
  Daemon d(box, WithAdmin());
  ASSERT_TRUE(d.WaitForPort(kApiPort)) << d.Output();
  ApiClient c{box, Login(box, "admin", kAdminPassword)};
  // www-ssl is given this certificate by name below, so it must exist first. No CA is named here.
  ASSERT_EQ(c.Do("POST", "/api/certificates/generate",
                 R"({"name":"web","common_name":"r.lab","is_server":true,"key_type":"ECDSA-P256"})")
                .status,
            201);

  auto list = c.Do("GET", "/api/system/services");
  ASSERT_EQ(list.status, 200);
  std::vector<std::string> names;
  for (const auto& s : Json(list)) {
    names.push_back(s.value("name", ""));
  }
  // Checks number and order as well as the names.
  EXPECT_THAT(names, ::testing::ElementsAre("www", "www-ssl", "telnet", "ssh"));

  // The www-ssl hook opens, moves and closes the HTTPS port.
  RunSteps(c, {
                  {"POST", "/api/system/services/ssl", R"({"port":8443,"disabled":false,"certificate":"web"})", 200,
                   "{\"name\":\"www-ssl\",\"port\":8443,\"disabled\":false,\"certificate\":\"web\",*"},
              });
  // The path said "ssl" and the answer "www-ssl": the short form reaches the same service.
  ASSERT_TRUE(box.WaitForPort(8443)) << d.Output();
  RunSteps(c, {
                  {"PUT", "/api/system/services/www-ssl", R"({"port":9443,"disabled":false,"certificate":"web"})", 200,
                   "{\"name\":\"www-ssl\",\"port\":9443,*"},
              });
  ASSERT_TRUE(box.WaitForPort(9443)) << d.Output();
  // An unknown service is answered with 400, not 404. Both refused steps come before the valid
  // one, whose answer still shows port 9443.
  RunSteps(c, {
                  {"POST", "/api/system/services/www-ssl/state", "yes", 400,
                   "{\"error\":true,\"message\":\"the body must be a JSON object giving \\\"disabled\\\": true "
                   "or false\"}\n"},
                  {"POST", "/api/system/services/ftp/state", R"({"disabled":true})", 400,
                   "{\"error\":true,\"message\":\"service \\\"ftp\\\" not found\"}\n"},
                  {"POST", "/api/system/services/www-ssl/state", R"({"disabled":true})", 200,
                   "{\"name\":\"www-ssl\",\"port\":9443,\"disabled\":true,*"},
              });
  // Polls, since the listener may close a little after the answer has been sent.
  EXPECT_TRUE(testutil::Eventually([&] { return !box.PortListening(9443); }));
  auto stored = box.ReadFile("/etc/norvane-router/services.json");
  ASSERT_TRUE(stored.has_value());
  // The port is kept although the service is now disabled.
  EXPECT_THAT(*stored, HasSubstr("\"port\": 9443"));

  // Logs: the services manager's entries, filtered and limited.
  auto all = Json(c.Do("GET", "/api/system/logs?limit=1000"));
  ASSERT_TRUE(all["logs"].is_array());
  // The total counts the entries returned, not those in the whole log; with limit=1 below it is 1.
  EXPECT_EQ(all["total"], all["logs"].size());
  auto last = Json(c.Do("GET", "/api/system/logs?limit=1"));
  ASSERT_EQ(last["total"], 1);
  // A limit keeps the end of the list. The comparison holds only as long as nothing is logged
  // between the two requests.
  EXPECT_EQ(last["logs"][0], all["logs"][all["logs"].size() - 1]);
  auto by_filter = c.Do("GET", "/api/system/logs?filter=www-ssl");
  auto by_where = c.Do("GET", "/api/system/logs?where=www-ssl");
  // "filter" and "where" are two names for the same parameter.
  EXPECT_EQ(Json(by_filter)["logs"], Json(by_where)["logs"]);
  // At least one entry for each successful change above: opened on 8443, moved to 9443, switched
  // off.
  EXPECT_GE(Json(by_filter)["total"].get<int>(), 3);
  for (const auto& e : Json(by_filter)["logs"]) {
    // A match may lie in the message or in the topics, so both are searched together.
    EXPECT_THAT(e.value("message", "") + e.value("topics", ""), HasSubstr("www-ssl"));
  }
  // No match gives null for the list, not an empty array.
  EXPECT_EQ(c.Do("GET", "/api/system/logs?filter=no-such-words-here").body, "{\"logs\":null,\"total\":0}\n");

  // Switching www off is answered; from the next request on, everything gets 503.
  RunSteps(c, {
                  {"POST", "/api/system/services/www/state", R"({"disabled":true})", 200,
                   "{\"name\":\"www\",\"port\":80,\"disabled\":true,*"},
              });
  auto after = c.Do("GET", "/api/system/services");
  // The session is the same as before; only the state of www has changed.
  EXPECT_EQ(after.status, 503);
  EXPECT_EQ(after.body, "503 Service Unavailable: Web service is disabled via /ip service disable www\n");
  // Even the challenge path, which needs no login, is shut along with the rest.
  EXPECT_EQ(box.Http("GET", kApiPort, "/.well-known/acme-challenge/x").status, 503);
}

// A rename over the API reaches the link, its metadata, the bridge's port
// and membership, and the Debian files; a name in use or an invalid name is
// refused with nothing changed.
TEST_F(EndpointsLab, RenameReachesEveryArea) {
  Sandbox box;
  Sandbox peer("peer");
  ASSERT_TRUE(box.Link("eth1", peer, "p1").Ok());
  // eth2 exists only so that its name is taken when eth1 asks for it.
  ASSERT_TRUE(box.Link("eth2", peer, "p2").Ok());
  Daemon d(box, WithAdmin());
  ASSERT_TRUE(d.WaitForPort(kApiPort)) << d.Output();
  ApiClient c{box, Login(box, "admin", kAdminPassword)};

  // Gives eth1 something in each area before the rename: a bridge port, a role and description,
  // and an address. Whatever the rename failed to carry over would then show up below.
  ASSERT_EQ(c.Do("POST", "/api/bridge/bridges", R"({"name":"br0"})").status, 200);
  ASSERT_EQ(c.Do("POST", "/api/bridge/ports", R"({"bridge":"br0","interface":"eth1"})").status, 200);
  ASSERT_EQ(c.Do("POST", "/api/interfaces/eth1/metadata", R"({"role":"lan","description":"office"})").status, 200);
  ASSERT_EQ(c.Do("POST", "/api/interfaces/eth1/ip", R"({"ip":"192.0.2.1/24"})").status, 200);

  // A name taken is a conflict, a name not allowed a refused value.
  for (auto [refused, status] : {std::pair{R"({"new_name":"eth2"})", 409}, std::pair{R"({"new_name":"bad name"})", 400},
                                 std::pair{R"({"new_name":"lo"})", 400}}) {
    SCOPED_TRACE(refused);
    auto r = c.Do("POST", "/api/interfaces/eth1/rename", refused);
    EXPECT_EQ(r.status, status) << r.body;
    // Checked after each refusal: the link must still answer to its old name. "lo" also exists,
    // yet it is refused as a value with 400 and not as a conflict.
    EXPECT_EQ(box.Exec({"ip", "link", "show", "dev", "eth1"}).exit, 0);
  }
  EXPECT_EQ(c.Do("POST", "/api/interfaces/eth1/rename", "{}").status, 400);

  // Uses "name" where the refused requests used "new_name", and blanks around the value; both keys
  // are accepted and the name is trimmed to "lan1".
  auto renamed = c.Do("POST", "/api/interfaces/eth1/rename", R"({"name":" lan1 "})");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  Value answer = Json(renamed);
  EXPECT_EQ(answer["old_name"], "eth1");
  EXPECT_EQ(answer["new_name"], "lan1");
  EXPECT_EQ(answer["interface"]["name"], "lan1");
  // rfind from position 0 tests for a prefix. The raw text is used because the parsed value no
  // longer tells in which order the members were sent.
  EXPECT_EQ(renamed.body.rfind("{\"interface\":", 0), 0u) << "members in key order";

  EXPECT_EQ(box.Exec({"ip", "link", "show", "dev", "lan1"}).exit, 0);
  // The old name has to be gone, which tells a rename from a second link.
  EXPECT_NE(box.Exec({"ip", "link", "show", "dev", "eth1"}).exit, 0);
  EXPECT_THAT(box.Exec({"ip", "-o", "link", "show", "dev", "lan1"}).output, HasSubstr("master br0"));
  EXPECT_THAT(box.Exec({"ip", "-o", "addr", "show", "dev", "lan1"}).output, HasSubstr("192.0.2.1/24"));
  auto iface = Json(c.Do("GET", "/api/interfaces/lan1"));
  EXPECT_EQ(iface["role"], "lan");
  EXPECT_EQ(iface["description"], "office");
  EXPECT_THAT(c.Do("GET", "/api/bridge/ports").body, HasSubstr("\"interface\":\"lan1\""));
  // A missing file reads as empty text and fails the check, where dereferencing an empty optional
  // would be undefined.
  EXPECT_THAT(box.ReadFile("/etc/network/interfaces.d/interfaces.cfg").value_or(""), HasSubstr("iface lan1"));
  // Searches the whole file, so a leftover of the old name in any record is caught.
  EXPECT_THAT(box.ReadFile("/etc/norvane-router/bridge.json").value_or(""), Not(HasSubstr("eth1")));
}

}  // namespace
}  // namespace quenzo::api
