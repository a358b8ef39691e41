// WireGuard without state: endpoint normalisation, the configuration file
// and the client text byte for byte, the form checks (every attempt to add a
// line to wg-quick's file refused, naming its field), keys against the
// X25519 test vectors and "wg pubkey", and the reading of "wg show all dump".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/runner.h"
#include "vpn/vpn_test_support.h"
#include "vpn/wireguard_config.h"
#include "vpn/wireguard_keys.h"

namespace quenzo::vpn {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using test_support::kAlicePrivate;
using test_support::kAlicePublic;
using test_support::kBobPrivate;
using test_support::kBobPublic;

TEST(WireGuardEndpoint, Normalisation) {
  struct Case {
    std::string text;
    std::int64_t port;
    std::string want_address;
    std::int64_t want_port;
  } cases[] = {
      {"  (none)  ", 51820, "", 0},
      {"", 7, "", 0},
      {"vpn.example.net:51820", 0, "vpn.example.net", 51820},
      {"192.0.2.1", 51820, "192.0.2.1", 51820},
      {"192.0.2.1:51820:51820", 0, "192.0.2.1", 51820},
      {"192.0.2.1:1000:2000", 5, "192.0.2.1", 1000},  // the first port of the text wins
      {"[2001:db8::1]:51820", 0, "[2001:db8::1]", 51820},
      {"[2001:db8::1]", 9, "[2001:db8::1]", 9},
      {"2001:db8::1", 51820, "[2001:db8::1]", 51820},  // a bare IPv6 address keeps its last group
      {"host:abc", 4, "host", 4},
      {" 198.51.100.7:0 ", 3, "198.51.100.7", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto [addr, port] = CleanEndpoint(c.text, c.port);
    EXPECT_EQ(addr, c.want_address);
    EXPECT_EQ(port, c.want_port);
  }
}

WireGuardInterface Iface() {
  WireGuardInterface i;
  i.name = "wg0";
  i.listen_port = 51820;
  i.private_key = kAlicePrivate;
  i.public_key = kAlicePublic;
  i.address = "10.99.0.1/24";
  i.mtu = 1420;
  return i;
}

TEST(WireGuardConfigFile, ByteForByte) {
  WireGuardInterface bare = Iface();
  bare.address = "0.0.0.0/0";
  bare.mtu = 0;
  EXPECT_EQ(RenderInterfaceConfig(bare, {}), std::string("# WireGuard Interface: wg0\n"
                                                         "[Interface]\n"
                                                         "PrivateKey = ") +
                                                 kAlicePrivate +
                                                 "\n"
                                                 "ListenPort = 51820\n"
                                                 "Table = off\n"
                                                 "\n");

  WireGuardInterface full = Iface();
  full.comment = "site A";
  WireGuardPeer minimal{.interface = "wg0", .public_key = kBobPublic};
  WireGuardPeer rich{.interface = "wg0",
                     .name = "laptop",
                     .public_key = kAlicePublic,
                     .allowed_ips = std::vector<std::string>{"10.99.0.2/32", "fd00::2/128"},
                     .endpoint_address = "198.51.100.7:51821",
                     .persistent_keepalive = 25,
                     .preshared_key = kBobPrivate};
  WireGuardPeer off{.interface = "wg0", .name = "off", .public_key = kBobPrivate, .disabled = true};
  WireGuardPeer elsewhere{.interface = "wg1", .name = "other", .public_key = kBobPrivate};
  EXPECT_EQ(RenderInterfaceConfig(full, {minimal, off, rich, elsewhere}), std::string("# WireGuard Interface: wg0\n"
                                                                                      "# Comment: site A\n"
                                                                                      "[Interface]\n"
                                                                                      "PrivateKey = ") +
                                                                              kAlicePrivate +
                                                                              "\n"
                                                                              "Address = 10.99.0.1/24\n"
                                                                              "ListenPort = 51820\n"
                                                                              "MTU = 1420\n"
                                                                              "Table = off\n"
                                                                              "\n"
                                                                              "# Peer: \n"
                                                                              "[Peer]\n"
                                                                              "PublicKey = " +
                                                                              kBobPublic +
                                                                              "\n"
                                                                              "\n"
                                                                              "# Peer: laptop\n"
                                                                              "[Peer]\n"
                                                                              "PublicKey = " +
                                                                              kAlicePublic +
                                                                              "\n"
                                                                              "AllowedIPs = 10.99.0.2/32, fd00::2/128\n"
                                                                              "Endpoint = 198.51.100.7:51821\n"
                                                                              "PersistentKeepalive = 25\n"
                                                                              "PresharedKey = " +
                                                                              kBobPrivate + "\n\n");
}

TEST(WireGuardClientConfig, TextAndDefaults) {
  EXPECT_EQ(RenderClientConfig(Iface(), kBobPrivate, "10.99.0.2/32", "", ""), std::string("[Interface]\n"
                                                                                          "PrivateKey = ") +
                                                                                  kBobPrivate +
                                                                                  "\n"
                                                                                  "Address = 10.99.0.2/32\n"
                                                                                  "DNS = 1.1.1.1, 8.8.8.8\n"
                                                                                  "\n"
                                                                                  "[Peer]\n"
                                                                                  "PublicKey = " +
                                                                                  kAlicePublic +
                                                                                  "\n"
                                                                                  "Endpoint = YOUR_ROUTER_IP:51820\n"
                                                                                  "AllowedIPs = 0.0.0.0/0, ::/0\n"
                                                                                  "PersistentKeepalive = 25\n");
  const std::string given = RenderClientConfig(Iface(), "", "10.99.0.3/32", "vpn.example.net:4500", "10.99.0.1");
  EXPECT_THAT(given, HasSubstr("PrivateKey = \n"));
  EXPECT_THAT(given, HasSubstr("\nEndpoint = vpn.example.net:4500\n"));
  EXPECT_THAT(given, HasSubstr("\nDNS = 10.99.0.1\n"));
}

TEST(WireGuardLiveArgs, PeerArgumentsCarryNoSecret) {
  WireGuardPeer p{.interface = "wg0",
                  .public_key = kBobPublic,
                  .allowed_ips = std::vector<std::string>{"10.0.0.2/32", "10.1.0.0/16"},
                  .endpoint_address = "[2001:db8::7]",
                  .endpoint_port = 51820,
                  .persistent_keepalive = 15,
                  .preshared_key = kAlicePrivate};
  EXPECT_EQ(LivePeerArgs(p, "/tmp/wg-psk-abc"),
            (std::vector<std::string>{"set", "wg0", "peer", kBobPublic, "allowed-ips", "10.0.0.2/32,10.1.0.0/16",
                                      "endpoint", "[2001:db8::7]:51820", "persistent-keepalive", "15", "preshared-key",
                                      "/tmp/wg-psk-abc"}));
  WireGuardPeer bare{.interface = "wg0", .public_key = kBobPublic};
  EXPECT_EQ(LivePeerArgs(bare, ""), (std::vector<std::string>{"set", "wg0", "peer", kBobPublic}));
}

// Each value that would reach wg-quick's file or a "wg" argument in another
// form than its own is refused, naming its field. A line break with a
// PostUp line (run by wg-quick as root), '=' smuggling and paths are among
// them.
TEST(WireGuardChecks, InjectionAttemptsAreRefusedNamingTheField) {
  struct Case {
    std::string what;
    std::function<void(WireGuardInterface&)> edit;
    std::string field;
  } iface_cases[] = {
      {"path name", [](auto& i) { i.name = "../x"; }, "name:"},
      {"long name", [](auto& i) { i.name = "wg0123456789abcd"; }, "name:"},
      {"comment line", [](auto& i) { i.comment = "x\nPostUp = touch /run/pwned"; }, "comment:"},
      {"address line", [](auto& i) { i.address = "10.0.0.1/24\nPostUp = touch /run/pwned"; }, "address:"},
      {"address junk", [](auto& i) { i.address = "10.0.0.1/24 PostUp"; }, "address:"},
      {"address no prefix", [](auto& i) { i.address = "10.0.0.1"; }, "address:"},
      {"33-byte key", [](auto& i) { i.private_key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=="; },
       "private_key:"},
      {"key with line", [](auto& i) { i.private_key = std::string(kAlicePrivate) + "\nPostUp = x"; }, "private_key:"},
      {"public key =", [](auto& i) { i.public_key = "a = b"; }, "public_key:"},
      {"port", [](auto& i) { i.listen_port = 70000; }, "listen_port:"},
      {"mtu", [](auto& i) { i.mtu = 10; }, "mtu:"},
  };
  for (const Case& c : iface_cases) {
    SCOPED_TRACE(c.what);
    WireGuardInterface i = Iface();
    c.edit(i);
    auto r = CheckInterface(i);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(core::ErrorKind::kInvalid));
    EXPECT_THAT(r.error().Message(), StartsWith(c.field));
    EXPECT_THAT(r.error().Message(), Not(HasSubstr(kAlicePrivate))) << "a key is never quoted";
  }
  EXPECT_TRUE(CheckInterface(Iface()));

  struct PeerCase {
    std::string what;
    std::function<void(WireGuardPeer&)> edit;
    std::string field;
  } peer_cases[] = {
      {"interface path", [](auto& p) { p.interface = "../../etc/x"; }, "interface:"},
      {"name line", [](auto& p) { p.name = "phone\n[Interface]\nPostUp = touch /run/pwned"; }, "name:"},
      {"comment line", [](auto& p) { p.comment = "a\rb"; }, "comment:"},
      {"allowed line", [](auto& p) { p.allowed_ips = std::vector<std::string>{"10.0.0.0/8\nTable = 5"}; },
       "allowed_ips:"},
      {"allowed junk", [](auto& p) { p.allowed_ips = std::vector<std::string>{"10.0.0.0/33"}; }, "allowed_ips:"},
      {"endpoint line", [](auto& p) { p.endpoint_address = "host\nPostUp = x"; }, "endpoint_address:"},
      {"endpoint =", [](auto& p) { p.endpoint_address = "a=b"; }, "endpoint_address:"},
      {"endpoint port", [](auto& p) { p.endpoint_port = 65536; }, "endpoint_port:"},
      {"keepalive", [](auto& p) { p.persistent_keepalive = -1; }, "persistent_keepalive:"},
      {"psk", [](auto& p) { p.preshared_key = "short"; }, "preshared_key:"},
      {"public key", [](auto& p) { p.public_key = std::string(kBobPublic).substr(1); }, "public_key:"},
  };
  for (const PeerCase& c : peer_cases) {
    SCOPED_TRACE(c.what);
    WireGuardPeer p{.interface = "wg0", .name = "x", .public_key = kBobPublic};
    c.edit(p);
    auto r = CheckPeer(p);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), StartsWith(c.field));
  }

