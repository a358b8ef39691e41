// The tunnel manager over the fake host: defaults, refusals, the file, the
// life of the runners, listings that never wait on a host command.
#include "zororov/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "core/format.h"
#include "testing/fake_host.h"
#include "testing/fake_tunnel_io.h"
#include "testing/held_command.h"
#include "testing/read_only_folder.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace quenzo::zororov {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A constant time, so nothing in a test built on Fixture::Make sees the clock move. The one test
// that sets the clock back passes SettableClock instead.
std::uint64_t Clock() { return 1000; }

// A file that cannot be opened gives an empty string and no error. Comparing the text before and
// after a call therefore proves something only once a successful Save has written the file.
std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Declaration order matters: io is built with the address of host.netlink, so host has to stand
// before it. A manager from Make() keeps pointers into this struct, so the tests declare the
// fixture first and the manager after it, which ends the manager first.
struct Fixture {
  // With a null network no other end is connected; what a tunnel sends stays in its fake socket,
  // where a test can take it out with WaitSent. Sharing the netlink lets devices made through io
  // show up in host.netlink.Find.
  Fixture() : io(nullptr, "192.0.2.1", &host.netlink) {}
  // Each call builds a new manager over the same file, so dropping one and calling again plays a
  // restart of the daemon. Nothing here creates the "vpn" folder; it is there once the first Save
  // has succeeded.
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

// Keeps the order of the listing, so that ElementsAre checks the order as well as the names.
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
  // Just the mode and the key are given; name, port, MTU, id and creation time below are what Save
  // filled in.
  auto saved = m->Save({.mode = "server", .psk = "k1 pre-shared key"});
  ASSERT_TRUE(saved.has_value()) << saved.error().Message();
  EXPECT_THAT(saved->id, StartsWith("zororov-"));
  EXPECT_EQ(saved->name, "zororov0");
  EXPECT_EQ(saved->mtu, 1420);
  EXPECT_EQ(saved->listen_port, 51830);
  EXPECT_FALSE(saved->created_at.IsZero());
  EXPECT_TRUE(saved->running);
  // The link exists without a call to StartTunnel: saving an enabled tunnel also starts it.
  EXPECT_TRUE(f.host.netlink.Find("zororov0").has_value());

  // The key has to differ from the first one, since a second tunnel with the same key is refused
  // as a conflict.
  auto client = m->Save({.mode = "client", .psk = "k2 pre-shared key"});
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(client->name, "zororov1");
  EXPECT_EQ(client->listen_port, 0);  // the system picks one

  // The file: 0600, every live figure zeroed, the key as entered.
  const auto file = f.dir / "vpn" / "zororov_instances.json";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries and leaves the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = ReadAll(file);
  EXPECT_THAT(text, HasSubstr("\"psk\": \"k1 pre-shared key\""));
  // Both tunnels are running at this point, yet the file must not say so. This line finds a false,
  // and the next one rules out a true for either of them.
  EXPECT_THAT(text, HasSubstr("\"running\": false"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("\"running\": true")));
  // These two are checked by field name alone: the live fields are left out of the file
  // altogether, not written with a zero.
  EXPECT_THAT(text, ::testing::Not(HasSubstr("last_handshake")));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("raw_bytes_sent")));
  EXPECT_THAT(Names(m->List()), ElementsAre("zororov0", "zororov1"));
}

