// The EoIP manager over the fake host.
#include "eoip/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>
#include <tuple>

#include "core/json.h"
#include "testing/fake_host.h"
#include "testing/fake_tunnel_io.h"
#include "testing/held_command.h"
#include "testing/read_only_folder.h"
#include "testing/temp_dir.h"

namespace quenzo::eoip {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Member order matters: io is built with a pointer to host's netlink, so host has to be declared
// first. The managers from Make point into host and io as well, which is why tests declare the
// fixture before the manager and so destroy it after.
struct ManagerFixture {
  ManagerFixture() : io(nullptr, "198.51.100.1", &host.netlink) {
    // iptables -C exits non-zero when a rule is absent. Answering 1 makes the clamping rule look
    // missing, so a tunnel with clamp_mss goes on to add it with -A, the command one case further
    // down refuses.
    host.runner.Expect("iptables", {"-t", "mangle", "-C"}).Returns("", 1);
  }
  std::unique_ptr<Manager> Make() {
    return std::make_unique<Manager>(
        ManagerOptions{.file = dir / "vpn" / "eoip.json", .io = &io, .runner = &host.runner, .netlink = &host.netlink});
  }
  host::FakeHost host;
  host::FakeTunnelIO io;
  testutil::TempDir dir{"eoip-manager"};
};

// The tunnels in the file.
std::vector<EoIPInstance> Stored(ManagerFixture& f) {
  // A missing or undecodable file gives an empty list here, so comparing with an empty list does
  // not tell whether the file exists. Tests that care check for the file itself.
  std::ifstream in(f.dir / "vpn" / "eoip.json");
  std::stringstream text;
  text << in.rdbuf();
  auto decoded = core::json::Decode<std::vector<EoIPInstance>>(text.str());
  return decoded ? *decoded : std::vector<EoIPInstance>{};
}

// Save fills in the caller's own record, so the generated id, name, MTU and MAC address are read
// back from t after the call.
TEST(EoIPManagerTest, SaveCompletesTheRecordAndStartsIt) {
  ManagerFixture f;
  auto m = f.Make();
  // The address with its prefix length is given as local_address on purpose: Save moves it to
  // ip_address and clears local_address, and the link then carries it.
  EoIPInstance t{.tunnel_id = 7, .remote_address = "198.51.100.2", .local_address = "192.168.5.1/24"};
  ASSERT_TRUE(m->Save(t).has_value());
  EXPECT_EQ(t.name, "eoip-tunnel7");
  EXPECT_THAT(t.id, StartsWith("eoip-"));
  EXPECT_EQ(t.mtu, 1500);
  // A first byte of 02 marks a locally administered unicast address, so a generated MAC address
  // stays out of the vendors' ranges and passes the check that refuses multicast ones.
  EXPECT_THAT(t.mac_address, MatchesRegex("02:64:[0-9a-f]{2}:[0-9a-f]{2}:[0-9a-f]{2}:[0-9a-f]{2}"));
  EXPECT_EQ(t.ip_address, "192.168.5.1/24");
  EXPECT_EQ(t.local_address, "");
  EXPECT_TRUE(f.host.netlink.Find("eoip-tunnel7").has_value());
  EXPECT_THAT(f.host.netlink.AddressesOf("eoip-tunnel7"), ElementsAre("192.168.5.1/24"));

  const auto file = f.dir / "vpn" / "eoip.json";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits that stat returns along with the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  auto list = m->List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0].running);  // the peer was not heard yet
  EXPECT_EQ(list[0].rx_human, "0 B");
}

