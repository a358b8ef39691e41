/*
 * Runs ParseOptions over a table of command lines and checks each outcome: the parsed values, the
 * request for help or the exact error message. Parse turns a row's words into the argc and argv a
 * main function would receive. A second test looks for the options' descriptions and defaults in
 * the usage text.
 */
#include "daemon/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quenzo::daemon {
namespace {

ParseOutcome Parse(const std::vector<std::string>& args) {
  std::vector<std::string> words{"norvane-router"};
  words.reserve(args.size() + 1);
  for (const auto& a : args) {
    words.push_back(a);
  }
  std::vector<char*> argv;
  // Pointers are taken only once words is complete: a push_back that reallocated would move the
  // strings and leave earlier pointers dangling.
  for (auto& w : words) {
    argv.push_back(w.data());
  }
  // The closing null follows the convention for main's argv and is not counted in argc, which
  // comes from words.
  argv.push_back(nullptr);
  return ParseOptions(static_cast<int>(words.size()), argv.data());
}

TEST(Options, Table) {
  struct Case {
    std::vector<std::string> args;
    std::string addr, cli, meta;  // expected when parsed
    std::string error;            // expected message, or "help"
  };
  // Rows that leave the metadata path alone compare with this default. The first row spells the
  // path out, so a changed default still fails there.
  const Options defaults;
  const Case cases[] = {
      {{}, ":8080", ":8282", "/etc/norvane-router/metadata.json", ""},
      {{"-addr", ":80"}, ":80", ":8282", defaults.meta, ""},
      {{"--addr=:81", "-cli-addr", ":9000"}, ":81", ":9000", defaults.meta, ""},
      {{"-meta=/tmp/m.json"}, ":8080", ":8282", "/tmp/m.json", ""},
      {{"-addr", "-meta"}, "-meta", ":8282", defaults.meta, ""},                   // a value may start with a dash
      {{"-addr", ":1", "extra", "-meta", "x"}, ":1", ":8282", defaults.meta, ""},  // words after options ignored
      {{"-addr", ":1", "--", "-meta", "x"}, ":1", ":8282", defaults.meta, ""},
      {{"-h"}, "", "", "", "help"},
      {{"--help"}, "", "", "", "help"},
      {{"-x"}, "", "", "", "flag provided but not defined: -x"},
      {{"-ad", ":1"}, "", "", "", "flag provided but not defined: -ad"},  // no abbreviations
      {{"-addr"}, "", "", "", "flag needs an argument: -addr"},
      {{"---addr", ":1"}, "", "", "", "bad flag syntax: ---addr"},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.args);
    std::string label = c.args.empty() ? "(none)" : c.args[0];
    // "help" is a marker, not a message, so it has to be tested before the branch that compares
    // error text.
    if (c.error == "help") {
      EXPECT_TRUE(std::holds_alternative<ShowHelp>(got)) << label;
    } else if (!c.error.empty()) {
      // A wrong alternative ends the test here, since std::get would throw on it; the rows after
      // it are then not run.
      ASSERT_TRUE(std::holds_alternative<OptionError>(got)) << label;
      EXPECT_EQ(std::get<OptionError>(got).message, c.error);
    } else {
      ASSERT_TRUE(std::holds_alternative<Options>(got)) << label;
      const auto& o = std::get<Options>(got);
      EXPECT_EQ(o.addr, c.addr) << label;
      EXPECT_EQ(o.cli_addr, c.cli) << label;
      EXPECT_EQ(o.meta, c.meta) << label;
    }
  }
}

TEST(Options, UsageNamesEveryOptionWithDefault) {
  std::string usage = UsageText("norvane-router");
  // The line break, four spaces and tab are part of the match, so the layout of the usage text is
  // held as well as its words.
  EXPECT_NE(usage.find("-addr string\n    \tHTTP service address (e.g. :8080 or :80) (default \":8080\")"),
            std::string::npos)
      << usage;
  EXPECT_NE(usage.find("CLI service address for Telnet and quenzo-cli (e.g. :8282) (default \":8282\")"),
            std::string::npos);
  EXPECT_NE(usage.find("Path to interface metadata storage file (default \"/etc/norvane-router/metadata.json\")"),
            std::string::npos);
}

}  // namespace
}  // namespace quenzo::daemon