// Besides values of the wrong form: a second tunnel of one key would accept
// the first one's datagrams (and follow their sender), and a link of another
// program would be taken over and deleted with the tunnel.
TEST(ManagerTest, RefusesBadValuesAndConflictsAndStoresNothing) {
  // name labels the trace, t is what goes to Save, and message has to occur somewhere in the error
  // text.
  struct Case {
    const char* name;
    TunnelInstance t;
    const char* message;
    // Malformed values are the common case, so just the rows that clash with an existing tunnel or
    // link name another kind.
    core::ErrorKind kind = core::ErrorKind::kInvalid;
  };
  const Case cases[] = {
      {"nothing at all", {}, "mode is required: server or client"},
      {"no key", {.name = "zr0", .mode = "client"}, "psk is required"},
      {"name too long", {.name = "a-very-long-link-name", .mode = "client", .psk = "k pre-shared key"}, "invalid name"},
      {"name with a slash", {.name = "zr/0", .mode = "client", .psk = "k pre-shared key"}, "invalid name"},
      {"mode", {.name = "zr0", .mode = "peer", .psk = "k pre-shared key"}, "invalid mode"},
      {"port",
       {.name = "zr0", .mode = "client", .listen_port = 70000, .psk = "k pre-shared key"},
       "listen_port must be between 0 and 65535"},
      {"endpoint without port",
       {.name = "zr0", .mode = "client", .remote_endpoint = "198.51.100.1", .psk = "k pre-shared key"},
       "remote_endpoint"},
      {"endpoint port 0",
       {.name = "zr0", .mode = "client", .remote_endpoint = "198.51.100.1:0", .psk = "k pre-shared key"},
       "remote_endpoint"},
      {"endpoint host",
       {.name = "zr0", .mode = "client", .remote_endpoint = "bad host!:1", .psk = "k pre-shared key"},
       "remote_endpoint"},
      {"local address",
       {.name = "zr0", .mode = "client", .local_address = "10.0.0.1", .psk = "k pre-shared key"},
       "invalid local_address"},
      {"local address in 0.0.0.0/8",
       {.name = "zr0", .mode = "client", .local_address = "0.0.0.5/8", .psk = "k pre-shared key"},
       "invalid local_address \"0.0.0.5/8\": an address of this router"},
      {"local address unspecified",
       {.name = "zr0", .mode = "client", .local_address = "0.0.0.0/0", .psk = "k pre-shared key"},
       "invalid local_address"},
      {"local address multicast",
       {.name = "zr0", .mode = "client", .local_address = "224.0.0.9/24", .psk = "k pre-shared key"},
       "invalid local_address"},
      {"local address broadcast",
       {.name = "zr0", .mode = "client", .local_address = "255.255.255.255/32", .psk = "k pre-shared key"},
       "invalid local_address"},
      {"local address IPv6 multicast",
       {.name = "zr0", .mode = "client", .local_address = "ff02::1/64", .psk = "k pre-shared key"},
       "invalid local_address"},
      {"peer address",
       {.name = "zr0", .mode = "client", .peer_address = "10.0.0", .psk = "k pre-shared key"},
       "invalid peer_address"},
      {"peer address multicast",
       {.name = "zr0", .mode = "client", .peer_address = "224.0.0.5", .psk = "k pre-shared key"},
       "invalid peer_address \"224.0.0.5\": the far end's address, not 0.0.0.0/8, multicast or broadcast"},
      {"peer prefix multicast",
       {.name = "zr0", .mode = "client", .peer_address = "239.1.1.1/32", .psk = "k pre-shared key"},
       "invalid peer_address \"239.1.1.1/32\""},
      {"peer address broadcast",
       {.name = "zr0", .mode = "client", .peer_address = "255.255.255.255", .psk = "k pre-shared key"},
       "invalid peer_address"},
      // eth9 holds 10.91.1.1/24: a tunnel subnet inside it, around it or the
      // same takes eth9's neighbours.
      {"local subnet inside another link's",
       {.name = "zr0", .mode = "client", .local_address = "10.91.1.1/30", .psk = "k pre-shared key"},
       "invalid local_address \"10.91.1.1/30\": its subnet overlaps 10.91.1.1/24 on eth9"},
      {"local subnet around another link's",
       {.name = "zr0", .mode = "client", .local_address = "10.91.0.1/16", .psk = "k pre-shared key"},
       "invalid local_address \"10.91.0.1/16\": its subnet overlaps 10.91.1.1/24 on eth9"},
      {"local address another link has",
       {.name = "zr0", .mode = "client", .local_address = "10.91.1.7/32", .psk = "k pre-shared key"},
       "invalid local_address \"10.91.1.7/32\""},
      {"key too long", {.name = "zr0", .mode = "client", .psk = std::string(300, 'k')}, "psk is too long"},
      {"key of one byte", {.name = "zr0", .mode = "client", .psk = "k"}, "psk must be at least 16 bytes"},
      {"key of 15 bytes", {.name = "zr0", .mode = "client", .psk = "fifteen bytes!!"}, "psk must be at least 16 bytes"},
      {"key with a newline",
       {.name = "zr0", .mode = "client", .psk = "a pre-shared key\nwith a newline"},
       "psk must not contain control characters"},
      {"mtu too large for the datagram",
       {.name = "zr0", .mode = "client", .psk = "k pre-shared key", .mtu = 2021},
       "mtu must be between 68 and 2020"},
      {"mtu too small",
       {.name = "zr0", .mode = "client", .psk = "k pre-shared key", .mtu = 40},
       "mtu must be between 68 and 2020"},
      {"the key of another tunnel",
       {.name = "zr1", .mode = "client", .psk = "shared pre-shared key"},
       "psk is already the key of tunnel zs0 (zororov-1)",
       core::ErrorKind::kConflict},
      {"another program's TUN device",
       {.name = "ptun0", .mode = "client", .psk = "k2 pre-shared key"},
       "link ptun0 exists",
       core::ErrorKind::kConflict},
      {"an interface of the host",
       {.name = "eth9", .mode = "client", .psk = "k2 pre-shared key"},
       "link eth9 exists",
       core::ErrorKind::kConflict},
  };
  // The fixture is rebuilt for each row, so a value stored by mistake in one row cannot change the
  // outcome of the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // A foreign device of kind "tun": the kind alone must not be enough for the manager to treat
    // it as its own.
    host::Link tun;
    tun.name = "ptun0";
    tun.kind = "tun";
    f.host.netlink.AddLink(tun);
    f.host.netlink.AddLink(host::UpVeth("eth9"));
    // PutAddress answers 0 on success. This is the address that the three subnet rows collide
    // with.
    ASSERT_EQ(f.host.netlink.PutAddress("eth9", *core::ParseCIDR("10.91.1.1/24")), 0);
    auto m = f.Make();
    // This tunnel serves two purposes: it owns the key that the shared-key row tries to reuse, and
    // it makes sure the file exists before its text is kept for comparison. The id is given so
    // that the expected message can name it.
    ASSERT_TRUE(
        m->Save({.id = "zororov-1", .name = "zs0", .mode = "server", .psk = "shared pre-shared key"}).has_value());
    const std::string before = ReadAll(f.dir / "vpn" / "zororov_instances.json");
    auto saved = m->Save(c.t);
    ASSERT_FALSE(saved.has_value());
    EXPECT_TRUE(saved.error().Is(c.kind));
    EXPECT_THAT(saved.error().Message(), HasSubstr(c.message));
    // The shared-key refusal has to point to the other tunnel by name and id, without giving away
    // its key.
    EXPECT_THAT(saved.error().Message(), Not(HasSubstr("shared pre-shared key")));
    EXPECT_THAT(Names(m->List()), ElementsAre("zs0"));
    // Compared as whole text, so even a rewrite that changed another field of zs0 would show.
    EXPECT_EQ(ReadAll(f.dir / "vpn" / "zororov_instances.json"), before);
    // Refusing a name must not clean up the link that holds it: both foreign links are still
    // there.
    EXPECT_TRUE(f.host.netlink.Find("ptun0").has_value());
    EXPECT_TRUE(f.host.netlink.Find("eth9").has_value());
  }
}

