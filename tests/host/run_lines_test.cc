// RunLines: a command's output handed over line by line while it runs, by the
// one spawner of the system runner and by the recording fake alike.
#include "host/runner.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/settings_file.h"
#include "testing/fake_runner.h"
#include "testing/temp_dir.h"

namespace quenzo::host {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::vector<std::string> Lines(CommandRunner& runner, const Command& c, core::Result<CommandResult>* out = nullptr) {
  std::vector<std::string> lines;
  auto r = RunLines(runner, c, [&](std::string_view line) { lines.emplace_back(line); });
  if (out != nullptr) {
    *out = std::move(r);
  }
  return lines;
}

TEST(RunLines, HandsLinesOverWhileTheCommandRuns) {
  testutil::TempDir dir("quenzo-lines");
  const std::string go = (dir / "go").native();
  // The child prints its second line only once the test has seen the first.
  Command c{.program = "sh",
            .args = {"-c", "echo first; while [ ! -e \"$1\" ]; do sleep 0.01; done; printf 'second\\nthird'", "sh", go},
            .timeout = std::chrono::seconds(30)};
  std::vector<std::string> lines;
  auto r = RunLines(DefaultRunner(), c, [&](std::string_view line) {
    lines.emplace_back(line);
    if (line == "first") {
      ASSERT_TRUE(WriteFileAtomic(go, "", 0600).has_value());
    }
  });
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->ok());
  EXPECT_EQ(r->output, "");
  EXPECT_THAT(lines, ElementsAre("first", "second", "third"));  // a last line without "\n" counts
}

TEST(RunLines, EndingsAndFailures) {
  core::Result<CommandResult> r;
  // Many lines across many reads arrive whole and in order.
  auto lines = Lines(DefaultRunner(), Command{.program = "seq", .args = {"1", "200000"}}, &r);
  ASSERT_EQ(lines.size(), 200000U);
  EXPECT_EQ(lines[0], "1");
  EXPECT_EQ(lines[99999], "100000");
  EXPECT_EQ(lines.back(), "200000");

  lines = Lines(DefaultRunner(), Command{.program = "sh", .args = {"-c", "echo out; echo err >&2; exit 3"}}, &r);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_THAT(lines, ElementsAre("out", "err"));
  lines =
      Lines(DefaultRunner(),
            Command{.program = "sh", .args = {"-c", "echo out; echo err >&2"}, .output = Command::Output::kStdout}, &r);
  EXPECT_THAT(lines, ElementsAre("out"));

  // The time-out kills the group; what came before it was handed over.
  lines = Lines(
      DefaultRunner(),
      Command{.program = "sh", .args = {"-c", "echo early; exec sleep 60"}, .timeout = std::chrono::milliseconds(300)},
      &r);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->ok());
  EXPECT_EQ(ExitText(*r), "command timed out");
  EXPECT_THAT(lines, ElementsAre("early"));

  // A stop request cancels it.
  std::stop_source stop;
  r = RunLines(
      DefaultRunner(), Command{.program = "sh", .args = {"-c", "echo one; exec sleep 60"}},
      [&](std::string_view) { stop.request_stop(); }, stop.get_token());
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->cancelled);

  Lines(DefaultRunner(), Command{.program = "no-such-program-here"}, &r);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), HasSubstr("executable file not found"));

  // Input is written while the lines are read, on the same streaming path.
  lines = Lines(DefaultRunner(), Command{.program = "cat", .input = "a\nb\n"}, &r);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->ok());
  EXPECT_THAT(lines, ElementsAre("a", "b"));
}

TEST(RunLines, AStartedProcessHandsOverTheRest) {
  auto p = Start(Command{.program = "printf", .args = {"one\ntwo\nthree"}});
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ((*p)->ReadLine(), "one");
  std::vector<std::string> rest;
  CommandResult r = (*p)->WaitLines([&](std::string_view line) { rest.emplace_back(line); });
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.output, "");
  EXPECT_THAT(rest, ElementsAre("two", "three"));
}

TEST(RunLines, TheFakeHandsOverItsAnswerAsTheRealRunnerDoes) {
  FakeRunner fake;
  fake.Expect("birdc").Returns("BIRD ready.\nline two\n\nlast", 1);
  fake.Expect("ping").Returns("reply 1\nreply 2\nreply 3\n");
  fake.Expect("nothing").Fails(core::Error("exec: \"nothing\": executable file not found in $PATH"));
  core::Result<CommandResult> r;
  auto lines = Lines(fake, Command{.program = "birdc", .args = {"show route"}}, &r);
  EXPECT_THAT(lines, ElementsAre("BIRD ready.", "line two", "", "last"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_code, 1);
  EXPECT_EQ(r->output, "");

  // A stop asked for by the sink ends the handing over: cancelled.
  std::stop_source stop;
  lines.clear();
  r = fake.RunLines(
      Command{.program = "ping"},
      [&](std::string_view line) {
        lines.emplace_back(line);
        stop.request_stop();
      },
      stop.get_token());
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->cancelled);
  EXPECT_THAT(lines, ElementsAre("reply 1"));

  Lines(fake, Command{.program = "nothing"}, &r);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(fake.CallLines(), ElementsAre("birdc show route", "ping", "nothing"));
}

}  // namespace
}  // namespace quenzo::host