// A refusal has to come before anything is written: besides the error's kind and text, each case
// checks that the listing is empty and the file was not even created.
TEST(EoIPManagerTest, RefusesBadValuesAndStoresNothing) {
  struct Case {
    const char* name;
    EoIPInstance t;
    const char* message;
  };
  // Fields a case leaves out keep their defaults. The first one gives no tunnel_id, which leaves 0
  // and falls below the range.
  const Case cases[] = {
      {"tunnel id 0", {.remote_address = "198.51.100.2"}, "tunnel_id must be between 1 and 65535"},
      {"tunnel id 70000",
       {.tunnel_id = 70000, .remote_address = "198.51.100.2"},
       "tunnel_id must be between 1 and 65535"},
      {"no peer", {.tunnel_id = 1}, "remote_address is required"},
      {"an IPv6 peer", {.tunnel_id = 1, .remote_address = "2001:db8::2"}, "invalid remote address: 2001:db8::2"},
      {"a peer that is no address", {.tunnel_id = 1, .remote_address = "peer.example"}, "invalid remote address"},
      // Frames sent to a group or to everyone reach whoever listens.
      {"a multicast peer",
       {.tunnel_id = 1, .remote_address = "224.0.0.5"},
       "invalid remote_address \"224.0.0.5\": the peer's address, not 0.0.0.0/8, multicast or broadcast"},
      {"a multicast peer written as mapped IPv6",
       {.tunnel_id = 1, .remote_address = "::ffff:239.1.2.3"},
       "invalid remote_address \"::ffff:239.1.2.3\""},
      {"the broadcast peer", {.tunnel_id = 1, .remote_address = "255.255.255.255"}, "invalid remote_address"},
      {"the unspecified peer", {.tunnel_id = 1, .remote_address = "0.0.0.0"}, "invalid remote_address"},
      {"name too long",
       {.name = "a-very-long-link-name", .tunnel_id = 1, .remote_address = "198.51.100.2"},
       "invalid name"},
      {"name with a blank", {.name = "eo ip", .tunnel_id = 1, .remote_address = "198.51.100.2"}, "invalid name"},
      {"local address",
       {.tunnel_id = 1, .remote_address = "198.51.100.2", .local_address = "x"},
       "invalid local_address"},
      {"ip address",
       {.tunnel_id = 1, .remote_address = "198.51.100.2", .ip_address = "10.0.0.1"},
       "invalid ip_address"},
      {"multicast MAC",
       {.tunnel_id = 1, .remote_address = "198.51.100.2", .mac_address = "01:00:5e:00:00:01"},
       "invalid mac_address"},
      {"MTU beyond the datapath",
       {.tunnel_id = 1, .remote_address = "198.51.100.2", .mtu = 9000},
       "mtu must be between 68 and 2034"},
      {"MTU too small",
       {.tunnel_id = 1, .remote_address = "198.51.100.2", .mtu = 20},
       "mtu must be between 68 and 2034"},
      {"negative MTU",
       {.tunnel_id = 1, .remote_address = "198.51.100.2", .mtu = -1},
       "mtu must be between 68 and 2034"},
      // Addresses the kernel takes without adding them, or refuses.
      {"ip address in 0.0.0.0/8",
       {.tunnel_id = 1, .remote_address = "198.51.100.2", .ip_address = "0.0.0.0/8"},
       "invalid ip_address \"0.0.0.0/8\""},
      {"multicast ip address",
       {.tunnel_id = 1, .remote_address = "198.51.100.2", .ip_address = "224.1.1.1/24"},
       "invalid ip_address \"224.1.1.1/24\""},
      {"broadcast ip address",
       {.tunnel_id = 1, .remote_address = "198.51.100.2", .ip_address = "255.255.255.255/32"},
       "invalid ip_address \"255.255.255.255/32\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case gives it an empty folder, so a file found at the end can come
    // from this Save alone.
    ManagerFixture f;
    auto m = f.Make();
    // Save writes into its argument and the table is const, so it gets a copy.
    EoIPInstance t = c.t;
    auto saved = m->Save(t);
    ASSERT_FALSE(saved.has_value());
    EXPECT_TRUE(saved.error().Is(core::ErrorKind::kInvalid));
    EXPECT_THAT(saved.error().Message(), HasSubstr(c.message));
    EXPECT_TRUE(m->List().empty());
    EXPECT_FALSE(std::filesystem::exists(f.dir / "vpn" / "eoip.json"));
  }
  // A refused record still got its default name.
  ManagerFixture f;
  auto m = f.Make();
  // With no tunnel_id the record is refused, yet its name is built from the 0 it holds, so naming
  // comes before the refusal.
  EoIPInstance t{.remote_address = "198.51.100.2"};
  ASSERT_FALSE(m->Save(t).has_value());
  EXPECT_EQ(t.name, "eoip-tunnel0");
}

// Two separate rules are tested: tunnel names are unique, and so are the names of the far ends
// derived from them.
TEST(EoIPManagerTest, DuplicateNamesAndFarEndsAreRefused) {
  ManagerFixture f;
  auto m = f.Make();
  EoIPInstance a{.tunnel_id = 5, .remote_address = "198.51.100.2"};
  ASSERT_TRUE(m->Save(a).has_value());
  // The same tunnel id and no name: the same default name, refused.
  EoIPInstance b{.tunnel_id = 5, .remote_address = "198.51.100.3"};
  auto refused = m->Save(b);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().Message(), HasSubstr("name \"eoip-tunnel5\" is already used"));
  // Names that share their first twelve bytes share a far end.
  EoIPInstance c{.name = "branch-office1", .tunnel_id = 6, .remote_address = "198.51.100.4"};
  ASSERT_TRUE(m->Save(c).has_value());
  // The far end is "ep_" plus the first twelve bytes of the name, fifteen characters together, the
  // longest link name Linux takes. Both branch-office1 and branch-office2 shorten to
  // "branch-offic", so two different and valid names still collide.
  EoIPInstance d{.name = "branch-office2", .tunnel_id = 7, .remote_address = "198.51.100.5"};
  refused = m->Save(d);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().Message(), HasSubstr("gives the far end ep_branch-offic"));
  EXPECT_EQ(m->List().size(), 2u);
  // The far end still belongs to the tunnel saved first; refusing the second must not take it
  // down.
  EXPECT_TRUE(f.host.netlink.Find("ep_branch-offic").has_value());
}