// A subnet of its own beside another link's is the tunnel's; what the
// tunnel's own device holds never stands in the way of saving it again.
TEST(ManagerTest, ALocalSubnetBesideAnotherLinksIsTaken) {
  Fixture f;
  f.host.netlink.AddLink(host::UpVeth("eth9"));
  ASSERT_EQ(f.host.netlink.PutAddress("eth9", *core::ParseCIDR("10.91.1.1/24")), 0);
  auto m = f.Make();
  TunnelInstance t{.id = "zororov-1",
                   .name = "zr0",
                   .mode = "client",
                   .local_address = "10.91.2.1/30",
                   .peer_address = "10.91.2.2",
                   .psk = "k pre-shared key"};
  ASSERT_TRUE(m->Save(t).has_value());
  // If the fake left zr0 without its address, it is put there by hand. Otherwise the second Save
  // would meet no overlap and the test would pass without checking anything.
  if (f.host.netlink.AddressesOf("zr0").empty()) {  // the device as the kernel has it
    ASSERT_EQ(f.host.netlink.PutAddress("zr0", *core::ParseCIDR("10.91.2.1/30")), 0);
  }
  t.comment = "again";
  auto again = m->Save(t);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(again->comment, "again");
}

TEST(ManagerTest, DuplicateNamesAreRefusedADefaultNameIsFree) {
  Fixture f;
  f.host.netlink.AddLink(host::UpVeth("zororov3"));  // another program's link
  auto m = f.Make();
  ASSERT_TRUE(m->Save({.name = "zororov0", .mode = "client", .psk = "k0 pre-shared key"}).has_value());
  ASSERT_TRUE(m->Save({.name = "zororov2", .mode = "client", .psk = "k2 pre-shared key"}).has_value());
  // No id is given, so this is a new tunnel and not an edit of the stored zororov2.
  auto dup = m->Save({.name = "zororov2", .mode = "client", .psk = "k9 pre-shared key"});
  ASSERT_FALSE(dup.has_value());
  // A name used by another tunnel counts as an invalid value, whereas a name held by a foreign
  // link is a conflict in the refusal test above.
  EXPECT_TRUE(dup.error().Is(core::ErrorKind::kInvalid));
  EXPECT_THAT(dup.error().Message(), HasSubstr("name \"zororov2\" is already used"));
  // Two stored: "zororov2" is a tunnel's and "zororov3" a link's.
  auto third = m->Save({.mode = "client", .psk = "k3 pre-shared key"});
  ASSERT_TRUE(third.has_value()) << third.error().Message();
  // The search starts at the number of stored tunnels, here 2, and counts up past 2 and 3 to 4.
  // zororov1 is free but lies below the start, so it is not chosen.
  EXPECT_EQ(third->name, "zororov4");
  EXPECT_EQ(m->List().size(), 3u);
  // Saving a tunnel under its own name, running and holding its link, is no
  // conflict.
  auto list = m->List();
  // The copy from the listing carries the id, which is what makes this Save an update of the same
  // tunnel.
  TunnelInstance same = list[0];
  same.comment = "still me";
  EXPECT_TRUE(m->Save(same).has_value());
}

