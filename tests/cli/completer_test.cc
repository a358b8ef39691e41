#include "cli/completer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/menu.h"
#include "cli/output.h"
#include "test_util.h"

namespace quenzo::cli {
namespace {

using ::testing::ElementsAre;
using testing::FakeClock;

CommandOutput Ok(const CommandRequest&, const Args&) { return {"ok\n"}; }

// An executor with a few menus in the shapes areas add, and an interface
// name supplier that answers eth0 and eth1 until it is made to fail.
struct Fixture {
  Executor exec;
  FakeClock clock;
  bool fail_names = false;
  std::vector<std::string> written;
  Completer completer{[this](std::string_view t) { written.emplace_back(t); }, exec, clock};

  Fixture() {
    auto& t = exec.table();
    const Values ifaces{.supplier = "interfaces"};
    auto print = [](const CommandRequest&) { return CommandOutput{"table\n"}; };
    t.Add(
        MenuRow({{"interface"}}, {.print = print,
                                  .verbs = {{.word = {.word = "set", .params = {{"mtu"}}, .values = ifaces}, .run = Ok},
                                            {.word = {.word = "enable", .values = ifaces}, .run = Ok}},
                                  .usage = "Usage: /interface"}));
    t.Add(MenuRow(
        {{"interface"}, {"vlan"}},
        {.print = print,
         .verbs = {{.word = {.word = "add", .params = {{"name"}, {"vlan-id"}, {"interface", ifaces}}}, .run = Ok},
                   {.word = RemoveWord(), .run = Ok}},
         .usage = "Usage: /interface vlan"}));
    t.Add(MenuOfMenus(t, {{"ip"}}, "IP: ", "Unknown IP command: "));
    t.Add(MenuRow({{"ip"}, {"firewall"}, {"filter"}},
                  {.print = print,
                   .verbs = {{.word = {.word = "add",
                                       .params = {{"chain", {.fixed = {"forward", "input", "output"}}},
                                                  {"action", {.fixed = {"accept", "drop", "reject"}}},
                                                  {"protocol"},
                                                  {"comment"}}},
                              .run = Ok}},
                   .usage = "Usage: filter"}));
    t.Add(MenuRow(
        {{"certificate", {"certificates"}}},
        {.print = print,
         .verbs = {{.word = {.word = "add-ca", .params = {{"name"}, {"key-type", {.fixed = {"RSA-2048", "RSA-4096"}}}}},
                    .run = Ok}},
         .usage = "Usage: /certificate"}));
    t.Add(MenuRow({{"system"}}, {.print = print,
                                 .print_verb = false,
                                 .verbs = {{.word = {.word = "resource", .words = {{.word = "now"}}},
                                            .run =
                                                [](const CommandRequest& req, const Args&) {
                                                  return CommandOutput{req.words.size() > 1 && req.words[1] == "now"
                                                                           ? "now\n"
                                                                           : "resources\n"};
                                                }}},
                                 .usage = "Usage: /system"}));
    t.Add({.path = {{"tool"}}, .unavailable = "Tools not available."});
    exec.SetSupplier("interfaces",
                     [this]() -> std::optional<std::vector<std::string>> {
                       if (fail_names) {
                         return std::nullopt;
                       }
                       return std::vector<std::string>{"eth1", "eth0"};
                     },
                     {"eth0", "eth1", "lo"});
  }

  // Tab at the end of the line; the line after it.
  std::string Tab(const std::string& line) {
    auto r = completer.Callback(line, line.size(), '\t');
    return r ? r->line : line;
  }
};

TEST(CompletionTreeTest, IsBuiltFromTheRows) {
  Fixture f;
  auto tree = f.exec.Tree();
  const Node* cert = tree->FindChild("certificates");
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(cert->name, "certificate");
  // Unique abbreviations lead on; ambiguous ones and parameters do not.
  EXPECT_EQ(tree->FindChild("cert"), cert);
  EXPECT_EQ(tree->FindChild("i"), nullptr);
  const Node* set = tree->FindChild("interface")->FindChild("set");
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->FindChild("mt"), nullptr);
  EXPECT_NE(set->FindChild("MTU="), nullptr);
  // A row without a handler offers nothing; a new row is offered at once.
  EXPECT_EQ(tree->FindChild("tool"), nullptr);
  f.exec.table().Add({.path = {{"tool"}}, .handler = [](const CommandRequest&) { return CommandOutput{}; }});
  EXPECT_NE(f.exec.Tree()->FindChild("tool"), nullptr);
  EXPECT_EQ(CountNodes(*tree), CountNodes(*f.exec.Tree()) - 1);
}

TEST(CompletionTreeTest, EveryOfferIsAccepted) {
  Fixture f;
  testing::ExpectEveryOfferAccepted(f.exec);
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
      {"interface set eth0 mtu=", "interface set eth0 mtu="},  // no values: unchanged
      {"interface vlan add interface=e", "interface vlan add interface=eth"},
      {"interface vlan add interface=eth1", "interface vlan add interface=eth1 "},
      {"/i", "/i"},                           // interface and ip share only "i"
      {"int vl add na", "int vl add name="},  // abbreviations walk the tree
      {"cert add-ca key-type=rsa-2", "cert add-ca key-type=RSA-2048 "},
      {"ip firewall filter add chain=forward ch", "ip firewall filter add chain=forward ch"},
      {"interfaces", "interfaces"},  // not a word of the table, so not offered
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
            "\n  certificate   exit          interface     quit\n"
            "  clear         help          ip            system\n");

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
  const auto r = testing::DoubleTab(f.exec, "/ip firewall filter add chain=forward ");
  EXPECT_EQ(r.list, "\n  action=     comment=    protocol=\n");
}

