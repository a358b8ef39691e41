// The tunnel manager over the fake host: defaults, refusals, the file, the
// life of the runners.
#include "zororov/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "testing/fake_host.h"
#include "testing/fake_tunnel_io.h"
#include "testing/read_only_folder.h"
#include "testing/temp_dir.h"

namespace quenzo::zororov {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::uint64_t Clock() { return 1000; }

std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Fixture {
  Fixture() : io(nullptr, "192.0.2.1", &host.netlink) {}
  std::unique_ptr<Manager> Make() {
    return std::make_unique<Manager>(ManagerOptions{.file = dir / "vpn" / "zororov_instances.json",
                                                    .io = &io,
                                                    .runner = &host.runner,
                                                    .netlink = &host.netlink,
                                                    .now = Clock});
  }
  host::FakeHost host;
  host::FakeTunnelIO io;
  testutil::TempDir dir{"zororov-manager"};
};

std::vector<std::string> Names(const std::vector<TunnelInstance>& list) {
  std::vector<std::string> out;
  for (const auto& t : list) {
    out.push_back(t.name);
  }
  return out;
}

TEST(ManagerTest, SaveFillsDefaultsStoresAndStarts) {
  Fixture f;
  auto m = f.Make();
  auto saved = m->Save({.mode = "server", .psk = "k1"});
  ASSERT_TRUE(saved.has_value()) << saved.error().Message();
  EXPECT_THAT(saved->id, StartsWith("zororov-"));
  EXPECT_EQ(saved->name, "zororov0");
  EXPECT_EQ(saved->mtu, 1420);
  EXPECT_EQ(saved->listen_port, 51830);
  EXPECT_FALSE(saved->created_at.IsZero());
  EXPECT_TRUE(saved->running);
  EXPECT_TRUE(f.host.netlink.Find("zororov0").has_value());

  auto client = m->Save({.mode = "client", .psk = "k2"});
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(client->name, "zororov1");
  EXPECT_EQ(client->listen_port, 0);  // the system picks one

  // An empty key: stored, not started.
  auto keyless = m->Save({.name = "zr9", .mode = "client"});
  ASSERT_TRUE(keyless.has_value());
  EXPECT_FALSE(keyless->running);

  // The file: 0600, every live figure zeroed, the key as entered.
  const auto file = f.dir / "vpn" / "zororov_instances.json";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = ReadAll(file);
  EXPECT_THAT(text, HasSubstr("\"psk\": \"k1\""));
  EXPECT_THAT(text, HasSubstr("\"running\": false"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("\"running\": true")));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("last_handshake")));
  EXPECT_THAT(Names(m->List()), ElementsAre("zororov0", "zororov1", "zr9"));
}