// The peer and the tunnel id pick a GRE packet's tunnel: a second tunnel
// alike in both is refused naming the first, unless the two are bound to
// different addresses of this router.
TEST(EoIPManagerTest, APeerAndTunnelIdOfAnotherTunnelIsAConflict) {
  struct Case {
    const char* name;
    EoIPInstance t;
    const char* conflict;  // empty: accepted
  };
  // A mapped IPv6 peer counts as the IPv4 address inside it, so spelling does not get past the
  // check. A tunnel bound to no local address overlaps one that is bound, because it would take
  // the same packets. Changing either the id or the peer is enough to be accepted.
  const Case cases[] = {
      {"the same peer and id",
       {.name = "e2", .tunnel_id = 300, .remote_address = "198.51.100.2"},
       "remote_address 198.51.100.2 with tunnel_id 300 is already tunnel e1 (eoip-1)"},
      {"the same peer written as a mapped address",
       {.name = "e2", .tunnel_id = 300, .remote_address = "::ffff:198.51.100.2"},
       "is already tunnel e1 (eoip-1)"},
      {"bound to an address, the other to none",
       {.name = "e2", .tunnel_id = 300, .remote_address = "198.51.100.2", .local_address = "198.51.100.1"},
       "is already tunnel e1 (eoip-1)"},
      {"another id", {.name = "e2", .tunnel_id = 301, .remote_address = "198.51.100.2"}, ""},
      {"another peer", {.name = "e2", .tunnel_id = 300, .remote_address = "198.51.100.3"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerFixture f;
    auto m = f.Make();
    // The id is set by hand so that the conflict messages, which name the stored tunnel, can be
    // written out in the table.
    EoIPInstance first{.id = "eoip-1", .name = "e1", .tunnel_id = 300, .remote_address = "198.51.100.2"};
    ASSERT_TRUE(m->Save(first).has_value());
    EoIPInstance t = c.t;
    auto saved = m->Save(t);
    if (std::string(c.conflict).empty()) {
      EXPECT_TRUE(saved.has_value()) << saved.error().Message();
      EXPECT_EQ(m->List().size(), 2u);
      continue;
    }
    ASSERT_FALSE(saved.has_value());
    // A clash with another tunnel has its own error kind, apart from the kInvalid of a record that
    // is wrong by itself.
    EXPECT_TRUE(saved.error().Is(core::ErrorKind::kConflict));
    EXPECT_THAT(saved.error().Message(), HasSubstr(c.conflict));
    // The refusal is checked in the three places a tunnel could be left behind: the manager's
    // records, the file and the host's links.
    EXPECT_EQ(m->List().size(), 1u);
    EXPECT_EQ(Stored(f).size(), 1u);
    EXPECT_FALSE(f.host.netlink.Find("e2").has_value());
  }
  // Each bound to an address of its own, both receive what is sent to it.
  ManagerFixture f;
  auto m = f.Make();
  // Both local addresses are set and differ, which is the one combination that lets peer and id
  // repeat.
  EoIPInstance a{.name = "e1", .tunnel_id = 300, .remote_address = "198.51.100.2", .local_address = "198.51.100.1"};
  EoIPInstance b{.name = "e2", .tunnel_id = 300, .remote_address = "198.51.100.2", .local_address = "198.51.100.9"};
  ASSERT_TRUE(m->Save(a).has_value());
  EXPECT_TRUE(m->Save(b).has_value());
}

// The names are chosen against the order of the ids: zz comes first because 2 is below 9, and aa
// precedes bb because they share id 9. Those two need different peers, or the second would be
// refused as a conflict.
TEST(EoIPManagerTest, ListsByTunnelIdThenNameAndFindsTheLinkAddress) {
  ManagerFixture f;
  auto m = f.Make();
  for (auto [name, id, peer] : {std::tuple{"zz", 2, "198.51.100.2"}, std::tuple{"bb", 9, "198.51.100.2"},
                                std::tuple{"aa", 9, "198.51.100.3"}}) {
    EoIPInstance t{.name = name, .tunnel_id = id, .remote_address = peer};
    ASSERT_TRUE(m->Save(t).has_value());
  }
  auto list = m->List();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, "zz");
  EXPECT_EQ(list[1].name, "aa");
  EXPECT_EQ(list[2].name, "bb");
  // An address added to the link by hand shows, and is kept in the file.
  ASSERT_EQ(f.host.netlink.PutAddress("aa", *core::ParseCIDR("10.9.9.1/24")), 0);
  list = m->List();
  EXPECT_EQ(list[1].ip_address, "10.9.9.1/24");
  // Disabling removes the link and the address on it, so the address has to reach the stored
  // record or it would be lost. The file is read afterwards to show that it did.
  ASSERT_TRUE(m->SetState(list[1].id, true).has_value());
  std::ifstream in(f.dir / "vpn" / "eoip.json");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_THAT(text.str(), HasSubstr("\"ip_address\": \"10.9.9.1/24\""));
}

// The second argument of SetState is the disabled flag: true takes the link away and keeps the
// record, false makes the link again. Delete removes both, here while the tunnel is running.
TEST(EoIPManagerTest, StateAndDelete) {
  ManagerFixture f;
  auto m = f.Make();
  EoIPInstance t{.name = "e1", .tunnel_id = 1, .remote_address = "198.51.100.2"};
  ASSERT_TRUE(m->Save(t).has_value());
  ASSERT_TRUE(m->SetState(t.id, true).has_value());
  EXPECT_FALSE(f.host.netlink.Find("e1").has_value());
  EXPECT_TRUE(m->List()[0].disabled);
  ASSERT_TRUE(m->SetState(t.id, false).has_value());
  EXPECT_TRUE(f.host.netlink.Find("e1").has_value());
  EXPECT_EQ(m->SetState("nope", true).error().Message(), "tunnel not found");
  EXPECT_EQ(m->Delete("nope").error().Message(), "tunnel not found");
  ASSERT_TRUE(m->Delete(t.id).has_value());
  EXPECT_TRUE(m->List().empty());
  EXPECT_FALSE(f.host.netlink.Find("e1").has_value());
}

// A change the host refuses is not kept: nothing is stored, a running
// tunnel runs on as it was, and a name held by another link is no tunnel's.
TEST(EoIPManagerTest, ARefusedChangeStoresNothing) {
  // Each change is run on a new manager and has to fail. What is listed afterwards is given flat,
  // four strings for a tunnel, and an empty list means that no tunnel may remain.
  struct Case {
    const char* name;
    std::function<core::Result<void>(ManagerFixture&, Manager&)> change;
    const char* message;
    std::vector<std::string> listed;  // name, ip_address, disabled, last_error of each tunnel
  };
  // Starting point for the cases that need a running tunnel. The fixed id lets them address it as
  // eoip-1.
  const auto running = [](ManagerFixture&, Manager& m) {
    EoIPInstance t{
        .id = "eoip-1", .name = "e1", .tunnel_id = 1, .remote_address = "198.51.100.2", .ip_address = "10.5.5.1/24"};
    EXPECT_TRUE(m.Save(t).has_value());
  };
  const Case cases[] = {
      {"a name the host's own link holds",
       [](ManagerFixture& f, Manager& m) {
         // The link is put on the host before the save, so the manager finds a name in use that it
         // did not create and must leave alone.
         f.host.netlink.AddLink(host::UpVeth("eth9"));
         EXPECT_EQ(f.host.netlink.PutAddress("eth9", *core::ParseCIDR("192.0.2.7/24")), 0);
         EoIPInstance t{.name = "eth9", .tunnel_id = 1, .remote_address = "198.51.100.2"};
         return m.Save(t);
       },
       "link eth9 exists and was not made by this router",
       {}},
      {"an address the host refuses",
       [](ManagerFixture& f, Manager& m) {
         // The address is added to a link that already exists, so this failure comes halfway
         // through the start and the new link has to be removed again. The error joins the step,
         // the command's output and its exit status.
         f.host.runner.Expect("ip", {"addr", "add"}).Returns("RTNETLINK answers: File exists", 2);
         EoIPInstance t{.name = "e2", .tunnel_id = 2, .remote_address = "198.51.100.2", .ip_address = "10.6.6.1/24"};
         return m.Save(t);
       },
       "cannot add address 10.6.6.1/24 to e2: RTNETLINK answers: File exists: exit status 2",
       {}},
      {"a clamp rule the host refuses",
       [](ManagerFixture& f, Manager& m) {
         f.host.runner.Expect("iptables", {"-t", "mangle", "-A"})
             .Returns("iptables: No chain/target/match by that name.\n", 1);
         EoIPInstance t{.name = "e2", .tunnel_id = 2, .remote_address = "198.51.100.2", .clamp_mss = true};
         return m.Save(t);
       },
       "adding the MSS clamp rule for e2 failed: iptables: No chain/target/match by that name. (exit status 1)",
       {}},
      {"an edit of a running tunnel the host refuses",
       [&](ManagerFixture& f, Manager& m) {
         running(f, m);
         f.host.runner.Expect("ip", {"addr", "add", "10.6.6.1/24"}).Returns("RTNETLINK answers: File exists", 2);
         // The listed record carries its id, which makes this Save an edit of eoip-1; without the
         // id it would be a second tunnel of the same name.
         EoIPInstance t = m.List()[0];
         t.ip_address = "10.6.6.1/24";
         return m.Save(t);
       },
       "cannot add address 10.6.6.1/24 to e1",
       {"e1", "10.5.5.1/24", "0", ""}},
      {"an enable the host refuses",
       [&](ManagerFixture& f, Manager& m) {
         running(f, m);
         EXPECT_TRUE(m.SetState("eoip-1", true).has_value());
         // The refusal is set up after the tunnel has been started and disabled, so it hits the
         // enable and not the preparation. The tunnel then stays disabled and keeps the reason in
         // last_error, while a refused edit leaves that field empty because the old tunnel runs
         // on.
         f.host.runner.Expect("ip", {"link", "set", "e1", "mtu"}).Returns("RTNETLINK answers: Invalid argument", 2);
         return m.SetState("eoip-1", false);
       },
       "cannot set the MTU of e1",
       {"e1", "10.5.5.1/24", "1", "cannot set the MTU of e1: RTNETLINK answers: Invalid argument: exit status 2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerFixture f;
    auto m = f.Make();
    auto done = c.change(f, *m);
    ASSERT_FALSE(done.has_value());
    EXPECT_THAT(done.error().Message(), StartsWith(c.message));
    std::vector<std::string> listed;
    for (const EoIPInstance& t : m->List()) {
      // Four strings are added for each tunnel, in the order the table uses.
      listed.insert(listed.end(), {t.name, t.ip_address, t.disabled ? "1" : "0", t.last_error});
    }
    EXPECT_EQ(listed, c.listed);
    EXPECT_FALSE(f.host.netlink.Find("e2").has_value()) << "a refused tunnel leaves no link";
    auto file = Stored(f);
    std::vector<std::string> stored;
    for (const EoIPInstance& t : file) {
      stored.insert(stored.end(), {t.name, t.ip_address, t.disabled ? "1" : "0"});
    }
    std::vector<std::string> expected_stored;
    for (std::size_t i = 0; i < c.listed.size(); i += 4) {
      expected_stored.insert(expected_stored.end(), {c.listed[i], c.listed[i + 1], c.listed[i + 2]});
    }
    EXPECT_EQ(stored, expected_stored);
    // The tunnel that ran runs on, on its old link and address.
    if (!c.listed.empty() && c.listed[2] == "0") {
      // The match is exact: the old address must be back, and the refused one must not stand
      // beside it.
      EXPECT_THAT(f.host.netlink.AddressesOf("e1"), ElementsAre("10.5.5.1/24"));
    }
  }
}

// Listings answer while a change waits on a host command: the records lock
// is never held across one.
TEST(EoIPManagerTest, ListingsAnswerWhileAHostCommandIsHeld) {
  struct Case {
    const char* name;
    std::function<void(Manager&)> change;
  };
  const Case cases[] = {
      {"a save",
       [](Manager& m) {
         EoIPInstance t{.name = "e2", .tunnel_id = 2, .remote_address = "198.51.100.2"};
         (void)m.Save(t);
       }},
      {"a disable", [](Manager& m) { (void)m.SetState("eoip-1", true); }},
      {"a delete", [](Manager& m) { (void)m.Delete("eoip-1"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerFixture f;
    // Declared empty ahead of the manager and filled later, because the first Save also runs ip
    // link commands and would be held by it.
    std::optional<testutil::HeldCommand> held;  // outlives the manager, whose end runs commands
    auto m = f.Make();
    EoIPInstance t{.id = "eoip-1", .name = "e1", .tunnel_id = 1, .remote_address = "198.51.100.2"};
    ASSERT_TRUE(m->Save(t).has_value());
    held.emplace(f.host.runner, "ip", std::vector<std::string>{"link"});
    // The change blocks inside the held command, so it needs a thread of its own while this one
    // asks for the listings.
    std::jthread change([&] { c.change(*m); });
    // Without this wait the listings could answer simply because the change had not reached its
    // host command yet, and the test would prove nothing.
    ASSERT_TRUE(held->WaitEntered());
    EXPECT_TRUE(testutil::AnswersWithin(*held, [&] { (void)m->List(); }));
    EXPECT_TRUE(testutil::AnswersWithin(*held, [&] { (void)m->ClampMssLinks(); }));
    held->Release();
    // The thread works on the manager, so it has to be finished before the manager is destroyed.
    change.join();
    m.reset();
  }
}

// A tunnel's link made again has lost its bridge: whoever configures links is
// told after every re-make, and not for a disable or a refused change.
TEST(EoIPManagerTest, ARemadeLinkIsAnnounced) {
  ManagerFixture f;
  auto m = f.Make();
  std::vector<std::string> remade;
  m->OnLinkRemade([&](std::string_view name) {
    // The view is copied into a string because the name may not outlast the callback.
    remade.emplace_back(name);
    (void)m->List();  // asks back: no lock is held
  });
  EoIPInstance t{.id = "eoip-1", .name = "e1", .tunnel_id = 1, .remote_address = "198.51.100.2"};
  ASSERT_TRUE(m->Save(t).has_value());
  t.comment = "edited";
  // Changing nothing but the comment still makes the link again, so an edit is announced like a
  // start.
  ASSERT_TRUE(m->Save(t).has_value());
  ASSERT_TRUE(m->SetState(t.id, true).has_value());
  ASSERT_TRUE(m->SetState(t.id, false).has_value());
  // From here on no link can be made. Enabling a tunnel that is already enabled would make its
  // link again, so this request fails and adds no name. The three names left come from the first
  // save, the edit and the enable.
  f.host.runner.Expect("ip", {"link", "add"}).Returns("RTNETLINK answers: Operation not permitted", 2);
  EXPECT_FALSE(m->SetState(t.id, false).has_value());
  EXPECT_THAT(remade, ElementsAre("e1", "e1", "e1"));
}

// A link is listed for clamping when its tunnel is enabled and has clamp_mss set. Changes are
// announced more widely than that, so a listener has to ask for the links again and cannot infer
// them from being told.
TEST(EoIPManagerTest, ClampLinksFollowTheTunnelsAndTheFirewallIsTold) {
  ManagerFixture f;
  auto m = f.Make();
  std::atomic<int> told{0};
  m->OnClampChange([&] {
    ++told;
    (void)m->ClampMssLinks();  // the firewall asks back: no lock is held
  });
  EoIPInstance a{.name = "e1", .tunnel_id = 1, .remote_address = "198.51.100.2", .clamp_mss = true};
  EoIPInstance b{.name = "e2", .tunnel_id = 2, .remote_address = "198.51.100.2"};
  EoIPInstance c{.name = "e3", .tunnel_id = 3, .remote_address = "198.51.100.2", .clamp_mss = true, .disabled = true};
  for (EoIPInstance* t : {&a, &b, &c}) {
    ASSERT_TRUE(m->Save(*t).has_value());
  }
  // Each of the three saves told the listener, although e2 does not clamp and e3 is disabled.
  EXPECT_EQ(told.load(), 3);
  EXPECT_THAT(m->ClampMssLinks(), ElementsAre("e1"));
  ASSERT_TRUE(m->SetState(c.id, false).has_value());
  EXPECT_THAT(m->ClampMssLinks(), ElementsAre("e1", "e3"));
  ASSERT_TRUE(m->Delete(a.id).has_value());
  EXPECT_THAT(m->ClampMssLinks(), ElementsAre("e3"));
  // The enable of e3 and the deletion of e1 add two to the earlier three.
  EXPECT_EQ(told.load(), 5);
}

// The file is written before the manager exists, as after a restart of the daemon.
TEST(EoIPManagerTest, LoadsStartsEnabledTunnelsAndSeedsTheirCounters) {
  ManagerFixture f;
  std::filesystem::create_directories(f.dir / "vpn");
  // The null entry must be skipped without losing its neighbours, so two tunnels are expected from
  // three entries. The disabled one is listed but gets no link.
  std::ofstream(f.dir / "vpn" / "eoip.json") << R"([
  {"id": "eoip-1", "name": "e1", "tunnel_id": 1, "remote_address": "198.51.100.2", "mac_address": "02:64:00:00:00:01",
   "mtu": 1500, "rx_bytes": 5000, "rx_packets": 4},
  null,
  {"id": "eoip-2", "name": "e2", "tunnel_id": 2, "remote_address": "198.51.100.2", "mtu": 1500, "disabled": true}
])";
  auto m = f.Make();
  m->StartAll();
  EXPECT_TRUE(f.host.netlink.Find("e1").has_value());
  EXPECT_FALSE(f.host.netlink.Find("e2").has_value());
  auto list = m->List();
  ASSERT_EQ(list.size(), 2u);
  // The counts go on from the stored totals, so a restart does not set them back to zero. As text,
  // 5000 divided by 1024 is 4.88, rounded to 4.9 KB.
  EXPECT_EQ(list[0].rx_bytes, 5000u);
  EXPECT_EQ(list[0].rx_human, "4.9 KB");
  // Shutdown takes down the links of running tunnels.
  m->Shutdown();
  EXPECT_FALSE(f.host.netlink.Find("e1").has_value());
}

TEST(EoIPManagerTest, AFailedWriteChangesNothing) {
  ManagerFixture f;
  auto m = f.Make();
  EoIPInstance t{.name = "e1", .tunnel_id = 1, .remote_address = "198.51.100.2"};
  ASSERT_TRUE(m->Save(t).has_value());
  // The folder is locked after the first save, so the manager has a running tunnel and a stored
  // file when its later writes fail.
  ASSERT_TRUE(testutil::MakeFolderReadOnly(f.dir / "vpn"));
  EoIPInstance u{.name = "e2", .tunnel_id = 2, .remote_address = "198.51.100.2"};
  // The three kinds of change must each report the failed write and leave records and links as
  // they were: e2 gets no link, and e1 is neither deleted nor disabled.
  EXPECT_FALSE(m->Save(u).has_value());
  EXPECT_FALSE(m->Delete(t.id).has_value());
  EXPECT_FALSE(m->SetState(t.id, true).has_value());
  auto list = m->List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0].disabled);
  EXPECT_FALSE(f.host.netlink.Find("e2").has_value());
  EXPECT_TRUE(f.host.netlink.Find("e1").has_value());
}

// The listing's byte counts as text, carried over from the stored record
// into its worker.
TEST(EoIPManagerTest, ListsCountsAsTextAndMakesAddresses) {
  // Each row holds rx, tx and their texts. The unit changes at powers of 1024 before rounding, so
  // 1048575, one short of a megabyte, is still counted in KB and rounds up to 1024.0 KB. The
  // largest 64-bit value checks that the top unit does not overflow: it is just under 16 times 2
  // to the 60th.
  const std::tuple<std::uint64_t, std::uint64_t, const char*, const char*> cases[] = {
      {0, 1023, "0 B", "1023 B"},
      {1536, 1048575, "1.5 KB", "1024.0 KB"},
      {1048576, ~0ULL, "1.0 MB", "16.0 EB"},
  };
  for (auto [rx, tx, rx_text, tx_text] : cases) {
    ManagerFixture f;
    auto m = f.Make();
    // The counts are given in the record passed to Save, which must keep them when it starts the
    // tunnel.
    EoIPInstance t{.tunnel_id = 7, .remote_address = "198.51.100.2", .rx_bytes = rx, .tx_bytes = tx};
    ASSERT_TRUE(m->Save(t).has_value());
    auto list = m->List();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].rx_human, rx_text) << rx;
    EXPECT_EQ(list[0].tx_human, tx_text) << tx;
  }
  // The remaining bytes are generated, so just the fixed prefix can be compared.
  EXPECT_THAT(GenerateMAC(), StartsWith("02:64:"));
}

}  // namespace
}  // namespace quenzo::eoip
