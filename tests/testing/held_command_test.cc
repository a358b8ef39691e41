#include "testing/held_command.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "testing/wait.h"

namespace quenzo::testutil {
namespace {

host::Command Cmd(std::string program, std::vector<std::string> args) {
  host::Command c;
  c.program = std::move(program);
  c.args = std::move(args);
  return c;
}

// The hold is what the lock tests rely on: a held command must not answer
// before Release, a caller blocked behind it must be seen as blocked, and the
// same caller must be seen answering once nothing blocks it.
TEST(HeldCommand, HoldsUntilReleasedAndTellsBlockedCallersApart) {
  host::FakeRunner fake;
  HeldCommand held(fake, "iptables-restore", {}, host::CommandResult{.exit_code = 0, .output = "done"});
  std::mutex records;  // stands for a manager's lock
  std::atomic<bool> answered{false};
  std::jthread change([&] {
    std::lock_guard lock(records);  // the fault under test: a lock held across the command
    auto r = fake.Run(Cmd("iptables-restore", {"-w"}));
    answered = r.has_value() && r->output == "done";
  });
  ASSERT_TRUE(held.WaitEntered());
  EXPECT_FALSE(answered.load());
  // A reader that needs the lock is blocked: the helper says so and frees it.
  EXPECT_FALSE(AnswersWithin(
      held, [&] { std::lock_guard lock(records); }, std::chrono::milliseconds(100)));
  change.join();
  EXPECT_TRUE(answered.load());
  // Other programs are not held.
  EXPECT_TRUE(fake.Run(Cmd("ipset", {"list"})).has_value());
}

TEST(HeldCommand, ReaderWithoutTheLockAnswers) {
  host::FakeRunner fake;
  HeldCommand held(fake, "bird", {"-p"});
  std::jthread change([&] { (void)fake.Run(Cmd("bird", {"-p", "-c", "x"})); });
  ASSERT_TRUE(held.WaitEntered());
  EXPECT_TRUE(AnswersWithin(held, [] {}));
  held.Release();
}

TEST(Eventually, WaitsForTheConditionAndGivesUpAtTheLimit) {
  std::atomic<int> n{0};
  std::jthread t([&] {
    for (int i = 0; i < 5; ++i) ++n;
  });
  EXPECT_TRUE(Eventually([&] { return n.load() == 5; }));
  EXPECT_FALSE(Eventually([] { return false; }, std::chrono::milliseconds(20)));
}

}  // namespace
}  // namespace quenzo::testutil
