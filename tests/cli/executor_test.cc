/*
 * Drives the command executor end to end: each test fills a table of rows, hands whole command
 * lines to Execute, and checks the returned text, the quit and failed flags, or what a handler
 * recorded. The rows live in the executor's own table, so a test can add more after construction
 * and the next call sees them. Dispatch supplies a small shared set of rows, while tests that need
 * an exact table start from a bare Executor. The remaining checks cover help text, replacement of
 * rows, masking of secrets in the log, stop tokens, role checks and handlers that throw.
 */
#include "cli/executor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/menu.h"
#include "cli/output.h"
#include "logging/log_store.h"
#include "testing/shell.h"

namespace quenzo::cli {
namespace {

using ::testing::ElementsAre;
using testing::kAdmin;

// An executor with the core words and two recording rows.
struct Dispatch {
  Executor exec;
  // Filled by the handlers built in the constructor, which hold a pointer to this object, so a
  // Dispatch must not be copied or moved once built.
  std::vector<std::string> seen;  // "row: word word"

  Dispatch() {
    // Makes a handler that notes its row's name and the words it was given. The name is captured
    // by value because the handler runs long after this call has returned.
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
    // The two words declare different parameters, so the cases can tell that a key is checked
    // against the word reached and not against the row as a whole: x= passes after add and is
    // refused after set.
    exec.table().Add({.path = {{"interface"}, {"bridge"}, {"port", {"ports"}}},
                      .handler = record("port"),
                      .words = {{.word = "add", .aliases = {"new"}, .params = {{.key = "x", .aliases = {"ex"}}}},
                                {.word = "set", .params = {{"mtu"}, {"comment"}}}}});
    exec.table().Add({.path = {{"interface"}, {"eoip"}}, .unavailable = "EoIP subsystem not available."});
    // The handler asks the request itself whether the role is refused and falls back to the
    // success text, so one row gives both outcomes depending on the actor.
    exec.table().Add(
        {.path = {{"route"}},
         .handler = [](const CommandRequest& req) { return CommandOutput{req.Refused().value_or("added\n")}; },
         .access = Access::kNotRead,
         .denied = "Permission denied: viewer role cannot modify routes"});
    // Already coloured output, to show that a handler's text comes back from Execute unchanged.
    exec.table().Add({.path = {{"state"}}, .handler = [](const CommandRequest&) {
                        return CommandOutput{"v0 " + StateCell("down") + "\n"};
                      }});
  }
};

TEST(ExecutorTest, DispatchesOnTheLeadingWords) {
  // The route and state handlers do not record, so their cases leave seen empty even where the
  // handler runs; for those two the output text is the evidence.
  struct Case {
    std::string line;
    std::string seen;  // empty: no row ran
    std::string out;
    bool quit = false;
    bool failed = false;  // refused or failed: a one-shot client's exit status
  };
  const std::string unknown_int =
      RedLine("Unknown command or syntax error: \"interfaces print\". Type 'help' or '?' for command list.");
  // The deepest matching path wins and the rest become the handler's words: "interface bridge
  // print port" stops at bridge, since print is no menu below it, and passes on "print port".
  // Matching ignores case, but the words keep the case typed, as in "port: add X=1". Just one
  // leading slash is dropped, so "//interface print" is looked up as "/interface print" and fails.
  // Text echoed in an error is escaped, so a raw escape byte shows as \x1b and cannot act on the
  // terminal. A line with no words gives no output and is not a failure.
  const std::vector<Case> cases = {
      {"/interface print", "interface: print", "ok\n"},
      {"interface print", "interface: print", "ok\n"},
      {"   INTERFACE    print  ", "interface: print", "ok\n"},
      {"/Interface Bridge PORT add x=1", "port: add x=1", "ok\n"},
      {"interface bridge ports", "port:", "ok\n"},
      {"interface bridge print port", "bridge: print port", "ok\n"},
      {"interface eoip print", "", RedLine("EoIP subsystem not available."), false, true},
      {"//interface print", "",
       RedLine("Unknown command or syntax error: \"/interface print\". Type 'help' or '?' for command list."), false,
       true},
      {"interfaces print", "", unknown_int, false, true},
      {"users", "", RedLine("Unknown command or syntax error: \"users\". Type 'help' or '?' for command list."), false,
       true},
      {"say \"hi\"\\", "",
       RedLine("Unknown command or syntax error: \"say \\\"hi\\\"\\\\\". Type 'help' or '?' for command list."), false,
       true},
      {"x\x1b[2J", "", RedLine("Unknown command or syntax error: \"x\\x1b[2J\". Type 'help' or '?' for command list."),
       false, true},
      {"route add", "", RedLine("Permission denied: viewer role cannot modify routes"), false, true},
      {"state", "", "v0 " + StateCell("down") + "\n"},
      // Parameters: a key the words reached declare (or an alias of one, in
      // any case, after a name) runs; any other is refused naming it, before
      // the row runs.
      {"interface bridge port add X=1", "port: add X=1", "ok\n"},
      {"interface bridge port NEW p1 ex=2", "port: NEW p1 ex=2", "ok\n"},
      {"interface bridge port add x=1 bogus=1", "",
       RedLine("Unknown parameter \"bogus\" for /interface bridge port add (it takes x=)."), false, true},
      {"interface bridge port set p1 x=1", "",
       RedLine("Unknown parameter \"x\" for /interface bridge port set (it takes mtu=, comment=)."), false, true},
      {"interface bridge port x=1 add", "",
       RedLine("Unknown parameter \"x\" for /interface bridge port (it takes no parameter)."), false, true},
      {"interface bridge mtu=\x1b[2J", "",
       RedLine("Unknown parameter \"mtu\" for /interface bridge (it takes no parameter)."), false, true},
      {"interface bridge \x1b[2J=1", "",
       RedLine("Unknown parameter \"\\x1b[2J\" for /interface bridge (it takes no parameter)."), false, true},
      {"route add bogus=1", "", RedLine("Unknown parameter \"bogus\" for /route (it takes no parameter)."), false,
       true},
      {"/", "", ""},
      {"   ", "", ""},
      {"QUIT", "", YellowLine("Connection closed. Goodbye!"), true},
      {"/exit now", "", YellowLine("Connection closed. Goodbye!"), true},
      {"clear", "", "\x1b[2J\x1b[H"},
  };
  // A fresh fixture for each case, so seen holds only what this line ran.
  for (const auto& c : cases) {
    Dispatch d;
    // Lines starting with "route add" run with the read role, the others with full.
    CommandOutput out =
        d.exec.Execute(c.line, Actor{"admin", c.line.starts_with("route add") ? "read" : "full", "", ""});
    EXPECT_EQ(out.text, c.out) << c.line;
    EXPECT_EQ(out.quit, c.quit) << c.line;
    EXPECT_EQ(out.failed, c.failed) << c.line;
    if (c.seen.empty()) {
      EXPECT_TRUE(d.seen.empty()) << c.line;
    } else {
      // Exactly one entry: a line that ran two rows, or one row twice, would fail here.
      EXPECT_THAT(d.seen, ElementsAre(c.seen)) << c.line;
    }
  }
}

// Entries are sorted by order (1000, 2000, 2020), not by when they were added. Level 2 indents by
// two more columns while the descriptions stay aligned, and an entry without a description prints
// its path alone. Dispatch's other rows carry no help and so do not appear.
TEST(ExecutorTest, HelpIsBuiltFromTheRows) {
  Dispatch d;
  auto ok = [](const CommandRequest&) { return CommandOutput{"ok\n"}; };
  // Added out of order; a row without a handler lists nothing.
  d.exec.table().Add({.path = {{"ip"}, {"route"}},
                      .handler = ok,
                      .help = {{.order = 2020, .level = 2, .path = "/ip route", .description = "Static routes"}}});
  d.exec.table().Add({.path = {{"ip"}}, .handler = ok, .help = {{.order = 2000, .path = "/ip"}}});
  d.exec.table().Add({.path = {{"interface"}},
                      .handler = ok,
                      .help = {{.order = 1000, .path = "/interface", .description = "Network interface manager"}}});
  d.exec.table().Add({.path = {{"tool"}},
                      .unavailable = "Tools not available.",
                      .help = {{.order = 4000, .path = "/tool", .description = "Diagnostics"}}});
  const std::string help = d.exec.Execute("help", {}).text;
  EXPECT_EQ(d.exec.Execute("?", {}).text, help);
  EXPECT_EQ(help,
            "\x1b[36m\x1b[1mQuenzo CLI Command Directory:\n\x1b[0m"
            "  /interface                     - Network interface manager\n"
            "  /ip\n"
            "    /ip route                    - Static routes\n"
            "  quit / exit                    - Disconnect session\n");
}

TEST(ExecutorTest, AMenuOfMenusListsTheMenusBelowIt) {
  Executor exec;
  auto& table = exec.table();
  auto ok = [](const CommandRequest&) { return CommandOutput{"ok\n"}; };
  // Added before the rows below it exist, yet its answer names them: the list is worked out when
  // the command runs. It follows the help order, giving address (2010) before route (2020), and
  // leaves out dns, which has no handler.
  table.Add(MenuOfMenus(table, {{"ip"}}, "IP subsystem. Available: ", "Unknown IP command: "));
  table.Add({.path = {{"ip"}, {"route"}}, .handler = ok, .help = {{.order = 2020, .path = "/ip route"}}});
  table.Add({.path = {{"ip"}, {"address"}}, .handler = ok, .help = {{.order = 2010, .path = "/ip address"}}});
  table.Add({.path = {{"ip"}, {"dns"}}, .unavailable = "DNS manager not available."});
  EXPECT_EQ(exec.Execute("/ip", {}).text, YellowLine("IP subsystem. Available: address, route"));
  // The unknown word is echoed in lower case.
  EXPECT_EQ(exec.Execute("/ip ROUTEZ", {}).text, RedLine("Unknown IP command: routez"));
  EXPECT_EQ(exec.Execute("/ip dns", {}).text, RedLine("DNS manager not available."));
}

// A row with a handler wins over an unavailable row on the same path whichever of the two is added
// first.
TEST(ExecutorTest, ALaterRowReplacesTheUnavailableOne) {
  Dispatch d;
  d.exec.table().Add(
      {.path = {{"interface"}, {"eoip"}}, .handler = [](const CommandRequest&) { return CommandOutput{"tunnels\n"}; }});
  EXPECT_EQ(d.exec.Execute("/interface eoip", {}).text, "tunnels\n");
  // An unavailable row added later leaves the area's own row in place.
  d.exec.table().Add({.path = {{"interface"}, {"eoip"}}, .unavailable = "EoIP subsystem not available."});
  EXPECT_EQ(d.exec.Execute("/interface eoip", {}).text, "tunnels\n");
}

TEST(ExecutorTest, SecretsStayOutOfTheLog) {
  Executor exec;
  // The handler throws so that Execute writes a log entry about a line that carries a secret.
  exec.table().Add(MenuRow(
      {{"vpn"}},
      {.verbs = {{.word = {.word = "add", .params = {{"name"}, {"token", {}, true}}},
                  .run = [](const CommandRequest&, const Args&) -> CommandOutput { throw std::runtime_error("bad"); }}},
       .access = Access::kAny}));
  EXPECT_TRUE(exec.CarriesSecret("/vpn add name=a token=s3cr3t"));
  // Neither this password key nor the private-key below is declared by the row, so some keys count
  // as secret whatever the table says.
  EXPECT_TRUE(exec.CarriesSecret("/unknown-command password=s3cr3t"));  // a mistyped line too
  EXPECT_TRUE(exec.CarriesSecret("/vpn add private-key=abc"));
  // Only the key decides: here "token" is a value, so nothing needs hiding.
  EXPECT_FALSE(exec.CarriesSecret("/vpn add name=token"));
  // The result is also normalised: the leading slash and extra spaces go, while the key keeps its
  // typed case.
  EXPECT_EQ(exec.Redacted("  /vpn  add name=a TOKEN=s3cr3t psk=x"), "vpn add name=a TOKEN=*** psk=***");
  logging::Logger& log = logging::GetLogger();
  // The logger is shared by the whole process and may already hold entries, so the test compares
  // counts before looking at the last one.
  const auto before = log.List(2000, "").size();
  // The user sees a general error; the exception's own text, "bad", is not shown.
  EXPECT_EQ(exec.Execute("/vpn add name=a token=s3cr3t", kAdmin).text,
            ErrorLine("Error: ", core::Error("internal error")));
  const auto entries = log.List(2000, "");
  ASSERT_GT(entries.size(), before);
  EXPECT_EQ(entries.back().message.find("s3cr3t"), std::string::npos) << entries.back().message;
  // Finding the masked key proves the entry is about this command; the missing secret alone would
  // also hold for an unrelated message.
  EXPECT_NE(entries.back().message.find("token=***"), std::string::npos) << entries.back().message;
}

TEST(ExecutorTest, AnInterruptibleRowGetsTheStopToken) {
  Executor exec;
  std::stop_source source;
  bool saw_stop = false;
  exec.table().Add({.path = {{"wait"}},
                    .handler =
                        [&saw_stop](const CommandRequest& req) {
                          saw_stop = req.stop.stop_requested();
                          return CommandOutput{};
                        },
                    .interruptible = true});
  // Asked of the line without running it: case and trailing words do not matter, and core words
  // and unknown commands answer false.
  EXPECT_TRUE(exec.Interruptible("/WAIT now"));
  EXPECT_FALSE(exec.Interruptible("quit"));
  EXPECT_FALSE(exec.Interruptible("/nothing"));
  // Stopping before Execute lets the handler see the request at once, with no second thread or
  // timing involved.
  source.request_stop();
  exec.Execute("wait", kAdmin, source.get_token());
  EXPECT_TRUE(saw_stop);
}

TEST(ExecutorTest, RoleChecksCompareTheRoleExactly) {
  struct Case {
    Access access;
    std::string role;
    bool allowed;
  };
  // kNotRead refuses just the exact string "read", so "Read" and an empty role pass; kFull accepts
  // just the exact "full", so "FULL" and "admin" do not.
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
  // The return type is spelled out because a body that only throws would otherwise be deduced as
  // void and not fit the handler's type.
  d.exec.table().Add(
      {.path = {{"boom"}}, .handler = [](const CommandRequest&) -> CommandOutput { throw std::runtime_error("bad"); }});
  const CommandOutput out = d.exec.Execute("boom", {});
  EXPECT_EQ(out.text, ErrorLine("Error: ", core::Error("internal error")));
  // The exception stays inside Execute and is reported as a failed command, so the caller gets an
  // ordinary result.
  EXPECT_TRUE(out.failed);
}

}  // namespace
}  // namespace quenzo::cli