  EXPECT_TRUE(CheckClientConfigValues("", "10.0.0.2/32, fd00::2/128", "[2001:db8::1]:51820", "10.0.0.1, lan"));
  for (auto [key, addr, ep, dns, field] : std::initializer_list<std::array<const char*, 5>>{
           {"x", "", "", "", "private_key:"},
           {"", "10.0.0.2/32\nPostUp = x", "", "", "address:"},
           {"", "", "host", "", "endpoint:"},
           {"", "", "host:0", "", "endpoint:"},
           {"", "", "", "1.1.1.1\nPostUp = x", "dns:"},
       }) {
    auto r = CheckClientConfigValues(key, addr, ep, dns);
    ASSERT_FALSE(r) << field;
    EXPECT_THAT(r.error().Message(), StartsWith(field));
  }
}

TEST(WireGuardKeys, TestVectorsFormsAndTheHostTool) {
  EXPECT_EQ(CalcPublicKey(kAlicePrivate).value(), kAlicePublic);
  EXPECT_EQ(CalcPublicKey(std::string(" ") + kBobPrivate + "\n").value(), kBobPublic);
  auto bad = CalcPublicKey("not a key");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), StartsWith("failed to derive public key: "));

  EXPECT_TRUE(IsWireGuardKey(kAlicePublic));
  for (std::string junk :
       {std::string(""), std::string(kAlicePublic).substr(0, 43),
        std::string("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=="),  // 33 bytes
        std::string("hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmp="),      // bits after the key
        std::string(kAlicePublic) + "\n", std::string("hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTm-=")}) {
    EXPECT_FALSE(IsWireGuardKey(junk)) << junk;
  }

  auto pair = GenerateKeyPair();
  ASSERT_TRUE(pair) << pair.error().Message();
  EXPECT_TRUE(IsWireGuardKey(pair->private_key));
  EXPECT_EQ(CalcPublicKey(pair->private_key).value(), pair->public_key);
  EXPECT_NE(GenerateKeyPair().value().private_key, pair->private_key);
  // The clamping of "wg genkey".
  auto raw = DecodeKey(pair->private_key).value();
  EXPECT_EQ(raw[0] & 7, 0);
  EXPECT_EQ(raw[31] & 0xC0, 0x40);

  // The same public key as the host's own tool, when it is installed.
  host::SystemRunner runner;
  auto wg = runner.Run(
      {.program = "wg", .args = {"pubkey"}, .input = pair->private_key, .output = host::Command::Output::kStdout});
  if (!wg || !wg->ok()) {
    GTEST_SKIP() << "wg is not installed";
  }
  EXPECT_EQ(wg->output, pair->public_key + "\n");
}

