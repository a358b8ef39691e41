#include "cli/completer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/output.h"
#include "cli/shell_commands.h"
#include "network/interfaces.h"
#include "network/metadata.h"
#include "test_util.h"
#include "testing/fake_netlink.h"

namespace quenzo::cli {
namespace {

using ::testing::ElementsAre;
using testing::FakeClock;

// The completer over the real interface manager on a fake kernel with eth0
// and eth1.
struct Fixture {
  testutil::TempDir dir{"quenzo-cli-complete"};
  host::FakeNetlink nl;
  network::MetadataManager meta{(dir / "metadata.json").string()};
  std::unique_ptr<network::Manager> net;
  Executor exec;
  FakeClock clock;
  std::vector<std::string> written;
  Completer completer{[this](std::string_view t) { written.emplace_back(t); }, exec, clock};

  Fixture() {
    nl.AddLink({.name = "lo", .flags = 0x9, .mtu = 65536});
    nl.AddLink({.name = "eth0", .flags = 0x1003, .mtu = 1500});
    nl.AddLink({.name = "eth1", .flags = 0x1003, .mtu = 1500});
    net = std::make_unique<network::Manager>(meta, nl, network::Manager::Options{.start_tasks = false});
    RegisterShellCommands(exec, {.interfaces = net.get()});
  }

  // Tab at the end of the line; the line after it.
  std::string Tab(const std::string& line) {
    auto r = completer.Callback(line, line.size(), '\t');
    return r ? r->line : line;
  }
};

TEST(CompletionTreeTest, HasTheWholeLanguage) {
  EXPECT_EQ(CountNodes(CommandTree()), 330u);
  const Node* iface = CommandTree().FindChild("interfaces");
  ASSERT_NE(iface, nullptr);
  EXPECT_EQ(iface->name, "interface");
  // Unique abbreviations lead on; ambiguous ones and parameters do not.
  EXPECT_EQ(CommandTree().FindChild("int"), iface);
  EXPECT_EQ(CommandTree().FindChild("i"), nullptr);
  const Node* set = iface->FindChild("set");
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->FindChild("mt"), nullptr);
  EXPECT_NE(set->FindChild("MTU="), nullptr);
  const Node* print = CommandTree().FindChild("log")->FindChild("list");
  EXPECT_EQ(print, nullptr);  // the log's print has only pr and show
}

TEST(CompleterTest, CompletesWordsParametersAndValues) {
  struct Case {
    std::string line;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"/int", "/interface "},
      {"interface se", "interface set "},
      {"interface set eth0 mtu", "interface set eth0 mtu="},
      {"interface set eth0 mtu=", "interface set eth0 mtu="},  // no supplier: unchanged
      {"interface vlan add interface=e", "interface vlan add interface=eth"},
      {"interface vlan add interface=eth1", "interface vlan add interface=eth1 "},
      {"/i", "/i"},                           // interface and ip share only "i"
      {"int vl add na", "int vl add name="},  // abbreviations walk the tree
      {"cert add-ca key-type=rsa-2", "cert add-ca key-type=RSA-2048 "},
      {"user add role=f", "user add role=full "},
      {"ip firewall filter add chain=forward ch", "ip firewall filter add chain=forward ch"},
      {"nothing here", "nothing here"},
  };
  for (const auto& c : cases) {
    Fixture f;
    EXPECT_EQ(f.Tab(c.line), c.want) << c.line;
  }
}

TEST(CompleterTest, SecondTabWithinASecondListsTheCandidates) {
  Fixture f;
  EXPECT_EQ(f.Tab(""), "");
  EXPECT_TRUE(f.written.empty());
  EXPECT_EQ(f.Tab(""), "");
  ASSERT_EQ(f.written.size(), 1u);
  EXPECT_EQ(StripANSI(f.written[0]),
            "\n  certificate   help          log           routing       traceroute\n"
            "  clear         interface     ping          system        user\n"
            "  exit          ip            quit          tool\n");

  // A second Tab after more than a second only records the time again.
  f.written.clear();
  f.Tab("/i");
  f.clock.Advance(std::chrono::milliseconds(1500));
  f.Tab("/i");
  EXPECT_TRUE(f.written.empty());
  f.clock.Advance(std::chrono::milliseconds(900));
  f.Tab("/i");
  ASSERT_EQ(f.written.size(), 1u);
  EXPECT_EQ(StripANSI(f.written[0]), "\n  interface   ip\n");
}

TEST(CompleterTest, ListsOfferEachParameterOnce) {
  Fixture f;
  const std::string line = "/ip firewall filter add chain=forward ";
  f.Tab(line);
  f.Tab(line);
  ASSERT_EQ(f.written.size(), 1u);
  const std::string list = StripANSI(f.written[0]);
  EXPECT_EQ(list.find("chain="), std::string::npos);
  for (auto p : {"action=", "protocol=", "src-address=", "dst-address=", "dst-port=", "in-interface=", "out-interface=",
                 "comment="}) {
    EXPECT_NE(list.find(p), std::string::npos) << p;
  }
}

TEST(CompleterTest, InterfaceNamesComeFromTheManagerOrTheFallback) {
  Fixture f;
  f.Tab("interface set ");
  f.Tab("interface set ");
  ASSERT_EQ(f.written.size(), 1u);
  EXPECT_EQ(StripANSI(f.written[0]), "\n  eth0      eth1      lo        mtu=\n");

  f.written.clear();
  f.nl.FailAlways("ListLinks", EIO);
  f.Tab("interface enable ");
  f.Tab("interface enable ");
  ASSERT_EQ(f.written.size(), 1u);
  EXPECT_EQ(StripANSI(f.written[0]), "\n  eth0      eth1      lo\n");
}

TEST(CompleterTest, TheCursorSplitsTheLine) {
  Fixture f;
  // Tab in the middle completes the word before the cursor and keeps the rest.
  std::string line = "/sys print";
  auto r = f.completer.Callback(line, 4, '\t');
  ASSERT_TRUE(r);
  EXPECT_EQ(r->line, "/system  print");
  EXPECT_EQ(r->pos, 8u);
  EXPECT_FALSE(f.completer.Callback(line, 4, 'a'));  // other keys are the editor's
}

TEST(CompleterTest, CandidateColours) {
  EXPECT_EQ(ColorizeCandidate("mtu="), "\x1b[33mmtu=\x1b[0m");
  EXPECT_EQ(ColorizeCandidate("telnet"), "\x1b[35mtelnet\x1b[0m");
  EXPECT_EQ(ColorizeCandidate("print"), "\x1b[32mprint\x1b[0m");
  EXPECT_EQ(ColorizeCandidate("interface"), "\x1b[36minterface\x1b[0m");
  EXPECT_EQ(ColorizeCandidate("eth0"), "\x1b[37meth0\x1b[0m");
  EXPECT_EQ(LongestCommonPrefix({"RSA-2048", "rsa-4096"}), "RSA-");
  EXPECT_EQ(LongestCommonPrefix({}), "");
}

}  // namespace
}  // namespace quenzo::cli
