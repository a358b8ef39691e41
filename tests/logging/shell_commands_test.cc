// The /log menu over a log store of its own.
#include "logging/shell_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/executor.h"
#include "cli/output.h"
#include "core/format.h"
#include "logging/log_store.h"
#include "testing/shell.h"

namespace quenzo::logging {
namespace {

using ::testing::HasSubstr;
using cli::RedLine;
using cli::YellowLine;
using cli::testing::kAdmin;
using cli::testing::kViewer;

struct Menus : cli::testing::Shell<Menus> {
  Logger log;

  // The body runs after all members are built, so exec is ready here although it is declared
  // further down.
  Menus() { AddShellCommands(exec, log); }
  cli::Executor exec;  // last: it goes before what its rows use
};

TEST(LogMenuTest, PrintsTheNewestEntriesFiltered) {
  Menus m;
  for (int i = 0; i < 60; ++i) {
    m.log.Add("system,info", core::Sprintf("event %d", i));
  }
  // Carries a raw escape byte, to show below that the table prints it as the visible text \x1b. It
  // is also the one entry that "auth" matches.
  m.log.Add("auth,warning", "SSH login failed for user 'x\x1b[2Jy' from 192.0.2.9:4000: invalid username or password");
  auto rows = [](const std::string& table) {
    std::size_t n = 0;
    for (char c : table) {
      n += c == '\n';
    }
    // Only meant for replies that hold a table: n is unsigned, so a one-line notice would wrap
    // round to a huge count.
    return n - 2;  // header and rule
  };
  EXPECT_EQ(rows(m.Run("/log", kViewer)), 50u);
  EXPECT_EQ(m.Run("/log"), m.Run("/log print"));
  // At the menu, zero or a limit that is no number falls back to 50 rows; in Logger::List zero
  // means no limit.
  EXPECT_EQ(rows(m.Run("/log print limit=0")), 50u);
  EXPECT_EQ(rows(m.Run("/log pr limit=abc")), 50u);
  EXPECT_EQ(rows(m.Run("/log show limit=3")), 3u);
  EXPECT_EQ(rows(m.Run("/log print limit=100 where=")), 61u);
  const std::string auth = m.Run("/log print where=AUTH");
  EXPECT_EQ(rows(auth), 1u);
  EXPECT_THAT(auth, HasSubstr("x\\x1b[2Jy"));
  EXPECT_EQ(auth.find("x\x1b[2J"), std::string::npos);
  EXPECT_EQ(rows(m.Run("/log print filter=auth")), 1u);
  // where= wins when both are given: "event" matches 60 entries, "auth" just one.
  EXPECT_EQ(rows(m.Run("/log print where=event filter=auth limit=100")), 60u);
  EXPECT_EQ(m.Run("/log list"), RedLine("Usage: /log print [limit=N] [where=filter]"));
  EXPECT_EQ(m.Run("/log print where=nothing-like-this"), YellowLine("No log records found."));
}

TEST(LogMenuTest, EveryOfferIsAccepted) {
  Menus m;
  cli::testing::ExpectEveryOfferAccepted(m.exec);
  cli::testing::ExpectUnknownParametersRefused(m.exec);
  cli::testing::ExpectEveryAcceptedOffered(m.exec);
  EXPECT_EQ(cli::testing::DoubleTab(m.exec, "/log print ").list, "\n  filter=   limit=    where=\n");
}

}  // namespace
}  // namespace quenzo::logging