TEST(WireGuardDump, ParsesPeerLinesOfEveryInterface) {
  const std::string dump = std::string("wg0\tPRIV\t") + kAlicePublic + "\t51820\toff\n" + "wg0\t" + kBobPublic +
                           "\t(none)\t198.51.100.7:51821\t10.0.0.2/32\t1700000000\t1536\t2048\t25\n" + "wg1\t" +
                           kAlicePublic + "\tPSK\t(none)\t(none)\t0\t0\t0\toff\n" + "wg1\t" + kBobPublic +
                           "\t(none)\t[2001:db8::1]:5\t::/0\tjunk\t-1\t12x\toff\n" + "garbage line\n";
  LivePeers live = ParseShowAllDump(dump);
  ASSERT_EQ(live.size(), 2U);
  const LivePeer& b = live["wg0"][kBobPublic];
  EXPECT_EQ(b.endpoint_address, "198.51.100.7");
  EXPECT_EQ(b.endpoint_port, 51821);
  EXPECT_EQ(b.latest_handshake, 1700000000);
  EXPECT_EQ(b.rx_bytes, 1536U);
  EXPECT_EQ(b.tx_bytes, 2048U);
  EXPECT_EQ(live["wg1"][kAlicePublic].endpoint_address, "");
  EXPECT_EQ(live["wg1"][kBobPublic].endpoint_address, "[2001:db8::1]");
  EXPECT_EQ(live["wg1"][kBobPublic].latest_handshake, 0);
  EXPECT_EQ(live["wg1"][kBobPublic].rx_bytes, 0U);
  EXPECT_EQ(live["wg1"][kBobPublic].tx_bytes, 0U);
  EXPECT_EQ(live["wg0"].count(kAlicePublic), 0U) << "the interface's own line is no peer";
}