TEST(ManagerTest, StateOperationsStartAndStop) {
  Fixture f;
  auto m = f.Make();
  auto t = m->Save({.name = "zr0", .mode = "server", .psk = "k pre-shared key"});
  ASSERT_TRUE(t && t->running);
  const std::string id = t->id;

  // A stop ends the runner and removes its link but leaves disabled unset; turning a tunnel off
  // for good is the job of ToggleState.
  ASSERT_TRUE(m->StopTunnel(id).has_value());
  EXPECT_FALSE(m->List()[0].running);
  EXPECT_FALSE(m->List()[0].disabled);
  EXPECT_FALSE(f.host.netlink.Find("zr0").has_value());
  // Stopping an unknown id succeeds, since there is nothing left to stop. Starting one, just
  // below, is an error.
  EXPECT_TRUE(m->StopTunnel("nope").has_value());

  ASSERT_TRUE(m->StartTunnel(id).has_value());
  EXPECT_TRUE(m->List()[0].running);
  EXPECT_EQ(m->StartTunnel("nope").error().Message(), "tunnel not found: nope");

  // The second argument is the wanted value of disabled, not of running: true stops the tunnel and
  // false starts it again.
  ASSERT_TRUE(m->ToggleState(id, true).has_value());
  EXPECT_TRUE(m->List()[0].disabled);
  EXPECT_FALSE(m->List()[0].running);
  ASSERT_TRUE(m->ToggleState(id, false).has_value());
  EXPECT_TRUE(m->List()[0].running);
  EXPECT_EQ(m->ToggleState("nope", true).error().Message(), "tunnel not found: nope");

  auto summary = m->GetSummaryStats();
  EXPECT_EQ(summary.total_tunnels, 1);
  EXPECT_EQ(summary.active_tunnels, 1);
  // No packet has gone through yet, and the ratio of nothing sent reads as 1.00x, not as a
  // division by zero.
  EXPECT_EQ(summary.average_ratio, "1.00x (0% saved)");
  EXPECT_EQ(summary.algorithm_crypto, "ChaCha20-Poly1305 AEAD");
  EXPECT_EQ(summary.algorithm_compress, "Adaptive LZ4 (Dynamic Threshold)");

  ASSERT_TRUE(m->Delete(id).has_value());
  EXPECT_TRUE(m->List().empty());
  EXPECT_FALSE(f.host.netlink.Find("zr0").has_value());
  // Like a stop, a delete of an unknown id succeeds, so repeating one does no harm.
  EXPECT_TRUE(m->Delete("nope").has_value());
}

TEST(ManagerTest, StartFailureOfATunnelIsReturnedAndListed) {
  Fixture f;
  auto m = f.Make();
  // No port is given, so the server gets 51830, the port that is taken from it below.
  auto t = m->Save({.name = "zr0", .mode = "server", .psk = "k pre-shared key"});
  ASSERT_TRUE(t && t->running);
  ASSERT_TRUE(m->StopTunnel(t->id).has_value());
  auto holder = f.io.OpenUdp(51830);  // the port is taken while the tunnel is stopped
  ASSERT_TRUE(holder.has_value());
  EXPECT_THAT(m->StartTunnel(t->id).error().Message(), HasSubstr("failed to bind UDP socket on port 51830"));
  // A failed start does not disable the tunnel: it stays enabled, not running, with the reason in
  // last_error.
  EXPECT_FALSE(m->List()[0].disabled);
  EXPECT_FALSE(m->List()[0].running);
  EXPECT_THAT(m->List()[0].last_error, HasSubstr("failed to bind UDP socket"));
  (*holder)->Close();
  // The port has to be free again before the next start, hence both the close and the release of
  // the holder.
  holder->reset();
  ASSERT_TRUE(m->StartTunnel(t->id).has_value());
  EXPECT_TRUE(m->List()[0].running);
  // A successful start clears the error left by the failed one.
  EXPECT_EQ(m->List()[0].last_error, "");
}

