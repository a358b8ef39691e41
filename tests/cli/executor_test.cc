#include "cli/executor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/output.h"
#include "cli/shell_commands.h"

namespace quenzo::cli {
namespace {

using ::testing::ElementsAre;

// An executor with the core words and two recording rows.
struct Dispatch {
  Executor exec;
  std::vector<std::string> seen;  // "row: word word"

  Dispatch() {
    RegisterCoreCommands(exec);
    auto record = [this](std::string name) {
      return [this, name](const CommandRequest& req) {
        std::string s = name + ":";
        for (const auto& w : req.words) {
          s += " " + w;
        }
        seen.push_back(s);
        return CommandOutput{"ok\n"};
      };
    };
    exec.table().Add({.path = {{"interface"}}, .handler = record("interface")});
    exec.table().Add({.path = {{"interface"}, {"bridge"}}, .handler = record("bridge")});
    exec.table().Add({.path = {{"interface"}, {"bridge"}, {"port", {"ports"}}}, .handler = record("port")});
    exec.table().Add({.path = {{"interface"}, {"eoip"}}, .unavailable = "EoIP subsystem not available."});
  }
};

TEST(ExecutorTest, DispatchesOnTheLeadingWords) {
  struct Case {
    std::string line;
    std::string seen;  // empty: no row ran
    std::string out;
    bool quit = false;
  };
  const std::string unknown_int =
      RedLine("Unknown command or syntax error: \"interfaces print\". Type 'help' or '?' for command list.");
  const std::vector<Case> cases = {
      {"/interface print", "interface: print", "ok\n"},
      {"interface print", "interface: print", "ok\n"},
      {"   INTERFACE    print  ", "interface: print", "ok\n"},
      {"/Interface Bridge PORT add x=1", "port: add x=1", "ok\n"},
      {"interface bridge ports", "port:", "ok\n"},
      {"interface bridge print port", "bridge: print port", "ok\n"},
      {"interface eoip print", "", RedLine("EoIP subsystem not available.")},
      {"//interface print", "",
       RedLine("Unknown command or syntax error: \"/interface print\". Type 'help' or '?' for command list.")},
      {"interfaces print", "", unknown_int},
      {"users", "", RedLine("Unknown command or syntax error: \"users\". Type 'help' or '?' for command list.")},
      {"say \"hi\"\\", "",
       RedLine("Unknown command or syntax error: \"say \\\"hi\\\"\\\\\". Type 'help' or '?' for command list.")},
      {"x\x1b[2J", "", RedLine("Unknown command or syntax error: \"x\\x1b[2J\". Type 'help' or '?' for command list.")},
      {"/", "", ""},
      {"   ", "", ""},
      {"QUIT", "", YellowLine("Connection closed. Goodbye!"), true},
      {"/exit now", "", YellowLine("Connection closed. Goodbye!"), true},
      {"clear", "", "\x1b[2J\x1b[H"},
  };
  for (const auto& c : cases) {
    Dispatch d;
    CommandOutput out = d.exec.Execute(c.line, Actor{"admin", "full", ""});
    EXPECT_EQ(out.text, c.out) << c.line;
    EXPECT_EQ(out.quit, c.quit) << c.line;
    if (c.seen.empty()) {
      EXPECT_TRUE(d.seen.empty()) << c.line;
    } else {
      EXPECT_THAT(d.seen, ElementsAre(c.seen)) << c.line;
    }
  }
}

TEST(ExecutorTest, HelpAndQuestionMarkPrintTheDirectory) {
  Dispatch d;
  const std::string help = d.exec.Execute("help", {}).text;
  EXPECT_EQ(d.exec.Execute("?", {}).text, help);
  EXPECT_TRUE(help.starts_with("\x1b[36m\x1b[1mQuenzo CLI Command Directory:\n\x1b[0m"));
  EXPECT_NE(
      help.find("\x1b[0m  /interface                     - Network interface manager (print, enable, disable, set)\n"),
      std::string::npos);
  EXPECT_NE(help.find("\n  /ip\n    /ip address"), std::string::npos);
  EXPECT_NE(help.find("\n      /ip firewall filter        - Traffic filtering rules (print, add, remove)\n"),
            std::string::npos);
  EXPECT_TRUE(help.ends_with("  quit / exit                    - Disconnect session\n"));
}

TEST(ExecutorTest, ALaterRowReplacesTheUnavailableOne) {
  Dispatch d;
  d.exec.table().Add(
      {.path = {{"interface"}, {"eoip"}}, .handler = [](const CommandRequest&) { return CommandOutput{"tunnels\n"}; }});
  EXPECT_EQ(d.exec.Execute("/interface eoip", {}).text, "tunnels\n");
}

TEST(ExecutorTest, RoleChecksCompareTheRoleExactly) {
  struct Case {
    Access access;
    std::string role;
    bool allowed;
  };
  for (const auto& c : std::vector<Case>{{Access::kNotRead, "read", false},
                                         {Access::kNotRead, "Read", true},
                                         {Access::kNotRead, "full", true},
                                         {Access::kNotRead, "", true},
                                         {Access::kFull, "full", true},
                                         {Access::kFull, "FULL", false},
                                         {Access::kFull, "read", false},
                                         {Access::kFull, "admin", false},
                                         {Access::kAny, "read", true}}) {
    EXPECT_EQ(RoleAllows(c.access, c.role), c.allowed) << c.role;
  }
}

TEST(ExecutorTest, AThrowingHandlerGivesAnErrorLine) {
  Dispatch d;
  d.exec.table().Add(
      {.path = {{"boom"}}, .handler = [](const CommandRequest&) -> CommandOutput { throw std::runtime_error("bad"); }});
  EXPECT_EQ(d.exec.Execute("boom", {}).text, ErrorLine("Error: ", core::Error("internal error")));
}

}  // namespace
}  // namespace quenzo::cli