TEST(ManagerTest, RefusesBadValuesAndStoresNothing) {
  struct Case {
    const char* name;
    TunnelInstance t;
    const char* message;
  };
  const Case cases[] = {
      {"name too long", {.name = "a-very-long-link-name", .psk = "k"}, "invalid name"},
      {"name with a slash", {.name = "zr/0", .psk = "k"}, "invalid name"},
      {"mode", {.name = "zr0", .mode = "peer", .psk = "k"}, "invalid mode"},
      {"port", {.name = "zr0", .listen_port = 70000, .psk = "k"}, "listen_port must be between 0 and 65535"},
      {"endpoint without port", {.name = "zr0", .remote_endpoint = "198.51.100.1", .psk = "k"}, "remote_endpoint"},
      {"endpoint port 0", {.name = "zr0", .remote_endpoint = "198.51.100.1:0", .psk = "k"}, "remote_endpoint"},
      {"endpoint host", {.name = "zr0", .remote_endpoint = "bad host!:1", .psk = "k"}, "remote_endpoint"},
      {"local address", {.name = "zr0", .local_address = "10.0.0.1", .psk = "k"}, "invalid local_address"},
      {"peer address", {.name = "zr0", .peer_address = "10.0.0", .psk = "k"}, "invalid peer_address"},
      {"key too long", {.name = "zr0", .psk = std::string(300, 'k')}, "psk is too long"},
      {"mtu too large for the datagram", {.name = "zr0", .psk = "k", .mtu = 2021}, "mtu must be between 68 and 2020"},
      {"mtu too small", {.name = "zr0", .psk = "k", .mtu = 40}, "mtu must be between 68 and 2020"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto m = f.Make();
    auto saved = m->Save(c.t);
    ASSERT_FALSE(saved.has_value());
    EXPECT_TRUE(saved.error().Is(core::ErrorKind::kInvalid));
    EXPECT_THAT(saved.error().Message(), HasSubstr(c.message));
    EXPECT_TRUE(m->List().empty());
    EXPECT_FALSE(std::filesystem::exists(f.dir / "vpn" / "zororov_instances.json"));
  }
}

TEST(ManagerTest, DuplicateNamesAreRefusedDefaultOnesToo) {
  Fixture f;
  auto m = f.Make();
  ASSERT_TRUE(m->Save({.name = "zororov0", .mode = "client", .psk = "k"}).has_value());
  ASSERT_TRUE(m->Save({.name = "zororov2", .mode = "client", .psk = "k"}).has_value());
  // The default name of a third tunnel is "zororov2": refused, not merged.
  auto third = m->Save({.mode = "client", .psk = "k"});
  ASSERT_FALSE(third.has_value());
  EXPECT_TRUE(third.error().Is(core::ErrorKind::kInvalid));
  EXPECT_THAT(third.error().Message(), HasSubstr("name \"zororov2\" is already used"));
  EXPECT_EQ(m->List().size(), 2u);
  // Renaming a tunnel to its own name is no conflict.
  auto list = m->List();
  TunnelInstance same = list[0];
  same.comment = "still me";
  EXPECT_TRUE(m->Save(same).has_value());
}

TEST(ManagerTest, StateOperationsStartAndStop) {
  Fixture f;
  auto m = f.Make();
  auto t = m->Save({.name = "zr0", .mode = "server", .psk = "k"});
  ASSERT_TRUE(t && t->running);
  const std::string id = t->id;

  ASSERT_TRUE(m->StopTunnel(id).has_value());
  EXPECT_FALSE(m->List()[0].running);
  EXPECT_FALSE(m->List()[0].disabled);
  EXPECT_FALSE(f.host.netlink.Find("zr0").has_value());
  EXPECT_TRUE(m->StopTunnel("nope").has_value());

  ASSERT_TRUE(m->StartTunnel(id).has_value());
  EXPECT_TRUE(m->List()[0].running);
  EXPECT_EQ(m->StartTunnel("nope").error().Message(), "tunnel not found: nope");

  ASSERT_TRUE(m->ToggleState(id, true).has_value());
  EXPECT_TRUE(m->List()[0].disabled);
  EXPECT_FALSE(m->List()[0].running);
  ASSERT_TRUE(m->ToggleState(id, false).has_value());
  EXPECT_TRUE(m->List()[0].running);
  EXPECT_EQ(m->ToggleState("nope", true).error().Message(), "tunnel not found: nope");

  auto summary = m->GetSummaryStats();
  EXPECT_EQ(summary.total_tunnels, 1);
  EXPECT_EQ(summary.active_tunnels, 1);
  EXPECT_EQ(summary.average_ratio, "1.00x (0% saved)");
  EXPECT_EQ(summary.algorithm_crypto, "ChaCha20-Poly1305 AEAD");
  EXPECT_EQ(summary.algorithm_compress, "Adaptive LZ4 (Dynamic Threshold)");

  ASSERT_TRUE(m->Delete(id).has_value());
  EXPECT_TRUE(m->List().empty());
  EXPECT_FALSE(f.host.netlink.Find("zr0").has_value());
  EXPECT_TRUE(m->Delete("nope").has_value());
}

TEST(ManagerTest, StartFailureOfATunnelIsReturnedOrLogged) {
  Fixture f;
  auto m = f.Make();
  auto t = m->Save({.name = "zr0", .mode = "client"});  // no key: stored, not running
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(m->StartTunnel(t->id).error().Message(), "pre-shared key (PSK) is required");
  EXPECT_FALSE(m->List()[0].disabled);
}

TEST(ManagerTest, LoadsAndStartsOnlyEnabledTunnelsAndSurvivesADamagedFile) {
  Fixture f;
  {
    auto m = f.Make();
    ASSERT_TRUE(m->Save({.name = "zr0", .mode = "server", .psk = "k"}).has_value());
    ASSERT_TRUE(m->Save({.name = "zr1", .mode = "client", .psk = "k", .disabled = true}).has_value());
  }
  EXPECT_FALSE(f.host.netlink.Find("zr0").has_value());  // the manager's end stopped its runners
  auto m = f.Make();
  EXPECT_FALSE(m->List()[0].running);  // nothing starts before StartAll
  m->StartAll();
  auto list = m->List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(list[0].running);
  EXPECT_FALSE(list[1].running);
  m.reset();

  std::ofstream(f.dir / "vpn" / "zororov_instances.json") << "{not json";
  m = f.Make();
  EXPECT_TRUE(m->List().empty());
}

TEST(ManagerTest, AFailedWriteChangesNothing) {
  Fixture f;
  auto m = f.Make();
  auto t = m->Save({.name = "zr0", .mode = "server", .psk = "k"});
  ASSERT_TRUE(t.has_value());
  ASSERT_TRUE(testutil::MakeFolderReadOnly(f.dir / "vpn"));
  auto again = m->Save({.name = "zr1", .mode = "client", .psk = "k"});
  ASSERT_FALSE(again.has_value());
  EXPECT_THAT(again.error().Message(), StartsWith("failed to save configuration: "));
  EXPECT_FALSE(m->Delete(t->id).has_value());
  auto list = m->List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].running);
}

TEST(ManagerTest, GeneratedKeysAre64HexDigitsAndDiffer) {
  auto a = GenerateSecureKey();
  auto b = GenerateSecureKey();
  ASSERT_TRUE(a && b);
  EXPECT_THAT(*a, ::testing::MatchesRegex("[0-9a-f]{64}"));
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace quenzo::zororov
