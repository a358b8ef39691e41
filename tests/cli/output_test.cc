/*
 * Compares exact bytes, colour codes included, of the terminal text helpers, and checks how
 * command words are split into arguments. Most tests run a table of inputs and wanted results
 * through one helper, with the case's name or input in the failure message. The tests share no
 * state. The colour codes are written out rather than taken from the helpers, so a change of code
 * or newline order shows up here.
 */
#include "cli/output.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/args.h"

namespace quenzo::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// The three plain colour helpers end in newline then reset, while ErrorLine ends in reset then
// newline. Whoever joins such lines has to keep the two orders apart.
TEST(OutputTest, LineFormsPutTheResetOnTheirSideOfTheNewline) {
  EXPECT_EQ(RedLine("Usage: /x"), "\x1b[31mUsage: /x\n\x1b[0m");
  EXPECT_EQ(GreenLine("done."), "\x1b[32mdone.\n\x1b[0m");
  EXPECT_EQ(YellowLine("none."), "\x1b[33mnone.\n\x1b[0m");
  EXPECT_EQ(ErrorLine("Error: ", core::Error("link not found")), "\x1b[31mError: link not found\x1b[0m\n");
}

// A multi-line message prints as lines; other control characters stay
// escaped on them.
TEST(OutputTest, ErrorLinePrintsEachLineOfTheMessage) {
  struct Case {
    std::string message;
    std::string want;
  };
  const std::string red = "\x1b[31m";
  const std::string end = "\x1b[0m\n";
  // The prefix goes on the first line only, and each line carries its own colour and reset. A CR
  // directly before a newline is dropped, but a lone CR is escaped. Trailing newlines add no
  // lines, an empty line in the middle stays, and an empty message still prints its prefix.
  const Case cases[] = {
      {"check failed\nline 3: syntax error", red + "E: check failed" + end + red + "line 3: syntax error" + end},
      {"a\r\nb\n\n", red + "E: a" + end + red + "b" + end},
      {"a\n\nb", red + "E: a" + end + red + end + red + "b" + end},
      {"x\x1b[2J\ty", red + "E: x\\x1b[2J\\ty" + end},
      {"one\rtwo", red + "E: one\\rtwo" + end},
      {"", red + "E: " + end},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorLine("E: ", core::Error(c.message)), c.want) << c.message;
  }
}

TEST(OutputTest, TableLinesUpByVisibleWidth) {
  struct Case {
    std::string name;
    std::vector<std::string> headers;
    std::vector<std::vector<std::string>> rows;
    std::string want;
  };
  const std::string head = "\x1b[36m\x1b[1m";
  // A column is as wide as its widest header or visible cell, with two spaces between columns and
  // one at each edge. Under STATE (5 wide) the cell UP has 2 visible characters, so it gets 3
  // spaces of padding plus the edge space, and its colour codes count for nothing.
  const std::vector<Case> cases = {
      {"no headers", {}, {{"x"}}, ""},
      {"no rows", {"A", "BB"}, {}, head + " A  BB \x1b[0m\n\x1b[2m -  -- \x1b[0m\n"},
      {"coloured cell padded by its visible width",
       {"FLAGS", "STATE"},
       {{"R", "\x1b[32mUP\x1b[0m"}, {"X", "\x1b[31mDOWN\x1b[0m"}},
       head + " FLAGS  STATE \x1b[0m\n\x1b[2m -----  ----- \x1b[0m\n" + " R      \x1b[32mUP\x1b[0m    \n" +
           " X      \x1b[31mDOWN\x1b[0m  \n"},
      {"short row gets blank cells, long row is cut",
       {"A", "B"},
       {{"long"}, {"1", "2", "3"}},
       head + " A     B \x1b[0m\n\x1b[2m ----  - \x1b[0m\n" + " long    \n" + " 1     2 \n"},
  };
  for (const auto& c : cases) {
    TableWriter t(c.headers);
    for (const auto& r : c.rows) {
      t.AddRow(r);
    }
    EXPECT_EQ(t.Render(), c.want) << c.name;
  }
}