TEST(CompleterTest, NamesComeFromTheSupplierOrItsFallback) {
  Fixture f;
  EXPECT_EQ(testing::DoubleTab(f.exec, "interface set ").list, "\n  eth0      eth1      mtu=\n");
  f.fail_names = true;
  EXPECT_EQ(testing::DoubleTab(f.exec, "interface enable ").list, "\n  eth0      eth1      lo\n");
}

// A word's values stand for its first positional word: once a name is
// typed they are not offered again, and where a host no list holds is
// still to be typed, a parameter is not completed in its place.
TEST(CompleterTest, ValuesStandForTheFirstPositionalWordAlone) {
  Fixture f;
  f.exec.table().Add({.path = {{"ping"}},
                      .handler = [](const CommandRequest&) { return CommandOutput{}; },
                      .params = {{"count"}},
                      .values = {.free_text = "host"}});
  const std::vector<testing::TabCase> cases = {
      {"interface enable ", "interface enable eth", "\n  eth0      eth1\n"},
      {"interface enable eth0 ", "interface enable eth0 ", ""},
      {"interface set eth0 ", "interface set eth0 mtu=", ""},
      {"interface set eth0 e", "interface set eth0 e", ""},
      {"ping ", "ping ", "\n  count=\n"},
      {"ping c", "ping count=", ""},
      {"ping 192.0.2.1 ", "ping 192.0.2.1 count=", ""},
      {"ping count=2 ", "ping count=2 ", ""},
  };
  testing::ExpectTabs(f.exec, cases);
}

TEST(CompleterTest, TheCursorSplitsTheLine) {
  Fixture f;
  // Tab in the middle completes the word before the cursor and keeps the rest.
  std::string line = "/sys resource";
  auto r = f.completer.Callback(line, 4, '\t');
  ASSERT_TRUE(r);
  EXPECT_EQ(r->line, "/system  resource");
  EXPECT_EQ(r->pos, 8u);
  EXPECT_FALSE(f.completer.Callback(line, 4, 'a'));  // other keys are the editor's
}

TEST(CompleterTest, CandidateColours) {
  EXPECT_EQ(ColorizeCandidate("mtu="), "\x1b[33mmtu=\x1b[0m");
  EXPECT_EQ(ColorizeCandidate("telnet"), "\x1b[35mtelnet\x1b[0m");
  EXPECT_EQ(ColorizeCandidate("print", true), "\x1b[32mprint\x1b[0m");
  EXPECT_EQ(ColorizeCandidate("interface", true), "\x1b[36minterface\x1b[0m");
  EXPECT_EQ(ColorizeCandidate("eth0"), "\x1b[37meth0\x1b[0m");
  EXPECT_EQ(LongestCommonPrefix({"RSA-2048", "rsa-4096"}), "RSA-");
  EXPECT_EQ(LongestCommonPrefix({}), "");
}

// The colours of a listing come from the table: every menu a row adds (the
// tools' commands included) is cyan wherever it is listed, while values a
// supplier gives stay white even when one is named like a menu.
TEST(CompleterTest, EveryMenuOfTheTableIsColoured) {
  Fixture f;
  auto run = [](const CommandRequest&) { return CommandOutput{}; };
  f.exec.table().Add({.path = {{"tool"}, {"ping"}}, .handler = run, .params = {{"address"}}});
  f.exec.table().Add({.path = {{"tool"}, {"traceroute"}}, .handler = run});
  f.exec.table().Add({.path = {{"tool"}, {"bandwidth-test", {"bwtest"}}}, .handler = run});
  f.exec.table().Add({.path = {{"ping"}}, .handler = run, .params = {{"count"}}});
  f.exec.SetSupplier("interfaces", [] { return std::optional<std::vector<std::string>>({"tool", "eth0"}); });
  auto listed = [&](const std::string& line) {
    f.written.clear();
    f.Tab(line);
    f.clock.Advance(std::chrono::milliseconds(100));
    f.Tab(line);
    return f.written.empty() ? std::string() : f.written.back();
  };
  auto cyan = [](const std::string& w) { return "\x1b[36m" + w + "\x1b[0m"; };
  auto white = [](const std::string& w) { return "\x1b[37m" + w + "\x1b[0m"; };

  const std::string top = listed("");
  const auto tree = f.exec.Tree();
  ASSERT_FALSE(tree->children.empty());
  for (const Node& menu : tree->children) {
    EXPECT_THAT(top, ::testing::HasSubstr(cyan(menu.name))) << menu.name;
  }
  const std::string tools = listed("/tool ");
  for (const std::string w : {"ping", "traceroute", "bandwidth-test"}) {
    EXPECT_THAT(tools, ::testing::HasSubstr(cyan(w))) << w;
  }
  const std::string values = listed("interface set ");
  EXPECT_THAT(values, ::testing::HasSubstr(white("tool")));
  EXPECT_THAT(values, ::testing::HasSubstr(white("eth0")));
}

}  // namespace
}  // namespace quenzo::cli