// A port that another tunnel listens on, or that another program holds, is
// refused at save naming the holder: nothing is stored, and a running
// tunnel that was edited onto it runs on as before.
TEST(ManagerTest, APortInUseIsRefusedNamingTheHolder) {
  // Unlike in the test of bad values, message is compared with the whole error text, so the
  // wording and the named holder both count.
  struct Case {
    const char* name;
    TunnelInstance t;
    const char* message;
  };
  // Three ports are taken in each round: 51830 by zs0 through the server default, 51832 by the
  // disabled zd0, and 51831 by another program. The first row gives no port at all, which shows
  // that the default is filled in before the check for a holder.
  const Case cases[] = {
      {"another tunnel's default port",
       {.name = "zr1", .mode = "server", .psk = "k1 pre-shared key"},
       "listen_port: 51830 is the listen port of tunnel zs0 (zororov-1)"},
      {"another tunnel's port, given",
       {.name = "zr1", .mode = "client", .listen_port = 51830, .psk = "k1 pre-shared key"},
       "listen_port: 51830 is the listen port of tunnel zs0 (zororov-1)"},
      {"a disabled tunnel's port",
       {.name = "zr1", .mode = "client", .listen_port = 51832, .psk = "k1 pre-shared key"},
       "listen_port: 51832 is the listen port of tunnel zd0 (zororov-2)"},
      {"another program's port",
       {.name = "zr1", .mode = "client", .listen_port = 51831, .psk = "k1 pre-shared key"},
       "listen_port: 51831 is in use by iperf3 (pid 4242)"},
      {"a running tunnel moved to another program's port",
       {.id = "zororov-1", .name = "zs0", .mode = "server", .listen_port = 51831, .psk = "shared pre-shared key"},
       "listen_port: 51831 is in use by iperf3 (pid 4242)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // The text given here is how the fake describes the port's holder, and the refusal repeats it
    // word for word.
    f.io.HoldUdp(51831, "iperf3 (pid 4242)");
    auto m = f.Make();
    ASSERT_TRUE(
        m->Save({.id = "zororov-1", .name = "zs0", .mode = "server", .psk = "shared pre-shared key"}).has_value());
    // Disabled, zd0 has no socket open, so its claim on 51832 can come just from the stored
    // record.
    ASSERT_TRUE(m->Save({.id = "zororov-2",
                         .name = "zd0",
                         .mode = "client",
                         .listen_port = 51832,
                         .psk = "k2 pre-shared key",
                         .disabled = true})
                    .has_value());
    const auto file = f.dir / "vpn" / "zororov_instances.json";
    const std::string before = ReadAll(file);
    auto saved = m->Save(c.t);
    ASSERT_FALSE(saved.has_value());
    EXPECT_TRUE(saved.error().Is(core::ErrorKind::kConflict));
    EXPECT_EQ(saved.error().Message(), c.message);
    EXPECT_EQ(ReadAll(file), before);
    // The listing puts zd0 first although it was saved second; the index used for zs0 below
    // depends on this order.
    EXPECT_THAT(Names(m->List()), ElementsAre("zd0", "zs0"));
    EXPECT_FALSE(f.host.netlink.Find("zr1").has_value());
    // Index 1 is zs0. For the last row this is the tunnel that was edited, and it must still show
    // its old port.
    const TunnelInstance running = m->List()[1];
    EXPECT_TRUE(running.running);
    EXPECT_EQ(running.listen_port, 51830);
    EXPECT_EQ(running.last_error, "");
    // The socket on the old port is open, so the refused edit did not cost the tunnel its
    // connection.
    ASSERT_NE(f.io.Udp(51830), nullptr);
    EXPECT_FALSE(f.io.Udp(51830)->closed());
  }
  // Saved disabled, a tunnel binds nothing, and so is stored.
  Fixture f;
  // The same port and holder as in the table. The tunnel saved next differs from the refused row
  // just in being disabled.
  f.io.HoldUdp(51831, "iperf3 (pid 4242)");
  auto m = f.Make();
  auto off =
      m->Save({.name = "zr1", .mode = "client", .listen_port = 51831, .psk = "k1 pre-shared key", .disabled = true});
  ASSERT_TRUE(off.has_value()) << off.error().Message();
  EXPECT_FALSE(off->running);
}

// A device step the host refuses (MTU, up, address) is the answer of a
// start and the listing's last_error, and the link it made is gone: a tunnel
// without its MTU or address never reports running.
TEST(ManagerTest, ARefusedDeviceStepIsAnsweredAndUndone) {
  // tun picks the kind of device, and refused holds the leading arguments of the ip command that
  // is to fail.
  struct Case {
    bool tun;
    std::vector<std::string> refused;
  };
  // The same three steps for both kinds of device. For a veth pair the MTU row names the far end,
  // zr0_ep, while the other two rows look the same as for a TUN device.
  const Case cases[] = {
      {true, {"link", "set", "zr0", "mtu"}},     {true, {"link", "set", "zr0", "up"}},  {true, {"addr", "add"}},
      {false, {"link", "set", "zr0_ep", "mtu"}}, {false, {"link", "set", "zr0", "up"}}, {false, {"addr", "add"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.refused) + (c.tun ? " tun" : " veth"));
    Fixture f;
    // With no TUN the tunnel falls back to a veth pair, zr0 and zr0_ep. This has to be set before
    // Save, which already creates the device.
    f.io.SetTunAvailable(c.tun);
    auto m = f.Make();
    // Returns an exit status of 2 with this text as output. {"addr", "add"} stops short of the
    // full command, so the address and device need not be spelled out.
    f.host.runner.Expect("ip", c.refused).Returns("Error: the kernel says no.\n", 2);
    auto t = m->Save({.name = "zr0", .mode = "server", .local_address = "10.9.0.1/30", .psk = "k pre-shared key"});
    // Save reports success although the start failed: the settings are good and stored, and the
    // failure is in last_error. StartTunnel below returns the same failure as its error.
    ASSERT_TRUE(t.has_value()) << t.error().Message();
    EXPECT_FALSE(t->running);
    EXPECT_THAT(t->last_error, HasSubstr("Error: the kernel says no."));
    auto started = m->StartTunnel(t->id);
    ASSERT_FALSE(started.has_value());
    EXPECT_THAT(started.error().Message(), HasSubstr("Error: the kernel says no."));
    // Gives "ip link set" or "ip addr add", so the error has to name the command that was refused
    // as well as its output.
    const std::string step = "ip " + c.refused[0] + " " + c.refused[1];
    EXPECT_THAT(started.error().Message(), HasSubstr(step));
    EXPECT_FALSE(m->List()[0].running);
    EXPECT_THAT(m->List()[0].last_error, HasSubstr("Error: the kernel says no."));
    EXPECT_FALSE(f.host.netlink.Find("zr0").has_value());
    // This matters for the veth rows, where leaving one end behind would leave half a pair; a TUN
    // device has no such link.
    EXPECT_FALSE(f.host.netlink.Find("zr0_ep").has_value());
  }
}

// Packets read while a tunnel has no peer never meet the wire: they take no
// part in the compression ratios.
TEST(ManagerTest, RatiosCountOnlyWhatWasSent) {
  Fixture f;
  auto m = f.Make();
  // A server without a remote endpoint has nowhere to send until a datagram comes in, so all it
  // reads stays off the wire.
  auto idle = m->Save({.name = "zr0", .mode = "server", .psk = "k1 pre-shared key"});  // no peer yet
  auto sending = m->Save({.name = "zr1",
                          .mode = "client",
                          .remote_endpoint = "192.0.2.9:51830",
                          .psk = "k2 pre-shared key",
                          .compression = true});
  ASSERT_TRUE(idle && sending);
  std::vector<std::uint8_t> packet(1000, 'a');
  // A first byte of 0x45 makes it look like an IPv4 packet: version 4, and a header of five 32-bit
  // words.
  packet[0] = 0x45;
  for (int i = 0; i < 5; ++i) {
    f.io.Tun("zr0")->Inject(packet);
  }
  // Random bytes from a constant seed: they do not shrink although compression is on, so zr1's own
  // ratio is a predictable 1.00x.
  std::vector<std::uint8_t> random(200);
  std::mt19937 bits(7);
  for (std::uint8_t& b : random) {
    b = static_cast<std::uint8_t>(bits());
  }
  random[0] = 0x45;
  f.io.Tun("zr1")->Inject(random);
  // No listen port was given for this client, and 40000 is the one the fake hands out.
  ASSERT_TRUE(f.io.Udp(40000)->WaitSent(std::chrono::seconds(5)).has_value());
  // The counters may trail the datagram, so they are polled. zr0 reaches 5000 from five packets of
  // 1000 bytes, all read and none sent.
  ASSERT_TRUE(testutil::Eventually([&] {
    auto list = m->List();
    return list[0].raw_bytes_out == 5000 && list[1].wire_bytes_out > 0;
  }));
  auto list = m->List();
  EXPECT_EQ(list[0].compression_ratio, "1.00x (0% saved)");
  // The totals come from zr1 alone. If zr0's unsent bytes took part, 5200 raw bytes would stand
  // against the wire bytes of a single 200-byte packet, and the average would show a large saving
  // that never happened.
  EXPECT_EQ(m->GetSummaryStats().total_saved_bytes, list[1].saved_bytes);
  EXPECT_EQ(m->GetSummaryStats().average_ratio, RatioText(list[1].raw_bytes_out, list[1].wire_bytes_out));
  EXPECT_EQ(m->GetSummaryStats().average_ratio, "1.00x (0% saved)");
}

// A listing answers while a tunnel's device command is held: the records
// lock is never held across a host command.
TEST(ManagerTest, ListingsAnswerWhileAHostCommandIsHeld) {
  // stopped_first is for the start row: the tunnel is running after its Save, so it has to be
  // stopped for StartTunnel to have a device to make.
  struct Case {
    const char* name;
    bool stopped_first;
    std::function<void(Manager&, const std::string&)> change;
  };
  const Case cases[] = {
      {"a save", false,
       [](Manager& m, const std::string&) {
         (void)m.Save({.name = "zr1", .mode = "client", .psk = "k1 pre-shared key"});
       }},
      {"a start", true, [](Manager& m, const std::string& id) { (void)m.StartTunnel(id); }},
      {"a stop", false, [](Manager& m, const std::string& id) { (void)m.StopTunnel(id); }},
      {"a delete", false, [](Manager& m, const std::string& id) { (void)m.Delete(id); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::optional<testutil::HeldCommand> held;  // outlives the manager, whose end runs commands
    auto m = f.Make();
    auto t = m->Save({.name = "zr0", .mode = "server", .psk = "k0 pre-shared key"});
    ASSERT_TRUE(t.has_value());
    if (c.stopped_first) {
      ASSERT_TRUE(m->StopTunnel(t->id).has_value());
    }
    // Set up only now, since the Save and the stop above run "ip link" commands themselves and
    // would be caught by it.
    held.emplace(f.host.runner, "ip", std::vector<std::string>{"link"});
    // The change runs on its own thread because it stays blocked inside the held command until
    // Release.
    std::jthread change([&] { c.change(*m, t->id); });
    // Waits until the change is really inside the command. Without this the listings could answer
    // before any work began and would prove nothing.
    ASSERT_TRUE(held->WaitEntered());
    EXPECT_TRUE(testutil::AnswersWithin(*held, [&] { (void)m->List(); }));
    EXPECT_TRUE(testutil::AnswersWithin(*held, [&] { (void)m->GetSummaryStats(); }));
    // The release has to come before the join, which would otherwise wait for a thread that cannot
    // finish.
    held->Release();
    change.join();
    m.reset();
  }
}

TEST(ManagerTest, LoadsAndStartsOnlyEnabledTunnelsAndSurvivesADamagedFile) {
  Fixture f;
  {
    auto m = f.Make();
    ASSERT_TRUE(m->Save({.name = "zr0", .mode = "server", .psk = "k0 pre-shared key"}).has_value());
    ASSERT_TRUE(m->Save({.name = "zr1", .mode = "client", .psk = "k1 pre-shared key", .disabled = true}).has_value());
  }
  EXPECT_FALSE(f.host.netlink.Find("zr0").has_value());  // the manager's end stopped its runners
  auto m = f.Make();
  // The records are read when the manager is made, so the list is already filled here, with the
  // runners still to come.
  EXPECT_FALSE(m->List()[0].running);  // nothing starts before StartAll
  // Starts zr0 and passes over zr1, which was stored as disabled.
  m->StartAll();
  auto list = m->List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(list[0].running);
  EXPECT_FALSE(list[1].running);
  // The running manager is ended before the file is damaged, so the next one has just the broken
  // text to go by.
  m.reset();

  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // next manager reads it.
  std::ofstream(f.dir / "vpn" / "zororov_instances.json") << "{not json";
  m = f.Make();
  // A file that cannot be parsed gives an empty list; making the manager does not fail.
  EXPECT_TRUE(m->List().empty());
}

TEST(ManagerTest, AFailedWriteChangesNothing) {
  Fixture f;
  auto m = f.Make();
  auto t = m->Save({.name = "zr0", .mode = "server", .psk = "k pre-shared key"});
  ASSERT_TRUE(t.has_value());
  // Done after the first Save, so there is a stored, running tunnel to lose when the later writes
  // fail.
  ASSERT_TRUE(testutil::MakeFolderReadOnly(f.dir / "vpn"));
  auto again = m->Save({.name = "zr1", .mode = "client", .psk = "k1 pre-shared key"});
  ASSERT_FALSE(again.has_value());
  EXPECT_THAT(again.error().Message(), StartsWith("failed to save configuration: "));
  // A delete must also write the file. When that fails, the tunnel stays listed and running, as
  // checked below, so the list and the file keep agreeing.
  EXPECT_FALSE(m->Delete(t->id).has_value());
  auto list = m->List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].running);
}

// Atomic, so the test can move the time whichever thread of the manager reads it.
std::atomic<std::uint64_t> g_now{0};
std::uint64_t SettableClock() { return g_now.load(); }

// The counters of the datagrams that n packets sent into the tunnel's
// device became, in order.
std::vector<std::uint64_t> SentCounters(host::FakeTunnelIO& io, const std::string& link, std::uint16_t port, int n) {
  std::vector<std::uint8_t> packet(100, 'p');
  packet[0] = 0x45;
  std::vector<std::uint64_t> out;
  for (int i = 0; i < n; ++i) {
    // Packets go in one at a time, each waiting for its datagram, so position i in the result
    // belongs to packet i.
    io.Tun(link)->Inject(packet);
    auto sent = io.Udp(port)->WaitSent(std::chrono::seconds(5));
    if (!sent) {
      // The function returns a value, so a fatal ASSERT cannot be used here. It records the
      // failure and returns a short list, which the callers catch by checking the size.
      ADD_FAILURE() << "no datagram for packet " << i;
      return out;
    }
    std::uint64_t counter = 0;
    // The counter is bytes 4 to 11 of the datagram, highest byte first: if the last two are 0x01
    // and 0x02 and the rest zero, the result is 258.
    for (int b = 4; b < 12; ++b) {
      counter = (counter << 8) | sent->bytes[static_cast<std::size_t>(b)];
    }
    out.push_back(counter);
  }
  return out;
}

// A key is never used with a counter it used before: not when its tunnel is
// deleted and made again (under another id and name), with the clock set
// back in between. The floor is kept under a name from which the key
// cannot be read.
TEST(ManagerTest, AKeyNeverRepeatsACounterAcrossADeleteAndAClockSetBack) {
  Fixture f;
  g_now = 5'000'000;
  const std::string psk = "the one key of both tunnels";
  // Built by hand and not with Make(), whose clock cannot be moved.
  auto m = std::make_unique<Manager>(ManagerOptions{.file = f.dir / "vpn" / "zororov_instances.json",
                                                    .io = &f.io,
                                                    .runner = &f.host.runner,
                                                    .netlink = &f.host.netlink,
                                                    .now = SettableClock});
  // A remote endpoint lets the tunnel send without first hearing from a peer, and the given listen
  // port tells SentCounters which socket to read. The id and name are filled in separately for
  // each of the two tunnels.
  const TunnelInstance client{.mode = "client", .listen_port = 51850, .remote_endpoint = "192.0.2.9:51830", .psk = psk};
  TunnelInstance first = client;
  first.id = "zororov-1";
  first.name = "zr0";
  ASSERT_TRUE(m->Save(first).has_value());
  const std::vector<std::uint64_t> before = SentCounters(f.io, "zr0", 51850, 3);
  ASSERT_EQ(before.size(), 3u);
  // Removes the tunnel's record, but what is known of its key's counters has to outlive it.
  ASSERT_TRUE(m->Delete("zororov-1").has_value());

  // One below the first start. Counters begin from the clock, so without a stored floor the new
  // tunnel would run into numbers already used within a few packets.
  g_now = 4'999'999;
  TunnelInstance again = client;
  again.id = "zororov-2";
  again.name = "zr1";
  ASSERT_TRUE(m->Save(again).has_value());
  const std::vector<std::uint64_t> after = SentCounters(f.io, "zr1", 51850, 3);
  ASSERT_EQ(after.size(), 3u);
  // before.back() is the highest counter the first tunnel sent, so being above it rules out a
  // repeat of any of the three.
  for (std::uint64_t c : after) {
    EXPECT_GT(c, before.back()) << "a counter the key used before, or below it";
  }

  const std::string floors = ReadAll(f.dir / "vpn" / "zororov_counters.json");
  // The floor is filed under a name computed from the derived key, which is how a tunnel with
  // another id finds it again.
  EXPECT_THAT(floors, HasSubstr(FloorName(DeriveKey(psk))));
  EXPECT_THAT(floors, Not(HasSubstr(psk)));
  // The derived key in lowercase hex, two digits a byte. It must be absent too: the derived key is
  // what seals the datagrams, so storing it would be as bad as storing the psk.
  std::string derived;
  for (std::uint8_t b : DeriveKey(psk)) {
    derived += core::Sprintf("%02x", b);
  }
  EXPECT_THAT(floors, Not(HasSubstr(derived)));
  // The floor belongs to the key and not to the tunnel, so the deleted tunnel's id has no place in
  // this file.
  EXPECT_THAT(floors, Not(HasSubstr("zororov-1")));
}

TEST(ManagerTest, GeneratedKeysAre64HexDigitsAndDiffer) {
  auto a = GenerateSecureKey();
  auto b = GenerateSecureKey();
  // Generation can fail, so both results are checked before they are read.
  ASSERT_TRUE(a && b);
  // 64 hex digits stand for 32 bytes, far above the minimum of 16 characters that Save asks of a
  // key.
  EXPECT_THAT(*a, ::testing::MatchesRegex("[0-9a-f]{64}"));
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace quenzo::zororov
