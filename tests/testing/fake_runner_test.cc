/*
 * Checks that the fake runner picks the right rule, uses up a Once rule, falls back to an empty
 * success and records what it was asked, including under concurrent use. The first test scripts
 * all rules and then runs commands one by one, so the recorded list at its end depends on their
 * order. The second only counts calls made from several threads.
 */
#include "testing/fake_runner.h"

#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quenzo::host {
namespace {

using ::testing::ElementsAre;

TEST(FakeRunnerTest, ScriptedAnswersAndRecording) {
  FakeRunner fake;
  fake.Expect("ip", {"link", "add"}).Returns("RTNETLINK answers: File exists\n", 2);
  fake.Expect("ip", {"link", "add", "br1"}).Returns("");  // later and more specific: wins for br1
  fake.Expect("bird").Fails(core::Error("exec: \"bird\": executable file not found in $PATH"));
  fake.Expect("wg", {"genkey"}).Returns("KEY\n").Once();
  fake.Expect("wg", {"pubkey"}).Calls([](const Command& c) -> core::Result<CommandResult> {
    return CommandResult{.output = "PUB(" + c.input.value_or("") + ")"};
  });

  // Calls go through the base interface, the way code under test sees the runner.
  CommandRunner& runner = fake;
  auto add = runner.Run(Command{.program = "ip", .args = {"link", "add", "br0", "type", "bridge"}});
  ASSERT_TRUE(add.has_value());
  EXPECT_EQ(add->exit_code, 2);
  EXPECT_EQ(ExitText(*add), "exit status 2");

  auto add1 = Output(runner, Command{.program = "ip", .args = {"link", "add", "br1", "type", "bridge"}});
  EXPECT_TRUE(add1.has_value());

  auto bird = runner.Run(Command{.program = "bird", .args = {"-p"}});
  ASSERT_FALSE(bird.has_value());
  EXPECT_EQ(bird.error().Message(), "exec: \"bird\": executable file not found in $PATH");

  EXPECT_EQ(Output(runner, Command{.program = "wg", .args = {"genkey"}}).value_or("?"), "KEY\n");
  EXPECT_EQ(Output(runner, Command{.program = "wg", .args = {"genkey"}}).value_or("?"), "");  // Once: used up
  EXPECT_EQ(Output(runner, Command{.program = "wg", .args = {"pubkey"}, .input = "PRIV"}).value_or("?"), "PUB(PRIV)");
  // No rule: exit 0, empty output.
  EXPECT_EQ(Output(runner, Command{.program = "systemctl", .args = {"restart", "dnsmasq"}}).value_or("?"), "");

  // The bird command that failed to start and the systemctl command without a rule are recorded
  // like the others.
  EXPECT_THAT(fake.CallLines(), ElementsAre("ip link add br0 type bridge", "ip link add br1 type bridge", "bird -p",
                                            "wg genkey", "wg genkey", "wg pubkey", "systemctl restart dnsmasq"));
  EXPECT_THAT(fake.CallLines("wg"), ElementsAre("wg genkey", "wg genkey", "wg pubkey"));
  EXPECT_EQ(fake.Count("ip", {"link"}), 2U);
  // Counting from 0, the pubkey command is number 5. Calls keeps the whole command, input
  // included, which the text lines leave out.
  EXPECT_EQ(fake.Calls()[5].input, "PRIV");
  fake.ClearCalls();
  EXPECT_TRUE(fake.CallLines().empty());
}

TEST(FakeRunnerTest, RecordsFromManyThreads) {
  FakeRunner fake;
  {
    // The jthreads join when the vector is destroyed at the end of this block, so the count below
    // is taken after the last call.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&fake] {
        for (int i = 0; i < 100; ++i) {
          (void)fake.Run(Command{.program = "ip", .args = {"route"}});
        }
      });
    }
  }
  // Eight threads with 100 calls each; a lost entry would lower the number.
  EXPECT_EQ(fake.Count("ip"), 800U);
}

}  // namespace
}  // namespace quenzo::host