TEST(OutputTest, StripANSIAndPrintable) {
  EXPECT_EQ(StripANSI("\x1b[1;32mUP\x1b[0m!"), "UP!");
  // The byte FF can't occur in UTF-8 and comes back as U+FFFD, the bytes EF BF BD. The literal is
  // split because b is a hex digit and would otherwise join the escape.
  EXPECT_EQ(StripANSI("a\xff"
                      "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(StripANSI("h\xC3\xA9"), "h\xC3\xA9");
  // A stranger's login name or a stored value never reaches the terminal
  // raw: controls, C1 and invalid bytes are escaped, letters stay.
  EXPECT_EQ(Printable("plain-name_1"), "plain-name_1");
  EXPECT_EQ(Printable("a\x1b]0;owned\x07"
                      "b"),
            "a\\x1b]0;owned\\ab");
  EXPECT_EQ(Printable("x\ny\t"), "x\\ny\\t");
  // C2 9B is valid UTF-8 for the control U+009B, so it is escaped as a code point. The bare byte
  // 9B below is invalid UTF-8 and is escaped as a byte.
  EXPECT_EQ(Printable("\xC2\x9B"
                      "31m"),
            "\\u009b31m");
  EXPECT_EQ(Printable("\x9b"
                      "2J"),
            "\\x9b2J");
  EXPECT_EQ(Printable("caf\xC3\xA9"), "caf\xC3\xA9");
}

TEST(OutputTest, BannerHasItsShape) {
  const std::string b = Banner("admin", "full", "r1");
  EXPECT_TRUE(b.starts_with("\n\x1b[36m\x1b[1m"));
  EXPECT_TRUE(b.ends_with(" Type 'help' or '?' for available commands.\n\x1b[0m\n"));
  EXPECT_NE(b.find("\x1b[2m Appliance Hostname : r1\x1b[0m\n"), std::string::npos);
  EXPECT_NE(b.find("\x1b[2m Authenticated User : \x1b[32madmin\x1b[2m (Role: \x1b[33mFULL\x1b[2m)\n"),
            std::string::npos);
  // Five wordmark lines of one width.
  auto start = b.find("\x1b[1m") + 4;
  // The search begins after the four bytes of the bold code, so the mark is what stands between
  // that code and the next reset.
  auto end = b.find("\x1b[0m", start);
  std::string mark = b.substr(start, end - start);
  std::vector<std::size_t> widths;
  for (std::size_t p = 0; p < mark.size();) {
    auto nl = mark.find('\n', p);
    widths.push_back(nl - p);
    p = nl + 1;
  }
  EXPECT_THAT(widths, ElementsAre(30, 30, 30, 30, 30));
}

TEST(ArgsTest, ParseArgsSplitsPositionalWordsAndParameters) {
  std::vector<std::string> words = {"name=a", "name=b", "x", "y=", "MTU=Big=1", "=v"};
  // A word is split at its first '=', so MTU=Big=1 keeps "Big=1" as its value. Keys are lowered
  // but values are not, the later name=b replaces name=a, and the result is ordered by key. An
  // empty key or value is kept.
  Args a = ParseArgs(words);
  EXPECT_THAT(a.positional, ElementsAre("x"));
  EXPECT_THAT(a.params, ElementsAre(Pair("", "v"), Pair("mtu", "Big=1"), Pair("name", "b"), Pair("y", "")));
}

TEST(ArgsTest, ParseIntTakesOnlyPlainDecimals) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> want;
  };
  // The whole text must be a number, so a leading space or trailing letter gives no value. The
  // last case is too large for 64 bits and gives none either, instead of a clamped number.
  for (const auto& c : std::vector<Case>{{"9000", 9000},
                                         {"+68", 68},
                                         {"-1", -1},
                                         {"", std::nullopt},
                                         {"12a", std::nullopt},
                                         {" 1", std::nullopt},
                                         {"0x10", std::nullopt},
                                         {"99999999999999999999", std::nullopt}}) {
    EXPECT_EQ(ParseInt(c.text), c.want) << c.text;
  }
}

}  // namespace
}  // namespace quenzo::cli