TEST(WireGuardDisplay, BytesAndHandshakeAges) {
  EXPECT_EQ(FormatTrafficBytes(0), "0 B");
  EXPECT_EQ(FormatTrafficBytes(1023), "1023 B");
  EXPECT_EQ(FormatTrafficBytes(1024), "1.0 KiB");
  EXPECT_EQ(FormatTrafficBytes(1536), "1.5 KiB");
  EXPECT_EQ(FormatTrafficBytes(1048576), "1.0 MiB");
  EXPECT_EQ(FormatTrafficBytes(1073741824), "1.0 GiB");
  EXPECT_EQ(FormatTrafficBytes(~0ULL), "16.0 EiB");
  EXPECT_EQ(FormatHandshake(0, 1000), "Never");
  EXPECT_EQ(FormatHandshake(-3, 1000), "Never");
  EXPECT_EQ(FormatHandshake(955, 1000), "45s ago");
  EXPECT_EQ(FormatHandshake(1000 - 187, 1000), "3m7s ago");
  EXPECT_EQ(FormatHandshake(10000 - 7205, 10000), "2h0m5s ago");
  EXPECT_EQ(FormatHandshake(1010, 1000), "0s ago");
}

TEST(WireGuardRedact, SecretsLeaveHostOutput) {
  EXPECT_EQ(
      Redact(std::string("Key is not the correct length or format: `") + kAlicePrivate + "'", {"", kAlicePrivate}),
      "Key is not the correct length or format: `(hidden)'");
}

}  // namespace
}  // namespace quenzo::vpn
